/*
 * Checks the rig's frame drawing and the low-level helpers beneath it. The drawing tests build a
 * fresh Rig over a generated character folder shared by the whole run, call freeze, then compare
 * whole frames with the still picture, with each other or with a direct warp. The helper tests
 * work on random or hand-made pixels and hold the fast routines against a plain scalar definition
 * written out in the test. The last test damages a copied parts folder step by step and checks the
 * error raised.
 */
#include <gtest/gtest.h>

#include <future>
#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "imaging/remap.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

using namespace rig;
namespace fs = std::filesystem;

namespace {

// A ground-truth character folder (no expressions), made once for the suite.
const fs::path& folder(chargen::Hair hair = chargen::Hair::loose) {
    // One folder per hair style, kept in a static map, so the costly drawing happens on the first
    // request and the files stay on disk until the process ends. Tests share these folders and
    // must not change them; one that spoils files copies them first.
    static std::map<chargen::Hair, std::unique_ptr<testlib::TempDir>> dirs;
    auto& d = dirs[hair];
    if (!d) {
        d = std::make_unique<testlib::TempDir>();
        chargen::write_character_folder(
            chargen::Character({.hair = hair, .bangs = false, .width = 256, .height = 384}),
            d->path(), {.expressions = {}});
    }
    return d->path();
}

// Returns a new Rig each time, so setting body_map or freezing in one test can't reach another.
Rig make_rig(chargen::Hair hair = chargen::Hair::loose) {
    return Rig(folder(hair) / "部品/口目", folder(hair) / "codex/長い髪なし.png");
}

// The largest absolute difference over all pixels and channels; 0 means the pictures are
// identical.
double max_diff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

}  // namespace

TEST(Rig, AtRestGivesBackItsPicture) {
    for (auto hair : {chargen::Hair::loose, chargen::Hair::short_hair}) {
        Rig r = make_rig(hair);
        // The default trunk map enlarges the picture even at rest, so it has to be replaced before
        // a resting frame can equal the picture.
        r.body_map = Rig::no_trunk_motion;
        r.freeze();
        const cv::Mat f = r.base().picture;
        // One level of difference is allowed for rounding in the blends.
        EXPECT_LE(max_diff(r.frame({.f = f}), f), 1.0);
        if (hair == chargen::Hair::loose) {
            EXPECT_GT(cv::countNonZero(r.base().hair_a > 0.5), 100);  // the swinging hair was found
        }
    }
}

