/*
 * Checks how build_parts finds the mouth and eyes by comparing drawings of a generated character
 * with its base picture, and the steps beneath it: alignment, descriptor matching, soft masks and
 * blending. The region tests write base.png and a codex folder into a temporary folder, run the
 * build directly or through the command-line tool, then read back what landed in the output
 * folder. Expected boxes come from the same character object that drew the pictures. The remaining
 * tests call single functions on matrices held in memory.
 */
#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "lipsync/parts.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

using namespace lipsync;
using chargen::Character;
using chargen::Variant;
using testlib::TempDir;

namespace {

// For cv::Rect, | gives the smallest rectangle around both, not the area they cover together, so
// the score is never higher than the usual ratio. Two 10 × 10 boxes offset by (5, 5) score 25 /
// 225 = 0.11, not 25 / 175 = 0.14.
double iou(const Box& b, const cv::Rect& r) {
    const cv::Rect a = b.rect();
    return static_cast<double>((a & r).area()) / (a | r).area();
}

// Writes base.png and the drawings as a drawing tool returns them: each slightly shifted,
// scaled and rotated, and at another picture size.
void write_drawings(const Character& c, const fs::path& dir,
                    const std::vector<std::string>& names) {
    // Whole-number arithmetic: 384 × 576 becomes 288 × 432.
    const cv::Size out(c.size().width * 3 / 4, c.size().height * 3 / 4);
    pelmora::write_image(dir / "base.png", c.draw());
    int i = 0;
    for (const auto& n : names) {
        // Only one feature is set per drawing: blink names change the eyes, the others the mouth,
        // and the rest keeps its default as in base.png.
        Variant v;
        (n.starts_with("blink") ? v.eyes : v.mouth) = n;
        // For k = -1 the shift is (-2, 2), the scale 0.99 and the angle -0.6. Even k = 0 keeps a
        // shift of 1, so no drawing lines up with the base by itself.
        const double k = (i++ % 3) - 1;  // -1, 0, 1
        pelmora::write_image(
            dir / "codex" / (n + ".png"),
            chargen::as_drawn(c.draw(v), 3 * k + 1, -2 * k, 1 + 0.01 * k, 0.6 * k, out));
    }
}

// The position in this list also picks the distortion in write_drawings: a, e and blink_closed get
// k = -1. There is no "closed" here because build_parts writes closed.png without being given such
// a drawing.
const std::vector<std::string> ALL = {"a", "i", "u", "e", "o", "blink_half", "blink_closed"};

}  // namespace

