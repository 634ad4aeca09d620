#pragma once
// Renders numbered frames on a pool of threads and hands them on strictly in order.
#include <functional>
#include <opencv2/core.hpp>

namespace pelmora {

// Renders frames 0..n-1 with `render` on `workers` threads, never more than `ahead` frames
// beyond the one being handed on, and calls `sink` on the calling thread in frame order.
// The first failure (of render or sink) stops the work and is thrown again here.
void render_in_order(int n, int workers, int ahead, const std::function<cv::Mat(int)>& render,
                     const std::function<void(int, const cv::Mat&)>& sink);

}  // namespace pelmora
