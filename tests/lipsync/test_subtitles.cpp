#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "lipsync/subtitles.hpp"
#include "tests/doubles/testlib.hpp"

using namespace subtitles;

namespace {

double columns(const std::string& row) {
    double n = 0;
    for (char32_t c : pelmora::utf8_decode(row)) n += c < 0x80 ? 0.5 : 1.0;
    return n;
}

}  // namespace

// Rows break where a reader pauses, both rows within the width, never starting with closing
// punctuation or a small kana.
TEST(Subtitles, RowsBreakAtNaturalPoints) {
    const struct {
        const char* text;
        int width;
        std::vector<std::string> rows;
    } cases[] = {
        {"こんにちは", 16, {"こんにちは"}},
        {"  こんにちは  ", 16, {"こんにちは"}},
        // after 、 rather than in the middle
        {"ええと、今日はとても良い天気ですね", 14, {"ええと、", "今日はとても良い天気ですね"}},
        // ...unless the other row would not fit: then a word of kanji after kana
        {"ええと、今日はとても良い天気ですね", 12, {"ええと、今日はとても", "良い天気ですね"}},
        // a word of kanji after kana, near the middle
        {"わたしはきのう図書館で本を読みました", 12, {"わたしはきのう", "図書館で本を読みました"}},
        // a closing bracket stays with its sentence
        {"「はい。」それでは始めましょうか", 11, {"「はい。」", "それでは始めましょうか"}},
        // half-width text counts half, and words stay whole
        {"Hello world, this is a test", 8, {"Hello world,", "this is a test"}},
        // no row starts with a small kana or a long-vowel mark
        {"ちょっとちょっとちょっと", 7, {"ちょっとちょっ", "とちょっと"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rows_of(c.text, c.width), c.rows) << c.text;
    // Too long for two rows: two rows all the same, split near the middle.
    const auto two = rows_of("あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほ", 8);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NEAR(columns(two[0]), columns(two[1]), 4);
}

// One cue per line that has something to read, at the line's span; files that ffmpeg reads with
// every cue, times moved by the lead-in when asked.
TEST(Subtitles, CuesAndFiles) {
    const ojson lines = ojson::parse(R"([
        {"start": 0.0, "end": 1.234, "text": "いち"},
        {"start": 1.834, "end": 2.5, "text": ""},
        {"start": 3.1, "end": 3.9, "text": "……。"},
        {"start": 4.5, "end": 3725.007, "text": "a < b & c", "speaker": "めたん"}
    ])");
    const auto cues = cues_of(lines);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].speaker, "めたん");
    EXPECT_EQ(srt(cues, 0.5),
              "1\n00:00:00,500 --> 00:00:01,734\nいち\n\n"
              "2\n00:00:05,000 --> 01:02:05,507\nめたん：a < b & c\n\n");
    EXPECT_EQ(vtt(cues),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.234\nいち\n\n"
              "00:00:04.500 --> 01:02:05.007\n<v めたん>a &lt; b &amp; c\n\n");
    testlib::TempDir tmp;
    for (const auto& [name, text] :
         {std::pair("s.srt", srt(cues)), std::pair("s.vtt", vtt(cues))}) {
        testlib::write_text(tmp / name, text);
        const auto r = pelmora::proc::run({"ffprobe", "-v", "error", "-show_entries",
                                           "packet=pts_time,duration_time", "-of", "csv=p=0",
                                           (tmp / name).string()});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.output, "0.000000,1.234000\n4.500000,3720.507000\n") << name;
    }
}
