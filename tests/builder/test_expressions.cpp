#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "builder/codex.hpp"
#include "builder/expressions.hpp"
#include "builder/prompts.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/builder/standin.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;

// Expressions and brows from drawings of the drawing-tool stand-in (misalignments on), held
// against the generator's own pictures.
TEST(Expressions, PartsFromDrawingsMatchTheGeneratorsTruth) {
    testlib::TempDir tmp;
    const fs::path C = tmp / "キャラ";
    use_standin(tmp / "home", "size=512x768");
    const chargen::Character c({.width = 512, .height = 768});
    chargen::write_character_folder(c, C, {.expressions = {}});
    fs::remove_all(C / "部品/眉");
    const fs::path face = C / "codex/前髪なし/前髪なし.png", dir = C / "codex/前髪なし";
    // What the build asks for: the face's brow tint and the face without brows, each
    // expression, and each expression's brow tint.
    codex_gen::generate(prompts::TINT_BROWS, dir / "眉を青.png", {face});
    codex_gen::generate(prompts::NO_BROWS, dir / "眉なし.png", {face});
    const std::vector<std::string> names = {"喜び", "驚き", "ジト目"};
    for (const auto& n : {"喜び", "驚き"}) {  // ジト目 is not drawn: left out
        const std::string shape =
            prompts::describe(std::string(n) == "喜び" ? prompts::EXPR : prompts::EXPR_EXTRA, n);
        codex_gen::generate(prompts::with_shape(prompts::EXPR_PROMPT, shape),
                            C / "codex/表情" / (std::string(n) + ".png"), {face});
        codex_gen::generate(prompts::TINT_BROWS,
                            C / "codex/表情" / (std::string(n) + "_眉を青.png"),
                            {C / "codex/表情" / (std::string(n) + ".png")});
    }
    const cv::Mat base = pelmora::read_rgb(C / "基準.png");
    const auto info = pelmora::read_json(C / "部品/口目/parts.json");

    const auto kinds = expressions::finish_expressions(C, base, face, info, names);
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds.begin().key(), "喜び");
    EXPECT_EQ(kinds["驚き"]["絵"], "部品/表情/驚き.png");
    // The expression's eyes on the face without brows, where the weight is full.
    const cv::Mat joy = pelmora::read_rgb(C / "部品/表情/喜び.png");
    const cv::Mat weight = pelmora::read_grey(C / "部品/表情/喜び_範囲.png");
    const cv::Mat truth = c.draw({.expr = "喜び", .bangs = false, .brows = false});
    const cv::Mat full = weight > 200;
    ASSERT_GT(cv::countNonZero(full), 200);
    EXPECT_LT(cv::mean(pelmora::max_channel_diff(joy, truth), full)[0], 20);

    testing::internal::CaptureStdout();
    const auto brows = expressions::finish_brows(C, base, face, info, names);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(brows);
    EXPECT_EQ((*brows)["種類"].size(), 3u);  // ふつう, 喜び, 驚き
    EXPECT_EQ((*brows)["種類"].begin().key(), "ふつう");
    std::vector<cv::Mat> p;
    cv::split(pelmora::read_rgba(C / "部品/眉/ふつう.png"), p);
    const cv::Mat got = p[3] > 100, want = c.brow_mask() > 0.5;
    const double iou =
        cv::countNonZero(got & want) / static_cast<double>(cv::countNonZero(got | want));
    const cv::Mat zone = pelmora::read_grey(C / "部品/眉/範囲.png") > 128;
    const double covered =
        cv::countNonZero(zone & want) / static_cast<double>(cv::countNonZero(want));
    std::cout << "calm brow layer IoU " << iou << ", brows inside the zone " << covered
              << std::endl;
    EXPECT_GT(iou, 0.8);
    EXPECT_GT(covered, 0.95);

    // A brow tint with a third, smaller blue mark on the forehead and a lash painted blue: the
    // calm brows are the two largest regions only.
    cv::Mat tint = pelmora::read_rgb(dir / "眉を青.png");
    const cv::Mat wanted = want;
    const cv::Rect both = cv::boundingRect(wanted);
    const cv::Rect left = cv::boundingRect(wanted.colRange(0, both.x + both.width / 2));
    const cv::Rect mark(left.x, left.y - 50, left.width / 3, 8),
        lash(left.x + left.width / 2, left.br().y + 12, 6, 6);
    for (const cv::Rect& r : {mark, lash}) tint(r).setTo(cv::Scalar(0, 0, 255));
    pelmora::write_image(dir / "眉を青.png", tint);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(expressions::finish_brows(C, base, face, info, {}));
    testing::internal::GetCapturedStdout();
    cv::split(pelmora::read_rgba(C / "部品/眉/ふつう.png"), p);
    // (The marks are painted on the drawing, which the stand-in drew a little off: they are
    // looked for anywhere away from the brows.)
    cv::Mat near;
    cv::dilate(want, near, cv::Mat::ones(15, 15, CV_8U));
    EXPECT_LT(cv::countNonZero((p[3] > 40) & ~near), 20);
    EXPECT_GT(cv::countNonZero((p[3] > 100) & want), 0.8 * cv::countNonZero(want));
}

TEST(Expressions, BrowLayerDropsPiecesBelowAFifthOfTheLargest) {
    // A face (grey 200) with one dark brow stroke and a dark lash bit, both in the mask.
    cv::Mat img(120, 160, CV_8UC3, cv::Scalar::all(200));
    const cv::Rect brow(30, 30, 60, 10), bit(120, 80, 10, 10);  // the bit: 100 px < 600 / 5
    for (const cv::Rect& r : {brow, bit}) img(r).setTo(cv::Scalar::all(60));
    cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
    mask(brow).setTo(1);
    mask(bit).setTo(1);
    const cv::Mat lnob(img.size(), CV_32F, cv::Scalar(200));
    std::vector<cv::Mat> p;
    cv::split(expressions::layer(img, mask, lnob, img), p);
    EXPECT_GT(cv::mean(p[3](brow))[0], 200);
    EXPECT_EQ(cv::countNonZero(p[3](bit)), 0);
}
