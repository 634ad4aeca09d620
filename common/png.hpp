#pragma once
// Fast reading of the PNG files this program writes, and of most others: 8-bit grey, RGB or
// RGBA, not interlaced, without a palette or a transparency chunk. Anything else is left to
// the general reader.
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

namespace pelmora::png {

// The picture held by the bytes of a PNG file, in the file's channel order (grey, RGB or
// RGBA); nothing when the file is not of that kind or is damaged, so that the general reader
// has its say.
std::optional<cv::Mat> decode(std::string_view bytes);

}  // namespace pelmora::png
