#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "builder/codex.hpp"
#include "builder/longhair.hpp"
#include "builder/tune_fade.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/builder/standin.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;

namespace {

// Overlap of two masks as shared pixels over pixels in either, from 0 to 1. The floor of 1 avoids
// dividing by zero, so two empty masks score 0 and fail a lower bound instead of passing it.
double iou(const cv::Mat& a, const cv::Mat& b) {
    return cv::countNonZero(a & b) / static_cast<double>(std::max(1, cv::countNonZero(a | b)));
}

}  // namespace

// The whole road of the long hair with the drawing-tool stand-in, its misalignments on.
TEST(LongHair, PartsFromDrawnLayersMatchTheGeneratorsTruth) {
    for (const auto hair : {chargen::Hair::loose, chargen::Hair::tied}) {
        const bool root = hair == chargen::Hair::tied;
        testlib::TempDir tmp;
        const fs::path C = tmp / "キャラ";
        use_standin(tmp / "home", root ? "hair=tied size=512x768" : "size=512x768");
        const chargen::Character c({.hair = hair, .width = 512, .height = 768});
        chargen::write_character_folder(c, C, {.expressions = {}});
        // The parts folder is cleared so that the files found at the end can only come from the
        // assembly under test.
        fs::remove_all(C / "部品/長い髪");
        const cv::Mat base = pelmora::read_rgb(C / "基準.png");
        const auto info = pelmora::read_json(C / "部品/口目/parts.json");
        const std::string suffix = root ? "_根本" : "";

        const longhair::Plan plan = longhair::build_longhair_crops(C, base, info, root);
        // An ASSERT, because the next line indexes the first crop.
        ASSERT_EQ(plan.crops.size(), 2u);  // hair on both sides
        EXPECT_EQ(plan.crops[0].first, "左");
        EXPECT_EQ(plan.requests.size(), 4u);
        EXPECT_TRUE(fs::exists(longhair::folder(C, root) / "crops.json"));
        for (const auto& r : plan.requests) codex_gen::generate(r.prompt, r.out, r.refs);

        // This rig, built on the picture without long hair, supplies the chin height used both for
        // the assembly and for the comparison line below.
        const rig::Rig first(C / "部品/口目", C / ("codex/長い髪なし" + suffix + ".png"));
        testing::internal::CaptureStdout();
        longhair::finish_longhair(C, base, info, plan.green, plan.blue, plan.crops,
                                  first.base().chin, root);
        testing::internal::GetCapturedStdout();

        const fs::path out = C / "部品/長い髪";
        for (const char* f : {"本体.png", "本体の形.png", "前の髪.png", "後ろ髪.png", "背景色.json",
                              "重ねた結果.png"})
            EXPECT_TRUE(fs::exists(out / f)) << f;
        std::vector<cv::Mat> front;
        cv::split(pelmora::read_rgba(out / "前の髪.png"), front);
        // Compared below the seam, where the layer is at full strength.
        const int seam = static_cast<int>(first.base().chin) + longhair::Seam{}.fade_px + 20;
        const cv::Rect below(0, seam, base.cols, base.rows - seam);
        // The part's alpha is 8-bit and the truth runs from 0 to 1, so 128 and 0.5 both cut at
        // about half opacity.
        const double front_iou = iou((front[3] > 128)(below), (c.front_hair_mask() > 0.5)(below));
        const double shape_iou =
            iou(pelmora::read_grey(out / "本体の形.png") > 128, c.body_shape_mask() > 0.5);
        // The still composite looks like the picture: most pixels within a few levels.
        cv::Mat diff = pelmora::max_channel_diff(pelmora::read_rgb(out / "重ねた結果.png"), base);
        const double close = cv::countNonZero(diff < 40) / static_cast<double>(diff.total());
        std::cout << (root ? "tied" : "loose") << ": front IoU " << front_iou << ", body shape IoU "
                  << shape_iou << ", composite pixels within 40 levels " << close << std::endl;
        EXPECT_GT(front_iou, 0.8);
        EXPECT_GT(shape_iou, 0.8);
        EXPECT_GT(close, 0.95);
    }
}

