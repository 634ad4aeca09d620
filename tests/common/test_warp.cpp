#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <tuple>

#include "common/random.hpp"
#include "common/warp.hpp"
#include "imaging/remap.hpp"
#include "tests/doubles/demo_face.hpp"
#include "tests/doubles/testlib.hpp"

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
            cv::Mat r =
                cv::getRotationMatrix2D(cv::Point2f(src.cols / 2.f, src.rows * 1.f),
                                        rng.uniform(-0.5, 0.5) * big, rng.uniform(0.98, 1.04));
            cv::Matx23d m(r.at<double>(0, 0), r.at<double>(0, 1),
                          r.at<double>(0, 2) + rng.uniform(-3, 3) * big, r.at<double>(1, 0),
                          r.at<double>(1, 1), r.at<double>(1, 2) + rng.uniform(-3, 3) * big);
            const cv::Size size(src.cols - i % 3, src.rows + i % 2);
            cv::Mat want;
            cv::warpAffine(src, want, cv::Mat(m), size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
            cv::Mat got = warp_affine_cubic(src, m, size);
            ASSERT_EQ(cv::norm(want, got, cv::NORM_INF), 0)
                << "case " << i << " channels " << src.channels();
        }
    }
}

// Every instruction set the kernels were built for and the processor has.
template <class Fn>
void on_every_path(Fn&& fn) {
    testlib::for_each_simd_target(fn);
}

// Maps of map_size that sweep a picture of src_size, edges and a little beyond included, in
// long even runs as the widest paths need them: a slight turn, each row shrunk or stretched
// (0.8 to 2.2 times, in no order), with a little noise. Even rows start at the picture's left
// edge; odd ones end at its right edge, just inside or just past its last whole block, at
// columns that vary from row to row. The last row lies halfway between the picture's last
// row and the one past it.
// `level`: every row of the map reads one row of the picture (the shape of the head turn's and
// the trunk's maps, which the kernels read through windows of whole rows).
void gentle_maps(cv::Size map_size, cv::Size src_size, cv::Mat& mx, cv::Mat& my,
                 bool level = false) {
    mx.create(map_size, CV_32FC1);
    my.create(map_size, CV_32FC1);
    Random rng(13);
    const double scale = (src_size.width - 1.0) / (map_size.width - 8),
                 sy = (src_size.height + 3.0) / map_size.height;
    for (int y = 0; y < map_size.height; ++y) {
        const double slope = scale * (0.8 + 1.4 * (7 * y % map_size.height) / map_size.height);
        const int end_x = map_size.width - 16 + y % 5;
        const double end = src_size.width - (y % 4 == 1 ? 1.7 : 0.9);
        for (int x = 0; x < map_size.width; ++x) {
            const double at = y % 2 == 0 ? x * slope + 0.5 : end - (end_x - x) * slope;
            mx.at<float>(y, x) = static_cast<float>(at + rng.uniform(-0.2, 0.2));
            const double drift = level ? 0.3 : x * 0.04 + rng.uniform(-0.2, 0.2);
            my.at<float>(y, x) = static_cast<float>(y * sy + drift - 2.5);
            if (y == map_size.height - 1)
                mx.at<float>(y, x) = x + 0.25f, my.at<float>(y, x) = src_size.height - 0.5f;
        }
    }
}

// Maps of map_size that step 1.3 columns and 1.2 rows a pixel from `from`, each position off
// by up to `near`, and by up to `far` on every `every`-th diagonal: they reach far out now
// and then.
void wild_maps(cv::Size map_size, unsigned seed, int every, double far, double near,
               cv::Point2d from, cv::Mat& mx, cv::Mat& my) {
    mx.create(map_size, CV_32FC1);
    my.create(map_size, CV_32FC1);
    Random rng(seed);
    for (int y = 0; y < map_size.height; ++y)
        for (int x = 0; x < map_size.width; ++x) {
            const double reach = (x + y) % every == 0 ? far : near;
            mx.at<float>(y, x) = static_cast<float>(x * 1.3 + from.x + rng.uniform(-reach, reach));
            my.at<float>(y, x) = static_cast<float>(y * 1.2 + from.y + rng.uniform(-reach, reach));
        }
}

