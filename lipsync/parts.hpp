#pragma once
// Image helpers of the mouth and eye parts builder.
#include <opencv2/core.hpp>

namespace lipsync {

// base × (1 − mask) + img × mask per pixel and channel, stored to 8 bits by truncation.
// base and img are 8-bit pictures of equal size; mask is a float weight 0..1 (one channel).
cv::Mat blend(const cv::Mat& base, const cv::Mat& img, const cv::Mat& mask);

}  // namespace lipsync
