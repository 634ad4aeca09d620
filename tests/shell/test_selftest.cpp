/*
 * Tests the self-test from its parts up to the whole program: first the voice files it generates,
 * then the render check that hands such files to a child process, and last the full report of
 * --selftest. The first two tests call the functions in this process, while the last two start the
 * built program with a small environment of their own. The report has the same 14 lines whether it
 * passes or fails, so lines are addressed by index, and the copy written to a file must equal the
 * printed output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"
#include "shell/selftest.hpp"
#include "tests/doubles/testlib.hpp"
#include "voice/voice_wav.hpp"

using testlib::TempDir;
namespace fs = std::filesystem;

namespace {

// Empty lines are left out, so the indexes used in the tests count only lines with text and do not
// depend on spacing.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : pelmora::split_lines(text))
        if (!l.empty()) out.push_back(l);
    return out;
}

// `pelmora --selftest` with a fresh HOME, this PATH and the report also written to a file.
struct SelfTest {
    TempDir home;
    pelmora::proc::Result run(const std::string& path,
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
        // The list is built from nothing, not from current_env(), so it carries none of the
        // caller's settings. TMPDIR lies inside the temporary home, so files made there disappear
        // with it.
        pelmora::proc::Env env = {"HOME=" + home.path().string(), "PATH=" + path,
                                  "TMPDIR=" + home.path().string(),
                                  "PELMORA_SELFTEST_OUT=" + (home / "report.txt").string()};
        for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
        return testlib::run_pelmora({"--selftest"}, env);
    }
    // Valid only after run(), since the program itself writes the file.
    std::string report() const { return pelmora::read_file(home / "report.txt"); }
};

}  // namespace

TEST(SelfTest, SyntheticVoice) {
    TempDir tmp;
    selftest::write_synthetic_voice(tmp);
    // Two seconds of 16-bit mono sound: 24000 * 2 samples of 2 bytes make 96000, plus a WAV header
    // of 44 bytes.
    EXPECT_EQ(fs::file_size(tmp / "voice.wav"), 96044u);
    const auto w = make_voice::read_wav(tmp / "voice.wav");
    ASSERT_EQ(std::tuple(w.rate, w.channels, w.width), std::tuple(24000, 1, 2));
    // Samples are stored low byte first. Each byte goes through uint8_t so that a negative char
    // cannot spill ones into the upper bits, and the last cast brings the sign back: bytes E6 FE
    // become 0xFEE6, which is -282.
    auto sample = [&](size_t i) {
        return static_cast<int16_t>(static_cast<uint8_t>(w.frames[2 * i]) |
                                    (static_cast<uint8_t>(w.frames[2 * i + 1]) << 8));
    };
    // Values worked out separately (single-precision rounding of the tone, then of the product).
    const std::pair<size_t, int> known[] = {{0, 0},       {1, 283},      {100, -2650},
                                            {1234, 8302}, {20000, 4256}, {47999, -282}};
    for (auto [i, v] : known) EXPECT_EQ(sample(i), v) << i;
    int peak = 0;
    for (size_t i = 0; i < 48000; ++i) peak = std::max(peak, std::abs(static_cast<int>(sample(i))));
    // About 0.3 of the 16-bit maximum (9829 of 32767), so the tone stays far from clipping.
    EXPECT_EQ(peak, 9829);
    // Label times count units of 100 ns, so the last end, 20000000, is 2 seconds and matches the
    // length of the WAV.
    EXPECT_EQ(pelmora::read_file(tmp / "voice.lab"),
              "0 2000000 pau\n2000000 6000000 a\n6000000 10000000 i\n10000000 14000000 u\n14000000 "
              "18000000 o\n18000000 20000000 pau\n");
    EXPECT_EQ(
        pelmora::read_file(tmp / "emotions.json"),
        R"([{"start": 0.0, "end": 2.0, "text": "t", "happy": 0, "fun": 0, "angry": 0.8, "sad": 0}])");
}

TEST(SelfTest, RenderCheckRunsRigAsAChildAndWantsAVideoOf20000Bytes) {
    TempDir tmp;
    // A stand-in program for the tools: records its arguments, writes a video of $SIZE bytes.
    const fs::path fake = tmp / "fake";
    // In the script "$6" is the video's path, because the arguments arrive as --run, rig, --char,
    // folder, WAV, video. The words on both output streams show that the failure message carries
    // stdout as well as stderr.
    testlib::write_text(
        fake,
        "#!/bin/sh\necho \"$@\" > \"" + (tmp / "args").string() +
            "\"\nhead -c \"$SIZE\" /dev/zero > \"$6\"\necho out; echo err >&2\nexit \"$STATUS\"\n");
    ::chmod(fake.c_str(), 0755);
    pelmora_env::use_tool_program(fake);
    // The limit is inclusive: 20000 bytes pass and are shown as 19KB (20000 / 1024, rounded down),
    // while 19999 fail. A large enough file does not help if the tool exits with 1.
    struct Case {
        const char *size, *status;
        std::string result;
    } cases[] = {
        {"20000", "0", "19KB の動画ができた（別の処理の呼び方 --run も確認）"},
        {"19999", "0", "Error: 動画を作れなかった: out\nerr"},
        {"40000", "1", "Error: 動画を作れなかった: out\nerr"},
    };
    for (const auto& c : cases) {
        ::setenv("SIZE", c.size, 1);
        ::setenv("STATUS", c.status, 1);
        std::string got;
        try {
            got = selftest::render_check(tmp / "char");
        } catch (const selftest::Failure& f) {
            // Success and failure are brought into one string, so a single column of the table can
            // describe both.
            got = f.kind + ": " + f.message;
        }
        EXPECT_EQ(got, c.result) << c.size;
        const auto args = pelmora::read_file(tmp / "args");
        // The slash at the end of the expected start requires the voice path to be absolute.
        EXPECT_TRUE(args.starts_with("--run rig --char " + (tmp / "char").string() + " /")) << args;
        EXPECT_NE(args.find("/voice.wav "), std::string::npos) << args;
        EXPECT_NE(args.find("/test.mp4 --lab "), std::string::npos) << args;
        EXPECT_TRUE(args.ends_with("/emotions.json --workers 2\n")) << args;
    }
    // The tool program is a setting of the whole process; left in place, it would point to a
    // script that is deleted together with tmp.
    pelmora_env::use_tool_program({});
    ::unsetenv("SIZE");
    ::unsetenv("STATUS");
}

TEST(SelfTest, PassesWithTheSampleAndReportsOptionalTools) {
    if (!fs::exists(pelmora_env::SRC() / "sample" / "お試し" / "char.json"))
        GTEST_SKIP() << "sample/お試し is made by scripts/make-sample";
    SelfTest st;
    const auto r = st.run("/usr/bin:/bin", {{"VOICEVOX_ENGINE", VV_ENGINE}});
    EXPECT_EQ(r.status, 0) << r.output;
    const auto lines = lines_of(r.output);
    // One title, a heading with six required checks, a heading with four optional ones, and the
    // verdict.
    ASSERT_EQ(lines.size(), 14u) << r.output;
    EXPECT_EQ(lines[0], "Pelmora 自己診断（開発版）");
    EXPECT_EQ(lines[1], "[必須]");
    EXPECT_TRUE(lines[2].starts_with("  ✅ 部品の読み込み：OpenCV 4.")) << lines[2];
    EXPECT_NE(lines[2].find("・Highway "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "  ✅ プログラムの読み込み：12 個");
    EXPECT_EQ(lines[4], "  ✅ 同梱のファイル：画面・VoicePeak 用の部品");
    EXPECT_TRUE(lines[5].starts_with("  ✅ ffmpeg：/usr/bin/ffmpeg（ffmpeg version ")) << lines[5];
    EXPECT_EQ(lines[6], "  ✅ お試しキャラ：お試しキャラの部品がそろっている");
    EXPECT_TRUE(lines[7].starts_with("  ✅ お試しキャラで動画づくり：")) << lines[7];
    EXPECT_TRUE(lines[7].ends_with("KB の動画ができた（別の処理の呼び方 --run も確認）"))
        << lines[7];
    EXPECT_EQ(lines[8], "[あれば使えるもの（無くても合格）]");
    // The given PATH has no Codex, and the verdict is still PASS: a missing optional tool only
    // gives a warning.
    EXPECT_EQ(lines[9], "  ⚠️ Codex：見つからない（部品づくりに要る）");
    // Whether Node.js is present depends on the machine, so both outcomes are accepted.
    EXPECT_TRUE(lines[10].starts_with("  ✅ Node.js：/") ||
                lines[10] ==
                    "  ⚠️ Node.js：見つからない（Codex を動かすのに要る）")
        << lines[10];
    EXPECT_EQ(lines[11], std::string("  ✅ VOICEVOX：") + VV_ENGINE);
    EXPECT_EQ(lines[12], "  ・ VoicePeak：入っていない（任意）");
    EXPECT_EQ(lines[13], "SELFTEST: PASS");
    EXPECT_EQ(st.report(), r.output);
}

TEST(SelfTest, FailsWithoutFfmpeg) {
    SelfTest st;
    const auto r = st.run("/nonexistent");
    EXPECT_EQ(r.status, 1) << r.output;
    const auto lines = lines_of(r.output);
    // A failed check does not end the run: the later ones are still reported, so the line count is
    // the same as in a passing report.
    ASSERT_EQ(lines.size(), 14u) << r.output;
    EXPECT_EQ(lines[5], "  ❌ ffmpeg：Error: ffmpeg が見つからない（同梱もなく、入れてもいない）");
    // This failure follows from the missing ffmpeg, but it is reported on its own line as a render
    // that produced no video.
    EXPECT_TRUE(lines[7].starts_with("  ❌ お試しキャラで動画づくり：Error: 動画を作れなかった: "))
        << lines[7];
    EXPECT_EQ(lines[9], "  ⚠️ Codex：見つからない（部品づくりに要る）");
    EXPECT_EQ(lines[11], "  ⚠️ VOICEVOX：見つからない（声づくりに要る）");
    EXPECT_EQ(lines.back(), "SELFTEST: FAIL");
    EXPECT_EQ(st.report(), r.output);
}
