#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "builder/bangs.hpp"
#include "builder/codex.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/builder/standin.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;

TEST(Bangs, CropsAreEnlargedToTheirLongestSide) {
    const cv::Mat img(400, 500, CV_8UC3, cv::Scalar(1, 2, 3));
    // The box is given by its corners, so it is 300 by 200: 1024 / 300 * 200 rounds up to 683.
    EXPECT_EQ(bangs::upscale_crop(img, {10, 0, 310, 200}, 1024).size(),
              cv::Size(1024, 683));  // 682.67
    // Here the height leads: 100 * 1024 / 300 = 341.33, so 341.
    EXPECT_EQ(bangs::upscale_crop(img, {0, 0, 100, 300}, 1024).size(), cv::Size(341, 1024));
}

// The whole road of the bangs with the drawing-tool stand-in, its misalignments on: the layer
// lands on the generator's own bangs.
TEST(Bangs, LayerDrawnOnTheCropLandsOnTheBangs) {
    testlib::TempDir tmp;
    const fs::path C = tmp / "キャラ";
    use_standin(tmp / "home", "size=512x768");
    const chargen::Character c({.width = 512, .height = 768});
    chargen::write_character_folder(c, C, {.expressions = {}});
    // The generated folder comes with a finished layer. Without it, the file read below can only
    // be the one made here.
    fs::remove(C / "部品/前髪.png");
    const cv::Mat base = pelmora::read_rgb(C / "基準.png");

    const bangs::Plan plan =
        bangs::build_bangs(C, base, pelmora::read_json(C / "部品/口目/parts.json"));
    const cv::Mat crop = pelmora::read_rgb(C / "codex/前髪/切り出し拡大.png");
    EXPECT_EQ(std::max(crop.cols, crop.rows), 1024);
    EXPECT_EQ(pelmora::read_file(C / "codex/前髪/crop.json"),
              "[" + std::to_string(plan.box.x0) + ", " + std::to_string(plan.box.y0) + ", " +
                  std::to_string(plan.box.x1) + ", " + std::to_string(plan.box.y1) + "]");
    codex_gen::generate(plan.request.prompt, plan.request.out, plan.request.refs);

    const rig::Rig second(C / "部品/口目", C / "codex/長い髪なし.png", "inpaint",
                          C / "codex/前髪なし/前髪なし.png", C / "codex/前髪を緑.png");
    bangs::finish_bangs(C, base, second, plan.target, plan.box);
    const cv::Mat layer = pelmora::read_rgba(C / "部品/前髪.png");
    ASSERT_EQ(layer.size(), base.size());
    std::vector<cv::Mat> p;
    cv::split(layer, p);
    const cv::Mat got = p[3] > 128, want = c.bangs_mask() > 0.5;
    // Overlap divided by union, so bangs that are missing and bangs that are too many both lower
    // the figure.
    const double iou =
        cv::countNonZero(got & want) / static_cast<double>(cv::countNonZero(got | want));
    EXPECT_GT(iou, 0.8);
    // Nothing above the bangs' top row.
    const int top = cv::boundingRect(plan.target).y;
    // The end of a row range is left out, so `top + 1` includes the top row itself.
    EXPECT_EQ(cv::countNonZero(p[3].rowRange(0, top + 1)), 0);
    // The colour of the shown bangs is the picture's.
    cv::Mat diff;
    cv::absdiff(
        base,
        [&] {
            cv::Mat rgb;
            cv::cvtColor(layer, rgb, cv::COLOR_RGBA2RGB);
            return rgb;
        }(),
        diff);
    // Measured just where both masks agree, so that a displaced edge does not count as a wrong
    // colour.
    EXPECT_LT(cv::mean(diff, got & want)[0], 25);
}