TEST(Rig, DefaultTrunkMapEnlargesAboutTheHip) {
    Rig r = make_rig();
    r.freeze();
    const cv::Mat out = r.frame({.f = r.base().picture});
    // Everything moves with the trunk: the frame is the picture warped by the trunk map.
    const Map q = r.default_body_map({});
    cv::Mat want;
    // The expected frame: the same map applied in one plain step, with edge pixels repeated where
    // the map reads outside the picture.
    cv::remap(r.base().picture, want, q.x, q.y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat d;
    cv::absdiff(out, want, d);
    // A mean, not a maximum, and of the first channel: single pixels on sharp edges may differ as
    // long as the picture agrees overall.
    EXPECT_LT(cv::mean(d)[0], 0.5);
    // Output row y shows the source row hip + (y − hip) ÷ 1.015: a 1.5 % enlargement.
    for (int y : {0, 150, 300})
        EXPECT_NEAR(q.y.at<float>(y, 128), r.base().hip.y + (y - r.base().hip.y) / 1.015, 1e-3);
}

TEST(Rig, MotionMovesTheHeadAndSwingsTheHair) {
    Rig r = make_rig();
    r.freeze();
    // The reference is itself a drawn frame, so the trunk enlargement is in both pictures and
    // cancels out of the differences below.
    const cv::Mat still = r.frame({.f = r.base().picture});
    const cv::Mat nod = r.frame({.f = r.base().picture, .head = {3.0, 0, 4}});
    // A constant sway: the same 6.0 whatever value the function is asked for.
    const cv::Mat swung = r.frame({.f = r.base().picture, .sway = [](double) { return 6.0; }});
    cv::Mat d;
    cv::absdiff(still, nod, d);
    // The head moved; the bottom rows (the trunk) did not.
    EXPECT_GT(cv::sum(d(cv::Rect(0, 0, 256, static_cast<int>(r.base().chin))))[0], 1000);
    EXPECT_EQ(cv::sum(d.rowRange(370, 384))[0], 0);
    cv::absdiff(still, swung, d);
    EXPECT_GT(cv::sum(d.rowRange(static_cast<int>(r.base().chin), 384))[0],
              1000);  // the hair moved below the chin
    // rowRange leaves out its end, so with a chin at row 150 this covers rows 0 to 148. Row 149 is
    // in neither check, which leaves room for the hair's edge.
    EXPECT_EQ(cv::sum(d.rowRange(0, static_cast<int>(r.base().chin) - 1))[0],
              0);  // nothing above it
}

TEST(Rig, ConcurrentFramesEqualSequentialOnes) {
    Rig r = make_rig();
    r.freeze();
    // Each k gives a different pose, so a frame that picked up another thread's state would show.
    // The sway lambda holds k by value because it outlives this call.
    auto args = [&](int k) {
        return FrameArgs{.f = r.base().picture,
                         .head = {0.5 * k, 0.3 * k, -0.2 * k},
                         .sway = [k](double y) { return 0.01 * k * y; },
                         .body = {0.2 * k, 1.0 * k, 0.5 * k},
                         .face = cv::Point2d(0.5 * k, 0)};
    };
    std::vector<cv::Mat> seq;
    for (int k = 0; k < 8; ++k) seq.push_back(r.frame(args(k)));
    std::vector<std::future<cv::Mat>> par;
    // launch::async forces real threads; the default policy could defer the work and run it one by
    // one inside get().
    for (int k = 0; k < 8; ++k)
        par.push_back(std::async(std::launch::async, [&, k] { return r.frame(args(k)); }));
    for (int k = 0; k < 8; ++k) EXPECT_EQ(max_diff(par[k].get(), seq[k]), 0) << k;
}

TEST(Rig, DebugPictureShowsWeightsBesideTheFill) {
    Rig r = make_rig();
    testlib::TempDir tmp;
    r.debug(tmp / "check.png");
    const cv::Mat img = pelmora::read_rgb(tmp / "check.png");
    // Twice the width: the weights on the left, the fill on the right. An ASSERT, because the
    // pixel reads below need this size.
    ASSERT_EQ(img.size(), cv::Size(2 * r.base().W, r.base().H));
    EXPECT_EQ(
        img.at<cv::Vec3b>(static_cast<int>(r.base().pivot.y), static_cast<int>(r.base().pivot.x)),
        cv::Vec3b(0, 0, 255));
    // Exact equality is possible because PNG is lossless.
    EXPECT_EQ(cv::norm(img(cv::Rect(r.base().W, 0, r.base().W, r.base().H)), r.base().under,
                       cv::NORM_INF),
              0);
}

TEST(Rig, BlendHelpers) {
    cv::Mat base(40, 50, CV_8UC3), top(40, 50, CV_8UC3), a = cv::Mat::zeros(40, 50, CV_32F);
    cv::randu(base, 0, 256);
    cv::randu(top, 0, 256);
    cv::Mat patch(10, 12, CV_32F);
    cv::randu(patch, 0.0, 1.0);
    patch.copyTo(a(cv::Rect(20, 5, 12, 10)));
    // A Box is first row, end row, first column, end column, with the ends left out: the patch at
    // x 20, y 5, 12 wide and 10 high gives 5, 15, 20, 32.
    EXPECT_EQ(bounding_box(a), (Box{5, 15, 20, 32}));
    // Limiting the blend to the weight's box must change nothing, since the weight is 0 outside
    // it.
    EXPECT_EQ(max_diff(mix_in_box(base, top, a, bounding_box(a)), mix_in_box(base, top, a, ALL)),
              0);
    EXPECT_TRUE(bounding_box(cv::Mat::zeros(4, 4, CV_32F)).empty());
    EXPECT_EQ(max_diff(over_layer(base, top, cv::Mat::zeros(40, 50, CV_32F)), base), 0);
    // Dark mode can only darken.
    cv::Mat dark = over_layer(base, top, cv::Mat::ones(40, 50, CV_32F), true), lo;
    cv::min(base, top, lo);
    EXPECT_EQ(max_diff(dark, lo), 0);
    // A tiny weight still counts for the box.
    cv::Mat tiny = cv::Mat::zeros(4, 4, CV_32F);
    tiny.at<float>(2, 3) = 1e-7f;
    EXPECT_EQ(bounding_box(tiny), (Box{2, 3, 3, 4}));
}

TEST(Rig, NonZeroRunsJoinNearbyValues) {
    // Rows of runs and gaps of every length around the four-value steps, read from column 3.
    cv::RNG rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        // 3 to 42 values; a length of 3 leaves nothing to read and must add no run.
        std::vector<float> row(3 + rng.uniform(0, 40));
        for (size_t x = 3; x < row.size();) {
            const float v = rng.uniform(0, 3) == 0 ? 0.0f : rng.uniform(0.001f, 1.0f);
            for (int n = rng.uniform(1, 7); n > 0 && x < row.size(); --n) row[x++] = v;
        }
        for (const int join : {0, 2, 8}) {
            // Plain definition: a value not 0 extends the last run when at most join past it.
            Runs want;
            for (int x = 3; x < static_cast<int>(row.size()); ++x) {
                if (row[x] == 0) continue;
                // second is one past the run's last value. With join 2, a run 3 to 5 followed by a
                // value at 7 gives 7 − 5 = 2 and grows to 3 to 8; with join 0 a new run 7 to 8
                // starts.
                if (!want.empty() && x - want.back().second <= join)
                    want.back().second = x + 1;
                else
                    want.emplace_back(x, x + 1);
            }
            // Ends 21 before column 3, beyond the largest join of 8, so it must come back
            // untouched.
            Runs got{{-20, -18}};  // appended to what is there
            nonzero_runs(row.data(), 3, static_cast<int>(row.size()), got, join);
            want.insert(want.begin(), {-20, -18});
            ASSERT_EQ(got, want) << "trial " << trial << ", join " << join;
        }
    }
}

