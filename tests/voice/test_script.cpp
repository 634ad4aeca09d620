/*
 * Tests the parts of make_voice inside the test process, with no engine running. Script text goes
 * through parse_line and parse_script, pick settles engine and voice, and vv_style_for and vv_lab
 * turn emotions and an engine query into a style and label rows. The last tests call make_voice
 * itself on blocks that write_blocks has laid out beforehand, with a matching record, so that
 * joining can be checked down to the byte.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/wav.hpp"
#include "tests/doubles/testlib.hpp"
#include "voice/make_voice.hpp"
#include "voice/voicevox.hpp"

using namespace make_voice;
using testlib::TempDir;

TEST(Script, EmotionTags) {
    // The values stay whole percentages here. 150 is capped at 100, full-width digits count as
    // digits, a repeated emotion takes its last value (20, then 60, gives 60) and an unknown word
    // is dropped. A tag that does not open the line remains part of the text.
    const std::pair<const char*, const char*> cases[] = {
        {"[喜び50 楽しみ30] 本当ですか？", R"({"happy": 50, "fun": 30, "text": "本当ですか？"})"},
        {"[怒り150]おこった", R"({"angry": 100, "text": "おこった"})"},
        {"[視線右小80] ちらり", R"({"gaze_rs": 80, "text": "ちらり"})"},
        {"[怒り 80] まって", R"({"angry": 80, "text": "まって"})"},
        {"[喜び８０]\u3000やった", R"({"happy": 80, "text": "やった"})"},
        {"[喜び20 怒り10 喜び60 なにか] x", R"({"happy": 60, "angry": 10, "text": "x"})"},
        {"[喜び50]", R"({"happy": 50, "text": ""})"},
        {"まず [喜び50] ここ", R"({"text": "まず [喜び50] ここ"})"},
    };
    // Comparing the JSON text checks the order of the keys too, and that no emotion is added which
    // the tag did not name.
    for (auto [line, want] : cases) EXPECT_EQ(pelmora::json_line(parse_line(line)), want) << line;
}

TEST(Script, HeadLinesCommentsAndSpokenLines) {
    TempDir tmp;
    // Mixes what editors leave behind: a full-width space before #, full-width colons, one CRLF
    // ending, blanks around a key and its value, and a tab before spoken text.
    testlib::write_text(
        tmp / "s.txt",
        "\u3000# 道具：VoicePeak\r\n# 声：女性2\n# メモ\n\n# VOICEVOXの声 : ずんだもん/あまあま \n"
        "# 声: 女性3\n  [喜び50]\n\tこんにちは\u3000\n");
    const Script s = parse_script(tmp / "s.txt");
    // The second 声 line replaces the first. "# メモ" has no colon, so it is a plain comment and adds
    // no entry.
    EXPECT_EQ(
        s.head,
        (Head{{"道具", "VoicePeak"}, {"声", "女性3"}, {"VOICEVOXの声", "ずんだもん/あまあま"}}));
    // Blank lines are dropped, but a line with nothing except a tag counts as a line with empty
    // text.
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(pelmora::json_line(s.lines[0]), R"({"happy": 50, "text": ""})");
    EXPECT_EQ(s.lines[1]["text"], "こんにちは");
}

// A byte-order mark is no part of the first line; text that is not UTF-8 (a Shift_JIS save)
// is refused naming its first bad line, instead of being spoken as garbage.
TEST(Script, ByteOrderMarkAndTextThatIsNotUtf8) {
    TempDir tmp;
    testlib::write_text(tmp / "bom.txt", "\xEF\xBB\xBF# 道具: VoicePeak\nこんにちは\n");
    const Script s = parse_script(tmp / "bom.txt");
    // If the mark stayed on the first line, that line would not begin with # and would become a
    // spoken one.
    EXPECT_EQ(s.head, (Head{{"道具", "VoicePeak"}}));
    ASSERT_EQ(s.lines.size(), 1u);
    testlib::write_text(
        tmp / "sjis.txt",
        "# メモ\n\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\n");  // こんにちは in Shift_JIS
    // ADD_FAILURE covers the case where parsing returns normally; without it the test would pass
    // when nothing is thrown.
    try {
        parse_script(tmp / "sjis.txt");
        ADD_FAILURE() << "no error";
    } catch (const pelmora::Error& e) {
        EXPECT_NE(std::string(e.what()).find("台本の 2 行目が UTF-8 の文字ではない"),
                  std::string::npos)
            << e.what();
    }
}

// A dialogue names its speakers once in head lines (anywhere in the script); every spoken line
// starts with one of them. A script without speakers reads colons as text, as before.
TEST(Script, DialogueSpeakersAndTheirLines) {
    TempDir tmp;
    // めたん speaks before the head line that names her, so the speakers have to be known before
    // spoken lines are matched to them. The other head lines vary the spacing and the order of the
    // settings, and quote a path that contains a blank.
    testlib::write_text(tmp / "d.txt",
                        "めたん: [喜び50] はじめまして。\n"
                        "# 話者 めたん: キャラ=../めたん 声=VOICEVOX/四国めたん/ノーマル\n"
                        "#話者　ずんだ：声=ずんだもん  キャラ=\"my chars/zunda\"\n"
                        "ずんだ：よろしくなのだ：ほんとに\n"
                        "# 話者 ナレ: 声=voicepeak/女性1\n"
                        "ナレ : [悲しみ30]そして。\n");
    const Script s = parse_script(tmp / "d.txt");
    ASSERT_EQ(s.speakers.size(), 3u);
    // Flattens a speaker to name, character, engine and voice for one comparison.
    const auto sp = [&](size_t i) {
        return std::vector<std::string>{s.speakers[i].name, s.speakers[i].character,
                                        s.speakers[i].engine, s.speakers[i].voice};
    };
    // The part before the first slash is the engine, in lower case; the rest, with its own slash,
    // stays the voice.
    EXPECT_EQ(sp(0),
              (std::vector<std::string>{"めたん", "../めたん", "voicevox", "四国めたん/ノーマル"}));
    // A voice without an engine in front belongs to voicevox.
    EXPECT_EQ(sp(1),
              (std::vector<std::string>{"ずんだ", "my chars/zunda", "voicevox", "ずんだもん"}));
    EXPECT_EQ(sp(2), (std::vector<std::string>{"ナレ", "", "voicepeak", "女性1"}));
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_EQ(pelmora::json_line(s.lines[0]),
              R"({"happy": 50, "text": "はじめまして。", "speaker": "めたん"})");
    // Just the first colon separates the speaker; the second one is spoken text.
    EXPECT_EQ(pelmora::json_line(s.lines[1]),
              R"({"text": "よろしくなのだ：ほんとに", "speaker": "ずんだ"})");
    EXPECT_EQ(s.lines[2]["speaker"], "ナレ");
    EXPECT_EQ(s.lines[2]["sad"], 30);

    testlib::write_text(tmp / "plain.txt", "めたん: こんにちは\n");
    const Script plain = parse_script(tmp / "plain.txt");
    EXPECT_TRUE(plain.speakers.empty());
    EXPECT_EQ(pelmora::json_line(plain.lines[0]), R"({"text": "めたん: こんにちは"})");
}

TEST(Script, DialogueFaultsNameTheirLine) {
    const std::string head = "# 話者 A: 声=VOICEVOX/四国めたん\n";
    // Line numbers start at 1 and count head and blank lines, so the blank line in the second case
    // makes B's line number 3. A missing voice is reported at the speaker's head line, and
    // "VOICEVOX/" with nothing after the slash counts as missing. The name becomes part of file
    // names such as voice_めたん.lab, which is why "../x" is refused.
    const std::pair<std::string, std::string> cases[] = {
        {head + "A: はい\nこんにちは\n", "台本の 3 行目: 話者がない"},
        {head + "\nB: はい\n", "台本の 3 行目: 話者「B」は頭に書かれていない"},
        {"# 話者 A: キャラ=a\nA: はい\n", "台本の 1 行目: 話者「A」に声がない"},
        {"# 話者 A: 声=VOICEVOX/\nA: はい\n", "台本の 1 行目: 話者「A」に声がない"},
        {head + head + "A: はい\n", "台本の 2 行目: 話者「A」が二度書かれている"},
        {"# 話者 ../x: 声=a\n", "台本の 1 行目: 話者の名前「../x」は使えない"},
        {"# 話者 A: 声=a 色=赤\n", "台本の 1 行目: 話者の設定は キャラ= と 声= だけ"},
        {"# 話者 A: 声=a ふつうの字\n", "台本の 1 行目: 話者の設定は「キャラ=フォルダ"},
    };
    TempDir tmp;
    for (const auto& [text, want] : cases) {
        testlib::write_text(tmp / "s.txt", text);
        try {
            parse_script(tmp / "s.txt");
            ADD_FAILURE() << "no error: " << text;
        } catch (const pelmora::Error& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
}

TEST(Script, PickEngineAndVoice) {
    TempDir tmp;
    // A character folder can name a voice for each engine; pick reads the entry of the engine it
    // has settled on.
    testlib::write_text(tmp / "c" / "声.json",
                        R"({"VOICEVOX": "春日部つむぎ", "VoicePeak": "男性1"})");
    testlib::write_text(tmp / "bad" / "声.json", "{not json");
    const auto c = std::optional<fs::path>(tmp / "c");
    using O = std::optional<std::string>;
    // The rows add one source at a time to show which wins. For the voice: the voice option, then
    // the script's head line, then the character folder, then the built-in voice. For the engine,
    // the option beats the head line, whose spelling may be in any case. An empty string counts as
    // not given, in an option as in a head line. With voicepeak, the narrator option beats the
    // folder's 男性1.
    struct Case {
        O engine, voice, narrator;
        Head head;
        std::optional<fs::path> dir;
        std::pair<std::string, std::string> want;
    } cases[] = {
        {{}, {}, {}, {}, {}, {"voicevox", "四国めたん"}},
        {{}, {}, {}, {}, c, {"voicevox", "春日部つむぎ"}},
        {{}, {}, {}, {{"VOICEVOXの声", "ずんだもん"}}, c, {"voicevox", "ずんだもん"}},
        {{}, O("雨晴はう"), {}, {{"VOICEVOXの声", "ずんだもん"}}, c, {"voicevox", "雨晴はう"}},
        {{}, O(""), {}, {{"VOICEVOXの声", ""}}, {}, {"voicevox", "四国めたん"}},
        {{}, {}, {}, {{"道具", "VoicePeak"}}, {}, {"voicepeak", "女性1"}},
        {{}, {}, {}, {{"道具", "VOICEPEAK"}, {"声", "女性2"}}, c, {"voicepeak", "女性2"}},
        {O("voicevox"), {}, {}, {{"道具", "VoicePeak"}}, {}, {"voicevox", "四国めたん"}},
        {O("voicepeak"), {}, O("女の子"), {}, c, {"voicepeak", "女の子"}},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(pick(cs.engine, cs.voice, cs.narrator, cs.head, cs.dir), cs.want);
    // The message shows the name in lower case although the head line says "Other".
    try {
        pick({}, {}, {}, {{"道具", "Other"}}, {});
        FAIL();
    } catch (const pelmora::Error& e) {
        EXPECT_STREQ(e.what(), "道具は VOICEVOX か VoicePeak（指定: other）");
    }
    // A broken 声.json is an error; falling back to the built-in voice would hide it.
    EXPECT_THROW(pick({}, {}, {}, {}, tmp / "bad"), pelmora::Error);
}

TEST(Voicevox, StyleForALine) {
    // The style that stays when no emotion is strong enough or none of the voice's style names
    // fits.
    const Style base = {"ノーマル", 2};
    const std::vector<Style> tsun = {{"ノーマル", 2}, {"ツンツン", 6}, {"あまあま", 0}};
    const std::vector<Style> happy_fun = {{"ノーマル", 2}, {"たのしい", 9}, {"わーい", 0}};
    // Between them the rows fix the rule: the strongest emotion decides, 30 is too weak and 40 is
    // enough. With fun 60 and happy 50, fun wins.
    struct Case {
        const char* line;
        const std::vector<Style>& styles;
        Style want;
    } cases[] = {
        {R"({"angry": 80, "text": ""})", tsun, {"ツンツン", 6}},
        {R"({"angry": 30, "text": ""})", tsun, base},
        {R"({"angry": 40, "text": ""})", tsun, {"ツンツン", 6}},
        {R"({"happy": 50, "fun": 50, "text": ""})",
         happy_fun,
         {"わーい", 0}},  // happy wins the tie
        {R"({"fun": 60, "happy": 50, "text": ""})", happy_fun, {"たのしい", 9}},
        {R"({"sad": 90, "text": ""})", tsun, base},  // no matching word
        {R"({"surprise": 100, "text": ""})", tsun, base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vv_style_for(ojson::parse(c.line), base, c.styles), c.want) << c.line;
}

TEST(Voicevox, LabelRowsFromAQuery) {
    const ojson q =
        ojson::parse(pelmora::read_file(fs::path(PELMORA_TEST_DATA) / "vv_query_question.json"));
    // Whole frames per phoneme: the 0 s pause adds nothing, the devoiced question gets no
    // upspeak, the voiced one gets 14 frames of its last vowel.
    const std::pair<const char*, int> want[] = {
        {"pau", 9}, {"h", 7}, {"o", 9},    {"N", 6}, {"t", 6},  {"o", 10}, {"d", 4},  {"e", 8},
        {"s", 7},   {"U", 5}, {"pau", 29}, {"k", 6}, {"a", 11}, {"a", 14}, {"pau", 9}};
    // Each want entry is a phoneme with its length in frames, 93.75 of which make a second.
    const auto rows = vv_lab(q);
    ASSERT_EQ(rows.size(), std::size(want));
    long long frames = 0, prev_end = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].ph, want[i].first) << i;
        EXPECT_EQ(rows[i].start, prev_end) << i;  // rows touch
        frames += want[i].second;
        // The end comes from the running total of frames, not from adding rounded lengths, so
        // rounding errors do not pile up. The first 9 frames end at 9 / 93.75 = 0.096 s, or 960000
        // units; 7 more give 16 / 93.75 s, rounded to 1706667.
        EXPECT_EQ(rows[i].end, static_cast<long long>(std::nearbyint(frames / 93.75 * 1e7))) << i;
        prev_end = rows[i].end;
    }
    // Passing false gives one row fewer, in line with the single upspeak row being left out.
    EXPECT_EQ(vv_lab(q, false).size(), rows.size() - 1);
    // A space becomes +, while the slash and each of the three UTF-8 bytes of あ are
    // percent-encoded. The fields keep their order.
    EXPECT_EQ(form_encode({{"text", "a b/あ"}, {"speaker", "3"}}),
              "text=a+b%2F%E3%81%82&speaker=3");
}

namespace {

// Blocks of the given lengths and a script record that matches, so no engine is asked.
void write_blocks(const fs::path& out, const std::vector<Line>& lines,
                  const std::vector<double>& seconds, const std::vector<int>& rates) {
    // rates needs an entry for each length, as it is read with the same index. Length times rate
    // gives the sample count: 1.0 s at 24000 is 24000 samples.
    for (size_t i = 0; i < seconds.size(); ++i) {
        const int n = static_cast<int>(seconds[i] * rates[i]);
        pelmora::write_wav_pcm16(out / "blocks" / (std::to_string(i) + "-voice.wav"),
                                 std::vector<std::int16_t>(n, 100), rates[i]);
        // Each block starts with 0.2 s of pause and then holds one vowel to its end, so a length
        // must be above 0.2 s.
        testlib::write_text(out / "blocks" / (std::to_string(i) + "-voice.lab"),
                            "0 2000000 pau\n2000000 " +
                                std::to_string(static_cast<long long>(seconds[i] * 1e7)) + " a\n");
    }
    ojson rec = ojson::object();
    rec["lines"] = lines;  // keys in another order: the record compares as data
    rec["voice"] = "四国めたん";
    // The record holds the display name, although the tests pass "voicevox" to make_voice.
    rec["engine"] = "VOICEVOX";
    testlib::write_text(out / "台本の控え.json", pelmora::json_indent(rec, 1));
}

}  // namespace

TEST(MakeVoice, JoinsBlocksWithGaps) {
    TempDir tmp;
    const std::vector<Line> lines = {parse_line("[喜び80] いち"), parse_line("に")};
    // The labels and the record must agree with what make_voice is given below, or it would turn
    // to the engine.
    write_blocks(tmp.path(), lines, {1.0, 2.0}, {24000, 24000});
    testing::internal::CaptureStdout();
    make_voice::make_voice(lines, tmp.path(), "voicevox", "四国めたん");
    const std::string out = testing::internal::GetCapturedStdout();
    // The default gap is 0.6 s: 1.0 + 0.6 + 2.0 = 3.6 s, and the second line starts at 1.6. The
    // table lists just the emotions above zero, so nothing follows the second text.
    EXPECT_EQ(out, (tmp / "voice.wav").string() +
                       "（3.6秒・VOICEVOX 四国めたん）・voice.lab・emotions.json・字幕（voice.srt・"
                       "voice.vtt）\n"
                       "    0.0〜  1.0秒  いち  happy=0.8\n    1.6〜  3.6秒  に  \n");
    const auto e = ojson::parse(pelmora::read_file(tmp / "emotions.json"));
    EXPECT_TRUE(pelmora::json_line(e[0]).starts_with(
        R"({"start": 0.0, "end": 1.0, "text": "いち", "happy": 0.8, "fun": 0.0,)"));
    // Compared as text, so a sum that printed as 1.6000000000000001 would fail.
    EXPECT_EQ(e[1]["start"].dump(), "1.6");
    EXPECT_EQ(e[1]["end"].dump(), "3.6");
    EXPECT_EQ(e[1].size(), 19u);
    // Emotions the script did not name are written too, as 0.0 and not as the integer 0.
    for (const auto& k : EMO_KEYS) EXPECT_TRUE(e[1][k].is_number_float()) << k;
    // The second block's times are moved by 1.6 s. The gap gets a pause row of its own, 10000000
    // to 16000000, and is not merged with the pause that opens the second block.
    EXPECT_EQ(pelmora::read_file(tmp / "voice.lab"),
              "0 2000000 pau\n2000000 10000000 a\n10000000 16000000 pau\n16000000 18000000 "
              "pau\n18000000 36000000 a\n");
    // A 44-byte header and 3.6 × 24000 = 86400 samples of two bytes, 172844 bytes in total.
    EXPECT_EQ(pelmora::read_file(tmp / "voice.wav").size(),
              44u + static_cast<size_t>(3.6 * 24000) * 2);
    EXPECT_EQ(pelmora::read_file(tmp / "voice_info.json"),
              R"({"engine": "VOICEVOX", "voice": "四国めたん"})");
    // The subtitles: each line's span in emotions.json.
    EXPECT_EQ(pelmora::read_file(tmp / "voice.srt"),
              "1\n00:00:00,000 --> 00:00:01,000\nいち\n\n"
              "2\n00:00:01,600 --> 00:00:03,600\nに\n\n");
    // Same spans as the SRT file, but WebVTT needs its header line and a point before the
    // milliseconds; these cues carry no numbers.
    EXPECT_EQ(pelmora::read_file(tmp / "voice.vtt"),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nいち\n\n"
              "00:00:01.600 --> 00:00:03.600\nに\n\n");
}

TEST(MakeVoice, BlocksOfDifferentFormatsAreRefused) {
    TempDir tmp;
    const std::vector<Line> lines = {parse_line("いち"), parse_line("に")};
    // Equal lengths but different sample rates: joined as they are, one block would play at the
    // wrong speed.
    write_blocks(tmp.path(), lines, {1.0, 1.0}, {24000, 48000});
    try {
        make_voice::make_voice(lines, tmp.path(), "voicevox", "四国めたん");
        FAIL();
    } catch (const pelmora::Error& e) {
        // The message names the block that differs from the first.
        EXPECT_NE(std::string(e.what()).find("1-voice.wav"), std::string::npos) << e.what();
    }
    // The formats must be compared before the joined file is written, so a refusal leaves no
    // partial voice.wav.
    EXPECT_FALSE(fs::exists(tmp / "voice.wav"));
}