TEST(SeamTuning, ScoresHorizontalSeamsAndBreaksTiesTowardThePatchAndTheFirst) {
    // A seam the base picture lacks counts once per pixel of a run of 15 or more; the middle of
    // the picture, shorter runs and lines the base has are not counted.
    const cv::Mat base(600, 400, CV_8UC3, cv::Scalar::all(255));
    struct Case {
        // One row high, at x, y, width. The first line is 60 pixels wide and has two steps, hence
        // 120; the last, at row 50, lies above the 250 passed to the scorer and counts nothing.
        cv::Rect line;
        bool on_base;
        long score;
    } cases[] = {{{20, 300, 60, 1}, false, 120},
                 {{20, 300, 14, 1}, false, 0},
                 {{150, 300, 100, 1}, false, 0},
                 {{20, 300, 60, 1}, true, 0},
                 {{20, 50, 60, 1}, false, 0}};
    for (const Case& c : cases) {
        // Clones, because plain Mat copies share pixels and a line would leak into the following
        // cases.
        cv::Mat comp = base.clone(), b = base.clone();
        comp(c.line).setTo(cv::Scalar::all(100));
        if (c.on_base) b(c.line).setTo(cv::Scalar::all(100));
        // A dark line gives two steps: into it and out of it.
        EXPECT_EQ(tune_fade::stripe_score(comp, b, 250), c.score) << c.line;
    }
    using S = tune_fade::Setting;
    // Settings read as width, patch, score. The lowest score wins even without the patch, as in
    // the last case, where 1 beats 3; equal scores go to a patched setting, then to the earlier
    // one.
    struct Tie {
        std::vector<S> scored;
        int width;
        bool patch;
    } ties[] = {{{{50, true, 9}, {60, true, 3}, {50, false, 3}}, 60, true},
                {{{50, true, 5}, {60, true, 5}, {50, false, 5}}, 50, true},
                {{{70, true, 4}, {50, true, 4}}, 70, true},
                {{{50, false, 2}, {50, true, 2}}, 50, true},
                {{{50, true, 3}, {60, false, 1}}, 60, false}};
    for (const Tie& t : ties) {
        const S best = tune_fade::choose(t.scored);
        EXPECT_EQ(best.width, t.width);
        EXPECT_EQ(best.patch, t.patch);
    }
}

TEST(LongHair, CropsAndRequestsPerSide) {
    // A base picture with dark hair on the sides and its tint: green in front, blue behind.
    struct Case {
        const char* name;
        // A region of 40 by 60, 2400 pixels, earns its drawing, while the blue one of 20 by 10,
        // 200 pixels, does not.
        std::vector<std::pair<cv::Rect, cv::Scalar>> paint;  // tint regions
        // Expected in order: left before right, and front before back within a side.
        std::vector<std::string> sides, drawings;
    } cases[] = {
        {"both sides",
         {{{20, 150, 40, 60}, {0, 255, 0}},
          {{20, 220, 40, 60}, {0, 0, 255}},
          {{340, 150, 40, 60}, {0, 255, 0}}},
         {"左", "右"},
         {"前_左.png", "後ろ_左.png", "前_右.png"}},
        {"one side",
         {{{340, 150, 40, 60}, {0, 255, 0}}, {{340, 220, 40, 60}, {0, 0, 255}}},
         {"右"},
         {"前_右.png", "後ろ_右.png"}},
        {"too little blue",
         {{{20, 150, 40, 60}, {0, 255, 0}}, {{20, 220, 20, 10}, {0, 0, 255}}},
         {"左"},
         {"前_左.png"}},
    };
    for (const Case& c : cases) {
        testlib::TempDir tmp;
        const fs::path C = tmp / "c";
        cv::Mat base(400, 400, CV_8UC3, cv::Scalar::all(255));
        cv::rectangle(base, cv::Rect(120, 60, 160, 200), cv::Scalar(240, 210, 190), cv::FILLED);
        for (const auto& [r, colour] : c.paint) base(r).setTo(cv::Scalar(50, 40, 40));
        // Cloned after the hair is painted, so the tint differs from the base only inside the
        // coloured regions.
        cv::Mat tint = base.clone();
        for (const auto& [r, colour] : c.paint) tint(r).setTo(colour);
        pelmora::write_image(C / "codex/長い髪を塗り分け.png", tint);
        // The mouth box is centred on x = 190 + 20 / 2 = 200, the middle of the picture, with the
        // hair strips well to either side.
        const pelmora::ojson info = {{"mouth", {190, 200, 20, 10}}};
        const auto plan = longhair::build_longhair_crops(C, base, info, false);
        std::vector<std::string> sides, drawings;
        for (const auto& [side, box] : plan.crops) sides.push_back(side);
        for (const auto& r : plan.requests) drawings.push_back(r.out.filename().string());
        EXPECT_EQ(sides, c.sides) << c.name;
        EXPECT_EQ(drawings, c.drawings) << c.name;
        EXPECT_EQ(pelmora::read_json(C / "codex/長い髪/crops.json").size(), c.sides.size())
            << c.name;
    }
}
