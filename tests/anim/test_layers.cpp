#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "common/character.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "lipsync/parts.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

using namespace rig;
namespace fs = std::filesystem;

namespace {

struct Char {
    testlib::TempDir dir;
    chargen::Character c;
    pelmora::ojson j;
    Char(chargen::Params p, std::vector<std::string> exprs) : c(p) {
        chargen::write_character_folder(c, dir.path(), {.expressions = exprs});
        j = pelmora::read_json(dir / "char.json");
    }
    // The rig as the renderer loads it.
    Rig load(bool plain = true) const {
        const rig::Layers layers = rig::Layers::of(character::load(dir.path()));
        Rig r(layers);
        r.add_layers(layers);
        if (plain) r.body_map = Rig::no_trunk_motion;
        r.freeze();
        return r;
    }
};

double mean_diff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d, where)[0];
}

cv::Mat grey(const cv::Mat& rgb) {
    cv::Mat g;
    cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
    return g;
}

}  // namespace

TEST(RigLayers, AtRestTheCharacterLooksLikeItsPicture) {
    const std::tuple<chargen::Hair, bool> cases[] = {{chargen::Hair::loose, true},
                                                     {chargen::Hair::tied, false},
                                                     {chargen::Hair::short_hair, true}};
    for (const auto& [hair, bangs] : cases) {
        const Char ch({.hair = hair, .bangs = bangs, .width = 256, .height = 384}, {"喜び"});
        const Rig r = ch.load();
        const cv::Mat out = r.frame({.f = r.base().picture});
        // Outside the face (the bangs' ring and the brows come from other pictures) the frame
        // is the base picture: mean difference below one level.
        cv::Mat face = r.has_bangs() ? r.bangs().bang_fill > 0
                                     : cv::Mat::zeros(r.base().picture.size(), CV_8U);
        face |= r.brows().brow_zone > 0;
        EXPECT_LT(mean_diff(out, r.base().picture, ~face), 1.0) << chargen::hair_text(hair);
        EXPECT_LT(mean_diff(out, r.base().picture, cv::Mat()), 3.0) << chargen::hair_text(hair);
    }
}

TEST(RigLayers, HairLayersMoveWithTheirSway) {
    const Char ch({.hair = chargen::Hair::loose, .width = 256, .height = 384}, {});
    const Rig r = ch.load();
    const cv::Mat still = r.frame({.f = r.base().picture});
    auto changed = [&](const cv::Mat& m) {
        cv::Mat d;
        cv::absdiff(m, still, d);
        return grey(d) > 8;
    };
    // The bangs follow bsway: the change lies in the bangs' region.
    const cv::Mat bangs = changed(r.frame({.f = r.base().picture, .bsway = 6}));
    EXPECT_GT(cv::countNonZero(bangs), 50);
    EXPECT_EQ(cv::countNonZero(bangs & (r.bangs().bang_fill == 0)), 0);
    // The back hair swings only outside the body's shape.
    const cv::Mat back = changed(r.frame({.f = r.base().picture,
                                          .sway = [](double) { return 0.0; },
                                          .back_sway = [](double) { return 12.0; }}));
    EXPECT_GT(cv::countNonZero(back), 50);
    EXPECT_EQ(cv::countNonZero(back & (r.long_hair().body_shape > 0.99f)), 0);
    // The front hair follows sway, below the chin only.
    const cv::Mat front = changed(r.frame({.f = r.base().picture,
                                           .sway = [](double) { return 8.0; },
                                           .back_sway = [](double) { return 0.0; }}));
    EXPECT_GT(cv::countNonZero(front), 50);
    EXPECT_EQ(cv::countNonZero(front.rowRange(0, static_cast<int>(r.base().chin))), 0);
}

