/*
 * Checks the VoicePeak side without the application. SimVoicePeak stands in for its window: it
 * logs the steps it is sent, keeps the state of the switches and runs on its own clock, so waits
 * can be compared to the exact second. The tests go from project text through the export dialog to
 * a full make_voice run, and then check the commands that MacKit hands to a recording function.
 * use_kit replaces the kit make_voice works with for the whole process, so the test that calls it
 * has to reset it at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "lipsync/timing.hpp"
#include "tests/doubles/testlib.hpp"
#include "tests/doubles/vp_sim.hpp"
#include "voice/make_voice.hpp"
#include "voice/voice_wav.hpp"
#include "voice/voicepeak.hpp"

using namespace make_voice;
using testlib::SimVoicePeak;
using testlib::TempDir;
using voicepeak::Point;

namespace {

std::vector<ojson> lines_of(std::initializer_list<const char*> texts) {
    std::vector<ojson> out;
    for (const char* t : texts) {
        ojson l = ojson::object();
        l["text"] = t;
        out.push_back(l);
    }
    return out;
}

// With all three switches on, an export has nothing to click, which keeps the log and the timings
// down to the export steps themselves.
SimVoicePeak::Options all_on() {
    SimVoicePeak::Options o;
    o.on = {{SAVE_TEXT, true}, {LAB, true}, {SPLIT, true}};
    return o;
}

// A simulated VoicePeak opened on a project of `n` lines.
void open_lines(SimVoicePeak& vp, const fs::path& dir, size_t n) {
    std::vector<ojson> lines;
    for (size_t i = 0; i < n; ++i) lines.push_back(lines_of({"台詞"})[0]);
    vp.build_project(lines, dir / "voice.vpp");
    vp.open_project(dir / "voice.vpp", 0);
}

// Returns an empty string if nothing is thrown, so a case table can state success and failure in
// the same field.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// HOME (and with it the working folders) in a temporary folder for one test.
struct Home {
    TempDir dir;
    // Copied before the constructor body calls setenv, since the pointer from getenv may not stay
    // valid after the variable changes. Members are initialised ahead of the body, so this still
    // sees the old value.
    std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
    Home() { ::setenv("HOME", dir.path().c_str(), 1); }
    // The body of the destructor runs before dir is destroyed, so HOME stops pointing at the
    // folder before the folder goes away.
    ~Home() { ::setenv("HOME", old.c_str(), 1); }
};

}  // namespace

// Zeros are stripped only from a run of digits that opens the name and ends at a hyphen, so
// "12a-voice.wav" and "voice.vpp" stay as they are and "000" keeps one zero. make_voice depends on
// this: it looks for blocks under the plain number, such as 0-voice.wav.
TEST(VoicePeak, ExportedNamesLoseTheirLeadingZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"000-voice.wav", "0-voice.wav"},  {"001-voice.lab", "1-voice.lab"},
        {"012-voice.txt", "12-voice.txt"}, {"7-voice.wav", "7-voice.wav"},
        {"100-a-b.wav", "100-a-b.wav"},    {"voice.vpp", "voice.vpp"},
        {"-voice.wav", "-voice.wav"},      {"12a-voice.wav", "12a-voice.wav"},
    };
    for (auto [from, to] : cases) EXPECT_EQ(block_file_name(from), to) << from;
    // The time is the current one, so only the shape can be checked: two groups of six digits,
    // then the number passed in.
    EXPECT_TRUE(std::regex_match(work_folder_name(std::time(nullptr), 4321),
                                 std::regex(R"(\d{6}-\d{6}_4321)")));
    EXPECT_EQ(export_limit(4), 62.0);
}

// Each line turns into one block with its own narrator. The project holds four emotions: those the
// line lacks are written as 0, and surprise, which has no place among them, is left out.
TEST(VoicePeak, ProjectHasOneBlockPerLineWithNarratorAndEmotions) {
    ojson a =
        ojson::parse(R"({"happy": 50, "surprise": 80, "text": "本当？", "narrator": "女の子"})");
    ojson b = ojson::parse(R"({"text": "うん", "narrator": "男性1"})");
    const ojson p = ojson::parse(voicepeak::project_text(
        pelmora::read_file(pelmora_env::SRC() / voicepeak::KIT_TEMPLATE), {a, b}));
    EXPECT_FALSE(p.contains("block"));
    const auto& blocks = p["project"]["blocks"];
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]["narrator"]["key"], "女の子");
    EXPECT_EQ(blocks[0]["narrator"]["emotions"].dump(),
              R"({"happy":50,"fun":0,"angry":0,"sad":0})");
    EXPECT_EQ(blocks[0]["sentence-list"][0]["text"], "本当？");
    EXPECT_EQ(blocks[1]["narrator"]["key"], "男性1");
    EXPECT_EQ(blocks[1]["sentence-list"][0]["text"], "うん");
}

TEST(VoicePeak, SwitchesAreClickedOnlyWhenOff) {
    // Switches missing from `on` start off. Those in `stuck` do not react to a click, and `error`
    // is empty when the export should succeed.
    struct Case {
        std::map<Point, bool> on;
        std::set<Point> stuck;
        int clicks;
        std::string error;
    } cases[] = {
        {{{SAVE_TEXT, true}, {LAB, true}, {SPLIT, true}}, {}, 0, ""},
        {{}, {}, 3, ""},
        {{{LAB, true}}, {}, 2, ""},
        {{{SAVE_TEXT, true}}, {LAB}, 1, "スイッチ (477, 426) を ON にできない"},
    };
    // The number of clicks equals the number of switches that start off, except in the last case:
    // LAB gets its one click, stays off, and the export stops there without touching SPLIT, hence
    // 1 and not 2.
    for (const auto& c : cases) {
        TempDir tmp;
        SimVoicePeak::Options o;
        o.on = c.on;
        o.stuck = c.stuck;
        SimVoicePeak vp(o);
        open_lines(vp, tmp, 1);
        EXPECT_EQ(error_of([&] { export_with_lab(vp, tmp / "out", 1); }), c.error);
        EXPECT_EQ(vp.switch_clicks, c.clicks);
        if (c.error.empty()) {
            EXPECT_TRUE(vp.state[SAVE_TEXT] && vp.state[LAB] && vp.state[SPLIT]);
        }
    }
    // Turning a switch off uses the same words.
    SimVoicePeak vp(all_on());
    // set_toggle is called directly here, so the test itself has to open the dialog with the
    // keystroke that export_with_lab would otherwise send.
    vp.system_event("keystroke \"m\" using command down");
    SimVoicePeak::Options o = all_on();
    o.stuck = {SPLIT};
    SimVoicePeak stuck(o);
    stuck.system_event("keystroke \"m\" using command down");
    EXPECT_EQ(error_of([&] { set_toggle(stuck, 120, 90, SPLIT, 32, false); }),
              "スイッチ (40, 486) を OFF にできない");
    // The same call on a simulator whose SPLIT is not stuck; it starts on through all_on, so the
    // change to off is a real one.
    set_toggle(vp, 120, 90, SPLIT, 32, false);
    EXPECT_FALSE(vp.state[SPLIT]);
}

TEST(VoicePeak, ExportSendsTheDialogStepsAndWaitsForSettledFiles) {
    TempDir tmp;
    SimVoicePeak vp(all_on());
    open_lines(vp, tmp, 4);
    // Drops whatever building and opening the project logged, so that the comparison begins with
    // the export's own first step.
    vp.log.clear();
    // The space in the folder name shows that the path is pasted as it is, with no quotes or
    // escapes added.
    export_with_lab(vp, tmp / "out dir", 4);
    const std::vector<std::string> want = {
        "activate",
        "event: keystroke \"m\" using command down",
        "wait 出力設定",
        "click 456,790",  // the export button at (120 + 336, 90 + 700)
        "wait 保存先のフォルダー",
        "event: set position of window \"保存先のフォルダー\" to {200, 150}",
        "event: key code 102",
        "event: keystroke \"g\" using {command down, shift down}",
        "paste " + (tmp / "out dir").string(),
        "event: key code 36",
        "event: click button \"開く\" of splitter group 1 of window \"保存先のフォルダー\"",
        "dismiss",
    };
    // The whole log is compared, so a step that is added, lost or moved fails the test.
    EXPECT_EQ(vp.log, want);
    EXPECT_EQ(vp.switch_clicks, 0);
    // The last WAV is complete 12.5 s after the open button (lines every 3 s, each written in
    // two pieces); the count reaches 4 at 11 s with that file half written. Done means three
    // stable one-second polls after the last change: at 16 s.
    EXPECT_DOUBLE_EQ(vp.now() - vp.export_started, 16.0);
    // The exported files still have their padded numbers at this point; the blocks folder checked
    // in the make_voice test holds them without the padding.
    for (const char* f : {"000-voice.wav", "003-voice.wav", "003-voice.lab", "003-voice.txt"})
        EXPECT_TRUE(fs::exists(tmp / "out dir" / f)) << f;
}

TEST(VoicePeak, AnExportThatDoesNotFinishStopsAtItsLimitNamingTheLines) {
    TempDir tmp;
    SimVoicePeak::Options o = all_on();
    o.silent_from = 2;
    SimVoicePeak vp(o);
    open_lines(vp, tmp, 4);
    EXPECT_EQ(error_of([&] { export_with_lab(vp, tmp / "out", 4); }),
              "VoicePeak の書き出しが 62 秒で終わらなかった（書き出されていない台詞: 3・4 行目）");
    // 3 s after the open button, then the 30 + 8 × 4 s wait; the dialog is still dismissed.
    EXPECT_DOUBLE_EQ(vp.now() - vp.export_started, 65.0);
    EXPECT_EQ(vp.log.back(), "dismiss");
    // Without a line count nothing is waited for.
    SimVoicePeak quick(all_on());
    open_lines(quick, tmp, 4);
    export_with_lab(quick, tmp / "out2", std::nullopt);
    // These 3 s pass before the wait for files would begin, the same 3 s that make up the 65 above
    // together with the limit of 62.
    EXPECT_DOUBLE_EQ(quick.now() - quick.export_started, 3.0);
}

TEST(VoicePeak, MakeVoiceJoinsTheExportedBlocks) {
    // Must exist before make_voice runs, because the working folder is created under HOME and its
    // contents are checked below.
    Home home;
    TempDir tmp;
    voicepeak::use_kit([] { return std::make_unique<SimVoicePeak>(); });  // all switches start off
    auto lines = lines_of({"こんにちは", "また あした", "さようなら"});
    lines[1]["happy"] = 50;
    const fs::path out = tmp / "voice";
    make_voice::make_voice(lines, out, "voicepeak", "女の子");

    double blocks = 0;
    for (int i = 0; i < 3; ++i) {
        for (const char* ext : {".wav", ".lab", ".txt"})
            EXPECT_TRUE(fs::exists(out / "blocks" / (std::to_string(i) + "-voice" + ext)))
                << i << ext;
        blocks += read_wav(out / "blocks" / (std::to_string(i) + "-voice.wav")).seconds();
    }
    const WavData all = read_wav(out / "voice.wav");
    EXPECT_EQ(all.rate, 48000);
    // Three blocks have two gaps between them and none at the end. Each gap is cut to whole
    // samples of about 0.00002 s, which the tolerance covers.
    EXPECT_NEAR(all.seconds(), blocks + 2 * GAP, 1e-4);
    const auto rows = lipsync::read_lab_units(out / "voice.lab");
    EXPECT_NEAR(rows.back().end / 1e7, all.seconds(), 1e-3);
    const ojson emo = pelmora::read_json(out / "emotions.json");
    ASSERT_EQ(emo.size(), 3u);
    EXPECT_EQ(emo[1]["text"], "また あした");
    // The 50 given to the second line above, brought to the range 0 to 1.
    EXPECT_EQ(emo[1]["happy"], 0.5);
    EXPECT_NEAR(emo[2]["end"].get<double>(), all.seconds(), 1e-3);
    EXPECT_EQ(pelmora::read_file(out / "voice_info.json"),
              "{\"engine\": \"VoicePeak\", \"voice\": \"女の子\"}");
    EXPECT_EQ(pelmora::read_json(out / "台本の控え.json")["narrator"], "女の子");
    EXPECT_EQ(pelmora::read_json(out / "voice.vpp")["project"]["blocks"].size(), 3u);
    // The working folder is gone.
    EXPECT_TRUE(fs::is_empty(home.dir / "tts_lab" / ".voicepeak_tmp"));

    // A switch that refuses stops the run: no record, no project, no working folder left.
    SimVoicePeak::Options stuck;
    stuck.stuck = {LAB};
    voicepeak::use_kit([stuck] { return std::make_unique<SimVoicePeak>(stuck); });
    // The changed text makes the record differ from the new run. Without it the blocks of the
    // first run would be reused and the switch that refuses would not be reached.
    lines[0]["text"] = "こんばんは";
    EXPECT_EQ(error_of([&] { make_voice::make_voice(lines, out, "voicepeak", "女の子"); }),
              "スイッチ (477, 426) を ON にできない");
    // Both files were there after the first run. make_voice deletes them before it exports, so a
    // failed export cannot leave them standing for blocks that no longer exist.
    EXPECT_FALSE(fs::exists(out / "台本の控え.json"));
    EXPECT_FALSE(fs::exists(out / "voice.vpp"));
    EXPECT_TRUE(fs::is_empty(home.dir / "tts_lab" / ".voicepeak_tmp"));
    // Clears the installed function, so no later test gets the simulator with the stuck switch.
    voicepeak::use_kit({});
}

TEST(VoicePeak, MacKitSendsTheseCommands) {
    std::vector<std::vector<std::string>> sent;
    std::vector<std::string> inputs;
    std::string answer;
    // The second argument runs in place of real processes: it records the arguments and the
    // standard input, and returns `answer` as the output of the command.
    voicepeak::MacKit kit(
        "/kit", [&](const std::vector<std::string>& argv, const std::optional<std::string>& in) {
            sent.push_back(argv);
            // A dash marks a command that was given no standard input.
            inputs.push_back(in.value_or("-"));
            return answer;
        });
    const std::string screen = "/kit/screen.js";
    using V = std::vector<std::string>;

    kit.activate();
    kit.system_event("key code 36");
    kit.click({256, 790});
    kit.paste("/Users/a/声 \"x\"");
    kit.dismiss();
    EXPECT_EQ(kit.open_project("/tmp/v.vpp", 0), "0");
    const std::vector<V> want = {
        {"osascript", "-e", "tell application \"voicepeak\" to activate"},
        {"osascript", "-e",
         "tell application \"System Events\" to tell process \"voicepeak\" to key code 36"},
        {"osascript", "-l", "JavaScript", screen, "click", "256", "790"},
        {"pbcopy"},
        {"osascript", "-e",
         "tell application \"System Events\" to tell process \"voicepeak\" to keystroke \"v\" "
         "using command down"},
        {"osascript", "-l", "JavaScript", screen, "dismiss"},
        {"open", "-a", "voicepeak", "/tmp/v.vpp"},
    };
    EXPECT_EQ(sent, want);
    // Index 3 is pbcopy, after activate, the key event and the click. The text travels through
    // standard input with its quotes unchanged, so it needs no AppleScript escaping; the paste
    // keystroke follows.
    EXPECT_EQ(inputs[3], "/Users/a/声 \"x\"");

    // Answers of the screen script: a window's place, a switch's colour.
    answer = "保存先のフォルダー\t-40\t60\t700\t460\n";
    const auto w = kit.wait_window("保存先のフォルダー");
    EXPECT_EQ(sent.back(),
              (V{"osascript", "-l", "JavaScript", screen, "window", "保存先のフォルダー"}));
    EXPECT_EQ(std::tuple(w.name, w.x, w.y, w.width, w.height),
              std::tuple(std::string("保存先のフォルダー"), -40, 60, 700, 460));
    // A clear hue, blue or green, means on, and grey means off at any brightness. 40 40 48 is
    // slightly blue, but a spread of 8 between the channels is not enough. The trailing newline is
    // optional.
    const std::pair<const char*, bool> colours[] = {{"10 132 255\n", true},
                                                    {"52 199 89", true},
                                                    {"128 128 128", false},
                                                    {"235 235 235", false},
                                                    {"40 40 48", false}};
    for (auto [rgb, on] : colours) {
        answer = rgb;
        EXPECT_EQ(kit.read_switch({152, 352}), on) << rgb;
    }
    EXPECT_EQ(sent.back(), (V{"osascript", "-l", "JavaScript", screen, "pixel", "152", "352"}));
    answer = "";
    // An empty answer means that the window was not found; with a limit of 0 the wait gives up at
    // once and the test does not stall.
    kit.window_limit = 0;
    EXPECT_EQ(error_of([&] { kit.wait_window("出力設定"); }),
              "VoicePeak の窓「出力設定」が出てこない（0 秒待った）");
    // The quote gains one backslash and the existing backslash is doubled. The backslashes added
    // for the quotes must not be doubled in turn.
    EXPECT_EQ(voicepeak::applescript_quoted(R"(a "b" \c)"), R"(a \"b\" \\c)");
}
