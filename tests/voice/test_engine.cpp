#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lipsync/timing.hpp"
#include "tests/doubles/testlib.hpp"
#include "voice/voice_wav.hpp"
#include "voice/voicevox.hpp"

// End to end with the engine stand-in on the engine's fixed port (these tests hold a lock).
namespace fs = std::filesystem;
using testlib::TempDir;

namespace {

// Four spoken lines, hence the four syntheses expected below. The first has no tag and keeps the
// base style; the tags of the other three each lead to a different style.
const char* SCRIPT =
    "# 道具: VOICEVOX\n# VOICEVOXの声：ずんだもん\n"
    "こんにちは、ずんだもんなのだ。\n"
    "[喜び80 楽しみ30] きょうは とても たのしいです！\n"
    "[怒り50] なにを しているのですか？\n"
    "[悲しみ60 視線下70] ざんねんです。\n";

// tmp must stay declared before log, since members are initialised in declaration order and log is
// a path inside it. A test may change env between runs; run() hands its present state to the next
// child.
struct Env {
    TempDir tmp;
    fs::path log = tmp / "requests.txt";
    pelmora::proc::Env env = pelmora::proc::current_env();
    Env() {
        pelmora::proc::env_set(env, "VOICEVOX_ENGINE", VV_ENGINE);
        pelmora::proc::env_set(env, "PELMORA_VV_LOG", log.string());
        testlib::write_text(tmp / "script.txt", SCRIPT);
    }
    // The output folder is tmp/out whatever the script, so a second run meets the blocks and the
    // record of the first. A failing run is returned like a good one, with its status and output
    // for the caller to check.
    pelmora::proc::Result run(const std::vector<std::string>& extra = {},
                              const std::string& script = "script.txt") {
        std::vector<std::string> args = {"--run", "make_voice", (tmp / script).string(),
                                         (tmp / "out").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testlib::run_pelmora(args, env);
    }
    // Counts the log lines that contain what, or every line when it is empty, then deletes the
    // log. A count therefore covers just the runs since the previous call. Lines that did not
    // match are dropped too, so two filters cannot be applied to the same run.
    int requests(const std::string& what = "") {
        // No log means that nothing was requested since the last count.
        if (!fs::exists(log)) return 0;
        std::ifstream in(log);
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += what.empty() || l.find(what) != std::string::npos;
        fs::remove(log);
        return n;
    }
    std::string out(const char* f) { return pelmora::read_file(tmp / "out" / f); }
};

}  // namespace

TEST(VoiceEngine, MakesReusesAndRemakesBlocks) {
    Env e;
    ASSERT_FALSE(make_voice::vv_alive()) << "something already answers on the engine's port";
    auto r = e.run();
    ASSERT_EQ(r.status, 0) << r.output;
    // The line carries happy 80 and fun 30; the stronger one picks the style.
    EXPECT_NE(r.output.find("VOICEVOX ずんだもん/あまあま: きょうは"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("VOICEVOX ずんだもん/ツンツン: なにを"), std::string::npos);
    EXPECT_NE(r.output.find("VOICEVOX ずんだもん/なみだめ: ざんねん"), std::string::npos);
    EXPECT_EQ(r.output.find("違う"), std::string::npos);
    EXPECT_EQ(e.requests("/synthesis"), 4);
    EXPECT_FALSE(make_voice::vv_alive());  // the run stopped the engine it started

    // Every line's label file ends where its WAV ends.
    for (int i = 0; i < 4; ++i) {
        const auto w =
            make_voice::read_wav(e.tmp / "out/blocks" / (std::to_string(i) + "-voice.wav"));
        const auto rows =
            lipsync::read_lab_units(e.tmp / "out/blocks" / (std::to_string(i) + "-voice.lab"));
        // Label times count units of 100 ns, so dividing by 1e7 gives seconds. The 2 ms tolerance
        // is well below one engine frame (1/93.75 s, about 10.7 ms), so a single lost or extra
        // frame would show.
        EXPECT_NEAR(w.seconds(), rows.back().end / 1e7, 0.002);
        EXPECT_EQ(w.rate, 24000);
    }
    // Kept in memory because the next run writes to the same paths.
    const std::string wav = e.out("voice.wav"), lab = e.out("voice.lab"),
                      emo = e.out("emotions.json");
    // The voice is recorded as the script asked for it, without the styles picked for single
    // lines.
    EXPECT_EQ(e.out("voice_info.json"), R"({"engine": "VOICEVOX", "voice": "ずんだもん"})");

    // The same script again: no request at all, the same files.
    r = e.run();
    ASSERT_EQ(r.status, 0) << r.output;
    // Without a filter this counts the /audio_query requests as well, so reuse has to skip the
    // whole exchange and not just the synthesis.
    EXPECT_EQ(e.requests(), 0);
    EXPECT_EQ(e.out("voice.wav"), wav);
    EXPECT_EQ(e.out("voice.lab"), lab);
    EXPECT_EQ(e.out("emotions.json"), emo);

    // Another gap alone reuses the blocks.
    r = e.run({"--gap", "1.0"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(e.requests(), 0);
    // The gap lies between lines, outside the blocks, so a longer one changes the joined file
    // while the blocks stay valid.
    EXPECT_GT(e.out("voice.wav").size(), wav.size());

    // One changed character remakes every block.
    std::string changed = SCRIPT;
    // replace() counts bytes, and a kana takes three in UTF-8, so the length comes from the
    // string's size().
    changed.replace(changed.find("ざんねん"), std::string("ざんねん").size(), "ざんねん！");
    testlib::write_text(e.tmp / "script.txt", changed);
    r = e.run();
    ASSERT_EQ(r.status, 0) << r.output;
    // Four and not one: the record is compared for the script as a whole, so the three untouched
    // lines are spoken again too.
    EXPECT_EQ(e.requests("/synthesis"), 4);
}

TEST(VoiceEngine, RunningEngineIsLeftRunning) {
    Env e;
    // Started with e.env so that it writes to the same log. It is declared after e and is thus
    // destroyed before the temporary folder object.
    pelmora::proc::Child engine({VV_ENGINE, "--host", "127.0.0.1", "--port", "50021"},
                                {.out = pelmora::proc::Out::discard, .env = e.env});
    // The port opens some time after the process starts. Polling gives it up to 100 × 50 ms, about
    // 5 s, and goes on as soon as it answers.
    for (int i = 0; i < 100 && !make_voice::vv_alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(make_voice::vv_alive());
    auto r = e.run({"--voice", "3"});  // a style number: ずんだもん ノーマル
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("VOICEVOX ずんだもん/ノーマル: こんにちは"), std::string::npos)
        << r.output;
    EXPECT_TRUE(make_voice::vv_alive());
    // An answer on the port could come from another process; this shows that the very child
    // started above survived the run.
    EXPECT_TRUE(engine.running());
}

TEST(VoiceEngine, FailuresStopWithAClearMessage) {
    Env e;
    testlib::write_text(e.tmp / "empty.txt", "# 道具: VOICEVOX\n# ただのメモ\n\n");
    testlib::write_text(e.tmp / "other.txt", "# 道具: Other\nこんにちは\n");
    testlib::write_text(e.tmp / "peak.txt", "# 道具: VoicePeak\nこんにちは\n");
    // extra goes after the script and output paths; says is a part of the expected message, so
    // longer output still matches.
    struct Case {
        std::string script;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {"empty.txt", {}, "台本に台詞がない"},
        {"other.txt", {}, "道具は VOICEVOX か VoicePeak（指定: other）"},
        {"peak.txt", {}, "VoicePeak の自動操作は macOS でだけ使える"},
        {"peak.txt",
         {"--engine", "VoicePeak"},
         "VoicePeak の自動操作は macOS でだけ使える"},  // any case
        {"script.txt",
         {"--voice", "だれか"},
         "VOICEVOX に「だれか」はいない（いる: 四国めたん・ずんだもん・"},
        {"script.txt",
         {"--voice", "四国めたん/ないスタイル"},
         "VOICEVOX の 四国めたん にスタイル「ないスタイル」は無い（ある: "
         "ノーマル・あまあま・ツンツン・"},
    };
    // The cases share one out folder. Those without extra arguments must stay first, because they
    // check that out does not exist and a later case may create it.
    for (const auto& c : cases) {
        auto r = e.run(c.extra, c.script);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(e.tmp / "out" / "voice.wav"));
        // Refusals before any engine work write nothing at all (the VoicePeak run included).
        if (c.extra.empty()) {
            EXPECT_FALSE(fs::exists(e.tmp / "out")) << c.script;
        }
    }
    // A refusal that comes after the engine was started must not leave it on the port, where the
    // next test would find it.
    EXPECT_FALSE(make_voice::vv_alive());

    // A script record that cannot be read stops the run and names it.
    testlib::write_text(e.tmp / "out" / "台本の控え.json", "{broken");
    auto broken = e.run();
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.output.find("台本の控え.json"), std::string::npos) << broken.output;
    // Removed so that the next run gets past the record and fails for the missing engine instead.
    fs::remove(e.tmp / "out" / "台本の控え.json");

    // No engine anywhere.
    pelmora::proc::env_set(e.env, "VOICEVOX_ENGINE", (e.tmp / "nowhere").string());
    // HOME moves into the temporary folder as well, so an engine installed under the real home
    // cannot be found in place of the missing one.
    pelmora::proc::env_set(e.env, "HOME", e.tmp.path().string());
    auto r = e.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("VOICEVOX が見つからない。https://"), std::string::npos) << r.output;
}

TEST(VoiceEngine, HttpErrorMidRunKeepsBlocksAndRemakesNextTime) {
    Env e;
    pelmora::proc::env_set(e.env, "PELMORA_VV_FAIL_SYNTHESIS_AFTER", "2");
    auto r = e.run();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("HTTP 500"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("3 番目の台詞「"), std::string::npos)
        << r.output;  // which line to look at
    EXPECT_TRUE(fs::exists(e.tmp / "out/blocks/1-voice.wav"));
    EXPECT_FALSE(fs::exists(e.tmp / "out/blocks/2-voice.wav"));
    // The record is what allows reuse, so a run that stopped half way must not leave one.
    EXPECT_FALSE(fs::exists(e.tmp / "out/台本の控え.json"));
    EXPECT_FALSE(make_voice::vv_alive());  // stopped after the error too
    // Called just to drop the failed run's requests from the log.
    e.requests();
    pelmora::proc::env_set(e.env, "PELMORA_VV_FAIL_SYNTHESIS_AFTER", "-1");
    r = e.run();
    EXPECT_EQ(r.status, 0) << r.output;
    // Four and not two: blocks 0 and 1 are still on disk, but without a record they are not taken
    // over.
    EXPECT_EQ(e.requests("/synthesis"), 4);
}

TEST(VoiceEngine, LineTextsReachTheEngineUnchanged) {
    Env e;
    // Characters that form encoding treats specially: a space, +, =, &, %, # and ?, and the
    // full-width space. "a%20b" must not arrive as "a b", nor "1+1=2です" with its plus turned into
    // a space. The # stands inside its line, so it is text and not a comment.
    const std::vector<std::string> texts = {"また あした",      "1+1=2です",     "A&B と C",
                                            "100%のちから",     "その#は",       "a%20b",
                                            "えっ?ほんと=うそ", "全角　スペース"};
    std::string script;
    for (const auto& t : texts) script += t + "\n";
    testlib::write_text(e.tmp / "special.txt", script);
    auto r = e.run({}, "special.txt");
    ASSERT_EQ(r.status, 0) << r.output;
    // Reads the log directly, because requests() gives a number and deletes the file.
    std::ifstream in(e.log);
    std::vector<std::string> got;
    // rfind with position 0 is a starts-with test; what follows the tab is the text the engine
    // received. Comparing the whole list also proves the order and one query per line.
    for (std::string l; std::getline(in, l);)
        if (l.rfind("POST /audio_query\t", 0) == 0) got.push_back(l.substr(l.find('\t') + 1));
    EXPECT_EQ(got, texts);
}

TEST(VoiceEngine, FailedRunNeverLetsAnOlderRecordVouchForItsBlocks) {
    Env e;
    // A has two lines on purpose: the two blocks B finishes before its error replace both of A's
    // blocks.
    testlib::write_text(e.tmp / "a.txt", "ひとつめ。\nふたつめ。\n");
    testlib::write_text(e.tmp / "b.txt", "べつの いち。\nべつの に。\nべつの さん。\n");
    auto r = e.run({}, "a.txt");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string voice_a = e.out("voice.wav"), lab_a = e.out("voice.lab");

    pelmora::proc::env_set(e.env, "PELMORA_VV_FAIL_SYNTHESIS_AFTER", "2");
    r = e.run({}, "b.txt");
    // At this point blocks 0 and 1 hold B's sound. Had A's record survived, the next run of A
    // would match it and join B's blocks as A's voice.
    ASSERT_EQ(r.status, 1) << r.output;

    // Script A again without any engine: B's first blocks must not pass for A's.
    pelmora::proc::env_set(e.env, "VOICEVOX_ENGINE", (e.tmp / "nowhere").string());
    pelmora::proc::env_set(e.env, "HOME", e.tmp.path().string());
    r = e.run({}, "a.txt");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("VOICEVOX が見つからない"), std::string::npos) << r.output;

