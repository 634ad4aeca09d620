#pragma once
// Pictures are cv::Mat in RGB order inside the program; BGR exists only at file I/O.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

namespace fs = std::filesystem;

// Reads a picture as 8-bit RGB (alpha dropped). Throws Error naming the file.
cv::Mat read_rgb(const fs::path& path);
// Reads a picture as 8-bit RGBA with straight alpha (opaque when the file has none).
cv::Mat read_rgba(const fs::path& path);
// Reads a picture as 8-bit grey.
cv::Mat read_grey(const fs::path& path);
// A picture file's bytes as OpenCV's reader takes them (flags as for cv::imdecode, channels in
// its BGR order), brought to 8 bits a channel; empty when the bytes are no picture it can read.
cv::Mat decode_8bit(std::string_view bytes, int flags);
// A PNG shrunk by the whole factor k while it is decoded, holding one row of it at a time: each
// k × k block (smaller at the right and bottom edges) averaged, transparent parts over white,
// as RGB. None when the bytes are no PNG, are broken, or are interlaced (rows not in order).
std::optional<cv::Mat> png_shrunk_over_white(std::string_view bytes, int k);
// The size a PNG header states (the signature and IHDR in the first 24 of its n bytes), or none.
std::optional<cv::Size> png_header_size(const unsigned char* head, size_t n);
// The size of a PNG file that looks whole: its header states a size and the file ends with the
// closing IEND chunk. None for other files, for PNG files cut short, and for sizes of 0.
// (Whether the compressed rows inside are sound only decoding tells.)
std::optional<cv::Size> whole_png_size(const fs::path& path);
// The largest side of a character's base picture: the studio refuses a larger picture when it
// is added, the builder when it starts.
inline constexpr int MAX_BASE_SIDE = 4096;
// The picture's size as its header gives it (PNG, JPEG, WebP, BMP), nothing decoded; none for
// other files.
std::optional<cv::Size> header_size(const fs::path& p);
// The size from the header; InvalidArgument naming `what` (e.g. "元の絵") when the file is no
// picture we read or has a side over max_side.
cv::Size checked_size(const fs::path& p, int max_side, const std::string& what);
// Writes an 8-bit RGB, RGBA or grey picture; the format follows the file ending.
// Written to a temporary file first, so a failed write never leaves a half picture. JPEG files
// are stored at jpeg_quality.
void write_image(const fs::path& path, const cv::Mat& img, int jpeg_quality = 95);

// Stores a float picture as 8 bits truncating toward zero (values clipped to 0..255).
cv::Mat to_u8(const cv::Mat& f);
// A float copy with the same channels.
cv::Mat to_float(const cv::Mat& m);

// Inside r: out = base × (1 − w) + top × w, stored to 8 bits by truncation; with `dark` the top
// is the per-channel minimum of base and top (a layer that can only darken). base, top and
// out are 8-bit pictures of one size (out may be base itself); w is a float weight.
void blend_u8(const cv::Mat& base, const cv::Mat& top, const cv::Mat& w, const cv::Rect& r,
              cv::Mat& out, bool dark = false);
// The same in float, in place: inside r, out = out × (1 − w) + top × w (out float, top 8-bit
// or float, of the same channels; w a float weight).
void blend_into(cv::Mat& out, const cv::Mat& top, const cv::Mat& w, const cv::Rect& r);
// The whole picture: a × (1 − w) + b × w as a float picture, for pictures of three channels
// (8-bit or float) and a one-channel float weight.
cv::Mat mix(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w);
// r grown by n pixels on every side, within a picture of the given size.
cv::Rect around(const cv::Rect& r, int n, cv::Size picture);
// Where a drawing tool that answers at its own picture size (the picture scaled to fit and
// centred, the background extended) put a picture of `proportions`: the largest centred
// rectangle of those proportions inside `drawn`. The whole picture when they agree to a pixel.
cv::Rect framed_region(cv::Size drawn, cv::Size proportions);
// The part of `drawn` that framed_region names, resized (one uniform scale) to `size`.
cv::Mat unframed(const cv::Mat& drawn, cv::Size size);

// Per pixel, the largest absolute difference over the channels of two 8-bit pictures.
cv::Mat max_channel_diff(const cv::Mat& a, const cv::Mat& b);

}  // namespace pelmora