TEST(Rig, BackHairBehindTheBodyShape) {
    // Pixel counts around the four-pixel steps; body shape values 0, 1 and between; hair alpha
    // 0 (over colour that must not be read) and between.
    cv::RNG rng(11);
    // 0 to 13 pixels cover an empty row, rows shorter than one step, and full steps with each
    // possible remainder.
    for (int n = 0; n <= 13; ++n) {
        std::vector<uchar> o(3 * n), b(3 * n);
        std::vector<float> k(n), s(n);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c)
                o[3 * i + c] = static_cast<uchar>(rng.uniform(0, 256)),
                          b[3 * i + c] = static_cast<uchar>(rng.uniform(0, 256));
            k[i] = rng.uniform(0, 3) == 0 ? 0.0f : rng.uniform(0.0f, 1.0f);
            const int kind = rng.uniform(0, 3);
            s[i] = kind == 0 ? 0.0f : kind == 1 ? 1.0f : rng.uniform(0.0f, 1.0f);
        }
        std::vector<uchar> want = o;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) {
                // For example, u 200, b 100 and k 0.5 give a canvas of 150; with s 0.5 the result
                // is 175, and with s 1 it is u again.
                const float u = o[3 * i + c],
                            canvas = k[i] == 0 ? u : u * (1 - k[i]) + b[3 * i + c] * k[i];
                // The cast cuts the fraction off instead of rounding, and the comparison is exact,
                // so behind_body has to truncate as well.
                want[3 * i + c] =
                    static_cast<uchar>(std::clamp(canvas * (1 - s[i]) + u * s[i], 0.0f, 255.0f));
            }
        behind_body(o.data(), b.data(), k.data(), s.data(), n);
        EXPECT_EQ(o, want) << n << " pixels";
    }
}

