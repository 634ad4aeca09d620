#pragma once
// An affine warp with bicubic interpolation and replicated borders whose every pixel equals
// cv::warpAffine(src, dst, M, size, INTER_CUBIC, BORDER_REPLICATE), but which skips the work
// wherever the output samples a flat area of the source (the cubic weights of each position
// sum exactly to one in OpenCV's fixed point, so a flat neighbourhood gives its own colour).
#include <opencv2/core.hpp>

namespace pelmora {

// M maps source positions to output positions (warpAffine without WARP_INVERSE_MAP). dst is
// (re)allocated only when it does not already have the size and type.
void warp_affine_cubic(const cv::Mat& src, const cv::Matx23d& M, cv::Size size, cv::Mat& dst);
cv::Mat warp_affine_cubic(const cv::Mat& src, const cv::Matx23d& M, cv::Size size);

}  // namespace pelmora
