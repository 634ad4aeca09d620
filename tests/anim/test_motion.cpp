#include <gtest/gtest.h>

#include <cmath>

#include "anim/motion.hpp"

using namespace motion;
using lipsync::LabRow;

TEST(Motion, SmoothingAndDelay) {
    Track step(40, 0.0);
    std::fill(step.begin() + 20, step.end(), 1.0);
    // sigma × fps below 1/3 gives k = 0: unchanged.
    EXPECT_EQ(soften(step, 30, 0.01), step);
    // Symmetric kernel: a symmetric step stays centred; ends stay put (padded with end values).
    const Track s = soften(step, 30, 0.1);
    EXPECT_NEAR(s.front(), 0.0, 1e-12);
    EXPECT_NEAR(s.back(), 1.0, 1e-12);
    EXPECT_NEAR(s[19] + s[20], 1.0, 1e-9);
    struct Case {
        double fps;
        size_t shift;
    } cases[] = {{25, 5}, {30, 6}};
    for (auto c : cases) {
        const Track d = delayed(step, 0.2, c.fps);
        ASSERT_EQ(d.size(), step.size());
        EXPECT_EQ(d[20 + c.shift - 1], 0.0);
        EXPECT_EQ(d[20 + c.shift], 1.0);
    }
}

TEST(Motion, PhrasesFromLabelRows) {
    struct Case {
        std::vector<LabRow> rows;
        std::vector<Phrase> want;
    } cases[] = {
        // no pause row: one phrase, gap 1.0, last vowel at the N row
        {{{0.0, 0.1, "k"}, {0.1, 0.3, "a"}, {0.3, 0.4, "N"}, {0.4, 0.5, "t"}},
         {{0.0, 0.5, 0.3, 1.0}}},
        // two pauses in a row: the gap is the first pause row's length only
        {{{0.0, 0.5, "pau"},
          {0.5, 0.6, "t"},
          {0.6, 0.8, "o"},
          {0.8, 1.1, "pau"},
          {1.1, 2.0, "pau"},
          {2.0, 2.2, "e"}},
         {{0.5, 0.8, 0.6, 0.3 + 1e-16}, {2.0, 2.2, 2.0, 1.0}}},
        // no vowel: the last vowel start is the phrase start
        {{{1.0, 1.2, "s"}, {1.2, 1.3, "cl"}}, {{1.0, 1.3, 1.0, 1.0}}},
    };
    for (const auto& c : cases) {
        const auto got = phrases_from_lab(c.rows);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9);
            EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9);
            EXPECT_NEAR(got[i].last_vowel, c.want[i].last_vowel, 1e-9);
            EXPECT_NEAR(got[i].gap, c.want[i].gap, 1e-9);
        }
    }
}

TEST(Motion, LoudnessPhrasesSplitBySixSilentFramesNotFive) {
    // One sample per frame at 30 fps: loud, then a silence of `gap` frames, then loud again.
    for (int gap : {5, 6}) {
        std::vector<float> s;
        for (int i = 0; i < 20; ++i) s.push_back(0.5f);
        for (int i = 0; i < gap; ++i) s.push_back(0.0f);
        for (int i = 0; i < 20; ++i) s.push_back(0.5f);
        const auto p = phrases_from_volume(s, 30, 30, static_cast<int>(s.size()));
        EXPECT_EQ(p.size(), gap == 5 ? 1u : 2u) << gap;
        if (gap == 6) {
            EXPECT_NEAR(p[0].gap, 0.2, 1e-9);
        }
    }
}

TEST(Motion, HeadAndBreathBorders) {
    const double fps = 30, d = 100;
    const int n = 300;
    // A pause of exactly 0.7 s makes the nod strong and gives the next phrase the lift.
    auto ty_at = [&](double gap0) {
        const std::vector<Phrase> ph = {{0.5, 2.0, 1.8, gap0}, {2.0 + gap0, 4.0, 3.8, 1.0}};
        return head_track(ph, n, fps, d).ty;
    };
    const Track strong = ty_at(0.7), weak = ty_at(0.69);
    const int k_nod = static_cast<int>((1.8 - 0.2 + 0.35) * fps);  // top of the first nod
    EXPECT_NEAR(strong[k_nod] - weak[k_nod], (0.025 - 0.013) * d, 0.5);
    // Breath: phrases 0.3 s apart start a new group (a second inhale just before the second
    // phrase), 0.29 s apart do not (the first group is still breathing out).
    auto breath_at_second = [&](double gap) {
        const std::vector<Phrase> ph = {{0.2, 1.0, 0.8, gap}, {1.0 + gap, 1.7, 1.5, 1.0}};
        const int k = static_cast<int>(std::lround((1.0 + gap) * fps));
        return breath_track(ph, n, fps, 1000)[k] - breath_track({}, n, fps, 1000)[k];
    };
    EXPECT_GT(breath_at_second(0.3), breath_at_second(0.29) + 1.0);
}

TEST(Motion, ZeroMotionIsStillAndSpringsSettle) {
    const Geometry geo{.d = 100, .H = 1500, .chin = 700, .pivot_y = 735, .hip_y = 1575};
    const std::vector<Phrase> ph = {{0.5, 2.0, 1.8, 0.8}, {2.8, 4.0, 3.8, 1.0}};
    const MotionPlan still = motion_plan(ph, 150, 30, geo, {.motion = 0});
    for (const Track* t :
         {&still.body_ang, &still.body_tx, &still.breath, &still.head_ang, &still.head_ty})
        for (double v : *t) ASSERT_EQ(v, 0.0);
    for (const auto& s : still.springs)
        for (double v : s) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(still.sway(40, 900), 0.0);
    EXPECT_EQ(still.back_sway(40, 900), 0.0);

    // A head that jumps and then stays: every spring settles at it (lags go to 0).
    const int n = 600;
    const Track ang(n, 0.0), tx(n, 20.0);
    const auto sp = springs(ang, tx, ang, n, 30, geo, {.bangs_amount = 0}, 0.0);
    EXPECT_GT(std::abs(sp[3][0]), 1.0);
    EXPECT_NEAR(sp[n - 1][0], 0.0, 1e-3);
    EXPECT_NEAR(sp[n - 1][1], 0.0, 1e-3);
    EXPECT_NEAR(sp[n - 1][2], 0.0, 1e-2);
    // The same voice and seed give the same plan.
    const MotionPlan a = motion_plan(ph, 150, 30, geo, {}), b = motion_plan(ph, 150, 30, geo, {});
    EXPECT_EQ(a.head_ang, b.head_ang);
    EXPECT_EQ(a.springs, b.springs);
}
