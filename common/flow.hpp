#pragma once
// Dense optical flow by polynomial expansion (Farneback), as cv::calcOpticalFlowFarneback
// computes it with flags 0 (box window, no initial flow): the same values bit for bit, in
// about half the time, as the rows are worked on with vector instructions.
#include <opencv2/core.hpp>

namespace pelmora {

struct FlowParams {
    double pyr_scale = 0.5;  // < 1
    int levels = 3;
    int winsize = 15;
    int iterations = 3;
    int poly_n = 5;
    double poly_sigma = 1.2;
};

// The flow from prev to next (both 8-bit or float, one channel, the same size): CV_32FC2,
// for each pixel of prev the displacement (dx, dy) to its place in next.
cv::Mat farneback_flow(const cv::Mat& prev, const cv::Mat& next, const FlowParams& p);

}  // namespace pelmora