    // With the engine back, A is made anew and is A's voice again.
    pelmora::proc::env_set(e.env, "VOICEVOX_ENGINE", VV_ENGINE);
    pelmora::proc::env_set(e.env, "PELMORA_VV_FAIL_SYNTHESIS_AFTER", "-1");
    e.requests();
    r = e.run({}, "a.txt");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(e.requests("/synthesis"), 2);
    EXPECT_EQ(e.out("voice.wav"), voice_a);
    EXPECT_EQ(e.out("voice.lab"), lab_a);
}

TEST(VoiceEngine, OutputPathThatIsAFileIsNamed) {
    Env e;
    testlib::write_text(e.tmp / "out", "a file, not a folder");
    auto r = e.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("フォルダを作れない（同じ名前のファイルがある）: " +
                            (e.tmp / "out").string()),
              std::string::npos)
        << r.output;
    // The run must refuse without replacing or emptying the user's file.
    EXPECT_EQ(pelmora::read_file(e.tmp / "out"), "a file, not a folder");
}

// A dialogue: each line in its speaker's voice, joined in order; each speaker's own label file
// covers the whole time line with a pause over the other's lines, its emotions only its lines.
// A dialogue of one speaker makes the same voice as the plain script.
TEST(VoiceEngine, DialogueSpeaksEachLineInItsSpeakersVoice) {
    Env e;
    // The colon after a name may be half or full width. The chars/m path is relative to the
    // script's folder, as the absolute path expected in voice_info.json shows.
    testlib::write_text(e.tmp / "d.txt",
                        "# 話者 めたん: キャラ=chars/m 声=VOICEVOX/四国めたん/ノーマル\n"
                        "# 話者 ずんだ: 声=VOICEVOX/ずんだもん/ノーマル\n"
                        "めたん: こんにちは。\nずんだ：[喜び80] やったのだ！\n"
                        "めたん: それでは。\nずんだ: またね。\n");
    auto r = e.run({}, "d.txt");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(e.requests("/synthesis"), 4);
    // A tag changes the style within the speaker's own voice: happy 80 moves ずんだ from ノーマル to あまあま
    // for that line, and the next line is back to ノーマル.
    for (const char* said :
         {"VOICEVOX 四国めたん/ノーマル: こんにちは。",
          "VOICEVOX ずんだもん/あまあま: やったのだ！", "VOICEVOX 四国めたん/ノーマル: それでは。",
          "VOICEVOX ずんだもん/ノーマル: またね。"})
        EXPECT_NE(r.output.find(said), std::string::npos) << said << "\n" << r.output;
    const pelmora::ojson em = pelmora::ojson::parse(e.out("emotions.json"));
    ASSERT_EQ(em.size(), 4u);
    const auto all = lipsync::read_lab(e.tmp / "out" / "voice.lab");
    for (const char* who : {"めたん", "ずんだ"}) {
        const auto own = lipsync::read_lab(e.tmp / "out" / (std::string("voice_") + who + ".lab"));
        ASSERT_FALSE(own.empty());
        EXPECT_DOUBLE_EQ(own.front().start, 0.0) << who;
        EXPECT_DOUBLE_EQ(own.back().end, all.back().end) << who;
        // Rows must touch, so the other speaker's lines appear as pauses and not as holes in the
        // time line.
        for (size_t i = 1; i < own.size(); ++i) EXPECT_DOUBLE_EQ(own[i].start, own[i - 1].end);
        // Spoken phonemes only inside its own lines.
        for (const auto& row : own) {
            if (row.ph == "pau") continue;
            bool inside = false;
            // A phoneme belongs to a speaker if it lies within one of that speaker's spans in
            // emotions.json, give or take 1 ms.
            for (const auto& l : em)
                inside |= l["speaker"] == who && row.start >= l["start"].get<double>() - 1e-3 &&
                          row.end <= l["end"].get<double>() + 1e-3;
            EXPECT_TRUE(inside) << who << " " << row.ph << " at " << row.start;
        }
        const pelmora::ojson mine =
            pelmora::ojson::parse(e.out((std::string("emotions_") + who + ".json").c_str()));
        ASSERT_EQ(mine.size(), 2u);
        for (const auto& l : mine) EXPECT_EQ(l["speaker"], who);
    }
    // The tag's 80 is a percentage; emotions.json holds it as a fraction.
    EXPECT_EQ(em[1]["happy"], 0.8);
    // The top-level voice is that of the first speaker. A speaker without a character folder gets
    // no "character" key.
    EXPECT_EQ(
        e.out("voice_info.json"),
        R"({"engine": "VOICEVOX", "voice": "四国めたん/ノーマル", "voices": [{"speaker": )"
        R"("めたん", "engine": "VOICEVOX", "voice": "四国めたん/ノーマル", "character": ")" +
            (e.tmp / "chars" / "m").string() +
            R"("}, {"speaker": "ずんだ", "engine": "VOICEVOX", "voice": "ずんだもん/ノーマル"}]})");
    EXPECT_NE(e.out("voice.srt").find("ずんだ：やったのだ！"), std::string::npos);
    EXPECT_NE(e.out("voice.vtt").find("<v めたん>こんにちは。"), std::string::npos);
    // One voice option cannot apply to several speakers with voices of their own, so it is refused
    // and not ignored.
    r = e.run({"--voice", "ずんだもん"}, "d.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("--voice"), std::string::npos) << r.output;

    // One speaker: the plain script's voice and time table, byte for byte.
    testlib::write_text(e.tmp / "one.txt",
                        "# 話者 ひとり: 声=VOICEVOX/ずんだもん\nひとり: こんにちは。\n"
                        "ひとり: [怒り50] なにを しているのですか？\n");
    testlib::write_text(
        e.tmp / "plain.txt",
        "# VOICEVOXの声: ずんだもん\nこんにちは。\n[怒り50] なにを しているのですか？\n");
    ASSERT_EQ(e.run({}, "plain.txt").status, 0);
    // Saved before one.txt runs, which writes to the same out folder.
    const std::string wav = e.out("voice.wav"), lab = e.out("voice.lab");
    ASSERT_EQ(e.run({}, "one.txt").status, 0);
    EXPECT_EQ(e.out("voice.wav"), wav);
    EXPECT_EQ(e.out("voice.lab"), lab);
    // With nobody else to pause for, the speaker's own label file equals the joint one.
    EXPECT_EQ(e.out("voice_ひとり.lab"), lab);
}
