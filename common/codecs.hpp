#pragma once
// OpenCV's picture readers and writers. They live in a module of their own that is loaded on
// first use: the codecs bring in well over a hundred libraries whose loading took most of every
// tool's start (0.13–0.2 s), while many runs never touch them (8-bit PNGs are read by libspng).
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ and IMWRITE_ constants only
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::codecs {

// As cv::imdecode: an empty picture when the bytes are no picture it can read. Throws Error
// when the module cannot be loaded.
cv::Mat decode(std::string_view bytes, int flags);
// As cv::imencode (ext as ".png"): false when it cannot.
bool encode(const std::string& ext, const cv::Mat& img, const std::vector<int>& params,
            std::vector<uchar>& out);

// The module's two entry points, which catch every exception themselves.
using DecodeFn = bool (*)(const void* data, size_t n, int flags, cv::Mat* out) noexcept;
using EncodeFn = bool (*)(const char* ext, const cv::Mat* img, const int* params, size_t n_params,
                          std::vector<uchar>* out) noexcept;

}  // namespace pelmora::codecs
