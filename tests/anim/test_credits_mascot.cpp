#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "anim/credits.hpp"
#include "anim/mascot.hpp"
#include "common/error.hpp"
#include "tests/doubles/testlib.hpp"

using pelmora::ojson;
namespace fs = std::filesystem;

TEST(Credits, LinesForAVoice) {
    testlib::TempDir tmp;
    testlib::write_text(tmp / "t.json",
                        R"({"VOICEVOX": {"ずんだもん": "VOICEVOX:ずんだもん", "空": ""}})");
    testlib::write_text(tmp / "bad.json", "{nope");
    const fs::path t = tmp / "t.json";
    auto info = [](const char* s) { return std::optional<ojson>(ojson::parse(s)); };
    using V = std::vector<std::string>;
    EXPECT_EQ(
        credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": "ずんだもん/ノーマル"})"), t),
        V{"VOICEVOX:ずんだもん"});
    EXPECT_EQ(credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": " ずんだもん "})"), t),
              V{"VOICEVOX:ずんだもん"});
    EXPECT_EQ(credits::credits_for(info(R"({"engine": "VoicePeak", "voice": "女性1"})"), t), V{});
    EXPECT_EQ(credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": "空"})"), t), V{});
    EXPECT_EQ(credits::credits_for(std::nullopt, t), V{});
    EXPECT_EQ(credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": "ずんだもん"})"),
                                   tmp / "none.json"),
              V{});
    EXPECT_THROW(credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": "ずんだもん"})"),
                                      tmp / "bad.json"),
                 pelmora::Error);
    // voice_info.json beside the WAV; a broken one counts as none.
    testlib::write_text(tmp / "v" / "voice_info.json",
                        R"({"engine": "VOICEVOX", "voice": "ずんだもん"})");
    EXPECT_TRUE(credits::read_info(tmp / "v" / "voice.wav"));
    testlib::write_text(tmp / "w" / "voice_info.json", "{");
    EXPECT_FALSE(credits::read_info(tmp / "w" / "voice.wav"));
    // The shipped table gives the VOICEVOX credit form.
    EXPECT_EQ(
        credits::credits_for(info(R"({"engine": "VOICEVOX", "voice": "四国めたん/ノーマル"})")),
        V{"VOICEVOX:四国めたん"});
}

TEST(Credits, CardFitsAndFades) {
    const std::string long_line = "VOICEVOX:ずんだもん、四国めたん、春日部つむぎ";
    const cv::Mat card = credits::card(640, 360, {long_line}, {255, 255, 255});
    cv::Mat ink;
    cv::cvtColor(card, ink, cv::COLOR_RGB2GRAY);
    const cv::Rect text = cv::boundingRect(ink < 200);
    EXPECT_GT(text.width, 100);
    EXPECT_LE(text.width, static_cast<int>(0.88 * 640) + 2);  // shrunk to fit
    EXPECT_NEAR(text.x + text.width / 2.0, 320, 4);           // centred
    // The fade starts one step in; fade 0 or 1 shows the card at once.
    const cv::Mat last(4, 4, CV_8UC3, cv::Scalar::all(0)),
        white(4, 4, CV_8UC3, cv::Scalar::all(240));
    const auto f = credits::frames(last, white, 30, 12);
    ASSERT_EQ(f.size(), 30u);
    EXPECT_EQ(f[0].at<cv::Vec3b>(0, 0)[0], 20);  // 240 / 12
    EXPECT_EQ(f[11].at<cv::Vec3b>(0, 0)[0], 240);
    for (int fade : {0, 1})
        EXPECT_EQ(credits::frames(last, white, 3, fade)[0].at<cv::Vec3b>(0, 0)[0], 240);
}

TEST(Mascot, SilentLoudAndPlain) {
    const cv::Size size(100, 100);
    const double fps = 10;
    const int n = 30;
    const std::vector<float> silent(8000 * 3, 0.0f), loud(8000 * 3, 0.5f);
    const ojson spec = ojson::parse(R"({"伸び縮み": 0.03, "頬": {"範囲": [10, 10, 30, 30]}})");
    cv::Mat frame(size, CV_8UC3, cv::Scalar(200, 180, 160));
    frame(cv::Rect(12, 12, 8, 8)).setTo(cv::Scalar(60, 120, 230));  // a blue cheek mark
    cv::rectangle(frame, cv::Rect(25, 20, 50, 60), cv::Scalar(90, 60, 40), -1);  // the body
    cv::Mat glow(size, CV_8UC3, cv::Scalar::all(128));
    glow(cv::Rect(82, 10, 10, 10)).setTo(cv::Scalar(168, 168, 168));  // +40 glow

    // Silent: the glow mostly gone (0.25), the cheek pale by half, no squash.
    const mascot::Mascot quiet(spec, size, silent, 8000, fps, n, 0.0);
    for (double e : quiet.env_slow) ASSERT_EQ(e, 0.0);
    const cv::Mat q = quiet.apply(frame, 15, glow);
    EXPECT_EQ(q.at<cv::Vec3b>(15, 87), cv::Vec3b(170, 150, 130));  // 200 + 40 × (0.25 − 1)
    const cv::Vec3b mark = q.at<cv::Vec3b>(15, 15);
    EXPECT_EQ(mark, cv::Vec3b(153, 179, 222));  // half way to cream
    EXPECT_EQ(cv::norm(q(cv::Rect(25, 20, 50, 60)), frame(cv::Rect(25, 20, 50, 60)), cv::NORM_INF),
              0);

    // Loudest: glow 1.4 with a halo; 3 % taller about the feet.
    const mascot::Mascot big(spec, size, loud, 8000, fps, n, 0.0);
    EXPECT_NEAR(big.env_slow[15], 1.0, 1e-9);
    const cv::Mat l = big.apply(frame, 15, glow);
    EXPECT_GT(l.at<cv::Vec3b>(15, 87)[0], 200 + 16 - 1);  // 200 + 40 × 0.4, plus the halo
    EXPECT_GT(l.at<cv::Vec3b>(8, 87)[0], 200);            // the halo beyond the drawing
    auto body = [](const cv::Mat& m) {  // the dark body, counted where it covers most of a pixel
        cv::Mat g;
        cv::cvtColor(m(cv::Rect(22, 0, 56, 100)), g, cv::COLOR_RGB2GRAY);
        return cv::boundingRect(g < 90);
    };
    EXPECT_EQ(body(q).height, 60);
    EXPECT_NEAR(body(l).height, 60 * 1.03, 1.0);  // 3 % taller about the feet
    EXPECT_EQ(body(q).width, 50);
    EXPECT_LT(body(l).width, 50);  // and narrower
    EXPECT_EQ(l.at<cv::Vec3b>(15, 15),
              frame.at<cv::Vec3b>(15, 15));  // loud: the mark keeps its colour

    // A mascot object without effects changes nothing.
    const mascot::Mascot plain(ojson::object(), size, loud, 8000, fps, n, 0.0);
    EXPECT_EQ(cv::norm(plain.apply(frame, 15), frame, cv::NORM_INF), 0);
}