TEST(BuildParts, BoxesMatchGroundTruthOnMisalignedDrawings) {
    const std::tuple<cv::Size, chargen::Hair, bool> cases[] = {
        {{384, 576}, chargen::Hair::loose, true},
        {{384, 576}, chargen::Hair::tied, false},
        {{1024, 1536}, chargen::Hair::short_hair, true}};
    for (const auto& [size, hair, bangs] : cases) {
        {
            // A new folder for each case, so files left by the previous one cannot satisfy the
            // checks.
            TempDir tmp;
            const Character c(
                {.hair = hair, .bangs = bangs, .width = size.width, .height = size.height});
            fs::create_directories(tmp / "codex");
            write_drawings(c, tmp.path(), ALL);
            build_parts(tmp / "base.png", tmp / "codex", tmp / "parts");

            const auto j = pelmora::read_json(tmp / "parts" / "parts.json");
            const Box mouth = j["mouth"].get<Box>();
            const auto eyes = j["eyes"].get<std::vector<Box>>();
            EXPECT_GE(iou(mouth, c.mouth_box()), 0.8) << size << " mouth " << box_text(mouth);
            // Must stop the test on failure, because the lines below index both eyes.
            ASSERT_EQ(eyes.size(), 2u);
            EXPECT_LT(eyes[0].x, eyes[1].x);  // the eye on the picture's left first
            const auto gt = c.eye_boxes();
            for (int e = 0; e < 2; ++e)
                EXPECT_GE(iou(eyes[e], gt[e]), 0.8) << size << " eye " << box_text(eyes[e]);

            // parts.json in its one-line form, exactly.
            auto arr = [](const Box& b) {
                return "[" + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " +
                       std::to_string(b.w) + ", " + std::to_string(b.h) + "]";
            };
            // The numbers come from the boxes just parsed, so this comparison fixes the layout:
            // key order, spaces and no newline at the end. Their positions are judged by the
            // overlap checks above.
            const std::string want = "{\"size\": [" + std::to_string(size.width) + ", " +
                                     std::to_string(size.height) + "], \"mouth\": " + arr(mouth) +
                                     ", \"eyes\": [" + arr(eyes[0]) + ", " + arr(eyes[1]) + "]}";
            EXPECT_EQ(pelmora::read_file(tmp / "parts" / "parts.json"), want);

            // Every part is the base picture outside its region; the sheet has all eight tiles.
            const cv::Mat base = pelmora::read_rgb(tmp / "parts" / "closed.png");
            for (const auto& n : ALL) {
                const cv::Mat part = pelmora::read_rgb(tmp / "parts" / (n + ".png"));
                ASSERT_EQ(part.size(), size);
                EXPECT_EQ(part.at<cv::Vec3b>(5, 5), base.at<cv::Vec3b>(5, 5));
            }
            EXPECT_EQ(pelmora::read_rgb(tmp / "parts" / "parts_sheet.png").size(),
                      cv::Size(256 * 9, 256));
            EXPECT_EQ(pelmora::read_grey(tmp / "parts" / "eyes_mask.png").size(), size);
        }
    }
}

// Four of the five mouth drawings differ from the base and "u" does not, so a search that wants a
// change in all five finds none. The build must go on with four and say so in its output.
TEST(BuildParts, RelaxesWhenOneMouthHardlyDiffers) {
    TempDir tmp;
    const Character c({.width = 384, .height = 576});
    fs::create_directories(tmp / "codex");
    write_drawings(c, tmp.path(), {"a", "i", "e", "o", "blink_half"});
    pelmora::write_image(tmp / "codex" / "u.png", c.draw());  // "u" as pursed as the base mouth
    // Capture has to start before the build and be collected before the checks, which need the
    // printed text.
    testing::internal::CaptureStdout();
    build_parts(tmp / "base.png", tmp / "codex", tmp / "parts");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  （5 枚中 4 枚で変わった所を目印にした）\n"), std::string::npos) << out;
    EXPECT_NE(out.find("口の範囲 (x, y, 幅, 高さ): ("), std::string::npos);
    // One blink drawing only: no eye files, no "eyes" key, no eye tiles.
    EXPECT_EQ(out.find("目の範囲"), std::string::npos);
    for (auto f : {"blink_half.png", "blink_closed.png", "eyes_mask.png"})
        EXPECT_FALSE(fs::exists(tmp / "parts" / f));
    // Searching the raw text also rules out an "eyes" key with an empty list.
    EXPECT_EQ(pelmora::read_file(tmp / "parts" / "parts.json").find("eyes"), std::string::npos);
    EXPECT_EQ(pelmora::read_rgb(tmp / "parts" / "parts_sheet.png").size(), cv::Size(256 * 6, 256));
}

