#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "anim/captions.hpp"
#include "common/files.hpp"
#include "common/image.hpp"

namespace fs = std::filesystem;
using captions::Burner;
using captions::Style;

namespace {

// A frame with something to read the text against: light at the top, dark at the bottom.
cv::Mat backdrop(cv::Size size) {
    cv::Mat f(size, CV_8UC3);
    for (int y = 0; y < f.rows; ++y) f.row(y).setTo(cv::Scalar::all(230 - 200.0 * y / f.rows));
    return f;
}

// Where two frames differ (any channel by more than 2), and how many pixels do.
std::pair<cv::Rect, int> changed(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat d = pelmora::max_channel_diff(a, b) > 2;
    return {cv::boundingRect(d), cv::countNonZero(d)};
}

}  // namespace

// Cues show from their start to their end (after the lead-in), fading in; a short line, a long
// one in two rows and one too long for two rows (shrunk) all stay inside the safe margin at the
// two usual character sizes. Pictures of each are kept as artefacts.
TEST(Captions, CuesAtTheirTimesInsideTheSafeMargin) {
    const std::string long_text =
        "これはとても長い台詞なので二行には収まりきらずに字を小さくして見せなければならない例とし"
        "てここに置いておきます";
    const std::vector<subtitles::Cue> cues = {
        {0.0, 1.0, subtitles::rows_of("こんにちは！"), ""},
        {1.0, 2.0, subtitles::rows_of("今日はとても良い天気ですね、お散歩に行きましょうか"), ""},
        {2.0, 3.0, subtitles::rows_of(long_text), ""}};
    const char* names[] = {"short", "two_rows", "shrunk"};
    for (const cv::Size size : {cv::Size(512, 768), cv::Size(1024, 1536)}) {
        const Burner b(cues, Style{}, size, 30, 0.5);
        const cv::Mat bg = backdrop(size);
        const cv::Rect safe(
            static_cast<int>(0.05 * size.width), static_cast<int>(0.05 * size.height),
            static_cast<int>(0.9 * size.width), static_cast<int>(0.9 * size.height));
        auto frame = [&](int k) {
            cv::Mat f = bg.clone();
            b.draw(f, k);
            return f;
        };
        EXPECT_EQ(changed(frame(14), bg).second, 0);   // 0.47 s: still the lead-in
        EXPECT_EQ(changed(frame(105), bg).second, 0);  // 3.5 s: after the last cue
        for (int c = 0; c < 3; ++c) {
            const int first = 15 + 30 * c, mid = first + 15;
            const cv::Mat f = frame(mid);
            const auto [box, n] = changed(f, bg);
            EXPECT_GT(n, 500) << names[c];
            EXPECT_EQ(box & safe, box) << names[c] << " at " << size;
            EXPECT_GT(box.y, size.height / 2) << names[c];  // near the bottom
            // White text: the fill shows in full in the middle and fades in at the start.
            cv::Mat white;
            cv::inRange(f, cv::Scalar::all(245), cv::Scalar::all(255), white);
            EXPECT_GT(cv::countNonZero(white(box)), n / 20) << names[c];
            cv::Mat start_white;
            cv::inRange(frame(first), cv::Scalar::all(245), cv::Scalar::all(255), start_white);
            EXPECT_LT(cv::countNonZero(start_white(box)), cv::countNonZero(white(box)) / 4);
            pelmora::write_image(
                fs::path(PELMORA_ARTIFACTS) /
                    ("subtitles_" + std::to_string(size.width) + "_" + names[c] + ".png"),
                f(cv::Rect(0, size.height / 2, size.width, size.height / 2)));
        }
        // The shrunk cue is no taller than the two-row one and as wide as the safe area allows.
        const auto boxes = b.boxes();
        EXPECT_LE(boxes[2].height, boxes[1].height);
        EXPECT_LE(boxes[2].width, safe.width);
    }
}

// Near the top when asked; a speaker's own colour for the text.
TEST(Captions, PositionAndSpeakerColour) {
    Style st;
    st.top = true;
    st.speaker_fill["めたん"] = cv::Vec3b(255, 0, 0);
    const cv::Size size(400, 600);
    const Burner b({{0.0, 1.0, {"はい"}, "めたん"}, {1.0, 2.0, {"はい"}, "つむぎ"}}, st, size, 10,
                   0);
    const cv::Mat bg = backdrop(size);
    cv::Mat a = bg.clone(), c = bg.clone();
    b.draw(a, 5);
    b.draw(c, 15);
    const cv::Rect box = changed(a, bg).first;
    EXPECT_GE(box.y, 30);
    EXPECT_LT(box.br().y, 150);
    cv::Mat red, white;
    cv::inRange(a, cv::Scalar(245, 0, 0), cv::Scalar(255, 10, 10), red);
    cv::inRange(c, cv::Scalar::all(245), cv::Scalar::all(255), white);
    EXPECT_GT(cv::countNonZero(red), 100);
    EXPECT_GT(cv::countNonZero(white(changed(c, bg).first)), 100);
}
