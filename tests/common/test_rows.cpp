/*
 * Runs the kernels run_reach, turn_row and lift_row on each SIMD target and compares them with
 * scalar loops written out here. The random input comes from a fixed seed. Equality is exact, so
 * the loops' order of operations and their mix of float and double are part of the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "imaging/rows.hpp"
#include "tests/doubles/testlib.hpp"

// The rig's row kernels against their plain loops, bit for bit, on every instruction set,
// for rows that start and end anywhere.
TEST(Rows, KernelsMatchTheirPlainLoopsOnEveryTarget) {
    cv::RNG rng(11);
    const int W = 203;
    std::vector<float> w(W), qx(W), qy(W);
    for (int x = 0; x < W; ++x) {
        // Every seventh weight is exactly 0, where turn_row must give back the pixel's own
        // position.
        w[x] = x % 7 == 0 ? 0.0f : static_cast<float>(rng.uniform(0.0, 1.0));
        qx[x] = x + static_cast<float>(rng.uniform(-9.0, 9.0));
        qy[x] = 40 + static_cast<float>(rng.uniform(-5.0, 5.0));
    }
    const imaging::Turn t{std::cos(0.13), std::sin(0.13), 97.25, 140.5, -2.5, 1.75};
    const imaging::Lift l{1.0151f, 0.9853f, -3.25f, 17.5f, 30.0f, 1.0f / 90.0f, 2.2f};
    testlib::for_each_simd_target([&](const std::string& target) {
        // A full row, an inner span, a single pixel and an empty span, for which run_reach must
        // give 0.
        for (const auto& [x0, x1] : {std::pair(0, W), std::pair(3, 180), std::pair(17, 18), std::pair(5, 5)}) {
            float want = 0;
            for (int x = x0; x < x1; ++x) want = std::max({want, std::abs(qx[x] - x), std::abs(qy[x] - 40.0f)});
            EXPECT_EQ(imaging::run_reach(qx.data(), qy.data(), x0, x1, 40), want) << target;

            // The -1 marks untouched places; whole vectors are compared, so a write outside the
            // span shows too.
            std::vector<float> ox(W, -1), oy(W, -1), rx(W, -1), ry(W, -1);
            imaging::turn_row(t, w.data(), x0, x1, 40, ox.data(), oy.data());
            const double dy = 40 - t.py;
            for (int x = x0; x < x1; ++x) {
                const double ax = t.ca * (x - t.px) - t.sa * dy + t.px - t.tx;
                const double ay = t.sa * (x - t.px) + t.ca * dy + t.py - t.ty;
                rx[x] = static_cast<float>(x + w[x] * (ax - x));
                ry[x] = static_cast<float>(40 + w[x] * (ay - 40));
            }
            EXPECT_EQ(ox, rx) << target;
            EXPECT_EQ(oy, ry) << target;

            std::vector<float> lx(W, -1), ly(W, -1), kx(W, -1), ky(W, -1);
            imaging::lift_row(l, x0, x1, lx.data(), ly.data());
            for (int x = x0; x < x1; ++x) {
                // lift_row fills from index 0, unlike turn_row: with x0 = 3 the value for x = 3
                // lands in lx[0].
                kx[x - x0] = l.m0 * x + l.bx;
                const float q = l.m3 * x + l.by;
                // u is held to 0..1 and fades breath out smoothly: at u = 0.5 the factor is 1 -
                // 0.25 * 2 = 0.5.
                const float u = std::min(std::max((q - l.sh) * l.inv, 0.0f), 1.0f);
                ky[x - x0] = q + l.breath * (1 - u * u * (3 - 2 * u));
            }
            EXPECT_EQ(lx, kx) << target;
            EXPECT_EQ(ly, ky) << target;
        }
    });
}
