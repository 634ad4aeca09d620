#pragma once
// The drawing tool's usage limits, as its newest session records give them.
#include "common/json_forms.hpp"

namespace studio {

using pelmora::ojson;

// The reading: the five-hour and weekly shares used and when they reset, the time of the
// record, and whether a refresh is running. Empty figures when no record has them.
ojson quota();
// Asks the drawing tool once so that its records hold fresh figures (one at a time).
void refresh_quota();

}  // namespace studio
