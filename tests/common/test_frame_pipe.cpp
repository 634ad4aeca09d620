/*
 * Drives render_in_order with one-pixel frames to pin its contract: the sink gets frames in index
 * order within a bounded look-ahead, and an exception from either callback reaches the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/frame_pipe.hpp"

using namespace pelmora;

TEST(FramePipe, FramesArriveInOrderWithBoundedLookAhead) {
    std::atomic<int> written{0}, max_ahead{0};
    std::vector<int> order;
    render_in_order(
        40, 3, 4,
        [&](int k, cv::Mat& buf) {
            // The distance to the first frame not yet sunk: with frames 0 to 6 written, frame 10
            // gives 10 - 7 = 3, the most that a bound of 4 allows.
            max_ahead = std::max(max_ahead.load(), k - written.load());
            // Waits of 0 to 899 microseconds that jump about with k let later frames finish before
            // earlier ones.
            std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 900));
            buf.create(1, 1, CV_32S);
            buf.at<int>(0) = k;  // recycled buffers must never show an earlier frame
        },
        [&](int k, const cv::Mat& m) {
            order.push_back(m.at<int>(0));
            written = k + 1;
        });
    ASSERT_EQ(order.size(), 40u);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(order[k], k);
    EXPECT_LT(max_ahead.load(), 4);
}

TEST(FramePipe, FirstFailureStopsTheWork) {
    int sunk = 0;
    EXPECT_THROW(render_in_order(
                     100, 2, 4,
                     [](int k, cv::Mat& buf) {
                         if (k == 10) throw std::runtime_error("bad frame");
                         buf.create(1, 1, CV_8U);
                     },
                     [&](int, const cv::Mat&) { ++sunk; }),
                 std::runtime_error);
    // Frame 10 is never rendered, so only frames 0 to 9 can reach the sink.
    EXPECT_LE(sunk, 10);
    EXPECT_THROW(render_in_order(
                     100, 2, 4, [](int, cv::Mat& buf) { buf.create(1, 1, CV_8U); },
                     [](int k, const cv::Mat&) {
                         if (k == 5) throw std::runtime_error("encoder gone");
                     }),
                 std::runtime_error);
}