TEST(RigLayers, BackHairIsBlendedOutsideTheBodyShapeOnly) {
    // At rest every map is the pixel grid, so the back hair is its own picture over its alpha,
    // and the body shape keeps the picture: wholly where it is 1, in part at its soft edge.
    const Char ch({.hair = chargen::Hair::loose, .bangs = false, .width = 256, .height = 384}, {});
    const Rig r = ch.load();
    ASSERT_FALSE(r.long_hair().back_img.empty());
    Rig without = r;
    Rig::LongHair no_back = r.long_hair();
    no_back.back_img = cv::Mat();
    without.set_long_hair(no_back);
    const cv::Mat got = r.frame({.f = r.base().picture}),
                  under = without.frame({.f = r.base().picture});
    cv::Mat want = under.clone();
    // The front hair is drawn later, over both: compared where it is not.
    const cv::Mat compared = r.base().hair_a == 0;
    std::map<std::string, int> seen;
    for (int y = 0; y < got.rows; ++y)
        for (int x = 0; x < got.cols; ++x) {
            const float k = r.long_hair().back_a.at<float>(y, x),
                        s = r.long_hair().body_shape.at<float>(y, x);
            if (k > 0 && compared.at<uchar>(y, x))
                ++seen[s == 1 ? "hidden" : s == 0 ? "shown" : "soft edge"];
            for (int c = 0; c < 3; ++c) {
                const float u = under.at<cv::Vec3b>(y, x)[c],
                            canvas = k == 0 ? u
                                            : u * (1 - k) +
                                                  r.long_hair().back_img.at<cv::Vec3b>(y, x)[c] * k;
                want.at<cv::Vec3b>(y, x)[c] =
                    static_cast<uchar>(std::clamp(canvas * (1 - s) + u * s, 0.0f, 255.0f));
            }
        }
    EXPECT_EQ(cv::countNonZero((pelmora::max_channel_diff(got, want) > 0) & compared), 0);
    for (const char* kind : {"hidden", "shown", "soft edge"}) EXPECT_GT(seen[kind], 20) << kind;
}

TEST(RigLayers, GreenBangsAndTheirError) {
    const Char ch({.width = 256, .height = 384}, {});
    const cv::Mat tint = pelmora::read_rgb(ch.dir / "codex/前髪を緑.png");
    const cv::Mat g = Rig::green_mask(ch.c.draw(), tint), truth = ch.c.bangs_mask() > 0.5;
    EXPECT_GT(static_cast<double>(cv::countNonZero(g & truth)) / cv::countNonZero(g | truth), 0.9);
    // Green painted only over the eyes (where the blinks change them) is no bangs.
    cv::Mat eyes_only = ch.c.draw();
    const cv::Mat eyes = lipsync::diff_mask(ch.c.draw(), ch.c.draw({.eyes = "blink_closed"}), 20);
    eyes_only.setTo(cv::Scalar(0, 255, 0), eyes);
    pelmora::write_image(ch.dir / "eyes_green.png", eyes_only);
    try {
        Rig(ch.dir / "部品/口目", ch.dir / "codex/長い髪なし.png", "inpaint",
            ch.dir / "codex/前髪なし/前髪なし.png", ch.dir / "eyes_green.png");
        FAIL();
    } catch (const pelmora::Error& e) {
        EXPECT_STREQ(e.what(), "前髪の範囲が見つからない（緑に塗った絵を確かめる）");
    }
}

