#pragma once
// Bilinear remapping of single-channel float pictures whose every value equals
// cv::remap(src, dst, map_x, map_y, INTER_LINEAR, border): positions are rounded to 1/32 pixel
// and weighted with OpenCV's own (exact) bilinear table, and the four products are summed in
// the same order. It works on a part of the maps only, and remaps several pictures through
// the same maps in one pass.
#include <opencv2/core.hpp>
#include <span>

namespace pelmora {

// With PELMORA_KERNELS=library the library's own calls (cv::remap, cv::warpAffine) replace our
// kernels wherever they give the same values, so that a benchmark can weigh each kernel.
bool library_kernels();

enum class Border { replicate, zero };

// For each output pixel (x, y) of roi (in map coordinates), dst[i](y − roi.y, x − roi.x) =
// src[i] sampled at (map_x(y, x), map_y(y, x)). Every src has the same size; the maps are
// CV_32FC1 and at least reach roi. dst[i] are (re)allocated as roi-sized CV_32FC1.
void remap_linear(std::span<const cv::Mat> src, const cv::Mat& map_x, const cv::Mat& map_y,
                  cv::Rect roi, std::span<cv::Mat> dst, Border border = Border::replicate);

// One value of remap_linear (replicated border): src sampled at (mx, my), for a few scattered
// pixels without the cost of a call per run.
float remap_linear_at(const cv::Mat& src, float mx, float my);

// The same for an 8-bit picture of 1 to 4 channels (replicated border), as cv::remap computes
// it: the four neighbours weighted in 1/1024 steps and rounded. dst is (re)allocated as a
// roi-sized picture of src's type.
void remap_linear_u8(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi,
                     cv::Mat& dst);

// The same for the two maps (x and y) of a backward map that is the pixel grid itself outside
// the rectangle `patch` of a size × size picture, where its values are px and py
// (patch-sized): dst_x and dst_y as if both maps had been made full size and remapped.
void remap_linear_grid(const cv::Mat& px, const cv::Mat& py, cv::Rect patch, cv::Size size,
                       const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst_x,
                       cv::Mat& dst_y);

// For the pixels x0 … x1 − 1 of a row whose source positions are (mx[x], my[x]): the value of
// the 8-bit table (one value per source pixel) at the top-left neighbour of the 2 × 2 block
// the remaps above read for that pixel, positions rounded as they round them; `outside` where
// that neighbour lies outside the table. Into out, from its first element on.
void remap_cells(const cv::Mat& table, const float* mx, const float* my, int x0, int x1,
                 uchar outside, uchar* out);

}  // namespace pelmora