// The float remap must give cv::remap's values bit for bit: positions inside the picture,
// on its edges, far outside it, and half-way between two 1/32 steps; both borders; a part
// of the maps only; two pictures at once; one value at a time. Wild maps reach far out now
// and then; gentle ones keep long runs inside the picture, where the wide paths work.
TEST(Warp, RemapLinearEqualsCvRemap) {
    cv::Mat a(83, 119, CV_32FC1), b(83, 119, CV_32FC1);
    cv::randu(a, -50, 300);
    cv::randu(b, 0, 1);
    for (const int kind : {0, 1, 2}) {  // wild, gentle, level
        const bool wild = kind == 0;
        cv::Mat mx, my;
        if (wild)
            wild_maps({90, 70}, 3, 5, 40.0, 2.0, {0, 0}, mx, my);
        else
            gentle_maps({125, 88}, a.size(), mx, my, kind == 2);
        for (int y = 0; y < mx.rows; ++y)
            for (int x = 0; x < mx.cols; ++x)
                if ((x * 7 + y) % 11 == 0)
                    mx.at<float>(y, x) = std::floor(mx.at<float>(y, x)) + 1.0f / 64;  // a tie
        const cv::Rect roi = wild ? cv::Rect(5, 3, 80, 61) : cv::Rect(1, 0, mx.cols - 1, mx.rows);
        on_every_path([&](const std::string& path) {
            for (const auto& [border, cv_border] :
                 {std::pair(Border::replicate, cv::BORDER_REPLICATE),
                  std::pair(Border::zero, cv::BORDER_CONSTANT)}) {
                const cv::Mat src[2] = {a, b};
                cv::Mat got[2];
                remap_linear(src, mx, my, roi, got, border);
                for (int i = 0; i < 2; ++i) {
                    cv::Mat want;
                    cv::remap(src[i], want, mx(roi), my(roi), cv::INTER_LINEAR, cv_border,
                              cv::Scalar(0));
                    EXPECT_EQ(cv::norm(want != got[i], cv::NORM_L1), 0)
                        << "picture " << i << " border " << cv_border << " wild " << wild
                        << " path " << path;
                }
            }
        });
        // One value at a time, as scattered pixels take it.
        cv::Mat want;
        cv::remap(a, want, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        for (int y = 0; y < mx.rows; ++y)
            for (int x = 0; x < mx.cols; ++x)
                ASSERT_EQ(remap_linear_at(a, mx.at<float>(y, x), my.at<float>(y, x)),
                          want.at<float>(y, x))
                    << x << "," << y;
    }
}

// The 8-bit remap must give cv::remap's pixels exactly, for one and three channels, with
// positions inside the picture, on its edges and outside it, and on whole pixels; wild and
// gentle maps as above.
TEST(Warp, RemapLinearU8EqualsCvRemap) {
    const cv::Size src_size(119, 83);
    for (const int kind : {0, 1, 2}) {  // wild, gentle, level
        const bool wild = kind == 0;
        cv::Mat mx, my;
        if (wild)
            wild_maps({90, 70}, 11, 7, 30.0, 1.5, {-4, -3}, mx, my);
        else
            gentle_maps({124, 88}, src_size, mx, my, kind == 2);
        for (int y = 0; y < mx.rows - 1; ++y)
            for (int x = 0; x < mx.cols; ++x)
                if ((x + 3 * y) % 13 == 0)
                    mx.at<float>(y, x) = std::round(mx.at<float>(y, x)),
                                    my.at<float>(y, x) = std::round(my.at<float>(y, x));
        const cv::Rect roi = wild ? cv::Rect(4, 2, 81, 66) : cv::Rect(0, 0, mx.cols, mx.rows);
        on_every_path([&](const std::string& path) {
            for (const int type : {CV_8UC1, CV_8UC3}) {
                cv::Mat src(src_size, type), got, want;
                cv::randu(src, 0, 256);
                remap_linear_u8(src, mx, my, roi, got);
                cv::remap(src, want, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0)
                    << "channels " << src.channels() << ", wild " << wild << ", path " << path;
            }
        });
    }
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
    for (const int kind : {0, 1, 2}) {  // noisy, gentle, level
        const bool gentle = kind > 0;
        cv::Mat mx(size, CV_32FC1), my(size, CV_32FC1);
        if (gentle) {
            gentle_maps(size, size, mx, my, kind == 2);
        } else {
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) {
                    mx.at<float>(y, x) =
                        static_cast<float>(x * 1.02 - 1.5 + rng.uniform(-0.7, 0.7));
                    my.at<float>(y, x) =
                        static_cast<float>(y * 0.99 + 1.2 + rng.uniform(-0.7, 0.7));
                }
        }
        const cv::Rect roi = gentle ? cv::Rect(cv::Point(), size) : cv::Rect(0, 3, 117, 85);
        cv::Mat want_x, want_y;
        cv::remap(full_x, want_x, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::remap(full_y, want_y, mx(roi), my(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        on_every_path([&](const std::string& path) {
            cv::Mat got_x, got_y;
            remap_linear_grid(full_x(patch).clone(), full_y(patch).clone(), patch, size, mx, my,
                              roi, got_x, got_y);
            EXPECT_EQ(cv::norm(want_x != got_x, cv::NORM_L1), 0)
                << "kind " << kind << ", path " << path;
            EXPECT_EQ(cv::norm(want_y != got_y, cv::NORM_L1), 0)
                << "kind " << kind << ", path " << path;
        });
    }
}
