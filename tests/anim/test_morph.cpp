/*
 * Checks the in-between mouth pictures, the smoothed eye closure and the finished face frames. The
 * mouth pictures come from one generated character and are drawn with only the mouth changed, so
 * the rest of the face lines up. The morph is held to its ends first, where it must give back the
 * stored crops exactly. The face plan is then read frame by frame, with plain mixing, with plain
 * switching, and with weights and the morph together.
 */
#include <gtest/gtest.h>

#include "anim/morph.hpp"
#include "tests/doubles/chargen.hpp"

using namespace morph;

namespace {
std::map<std::string, cv::Mat> mouths() {
    const chargen::Character c({.width = 256, .height = 384});
    std::map<std::string, cv::Mat> pics = {{"closed", c.draw()}};
    for (auto m : {"a", "o"}) pics[m] = c.draw({.mouth = m});
    return pics;
}
}  // namespace

TEST(Morph, EndsAreThePicturesThemselves) {
    const auto pics = mouths();
    const auto mm = build_mouth_morph(pics, {"closed", "a", "o"});
    ASSERT_TRUE(mm);
    // A flow has a direction, so three shapes give 3 × 2 = 6 of them.
    EXPECT_EQ(mm->flows.size(), 6u);
    EXPECT_EQ(cv::norm(morph_mouth(*mm, "closed", "a", 0.0), mm->crops.at("closed"), cv::NORM_INF),
              0);
    EXPECT_EQ(cv::norm(morph_mouth(*mm, "closed", "a", 1.0), mm->crops.at("a"), cv::NORM_INF), 0);
    // Asked for one pair (in either order), only its two flows are made.
    const MorphPairs one = {{"a", "closed"}};
    const auto some = build_mouth_morph(pics, {"closed", "a", "o"}, 24, "closed", &one);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->flows.size(), 2u);
    EXPECT_TRUE(some->flows.count({"closed", "a"}) && some->flows.count({"a", "closed"}));
    // cv::norm needs two pictures of one size, so this also requires that limiting the pairs
    // leaves the crop box as it was.
    EXPECT_EQ(cv::norm(morph_mouth(*some, "closed", "a", 0.4), morph_mouth(*mm, "closed", "a", 0.4),
                       cv::NORM_INF),
              0);
    // Pictures that nowhere differ leave no morph.
    EXPECT_FALSE(build_mouth_morph({{"closed", pics.at("closed")}, {"a", pics.at("closed")}},
                                   {"closed", "a"}));
}

TEST(Morph, FourFrameBlinkBecomesSixClosures) {
    const lipsync::Track blinks = {
        "", "", "blink_half", "blink_closed", "blink_closed", "blink_half", "", ""};
    const auto c = eye_closure(blinks);
    // The values are the steps 0, 0.5 and 1 weighted 1/4, 1/2, 1/4 over three frames: frame 1 gets
    // 0.5 / 4 = 0.125, frame 3 gets 0.125 + 0.5 + 0.25 = 0.875.
    const std::vector<double> want = {0, 0.125, 0.5, 0.875, 0.875, 0.5, 0.125, 0};
    for (size_t k = 0; k < want.size(); ++k) EXPECT_DOUBLE_EQ(c[k], want[k]) << k;
}

TEST(Morph, FacePictures) {
    const auto pics = mouths();
    const lipsync::Track shapes = {"closed", "closed", "a", "a", "a", "o", "o", "closed"};
    const lipsync::Track none(shapes.size());
    // No weights: one 50 % mix at each change (after the one-frame lead).
    const FacePlan mix =
        prepare_face(pics, {}, shapes, none, {}, 1, 30, {.smooth = 0, .morph = false});
    EXPECT_TRUE(mix.weights.empty());
    EXPECT_EQ(mix.shapes.back(), "closed");  // the last shape repeats
    cv::Mat want;
    cv::addWeighted(pics.at("closed"), 0.5, pics.at("a"), 0.5, 0, want);
    // One level of tolerance covers the rounding of the half-and-half mix.
    EXPECT_LE(cv::norm(mix.face(1), want, cv::NORM_INF), 1);
    EXPECT_EQ(cv::norm(mix.face(2), pics.at("a"), cv::NORM_INF), 0);
    // mix 0: plain switching.
    const FacePlan plain =
        prepare_face(pics, {}, shapes, none, {}, 1, 30, {.smooth = 0, .morph = false, .mix = 0});
    EXPECT_EQ(cv::norm(plain.face(1), pics.at("a"), cv::NORM_INF), 0);
    // Weights with the morph: rows sum to 1; a frame deep inside a shape shows it untouched.
    const lipsync::Track longer = {"closed", "closed", "closed", "closed", "a", "a",
                                   "a",      "a",      "a",      "a",      "a", "closed"};
    const FacePlan w = prepare_face(pics, {}, longer, lipsync::Track(longer.size()), {}, 1, 30, {});
    ASSERT_EQ(w.weights.size(), longer.size());
    for (const auto& row : w.weights) {
        float s = 0;
        for (float v : row) s += v;
        EXPECT_NEAR(s, 1.0f, 1e-5f);
    }
    ASSERT_TRUE(w.mouth_morph);
    // With the one-frame lead "a" lasts from frame 3 to 9, so frame 6 is its middle, out of reach
    // of both blends, while frame 3 still holds some of "closed".
    EXPECT_EQ(cv::norm(w.face(6), pics.at("a"), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(w.face(3), pics.at("a"), cv::NORM_INF), 0);
}