// Runs the real command line. Unusable pictures must end with status 1 and a malformed --face
// value with status 2, each with a message that names the cause.
TEST(BuildParts, ToolRefusesWhatItCannotUse) {
    TempDir tmp;
    const Character c({.width = 192, .height = 288});
    pelmora::write_image(tmp / "base.png", c.draw());
    fs::create_directories(tmp / "empty");
    // The name is that of a drawing but the content is text, so the failure must come from
    // decoding and not from a missing file.
    testlib::write_text(tmp / "broken" / "a.png", "not a picture");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"parts", (tmp / "base.png").string(), (tmp / "empty").string(), (tmp / "p1").string()},
         1,
         "変わった所が 1 か所見つからない（0 か所）"},
        {{"parts", (tmp / "base.png").string(), (tmp / "broken").string(), (tmp / "p2").string()},
         1,
         "a.png"},
        {{"parts", (tmp / "none.png").string(), (tmp / "empty").string(), (tmp / "p3").string()},
         1,
         "none.png"},
        {{"parts", (tmp / "base.png").string(), (tmp / "empty").string(), (tmp / "p4").string(),
          "--face", "1,2,x,4"},
         2,
         "--face"},
        {{"parts", (tmp / "base.png").string(), (tmp / "empty").string(), (tmp / "p4").string(),
          "--face", "1,2,3"},
         2,
         "--face"},
    };
    for (const auto& cs : cases) {
        std::vector<std::string> args = {"--run", "lipsync"};
        args.insert(args.end(), cs.args.begin(), cs.args.end());
        auto r = testlib::run_pelmora(args);
        EXPECT_EQ(r.status, cs.status) << r.output;
        EXPECT_NE(r.output.find(cs.says), std::string::npos) << r.output;
    }
    // Only parts.json is checked; the output folder itself may exist after a refusal.
    for (auto d : {"p1", "p2", "p3"}) EXPECT_FALSE(fs::exists(tmp / d / "parts.json"));
}

TEST(BuildParts, FaceHintLimitsTheSearch) {
    // A badge that changes in every drawing outside the face would be the largest change.
    TempDir tmp;
    const Character c({.width = 384, .height = 576});
    fs::create_directories(tmp / "codex");
    pelmora::write_image(tmp / "base.png", c.draw());
    for (auto m : {"a", "i", "u", "e", "o"}) {
        cv::Mat img = c.draw({.mouth = m});
        // The badge covers x from 20 to 79, left of the hint's start at x = 96. It is filled,
        // identical in all five drawings and absent from the base.
        cv::rectangle(img, cv::Rect(20, 500, 60, 60), cv::Scalar(0, 200, 0), -1);
        pelmora::write_image(tmp / "codex" / (std::string(m) + ".png"), img);
    }
    build_parts(tmp / "base.png", tmp / "codex", tmp / "parts", FaceHint{96, 96, 288, 288});
    const auto j = pelmora::read_json(tmp / "parts" / "parts.json");
    EXPECT_GE(iou(j["mouth"].get<Box>(), c.mouth_box()), 0.6);
}

TEST(Align, RecoversShiftScaleAndRotation) {
    const Character c({.width = 512, .height = 768});
    const cv::Mat base = c.draw();
    // 448 × 672 is 0.875 of the base size, so align has to undo a resize on top of the shift,
    // scale and turn.
    const cv::Mat drawn = chargen::as_drawn(base, 7.5, -4.0, 1.02, 1.5, cv::Size(448, 672));
    const cv::Mat aligned = align(base, drawn);
    ASSERT_EQ(aligned.size(), base.size());
    // What is left between the aligned drawing and the base: an affine residual from ECC,
    // which must move no corner of the picture by a pixel or more.
    cv::Mat g1, g2;
    cv::cvtColor(base, g1, cv::COLOR_RGB2GRAY);
    cv::cvtColor(aligned, g2, cv::COLOR_RGB2GRAY);
    // The matrix is both the starting guess and the result. Identity is a good start only if align
    // has already done its work; when ECC cannot converge OpenCV throws, which also fails the
    // test.
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    cv::findTransformECC(g1, g2, warp, cv::MOTION_AFFINE);
    for (cv::Point2f p :
         {cv::Point2f(0, 0), cv::Point2f(511, 0), cv::Point2f(0, 767), cv::Point2f(511, 767)}) {
        // The matrix maps base points to points in the aligned picture. The error of an affine map
        // over a rectangle is largest at a corner, so four corners bound the whole picture: a
        // scale error of 0.001 alone moves x = 511 by 0.51 pixels.
        const cv::Point2f q(
            warp.at<float>(0, 0) * p.x + warp.at<float>(0, 1) * p.y + warp.at<float>(0, 2),
            warp.at<float>(1, 0) * p.x + warp.at<float>(1, 1) * p.y + warp.at<float>(1, 2));
        EXPECT_LT(cv::norm(q - p), 1.0) << p;
    }
    // A drawing without features is only resized.
    const cv::Mat plain(300, 200, CV_8UC3, cv::Scalar(250, 240, 230));
    const cv::Mat same = align(base, plain);
    EXPECT_EQ(same.size(), base.size());
    // A largest difference of 0 means no pixel changed in any channel, so no border fill crept in
    // either.
    EXPECT_EQ(
        cv::norm(same, cv::Mat(base.size(), CV_8UC3, cv::Scalar(250, 240, 230)), cv::NORM_INF), 0);
}

