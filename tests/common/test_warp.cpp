#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/random.hpp"
#include "common/warp.hpp"
#include "tests/doubles/demo_face.hpp"

using namespace pelmora;

// The fast warp must give warpAffine's pixels exactly, on flat and on busy pictures, for
// small motions and for large ones that sample far outside the picture.
TEST(Warp, EqualsWarpAffineCubicReplicate) {
    cv::Mat noise(97, 131, CV_8UC3);
    cv::randu(noise, 0, 256);
    cv::Mat face = testlib::demo_face(211, 307).at("a");
    cv::Mat grey;
    cv::cvtColor(face, grey, cv::COLOR_RGB2GRAY);
    Random rng(7);
    for (const cv::Mat& src : {noise, face, grey}) {
        for (int i = 0; i < 12; ++i) {
            const double big = i < 6 ? 1.0 : 20.0;
            cv::Mat r = cv::getRotationMatrix2D(cv::Point2f(src.cols / 2.f, src.rows * 1.f),
                                                rng.uniform(-0.5, 0.5) * big, rng.uniform(0.98, 1.04));
            cv::Matx23d m(r.at<double>(0, 0), r.at<double>(0, 1), r.at<double>(0, 2) + rng.uniform(-3, 3) * big,
                          r.at<double>(1, 0), r.at<double>(1, 1), r.at<double>(1, 2) + rng.uniform(-3, 3) * big);
            const cv::Size size(src.cols - i % 3, src.rows + i % 2);
            cv::Mat want;
            cv::warpAffine(src, want, cv::Mat(m), size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
            cv::Mat got = warp_affine_cubic(src, m, size);
            ASSERT_EQ(cv::norm(want, got, cv::NORM_INF), 0) << "case " << i << " channels " << src.channels();
        }
    }
}
