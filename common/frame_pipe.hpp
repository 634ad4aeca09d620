#pragma once
// Renders numbered frames on a pool of threads and hands them on strictly in order.
#include <functional>
#include <opencv2/core.hpp>

namespace pelmora {

// Renders frames 0..n-1 with `render` on `workers` threads, never more than `ahead` frames
// beyond the one being handed on, and calls `sink` on the calling thread in frame order.
// `render` draws into the buffer it is given, which is recycled from frames already handed
// on (fresh megabyte-sized buffers for every frame cost as much as drawing them).
// The first failure (of render or sink) stops the work and is thrown again here.
// With `yield_to_encoder` the workers run at a lower scheduling priority: when an encoder
// that shares the cores is the bottleneck, rendering then fills its idle time instead of
// taking cores from it (when rendering is the bottleneck nothing changes).
void render_in_order(int n, int workers, int ahead,
                     const std::function<void(int, cv::Mat&)>& render,
                     const std::function<void(int, const cv::Mat&)>& sink,
                     bool yield_to_encoder = false);

}  // namespace pelmora
