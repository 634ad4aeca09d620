#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/cpu.hpp"
#include "common/flow.hpp"

using namespace pelmora;

namespace {

// A smooth random texture and the same texture moved by the affine map m.
std::pair<cv::Mat, cv::Mat> moved_pair(cv::Size size, const cv::Matx23d& m, int depth, uint64_t seed) {
    cv::Mat a(size, CV_8U), b;
    cv::RNG rng(seed);
    rng.fill(a, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(a, a, cv::Size(), 2.5);
    cv::normalize(a, a, 0, 255, cv::NORM_MINMAX);
    cv::warpAffine(a, b, cv::Mat(m), size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    if (depth == CV_32F) a.convertTo(a, CV_32F), b.convertTo(b, CV_32F);
    return {a, b};
}

}  // namespace

// The flow equals OpenCV's Farneback flow bit for bit, on the vector path and without it: for
// the parameters the morphs use, for others, on pictures too small for every level or for a
// whole vector of pixels, and for motions that carry pixels out of the picture.
TEST(Flow, EqualsOpenCvFarneback) {
    struct Case {
        std::string name;
        cv::Size size;
        cv::Matx23d motion;
        FlowParams p;
        int depth = CV_8U;
    };
    const FlowParams morph{.pyr_scale = 0.5, .levels = 4, .winsize = 25, .iterations = 5, .poly_n = 7, .poly_sigma = 1.5};
    const std::vector<Case> cases = {
        {"mouth-sized, slight turn", {137, 121}, {1.02, 0.03, 2.5, -0.02, 1.0, 1.5}, morph},
        {"large shift out of the picture", {90, 70}, {1, 0, 17.0, 0, 1, -9.0}, morph},
        {"too small for a coarser level or a vector", {23, 40}, {1, 0, 1.5, 0, 1, 0.5}, morph},
        {"other parameters, float input", {101, 67}, {0.97, 0.0, 3.0, 0.01, 1.03, -2.0},
         {.pyr_scale = 0.6, .levels = 3, .winsize = 13, .iterations = 3, .poly_n = 5, .poly_sigma = 1.1}, CV_32F},
        {"no sigma, one iteration", {64, 48}, {1, 0, -2.0, 0, 1, 1.0},
         {.pyr_scale = 0.5, .levels = 2, .winsize = 8, .iterations = 1, .poly_n = 5, .poly_sigma = 0}},
    };
    for (const Case& c : cases) {
        const auto [a, b] = moved_pair(c.size, c.motion, c.depth, c.size.area());
        cv::Mat want;
        cv::calcOpticalFlowFarneback(a, b, want, c.p.pyr_scale, c.p.levels, c.p.winsize, c.p.iterations, c.p.poly_n,
                                     c.p.poly_sigma, 0);
        ASSERT_GT(cv::norm(want, cv::NORM_INF), 0.5) << c.name;  // the pictures did move
        for (const bool avx2 : {true, false}) {
            cpu::allow_avx2(avx2);
            const cv::Mat got = farneback_flow(a, b, c.p);
            ASSERT_EQ(got.type(), CV_32FC2);
            ASSERT_EQ(got.size(), c.size);
            EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0) << c.name << (avx2 ? " (AVX2)" : " (plain)");
        }
        cpu::allow_avx2(true);
    }
}
