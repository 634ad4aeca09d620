#pragma once
// Pictures from the user's folders, which the studio does not trust: their size is read from
// the file's header and checked before anything is decoded. And the page's thumbnails.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>

#include "app/settings.hpp"

namespace studio {

// The largest picture shown (as a thumbnail); a character's picture is held to MAX_BASE_SIDE.
inline constexpr int MAX_SIDE = 8192;

// Decoded as stored (alpha kept), after the header check: InvalidArgument when the file is no
// picture we read, has a side over max_side, or claims more pixels than its bytes can hold.
cv::Mat read_untrusted(const fs::path& p, int max_side = MAX_SIDE);
// As 8-bit RGB, an alpha channel dropped.
cv::Mat read_untrusted_rgb(const fs::path& p, int max_side = MAX_SIDE);
// The cached JPEG thumbnail (within w × 2w, transparent parts white) of a picture.
fs::path thumb(const Places& pl, const fs::path& picture, int w);
// The cached PNG of a character's base picture cut out by the figure's matte (the stored one,
// else made from the picture), w pixels wide at most: what a stage shows of it.
fs::path cutout(const Places& pl, const fs::path& C, int w);

}  // namespace studio
