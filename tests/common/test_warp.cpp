#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/cpu.hpp"
#include "common/random.hpp"
#include "common/remap.hpp"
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

// The float remap must give cv::remap's values bit for bit: positions inside the picture,
// on its edges, far outside it, and half-way between two 1/32 steps; both borders; a part
// of the maps only; two pictures at once. Wild maps reach far out now and then; gentle ones
// keep long runs inside the picture, where the wide paths work.
TEST(Warp, RemapLinearEqualsCvRemap) {
    cv::Mat a(83, 119, CV_32FC1), b(83, 119, CV_32FC1);
    cv::randu(a, -50, 300);
    cv::randu(b, 0, 1);
    for (const bool wild : {true, false}) {
        cv::Mat mx(70, 90, CV_32FC1), my(70, 90, CV_32FC1);
        Random rng(3);
        for (int y = 0; y < mx.rows; ++y)
            for (int x = 0; x < mx.cols; ++x) {
                const double reach = wild && (x + y) % 5 == 0 ? 40.0 : 2.0;
                mx.at<float>(y, x) = static_cast<float>(x * (wild ? 1.3 : 1.0) + rng.uniform(-reach, reach));
                my.at<float>(y, x) = static_cast<float>(y * 1.2 + rng.uniform(-reach, reach));
                if ((x * 7 + y) % 11 == 0) mx.at<float>(y, x) = std::floor(mx.at<float>(y, x)) + 1.0f / 64;  // a tie
            }
        const cv::Rect roi(5, 3, 80, 61);
        for (const bool avx2 : {true, false}) {  // both paths, where the processor has AVX2
            pelmora::cpu::allow_avx2(avx2);
            for (const auto& [border, cv_border] :
                 {std::pair(Border::replicate, cv::BORDER_REPLICATE), std::pair(Border::zero, cv::BORDER_CONSTANT)}) {
                const cv::Mat src[2] = {a, b};
                cv::Mat got[2];
                remap_linear(src, mx, my, roi, got, border);
                for (int i = 0; i < 2; ++i) {
                    cv::Mat want;
                    cv::remap(src[i], want, mx(roi), my(roi), cv::INTER_LINEAR, cv_border, cv::Scalar(0));
                    EXPECT_EQ(cv::norm(want != got[i], cv::NORM_L1), 0)
                        << "picture " << i << " border " << cv_border << " wild " << wild << " AVX2 " << avx2;
                }
            }
        }
    }
    pelmora::cpu::allow_avx2(true);
}

// The 8-bit remap must give cv::remap's pixels exactly, for one and three channels, with
// positions inside the picture, on its edges and outside it, and on whole pixels. Wild maps
// jump about; gentle ones (a slight turn, stretched more from row to row) sweep the whole
// picture, edges included, in the long even runs that the widest path takes.
TEST(Warp, RemapLinearU8EqualsCvRemap) {
    const cv::Size src_size(119, 83);
    for (const bool wild : {true, false}) {
        const cv::Size map_size = wild ? cv::Size(90, 70) : cv::Size(124, 88);
        cv::Mat mx(map_size, CV_32FC1), my(map_size, CV_32FC1);
        Random rng(11);
        for (int y = 0; y < mx.rows; ++y)
            for (int x = 0; x < mx.cols; ++x) {
                if (wild) {
                    const double reach = (x + y) % 7 == 0 ? 30.0 : 1.5;
                    mx.at<float>(y, x) = static_cast<float>(x * 1.3 - 4 + rng.uniform(-reach, reach));
                    my.at<float>(y, x) = static_cast<float>(y * 1.2 - 3 + rng.uniform(-reach, reach));
                } else {
                    mx.at<float>(y, x) = static_cast<float>(x * (1 + 0.004 * y) + 0.5 + rng.uniform(-0.2, 0.2));
                    my.at<float>(y, x) = static_cast<float>(y * 0.99 + x * 0.04 - 2.5 + rng.uniform(-0.2, 0.2));
                }
                if ((x + 3 * y) % 13 == 0) mx.at<float>(y, x) = std::round(mx.at<float>(y, x)), my.at<float>(y, x) = std::round(my.at<float>(y, x));
                if (!wild && y == mx.rows - 1)  // halfway between the last row and the one past it
                    mx.at<float>(y, x) = x + 0.25f, my.at<float>(y, x) = src_size.height - 0.5f;
            }
        const cv::Rect roi = wild ? cv::Rect(4, 2, 81, 66) : cv::Rect(cv::Point(), map_size);
        // The widest paths, then AVX2 without AVX-512, then neither (where the processor has them).
        for (const auto& [avx2, avx512] : {std::pair(true, true), std::pair(true, false), std::pair(false, false)}) {
            pelmora::cpu::allow_avx2(avx2);
            pelmora::cpu::allow_avx512(avx512);
            for (const int type : {CV_8UC1, CV_8UC3}) {
                cv::Mat src(src_size, type), got, want;
                cv::randu(src, 0, 256);
                remap_linear_u8(src, mx, my, roi, got);
                cv::remap(src, want, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0)
                    << "channels " << src.channels() << ", wild " << wild << ", AVX2 " << avx2 << ", AVX-512 " << avx512;
            }
        }
    }
    pelmora::cpu::allow_avx2(true);
    pelmora::cpu::allow_avx512(true);
}

// A map that is the pixel grid outside a patch, remapped without being made full size, must
// give what remapping the full map gives, near the patch, inside it and at the borders.
TEST(Warp, RemapOfGridWithPatchEqualsFullMap) {
    const cv::Size size(120, 90);
    const cv::Rect patch(30, 20, 50, 40);
    cv::Mat full_x(size, CV_32FC1), full_y(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) full_x.at<float>(y, x) = x, full_y.at<float>(y, x) = y;
    Random rng(5);
    for (int y = patch.y; y < patch.y + patch.height; ++y)
        for (int x = patch.x; x < patch.x + patch.width; ++x) {
            full_x.at<float>(y, x) += static_cast<float>(rng.uniform(-6, 6));
            full_y.at<float>(y, x) += static_cast<float>(rng.uniform(-6, 6));
        }
    cv::Mat mx(size, CV_32FC1), my(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            mx.at<float>(y, x) = static_cast<float>(x * 1.02 - 1.5 + rng.uniform(-0.7, 0.7));
            my.at<float>(y, x) = static_cast<float>(y * 0.99 + 1.2 + rng.uniform(-0.7, 0.7));
        }
    const cv::Rect roi(0, 3, 117, 85);
    cv::Mat want_x, want_y;
    cv::remap(full_x, want_x, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(full_y, want_y, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    for (const bool avx2 : {true, false}) {  // both paths, where the processor has AVX2
        pelmora::cpu::allow_avx2(avx2);
        cv::Mat got_x, got_y;
        remap_linear_grid(full_x(patch).clone(), full_y(patch).clone(), patch, size, mx, my, roi, got_x, got_y);
        EXPECT_EQ(cv::norm(want_x != got_x, cv::NORM_L1), 0) << "AVX2 " << avx2;
        EXPECT_EQ(cv::norm(want_y != got_y, cv::NORM_L1), 0) << "AVX2 " << avx2;
    }
    pelmora::cpu::allow_avx2(true);
}
