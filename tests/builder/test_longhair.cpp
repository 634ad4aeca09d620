#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "builder/codex.hpp"
#include "builder/longhair.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/builder/standin.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;

namespace {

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
        fs::remove_all(C / "部品/長い髪");
        const cv::Mat base = pelmora::read_rgb(C / "基準.png");
        const auto info = pelmora::read_json(C / "部品/口目/parts.json");
        const std::string suffix = root ? "_根本" : "";

        const longhair::Plan plan = longhair::build_longhair_crops(C, base, info, root);
        ASSERT_EQ(plan.crops.size(), 2u);  // hair on both sides
        EXPECT_EQ(plan.crops[0].first, "左");
        EXPECT_EQ(plan.requests.size(), 4u);
        EXPECT_TRUE(fs::exists(longhair::folder(C, root) / "crops.json"));
        for (const auto& r : plan.requests) codex_gen::generate(r.prompt, r.out, r.refs);

        const rig::Rig first(C / "部品/口目", C / ("codex/長い髪なし" + suffix + ".png"));
        testing::internal::CaptureStdout();
        longhair::finish_longhair(C, base, info, plan.green, plan.blue, plan.crops, first.chin, root);
        testing::internal::GetCapturedStdout();

        const fs::path out = C / "部品/長い髪";
        for (const char* f : {"本体.png", "本体の形.png", "前の髪.png", "後ろ髪.png", "背景色.json", "重ねた結果.png"})
            EXPECT_TRUE(fs::exists(out / f)) << f;
        std::vector<cv::Mat> front;
        cv::split(pelmora::read_rgba(out / "前の髪.png"), front);
        // Compared below the seam, where the layer is at full strength.
        const int seam = static_cast<int>(first.chin) + longhair::HAIR_FADE_PX + 20;
        const cv::Rect below(0, seam, base.cols, base.rows - seam);
        const double front_iou = iou((front[3] > 128)(below), (c.front_hair_mask() > 0.5)(below));
        const double shape_iou = iou(pelmora::read_grey(out / "本体の形.png") > 128, c.body_shape_mask() > 0.5);
        // The still composite looks like the picture: most pixels within a few levels.
        cv::Mat diff = pelmora::max_channel_diff(pelmora::read_rgb(out / "重ねた結果.png"), base);
        const double close = cv::countNonZero(diff < 40) / static_cast<double>(diff.total());
        std::cout << (root ? "tied" : "loose") << ": front IoU " << front_iou << ", body shape IoU " << shape_iou
                  << ", composite pixels within 40 levels " << close << std::endl;
        EXPECT_GT(front_iou, 0.8);
        EXPECT_GT(shape_iou, 0.8);
        EXPECT_GT(close, 0.95);
    }
}
