#include <gtest/gtest.h>

#include "anim/emotion.hpp"
#include "tests/doubles/testlib.hpp"

using namespace emotion;
using pelmora::ojson;

namespace {
const motion::Track* track(const ExprTrack& t, const std::string& name) {
    for (const auto& [nm, tr] : t)
        if (nm == name) return &tr;
    return nullptr;
}
}  // namespace

TEST(Emotion, StrengthsBordersAndWindows) {
    const double fps = 30;
    const int n = 300;
    // The strongest emotion must exceed 0.05; happy 0.3 shows 喜び at w 0.5.
    const ExprTrack a = emotion_track(ojson::parse(R"([{"start": 1, "end": 3, "happy": 0.05},
                                                       {"start": 4, "end": 7, "happy": 0.3, "sad": 0.2}])"),
                                      n, fps);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, "喜び");
    EXPECT_NEAR(a[0].second[150], 0.5, 1e-9);
    EXPECT_EQ(a[0].second[60], 0.0);
    // The face changes 0.1 s before the line and holds 0.3 s after it (before smoothing).
    const ExprTrack b =
        emotion_track(ojson::parse(R"([{"start": 2, "end": 4, "angry": 0.9}])"), n, fps);
    EXPECT_GT(track(b, "怒り")->at(static_cast<int>(4.25 * fps)), 0.5);
    EXPECT_LT(track(b, "怒り")->at(static_cast<int>(4.7 * fps)), 0.01);
    // Overlapping lines keep the greater strength.
    const ExprTrack c = emotion_track(
        ojson::parse(
            R"([{"start": 1, "end": 5, "angry": 0.3}, {"start": 3, "end": 8, "angry": 0.9}])"),
        n, fps);
    EXPECT_NEAR(track(c, "怒り")->at(static_cast<int>(2 * fps)), 0.5, 1e-9);
    EXPECT_NEAR(track(c, "怒り")->at(static_cast<int>(4 * fps)), 1.0, 1e-9);
}

TEST(Emotion, PulsesAndLaughs) {
    const double fps = 30;
    const int n = 300;
    const ojson lines = ojson::parse(
        R"([{"start": 1, "end": 6, "surprise": 1.0}, {"start": 7, "end": 8.5, "surprise": 1.0}])");
    const ExprTrack all = emotion_track(lines, n, fps, {"驚き"});
    const auto& t = *track(all, "驚き");
    EXPECT_NEAR(t[static_cast<int>(1.3 * fps)], 1.0, 1e-6);   // the flash at the start
    EXPECT_NEAR(t[static_cast<int>(3.5 * fps)], 0.0, 1e-6);   // nothing in the middle
    EXPECT_NEAR(t[static_cast<int>(5.7 * fps)], 1.0, 1e-6);   // and one at the end
    EXPECT_NEAR(t[static_cast<int>(7.75 * fps)], 1.0, 1e-6);  // a short line shows it throughout

    const Laugh laugh;
    const ojson big = ojson::parse(R"([{"start": 1, "end": 2, "happy": 0.8}])");
    EXPECT_TRUE(track(emotion_track(big, n, fps, {}, laugh), "にっこり"));
    const ojson mid = ojson::parse(
        R"([{"start": 1, "end": 2, "happy": 0.5}, {"start": 3, "end": 4, "fun": 0.5}, {"start": 5, "end": 6, "happy": 0.5}])");
    const ExprTrack x = emotion_track(mid, n, fps, {}, laugh),
                    y = emotion_track(mid, n, fps, {}, laugh);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], y[i]);  // fixed by the seed
}

TEST(Emotion, SmileHoldStopsBlinks) {
    motion::Track smile(20, 0.0);
    smile[10] = 0.5;
    lipsync::Track blinks(20, "blink_closed");
    std::vector<double> closure(20, 1.0);
    smile_hold({{"にっこり", smile}}, blinks, &closure);
    for (int k = 0; k < 20; ++k) {
        const bool held = k >= 8 && k <= 12;
        EXPECT_EQ(blinks[k].empty(), held) << k;
        EXPECT_EQ(closure[k], held ? 0.0 : 1.0) << k;
    }
}

TEST(Variety, CutsGlancesAndRules) {
    testlib::TempDir tmp;
    testlib::write_text(
        tmp / "v.lab",
        "0 30000000 a\n30000000 32000000 pau\n32000000 60000000 a\n60000000 62000000 pau\n"
        "62000000 100000000 a\n");
    const std::set<std::string> all = {"視線右小", "視線左小", "視線下", "視線上", "真剣", "微笑"};
    // Nearly no variety: the 10 s line is cut at its pauses into 0-3, 3-6 and 6-10.
    const ojson one = ojson::parse(R"([{"start": 0, "end": 10, "text": "x"}])");
    const ojson cut = auto_variety(one, all, 1e-9, lipsync::read_lab(tmp / "v.lab"));
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[1]["start"], 3.0);
    EXPECT_EQ(cut[2]["start"], 6.0);
    EXPECT_EQ(cut[2]["text"], "x");
    // A plain line shorter than 4 s is never cut.
    EXPECT_EQ(auto_variety(ojson::parse(R"([{"start": 0, "end": 3.9}])"), all, 1e-9,
                           lipsync::read_lab(tmp / "v.lab"))
                  .size(),
              1u);

    // Many plain lines at full strength: the first piece stays plain, lines with an emotion are
    // untouched, and no key is used by two pieces in a row.
    ojson lines = ojson::array();
    for (int i = 0; i < 40; ++i) {
        ojson s = {{"start", i * 3.0}, {"end", i * 3.0 + 2.5}};
        if (i % 7 == 3) s["angry"] = 0.7;
        lines.push_back(s);
    }
    const ojson out = auto_variety(lines, all, 1.0);
    EXPECT_EQ(out[0], lines[0]);
    std::string prev;  // the key of the previous output piece ("" when plain)
    int varied = 0;
    for (const auto& p : out) {
        std::string key;
        for (const auto& [k, w] : VARIETY_KEYS)
            if (p.contains(k)) key = k;
        if (p.contains("angry")) {
            EXPECT_EQ(p.size(), 3u);  // start, end, angry: copied unchanged
        }
        if (!key.empty()) {
            ++varied;
            EXPECT_EQ(p[key], 0.6);
            EXPECT_NE(key, prev);  // two varied pieces in a row never share a key
        }
        prev = key;
    }
    EXPECT_GT(varied, 10);
    EXPECT_EQ(auto_variety(lines, all, 1.0), out);  // seeded
    EXPECT_EQ(auto_variety(lines, {}, 1.0), lines);
}
