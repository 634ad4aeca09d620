#include "lipsync/parts.hpp"

#include "common/error.hpp"

namespace lipsync {

cv::Mat blend(const cv::Mat& base, const cv::Mat& img, const cv::Mat& mask) {
    CV_Assert(base.type() == img.type() && base.size() == img.size() && base.depth() == CV_8U);
    CV_Assert(mask.type() == CV_32FC1 && mask.size() == base.size());
    const int ch = base.channels();
    cv::Mat out(base.size(), base.type());
    for (int y = 0; y < base.rows; ++y) {
        const uchar* b = base.ptr<uchar>(y);
        const uchar* i = img.ptr<uchar>(y);
        const float* m = mask.ptr<float>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < base.cols; ++x) {
            const float w = m[x], keep = 1.0f - w;
            for (int c = 0; c < ch; ++c) {
                const int j = x * ch + c;
                const float v = static_cast<float>(b[j]) * keep + static_cast<float>(i[j]) * w;
                o[j] = static_cast<uchar>(v < 0 ? 0.f : v > 255.f ? 255.f : v);
            }
        }
    }
    return out;
}

}  // namespace lipsync
