#pragma once
// Small picture helpers the part steps share: square structuring elements, masks as weights,
// the float copy and mix of common/image.
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/image.hpp"

namespace builder {

// An n × n square of ones (a structuring element).
inline cv::Mat square(int n) {
    return cv::Mat::ones(n, n, CV_8U);
}

inline cv::Mat dilated(const cv::Mat& m, int n) {
    cv::Mat out;
    cv::dilate(m, out, square(n));
    return out;
}

inline cv::Mat eroded(const cv::Mat& m, int n) {
    cv::Mat out;
    cv::erode(m, out, square(n));
    return out;
}

inline cv::Mat opened(const cv::Mat& m, int n) {
    cv::Mat out;
    cv::morphologyEx(m, out, cv::MORPH_OPEN, square(n));
    return out;
}

// A 0/1 (or 0/255) mask as a float weight 0..1.
inline cv::Mat weight(const cv::Mat& m) {
    cv::Mat out;
    cv::Mat(m != 0).convertTo(out, CV_32F, 1.0 / 255);
    return out;
}

using pelmora::mix;
using pelmora::to_float;

}  // namespace builder