TEST(Rig, SampledBlockCodesTellWhereAShapeIsExactlyZeroOrOne) {
    // A 0/1 shape with a soft patch; maps that reach past every edge, fractions included.
    cv::Mat w = cv::Mat::zeros(40, 50, CV_32F);
    cv::circle(w, {25, 20}, 12, cv::Scalar(1), -1);
    w(cv::Rect(30, 5, 4, 3)) = 0.5f;
    w.col(49).setTo(1);
    const cv::Mat codes = block_codes(w);
    cv::RNG rng(5);
    cv::Mat mx(60, 37, CV_32F), my(60, 37, CV_32F);
    // The shape is 50 wide and 40 high, so −3 to 53 and −3 to 43 overshoot all four sides.
    rng.fill(mx, cv::RNG::UNIFORM, -3.0, 53.0);
    rng.fill(my, cv::RNG::UNIFORM, -3.0, 43.0);
    for (int y = 0; y < 20; ++y)
        mx.at<float>(y, 3) = 48.99f, my.at<float>(y, 3) = 39.5f;  // the last row and column
    std::map<int, int> seen;
    std::vector<std::vector<uchar>> got;
    // Each call adds one full set of codes to got, so the results of the targets can be compared
    // afterwards.
    testlib::for_each_simd_target([&](const std::string&) {
        got.emplace_back();
        for (int y = 0; y < mx.rows; ++y) {
            std::vector<uchar> c(mx.cols - 2);
            pelmora::remap_cells(codes, mx.ptr<float>(y), my.ptr<float>(y), 1, mx.cols - 1,
                                 BLOCK_MIXED, c.data());  // from an odd column
            got.back().insert(got.back().end(), c.begin(), c.end());
        }
    });
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    cv::Mat s;
    pelmora::remap_linear(std::span(&w, 1), mx, my, cv::Rect(0, 0, mx.cols, mx.rows),
                          std::span(&s, 1));
    // i walks the codes in the order they were stored, 35 per row from column 1: row 2, column 1
    // is code 70.
    for (int y = 0, i = 0; y < mx.rows; ++y)
        for (int x = 1; x < mx.cols - 1; ++x, ++i) {
            const uchar c = got[0][i];
            ++seen[c];
            // A code of 0 or 1 promises that exact sample value; BLOCK_MIXED promises nothing, so
            // it isn't checked.
            if (c != BLOCK_MIXED) {
                ASSERT_EQ(s.at<float>(y, x), static_cast<float>(c)) << x << "," << y;
            }
        }
    // Without this, codes that were all BLOCK_MIXED would pass the loop above unchecked.
    for (int c : {0, 1, int{BLOCK_MIXED}}) EXPECT_GT(seen[c], 20) << c;
}

TEST(Rig, ShiftedDetailsDoNotCountAsChange) {
    cv::Mat a(60, 60, CV_8UC3, cv::Scalar::all(255)), b = a.clone();
    cv::circle(a, {30, 30}, 6, cv::Scalar(200, 0, 0), -1);
    cv::circle(b, {34, 26}, 6, cv::Scalar(200, 0, 0), -1);  // the same badge, 4 px off
    // A plain difference would reach 255 where the badge covers white in just one picture.
    EXPECT_LT(cv::norm(Rig::shift_tolerant_diff(a, b), cv::NORM_INF), 23);
    cv::Mat c = a.clone();
    cv::circle(c, {30, 30}, 6, cv::Scalar(0, 0, 200), -1);  // another colour
    EXPECT_GT(cv::norm(Rig::shift_tolerant_diff(a, c), cv::NORM_INF), 100);
}

TEST(Rig, MissingPartsAreNamed) {
    testlib::TempDir tmp;
    fs::copy(folder() / "部品/口目", tmp / "p");
    const fs::path under = folder() / "codex/長い髪なし.png";
    struct Case {
        std::function<void()> spoil;
        fs::path under;
        std::string says;
    } cases[] = {
        {[] {}, tmp / "none.png", "none.png"},
        {[&] {
             testlib::write_text(tmp / "p/parts.json",
                                 R"({"size": [256, 384], "mouth": [1, 2, 3, 4]})");
         },
         under, "目の範囲"},
        {[&] { fs::remove(tmp / "p/parts.json"); }, under, "parts.json"},
    };
    // The cases run in order on the same folder, so each starts from what the one before left
    // behind.
    for (const auto& c : cases) {
        c.spoil();
        try {
            Rig(tmp / "p", c.under);
            ADD_FAILURE() << c.says;
        } catch (const pelmora::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Puts back the file the last case removed, so that closed.png is the one thing missing.
    // fs::copy would throw if the target still existed.
    fs::copy(folder() / "部品/口目/parts.json", tmp / "p/parts.json");
    fs::remove(tmp / "p/closed.png");
    EXPECT_THROW(Rig(tmp / "p", under), pelmora::Error);
}
