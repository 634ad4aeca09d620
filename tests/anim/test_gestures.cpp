#include <gtest/gtest.h>

#include "anim/gestures.hpp"

using namespace gestures;
using pelmora::ojson;

namespace {
// Phrases at 0-1, 2-3, 4-5 and 6-7 s of the voice, separated by pauses: its label rows on the
// video's time line for a lead-in of 0.5 s.
std::vector<lipsync::LabRow> four_phrases() {
    return {{0, 0.5, "pau"},   {0.5, 1.5, "a"}, {1.5, 2.5, "pau"}, {2.5, 3.5, "o"},
            {3.5, 4.5, "pau"}, {4.5, 5.5, "e"}, {5.5, 6.5, "pau"}, {6.5, 7.5, "i"}};
}
double at(const motion::Track& t, double sec) {
    return t[static_cast<int>(sec * 30)];
}
}  // namespace

TEST(Gestures, Settings) {
    EXPECT_FALSE(params(nullptr));
    EXPECT_FALSE(params(0.0));
    EXPECT_FALSE(params(ojson::object()));
    EXPECT_FALSE(params(ojson{{"strength", 0.0}}));
    EXPECT_EQ(params(0.5)->strength, 0.5);
    EXPECT_EQ(params(0.5)->face, 0.3);
    const auto up = params(ojson{{"strength", 0.0}, {"upright", 5.0}});
    ASSERT_TRUE(up);
    // Upright alone: a constant 5° and nothing else.
    const Tracks t = tracks(300, 100, four_phrases(), std::nullopt, 0.5, 30, *up);
    for (int k = 0; k < 300; ++k) {
        ASSERT_EQ(t.angle[k], 0.0);
        ASSERT_EQ(t.x[k], 0.0);
    }
}

TEST(Gestures, HappyPhrasesAlternateSidesAngryDoesNotFlip) {
    const auto lab = four_phrases();
    auto segs = [](const char* second) {
        return ojson::parse(
            std::string(R"([{"start": 0, "end": 1, "happy": 0.8}, {"start": 2, "end": 3, ")") +
            second +
            R"(": 0.8}, {"start": 4, "end": 5, "happy": 0.8}, {"start": 6, "end": 7, "happy": 0.8}])");
    };
    // Lead 0.5 s: phrase midpoints at 1.0, 3.0, 5.0 and 7.0 s. Wandering adds no angle.
    const Tracks happy = tracks(300, 100, lab, segs("happy"), 0.5, 30, {.wander = 0});
    EXPECT_GT(at(happy.angle, 1.0), 5.0);
    EXPECT_LT(at(happy.angle, 3.0), -5.0);
    EXPECT_GT(at(happy.angle, 5.0), 5.0);
    const Tracks angry = tracks(300, 100, lab, segs("angry"), 0.5, 30, {.wander = 0});
    EXPECT_GT(at(angry.angle, 1.0), 5.0);
    EXPECT_NEAR(at(angry.angle, 3.0), 0.0, 0.3);  // the angry pose has no tilt
    EXPECT_LT(at(angry.angle, 5.0), -5.0);        // and did not flip the side
    EXPECT_GT(at(angry.y, 3.0), 4.0);             // it lowers the head (0.05 d)
    // A phrase far from every segment takes the plain pose (3.5°).
    const Tracks plain =
        tracks(300, 100, lab, ojson::parse(R"([{"start": 20, "end": 21, "happy": 0.9}])"), 0.5, 30,
               {.wander = 0});
    EXPECT_NEAR(at(plain.angle, 1.0), 3.5, 0.3);
}
