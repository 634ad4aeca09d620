// The codecs module: OpenCV's picture readers and writers behind two C entry points, loaded by
// common/codecs.cpp when a picture first needs them.
#include <opencv2/imgcodecs.hpp>
#include <type_traits>

#include "common/codecs.hpp"

extern "C" {

[[gnu::visibility("default")]] bool pelmora_codecs_decode(const void* data, size_t n, int flags,
                                                          cv::Mat* out) noexcept {
    try {
        *out = cv::imdecode(cv::Mat(1, static_cast<int>(n), CV_8U, const_cast<void*>(data)), flags);
        return true;
    } catch (...) {  // no bytes, or a picture beyond OpenCV's limits, say
        *out = cv::Mat();
        return false;
    }
}

[[gnu::visibility("default")]] bool pelmora_codecs_encode(const char* ext, const cv::Mat* img,
                                                          const int* params, size_t n_params,
                                                          std::vector<uchar>* out) noexcept {
    try {
        return cv::imencode(ext, *img, *out, std::vector<int>(params, params + n_params));
    } catch (...) {
        return false;
    }
}
}

// Checked at build time against the loader's types.
static_assert(std::is_same_v<decltype(&pelmora_codecs_decode), pelmora::codecs::DecodeFn>);
static_assert(std::is_same_v<decltype(&pelmora_codecs_encode), pelmora::codecs::EncodeFn>);