TEST(RigLayers, ExpressionsSwitchMorphAndBlush) {
    const Char ch({.hair = chargen::Hair::short_hair, .bangs = false, .width = 256, .height = 384},
                  {"視線右", "照れ"});
    const Rig r = ch.load();
    auto with = [&](Strengths s, std::string eye = "") {
        return r.frame({.f = r.base().picture, .eye = eye, .expr = s});
    };
    const cv::Mat calm = with({}), full = with({{"視線右", 1.0}});
    ASSERT_EQ(cv::norm(with({}), calm, cv::NORM_INF), 0) << "not deterministic";
    ASSERT_EQ(cv::norm(with({{"視線右", 0.0}}), calm, cv::NORM_INF), 0) << "zero strength";
    const cv::Rect eyes =
        bounding_box(r.expressions().expr[0].second.mask).rect(r.base().picture.size());
    EXPECT_GT(mean_diff(full(eyes), calm(eyes), cv::Mat()), 1.0);
    // A switching expression: nothing at 0.38, full at 0.46, and a strength above 1 counts as 1.
    EXPECT_EQ(cv::norm(with({{"視線右", 0.38}}), calm, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(with({{"視線右", 0.46}}), full, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(with({{"視線右", 3.0}}), full, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(with({{"視線右", 0.01}}), calm, cv::NORM_INF), 0);  // 0.01 is ignored
    // The blush: green and blue drop on the cheeks, red stays (checked during a blink, when
    // no expression is mixed into the eyes).
    const cv::Mat shy = with({{"照れ", 1.0}}, "blink_closed");
    cv::Mat d;
    cv::absdiff(shy, with({}, "blink_closed"), d);
    std::vector<cv::Mat> rgb;
    cv::split(d, rgb);
    const cv::Rect cheek = bounding_box(r.base().cheek).rect(r.base().picture.size());
    EXPECT_EQ(cv::countNonZero(rgb[0](cheek) > 1), 0);
    EXPECT_GT(cv::countNonZero(rgb[1](cheek) > 5), 20);
    EXPECT_GT(cv::countNonZero(rgb[2](cheek) > 5), 20);
    // No expression is mixed into the eyes during a blink.
    const cv::Mat blink = with({}, "blink_closed"),
                  blink_expr = with({{"視線右", 1.0}}, "blink_closed");
    EXPECT_EQ(cv::norm(blink(eyes), blink_expr(eyes), cv::NORM_INF), 0);
}

TEST(RigLayers, MorphShowsOneOutline) {
    // Large enough for the gaze to move the pupil by more than its width.
    const Char ch({.hair = chargen::Hair::short_hair, .bangs = false, .width = 512, .height = 768},
                  {"視線右"});
    const Rig r = ch.load();
    auto with = [&](double s) {
        return r.frame({.f = r.base().picture, .expr = Strengths{{"視線右", s}}});
    };
    const cv::Mat calm = with(0.0), full = with(1.0), half = with(0.42);
    cv::Mat fade;
    cv::addWeighted(calm, 0.5, full, 0.5, 0, fade);
    const cv::Rect eyes =
        bounding_box(r.expressions().expr[0].second.mask).rect(r.base().picture.size());
    // Pupils are the darkest pixels (the lid lines are lighter): the morph moves one pupil
    // half way and keeps it dark; a cross-fade shows two half-dark pupils instead.
    auto dark = [&](const cv::Mat& m) { return cv::countNonZero(grey(m(eyes)) < 30); };
    const int ends = std::min(dark(calm), dark(full));
    EXPECT_LT(dark(fade), 0.6 * ends);
    EXPECT_GT(dark(half), 1.5 * dark(fade));
}

TEST(RigLayers, ExpressionsUnderTheBangsAndBrowsFollow) {
    const Char ch({.hair = chargen::Hair::short_hair, .bangs = true, .width = 256, .height = 384},
                  {"驚き"});
    ASSERT_TRUE(ch.j["表情"]["前髪の下に貼る"].get<bool>());
    const Rig r = ch.load();
    const cv::Mat calm = r.frame({.f = r.base().picture}),
                  up = r.frame({.f = r.base().picture, .expr = Strengths{{"驚き", 1.0}}});
    // Mixed into the bangs underlay: the change lies inside the bangs' fill (with the
    // expression's mask) and the brows' reach.
    cv::Mat d;
    cv::absdiff(calm, up, d);
    const cv::Mat changed = grey(d) > 3;
    EXPECT_GT(cv::countNonZero(changed), 30);
    cv::Mat allowed = (cv::max(r.bangs().bang_fill, r.expressions().expr[0].second.mask) > 0) |
                      (r.brows().brow_zone > 0);
    cv::dilate(allowed, allowed, cv::Mat::ones(7, 7, CV_8U));
    EXPECT_EQ(cv::countNonZero(changed & ~allowed), 0);
    // During a blink the brows still follow the expression.
    const cv::Mat b0 = r.frame({.f = r.base().picture, .eye = "blink_closed"});
    const cv::Mat b1 =
        r.frame({.f = r.base().picture, .eye = "blink_closed", .expr = Strengths{{"驚き", 1.0}}});
    cv::absdiff(b0, b1, d);
    EXPECT_GT(cv::countNonZero(grey(d) > 3), 10);
}

TEST(RigLayers, MissingBlinksBehindTheBangsAreWarnedAbout) {
    const Char ch({.hair = chargen::Hair::short_hair, .bangs = true, .width = 256, .height = 384},
                  {});
    fs::remove(ch.dir / "codex/前髪なし/blink_half.png");
    testing::internal::CaptureStdout();
    const Rig r = ch.load();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "注意: 前髪の無い絵の瞬きの絵が無いので、瞬き中も目が開いたままになる（lumerin で作る）\n");
    // The eyes under the bangs then come from the open-eyed underlay.
    EXPECT_EQ(r.bangs().bang_under.size(), 1u);
    EXPECT_EQ(cv::norm(r.frame({.f = r.base().picture, .eye = "blink_half"}),
                       r.frame({.f = r.base().picture, .eye = ""}), cv::NORM_INF),
              0);
}

TEST(RigLayers, BrowKindsNeedTheNeutralBrows) {
    const Char ch({.hair = chargen::Hair::short_hair, .bangs = false, .width = 256, .height = 384},
                  {});
    pelmora::ojson spec = ch.j["眉"];
    spec["種類"].erase("ふつう");
    Rig r(ch.dir / "部品/口目", ch.dir / "codex/長い髪なし.png");
    try {
        r.use_brows(ch.dir.path(), spec);
        FAIL();
    } catch (const pelmora::Error& e) {
        EXPECT_NE(std::string(e.what()).find("ふつう"), std::string::npos);
    }
}