TEST(Align, MutualMatchesAreTheCrossCheckedBruteForceOnes) {
    // Descriptor sets of many sizes, some of few distinct values (so many ties).
    cv::RNG rng(3);
    {
        for (int trial = 0; trial < 120; ++trial) {
            // The upper bound is exclusive, so each set has 1 to 59 descriptors of 32 bytes.
            cv::Mat q(rng.uniform(1, 60), 32, CV_8U), t(rng.uniform(1, 60), 32, CV_8U);
            // With the bytes limited to 0 and 1, distances lie between 0 and 32 instead of 0 and
            // 256, which makes ties common.
            const int values = trial % 3 == 0 ? 2 : 256;
            rng.fill(q, cv::RNG::UNIFORM, 0, values);
            rng.fill(t, cv::RNG::UNIFORM, 0, values);
            std::vector<cv::DMatch> want;
            // The second argument turns on cross-checking: a pair is kept only if each side is the
            // other's best match.
            cv::BFMatcher(cv::NORM_HAMMING, true).match(q, t, want);
            const std::vector<cv::DMatch> got = mutual_matches(q, t);
            ASSERT_EQ(got.size(), want.size()) << "trial " << trial;
            for (size_t i = 0; i < got.size(); ++i) {
                // Compared by position, so order and the choice among ties must agree too.
                // Distances are whole bit counts, so exact equality is fair.
                EXPECT_EQ(got[i].queryIdx, want[i].queryIdx) << "trial " << trial;
                EXPECT_EQ(got[i].trainIdx, want[i].trainIdx) << "trial " << trial;
                EXPECT_EQ(got[i].distance, want[i].distance) << "trial " << trial;
            }
        }
    }
}

TEST(RegionMask, EllipseSizesAndBlur) {
    // A 40 × 20 mouth box: 1.35 × 20 = 27 by 1.56 × 10 = 15.6 -> 15 semi-axes, blur kernel 11.
    const cv::Mat m = region_mask(cv::Size(200, 100), {{80, 40, 40, 20}});
    ASSERT_EQ(m.type(), CV_32FC1);
    // Indices are row, then column, and the box centre is (100, 50). A kernel of 11 reaches 5
    // pixels, so the mask ends by 27 + 5 = 32 across and 15 + 5 = 20 down; the zeros are probed at
    // 40 and 22.
    EXPECT_NEAR(m.at<float>(50, 100), 1.0f, 1e-6);
    EXPECT_GT(m.at<float>(50, 100 + 26), 0.2f);
    EXPECT_EQ(m.at<float>(50, 100 + 40), 0.0f);
    EXPECT_EQ(m.at<float>(50 + 22, 100), 0.0f);
    // Blend truncates: 100 × 0.5 + 201 × 0.5 = 150.5 -> 150.
    const cv::Mat a(1, 1, CV_8UC3, cv::Scalar::all(100)), b(1, 1, CV_8UC3, cv::Scalar::all(201));
    EXPECT_EQ(blend(a, b, cv::Mat(1, 1, CV_32F, cv::Scalar(0.5))).at<cv::Vec3b>(0, 0),
              cv::Vec3b(150, 150, 150));
}
