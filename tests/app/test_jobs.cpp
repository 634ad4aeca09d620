/*
 * Checks the studio's background jobs, its voice and video folders and its web API, by starting
 * real child processes and by calling a served studio over HTTP. A job is started, its id is
 * polled until the view says done, and the checks then read the final JSON: ok, log, progress and
 * result. The direct tests call the studio functions on a temporary folder tree, while the
 * end-to-end ones post a voice, then build a video from the voice id that came back. Jobs,
 * environment variables and the journal path belong to the process and not to one test, so a test
 * waits for its sleeping jobs and resets the journal path before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/catalogue.hpp"
#include "app/jobs.hpp"
#include "app/voices.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json_forms.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"
#include "tests/app/client.hpp"
#include "tests/doubles/chargen.hpp"

namespace fs = std::filesystem;
using namespace studio_test;

namespace {

// The job's view once it has ended (or after two minutes).
ojson finished(const studio::Places& pl, const std::string& id) {
    // A steady clock keeps the limit right if the wall clock is changed. On timeout the caller
    // gets a view whose done is still false, so a stuck job shows up in the checks and does not
    // hang the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        // The id must come from a known job: an unknown one gives nullopt, which is dereferenced
        // here unchecked. The view is taken once per round, so the done that is tested and the
        // view that is returned are the same snapshot.
        const ojson v = *studio::job_view(pl, id);
        if (v["done"].get<bool>() || std::chrono::steady_clock::now() > until) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The job's answer from a served studio once it has ended (or after three minutes).
ojson ended(int port, const std::string& id) {
    // The limit is longer than for the direct jobs because these run the whole voice and video
    // tools.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        const ojson v = get(port, "/api/job?id=" + id).json();
        if (v["done"].get<bool>() || std::chrono::steady_clock::now() > until) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Runs the script as a job tied to no character and without a completion step, and returns its
// final view. The script is one argument to sh, so it needs no further quoting.
ojson sh_job(const studio::Places& pl, const std::string& kind, const std::string& script) {
    return finished(pl, studio::start_job({kind, "試し", "", {"sh", "-c", script}, nullptr}));
}

// Processes whose command line mentions text.
int processes_with(const std::string& text) {
    int n = 0;
    // Entries of /proc that are not processes have no cmdline below them, and a process may end
    // between the listing and the read. Both cases throw and are passed over.
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmd;
        try {
            cmd = pelmora::read_file(e.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // The kernel separates the arguments with NUL bytes. With spaces in their place, a text
        // that spans two arguments can match as well.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        // The condition adds 0 or 1, so a process counts once however often the text occurs in its
        // command line.
        n += cmd.find(text) != std::string::npos && cmd.find("processes_with") == std::string::npos;
    }
    return n;
}

}  // namespace

TEST(Jobs, LogLinesProgressAndFailures) {
    Studio s;
    ojson v =
        sh_job(s.pl, "sheet", "i=0; while [ $i -lt 1000 ]; do echo \"line $i\"; i=$((i+1)); done");
    EXPECT_EQ(v["ok"], true);
    ASSERT_EQ(v["log"].size(), 400u);
    EXPECT_EQ(v["log"][0], "line 600");
    EXPECT_EQ(v["log"][399], "line 999");
    EXPECT_TRUE(v["progress"].is_null());
    EXPECT_EQ(v["seconds"], 0);
    // One output for several log rules: the line with NoWarnings and the blank one are dropped, a
    // carriage return ends a line just as a newline does, and trailing spaces are cut. The exit
    // status 3 alone makes ok false.
    v = sh_job(s.pl, "video",
               "printf 'a NoWarnings here\\nsome warning stays\\n   \\n進み 1/586\\r進み "
               "120/586\\rnext  \\n'; exit 3");
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["log"],
              ojson::parse(R"(["some warning stays", "進み 1/586", "進み 120/586", "next"])"));
    // Progress comes from the latest line with a count, 120/586, and survives the plain line
    // "next" printed after it.
    EXPECT_EQ(v["progress"], ojson::parse(R"({"done": 120, "total": 586, "unit": "コマ"})"));
    // A program that cannot be started still yields a job id. The failure shows only in the
    // finished view, as ok false and one error line.
    v = finished(s.pl, studio::start_job({"video", "試し", "", {"/nowhere/at/all"}, nullptr}));
    EXPECT_EQ(v["ok"], false);
    ASSERT_EQ(v["log"].size(), 1u);
    EXPECT_EQ(v["log"][0].get<std::string>().rfind("エラー: ", 0), 0u);
    // A completion step that fails spoils a good run.
    v = finished(s.pl, studio::start_job({"sheet", "試し", "", {"true"}, []() -> ojson {
                                              throw pelmora::Error("だめ");
                                          }}));
    // The command prints nothing and exits with 0, so both the false ok and the single log line
    // come from the exception thrown by the completion step.
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["log"], ojson::array({"エラー: だめ"}));
    EXPECT_TRUE(studio::job_view(s.pl, "nope") == std::nullopt);
    // The newest thirty, oldest first.
    std::vector<std::string> ids;
    for (int i = 0; i < 35; ++i)
        ids.push_back(
            studio::start_job({"sheet", "試し" + std::to_string(i), "", {"true"}, nullptr}));
    // Taken without waiting for the jobs, so they are listed whether or not they have ended.
    const ojson recent = studio::recent_jobs(s.pl);
    ASSERT_EQ(recent.size(), 30u);
    // 35 were started and 30 are kept, so ids 0 to 4 fall out and ids[5] is now the oldest. Jobs
    // of earlier tests are older still and fall out first.
    EXPECT_EQ(recent[0]["id"], ids[5]);
    EXPECT_EQ(recent[29]["id"], ids[34]);
    // The listing does not need this; it keeps these jobs from running on into later tests.
    for (const auto& id : ids) finished(s.pl, id);
}

TEST(Jobs, VideoCommandsSheetsAndRedo) {
    Studio s;
    const fs::path C = s.character("ミク");
    EXPECT_THROW(studio::video_command(s.pl, {{"char", "ミク"}, {"voice", "x"}}),
                 pelmora::InvalidArgument);  // no char.json
    testlib::write_text(C / "char.json", R"({"基準": "基準.png"})");
    EXPECT_THROW(studio::video_command(s.pl, {{"char", "ミク"}, {"voice", "x"}}),
                 pelmora::InvalidArgument);  // no voice
    // A voice is a folder below the character's name in the work folder. The wav holds no real
    // audio, which is enough here because the command is only built and not run.
    const fs::path v = s.tmp / "声と動画/ミク/241201-100000_挨拶";
    testlib::write_text(v / "voice.wav", "x");
    // Gives the options after the first seven arguments, which these checks leave aside. Errors
    // from video_command pass straight through, so the lambda also serves inside EXPECT_THROW.
    const auto tail = [&](const ojson& body) {
        const auto cmd = studio::video_command(s.pl, body).cmd;
        return std::vector<std::string>(cmd.begin() + 7, cmd.end());
    };
    ojson body = {{"char", "ミク"}, {"voice", "241201-100000_挨拶"},
                  {"gesture", 2},   {"motion", -1},
                  {"variety", 0},   {"mouth", "0.5"}};
    // Values are brought into range and defaults filled in: motion -1 becomes 0.0, gesture 2
    // becomes 1.5, and the mouth given as the text "0.5" is read as a number. Hair and bangs are
    // absent and get 1.0; a variety of 0 drops its option altogether.
    EXPECT_EQ(tail(body),
              (std::vector<std::string>{"--motion", "0.0", "--hair", "1.0", "--bangs-amount", "1.0",
                                        "--mouth-smooth", "0.5", "--gesture", "1.5"}));
    testlib::write_text(v / "voice.lab", "");
    testlib::write_text(v / "emotions.json", "[]");
    body = {{"char", "ミク"}, {"voice", "241201-100000_挨拶"}, {"gesture", 0}, {"variety", 0.3}};
    // With voice.lab and emotions.json in the voice folder, their options are added; that they
    // exist is enough, the lab file being empty. Now gesture is the 0 that drops out, and the
    // absent motion and mouth show their defaults, 1.0 and 0.8.
    EXPECT_EQ(tail(body),
              (std::vector<std::string>{"--motion", "1.0", "--hair", "1.0", "--bangs-amount", "1.0",
                                        "--mouth-smooth", "0.8", "--variety", "0.3", "--lab",
                                        (v / "voice.lab").string(), "--emotions",
                                        (v / "emotions.json").string()}));
    body["subtitles"] = "burn";
    EXPECT_EQ(tail(body).back(), "burn");
    body["subtitles"] = "sometimes";
    EXPECT_THROW(tail(body), pelmora::InvalidArgument);
    // The body is reused below, and the refused value left in it would make the next command throw
    // too.
    body.erase("subtitles");
    const auto out = studio::video_command(s.pl, body).out;
    EXPECT_EQ(out.parent_path(), v);
    EXPECT_EQ(out.filename().string().rfind("ミク_", 0), 0u);
    EXPECT_EQ(out.extension(), ".mp4");
    // A transparent background: VP9 with alpha in WebM.
    body["background"] = "clear";
    const auto clear = studio::video_command(s.pl, body);
    EXPECT_EQ(clear.out.extension(), ".webm");
    // The alpha pair stands before three later pairs, --variety, --lab and --emotions. These are
    // the last 6 arguments, so the pair lies from 8 to 6 before the end. An option added after it
    // would shift these offsets.
    EXPECT_EQ(std::vector<std::string>(clear.cmd.end() - 8, clear.cmd.end() - 6),
              (std::vector<std::string>{"--alpha", "webm"}));
    body["background"] = "green";
    EXPECT_THROW(tail(body), pelmora::InvalidArgument);
    body.erase("background");
    // Text is accepted for a number only if it reads as one: "0.5" passed above, this word does
    // not.
    EXPECT_THROW(
        studio::video_command(
            s.pl, {{"char", "ミク"}, {"voice", "241201-100000_挨拶"}, {"hair", "たくさん"}}),
        pelmora::InvalidArgument);
    EXPECT_THROW(studio::sheet_job(s.pl, "ない"), pelmora::InvalidArgument);

    // A build's phase in words, from its drawings and the last section its log reached.
    const auto phase = [&](const ojson& log) {
        // Feeds progress a hand-made view with just the kind, the character and the log, so no
        // build has to run.
        return studio::progress(s.pl, {{"kind", "build"}, {"char", "ミク"}, {"log", log}})["phase"];
    };
    EXPECT_EQ(phase(ojson::array({"Codex: 34 枚"})), "描いている");
    // The phase is taken from the last section heading, not from the last line: "幅 8" after it
    // changes nothing.
    EXPECT_EQ(phase(ojson::array({"── 首の横線の幅を自動で選ぶ（tune_fade）──", "幅 8"})),
              "首の横線の幅を選んでいる");
    // With two headings in the log the later one wins.
    EXPECT_EQ(phase(ojson::array({"── 首の横線の幅を自動で選ぶ（tune_fade）──",
                                  "── 品質ゲート（元の絵との比較）──", "目: 2"})),
              "品質ゲート");

    // A redo naming a picture the build never draws removes nothing.
    testlib::write_text(C / "codex/a.png", "x");
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    // The known name comes first on purpose. If names were checked and removed one at a time,
    // a.png would be gone before the unknown name was reached, so the whole list has to be checked
    // first.
    EXPECT_THROW(studio::redo(s.pl, "ミク", {"a.png", "知らない.png"}), pelmora::InvalidArgument);
    EXPECT_TRUE(fs::exists(C / "codex/a.png"));
    EXPECT_TRUE(fs::exists(C / "char.json"));
}

TEST(Voices, ScriptsImportsAndTheTrash) {
    Studio s;
    const ojson lines =
        ojson::parse(R"([{"text": "おはよう", "emo": "怒り", "strength": "80"}, {"text": "  "},
        {"text": "一行\r\n\n目", "emo": "怒り", "strength": 0}, {"text": "x", "emo": "なぞ", "strength": 50}, {"text": "y", "emo": "喜び", "strength": 40.9}])");
    const auto [text, n] = studio::script_text("voicevox", "四国めたん", lines);
    // Five lines go in and four are counted: the one with only spaces is skipped.
    EXPECT_EQ(n, 4);
    // The text "80" is read as a strength, and 40.9 is cut to 40, not rounded. A strength of 0 or
    // an unknown emotion leaves the line without a tag, and the run of line breaks inside a text
    // becomes one space, since a line of the script is one utterance.
    EXPECT_EQ(text,
              "# 道具: VOICEVOX\n# VOICEVOXの声: 四国めたん\n[怒り80] おはよう\n一行 "
              "目\nx\n[喜び40] y\n");
    // No lines is no error at this level: only the heading is written. Refusing a request with
    // nothing to say is left to voice_job, checked below.
    EXPECT_EQ(studio::script_text("voicepeak", "女性1", ojson::array()).first,
              "# 道具: VoicePeak\n# 声: 女性1\n");
    EXPECT_THROW(studio::script_text("voicevox", "v",
                                     ojson::parse(R"([{"text": "a", "strength": "強く"}])")),
                 pelmora::InvalidArgument);
    EXPECT_THROW(
        studio::voice_job(s.pl, {{"char", "ミク"}, {"lines", ojson::parse(R"([{"text": " "}])")}}),
        pelmora::InvalidArgument);
    // The refusal comes before anything is created, so a bad request leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(s.tmp / "声と動画/ミク"));
    // VoicePeak makes one voice at a time.
    const std::string busy = studio::start_job({"voice", "試し", "ルカ", {"sleep", "2"}, nullptr});
    // The job still sleeping belongs to another character, so the limit holds across characters,
    // and its kind "voice" is enough to count. The exception is caught by hand because its message
    // is checked too.
    try {
        studio::voice_job(s.pl, {{"char", "ミク"},
                                 {"engine", "voicepeak"},
                                 {"lines", ojson::parse(R"([{"text": "a"}])")}});
        ADD_FAILURE() << "a second VoicePeak job was started";
    } catch (const pelmora::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "VoicePeak は1つずつしか動かせない");
    }
    finished(s.pl, busy);

    // An import of an import keeps one prefix; a delete goes to the Trash with the videos.
    const fs::path from = s.tmp / "elsewhere/240101-120000_読み込み_テスト";
    testlib::write_text(from / "voice.wav", "x");
    testlib::write_text(from / "a.mp4", "x");
    const std::string id = studio::import_voice(s.pl, "ミク", from.string());
    // The new stamp, six digits, a dash and six digits, takes 13 bytes. What follows shows that
    // the old stamp and the old import prefix were taken off the source's name before new ones
    // were added.
    EXPECT_EQ(id.substr(13), "_読み込み_テスト");
    const fs::path dir = s.tmp / "声と動画/ミク" / id;
    EXPECT_TRUE(fs::exists(dir / "voice.wav"));
    EXPECT_FALSE(fs::exists(dir / "a.mp4"));
    // This folder exists but has no voice.wav of its own; the one in the folder below it does not
    // count.
    EXPECT_THROW(studio::import_voice(s.pl, "ミク", (s.tmp / "elsewhere").string()),
                 pelmora::InvalidArgument);
    testlib::write_text(dir / "ミク_120000.mp4", "x");
    EXPECT_EQ(studio::delete_voice(s.pl, "ミク", id), id);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_THROW(studio::delete_voice(s.pl, "ミク", id), pelmora::InvalidArgument);

    // A video goes to the Trash with its subtitles and credit, its voice stays; a file that is
    // not one of the character's videos is refused. A character goes with its voices, but not
    // while a job of it runs.
    const fs::path kd = s.tmp / "声と動画/ミク" / studio::import_voice(s.pl, "ミク", from.string());
    // The three files share the stem ミク_130000, by which the subtitles and the credit are known to
    // belong to the video.
    for (const char* f : {"ミク_130000.mp4", "ミク_130000.vtt", "ミク_130000_クレジット.txt"})
        testlib::write_text(kd / f, "x");
    // The file exists and is a video, but lies in the folder the voice was imported from, outside
    // the character's own voices. It must still be there afterwards.
    EXPECT_THROW(studio::delete_video(s.pl, "ミク", (from / "a.mp4").string()),
                 pelmora::InvalidArgument);
    EXPECT_EQ(studio::delete_video(s.pl, "ミク", (kd / "ミク_130000.mp4").string()),
              "ミク_130000.mp4");
    for (const char* f : {"ミク_130000.mp4", "ミク_130000.vtt", "ミク_130000_クレジット.txt"})
        EXPECT_FALSE(fs::exists(kd / f)) << f;
    EXPECT_TRUE(fs::exists(kd / "voice.wav"));
    EXPECT_TRUE(fs::exists(from / "a.mp4"));
    s.character("ミク");
    const std::string busy_char =
        studio::start_job({"sheet", "試し", "ミク", {"sleep", "1"}, nullptr});
    EXPECT_THROW(studio::delete_char(s.pl, "ミク"), pelmora::InvalidArgument);
    // Without this wait the delete below would be refused just like the one above.
    finished(s.pl, busy_char);
    studio::delete_char(s.pl, "ミク");
    EXPECT_FALSE(fs::exists(s.tmp / "キャラ/ミク"));
    EXPECT_FALSE(fs::exists(s.tmp / "声と動画/ミク"));
    EXPECT_THROW(studio::delete_char(s.pl, "ミク"), pelmora::InvalidArgument);

    // A work folder on another filesystem than the home Trash: the voice goes to that volume's
    // own Trash (its top's .Trash-<uid>), its record naming it relative to the top.
    struct stat shm {
    }, home{};
    // Different device numbers mean different filesystems, between which a plain rename cannot
    // move a folder. The skip leaves the test here, so everything above has already been checked.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(s.tmp.path().c_str(), &home) != 0 ||
        shm.st_dev == home.st_dev)
        GTEST_SKIP() << "no second filesystem at /dev/shm";
    const testlib::TempDir elsewhere;  // for a unique name only
    const fs::path shm_work = fs::path("/dev/shm") / elsewhere.path().filename();
    // From here on voices live directly under the new work folder, as its ミク/<id>.
    studio::save_setting(s.pl, "work_dir", shm_work.string());
    const std::string far = studio::import_voice(s.pl, "ミク", from.string());
    const fs::path trash = "/dev/shm/.Trash-" + std::to_string(::getuid());
    EXPECT_EQ(studio::delete_voice(s.pl, "ミク", far), far);
    EXPECT_FALSE(fs::exists(shm_work / "ミク" / far));
    EXPECT_TRUE(fs::exists(trash / "files" / far / "voice.wav"));
    const std::string info = pelmora::read_file(trash / "info" / (far + ".trashinfo"));
    // The path is percent-encoded UTF-8: ミ is E3 83 9F and ク is E3 82 AF, while the slashes stay.
    // Only the beginning is compared, as the id and the lines after it vary from run to run.
    EXPECT_EQ(info.rfind(
                  "[Trash Info]\nPath=" + shm_work.filename().string() + "/%E3%83%9F%E3%82%AF/", 0),
              0u)
        << info;
    // This Trash lies outside the test's temporary folder and may hold other things of the same
    // user, so just the two entries made here are removed by hand.
    fs::remove_all(trash / "files" / far);
    fs::remove(trash / "info" / (far + ".trashinfo"));
    fs::remove_all(shm_work);
}

// A voice and a video made through the API with the engine stand-in and a generated character;
// the video fetched with a byte range; a cancelled video takes its renderer and encoder with it.
TEST(StudioJobs, VoiceAndVideoEndToEndAndCancel) {
    pelmora_env::use_tool_program(PELMORA_EXE);
    ::setenv("VOICEVOX_ENGINE", VV_ENGINE, 1);
    Served s;
    const int p = s.port;
    chargen::write_character_folder(chargen::Character({.width = 384, .height = 576}),
                                    s.tmp / "キャラ/ミク", {.expressions = {"喜び"}});
    auto wait = [p](const std::string& id) { return ended(p, id); };
    Answer a = post(p, "/api/voice", R"({"char": "ミク", "title": "挨拶", "remember": true,
        "lines": [{"text": "こんにちは、きょうは いい天気です。", "emo": "喜び", "strength": 60}, {"text": "また あした。"}]})");
    ASSERT_EQ(a.status, 200) << a.body;
    ojson job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    EXPECT_EQ(job["label"], "ミク の声（VOICEVOX）");
    const std::string voice = job["result"]["voice"]["id"];
    // The request named neither engine nor voice, so "remember" stores the defaults that were
    // used, the voice under its engine's name.
    EXPECT_EQ(pelmora::read_json(s.tmp / "キャラ/ミク/声.json")["VOICEVOX"], "四国めたん");

    a = post(
        p, "/api/video",
        ojson{{"char", "ミク"}, {"voice", voice}, {"motion", 1}, {"subtitles", "track"}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    // A total above 0 gives the next check its meaning: 0 of 0 would pass it as well.
    EXPECT_GT(job["progress"]["total"].get<int>(), 0);
    EXPECT_EQ(job["progress"]["done"], job["progress"]["total"]);
    const std::string video = job["result"]["video"];
    // Both ends of a byte range are inclusive, so 0-99 asks for 100 bytes. The answer names the
    // size of the whole file after the slash.
    const Answer part = get(p, "/file?p=" + enc(video), "Range: bytes=0-99\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 100u);
    EXPECT_EQ(part.headers.at("content-range"),
              "bytes 0-99/" + std::to_string(fs::file_size(video)));
    EXPECT_EQ(part.headers.at("content-type"), "video/mp4");
    const ojson info = get(p, "/api/char?name=" + enc("ミク")).json();
    EXPECT_EQ(info["voices"][0]["videos"][0], video);
    // The voice's subtitle files, and the video's own track beside it for the player.
    const ojson& made = info["voices"][0];
    EXPECT_TRUE(made["srt"].get<std::string>().ends_with("/voice.srt")) << made.dump();
    // The tracks are keyed by the video's path, so each video finds the subtitles made for it.
    const Answer track = get(p, "/file?p=" + enc(made["tracks"][video].get<std::string>()));
    EXPECT_EQ(track.status, 200);
    EXPECT_EQ(track.headers.at("content-type"), "text/vtt; charset=utf-8");
    EXPECT_TRUE(track.body.starts_with("WEBVTT\n\n00:00:00.500 --> ")) << track.body;

    // A preview: the file named at once, written in fragments at half the size, left out of
    // the voice's videos; a second one for the character waits for the first.
    a = post(p, "/api/video", ojson{{"char", "ミク"}, {"voice", voice}, {"preview", true}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    const fs::path preview = a.json()["video"].get<std::string>();
    EXPECT_EQ(preview, fs::path(video).parent_path() / studio::PREVIEW);
    // Sent right after the first, with no wait between, because the refusal depends on the first
    // preview still running.
    EXPECT_EQ(
        post(p, "/api/video", ojson{{"char", "ミク"}, {"voice", voice}, {"preview", true}}.dump())
            .status,
        400);
    job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    EXPECT_EQ(job["kind"], "preview");
    // A moof box heads each fragment of a fragmented MP4; a file written in one piece has none.
    EXPECT_NE(pelmora::read_file(preview).find("moof"), std::string::npos);
    const auto size =
        pelmora::proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", video});
    const auto small =
        pelmora::proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", preview.string()});
    int w = 0, h = 0, pw = 0, ph = 0;
    ASSERT_EQ(std::sscanf(size.output.c_str(), "%d,%d", &w, &h), 2);
    ASSERT_EQ(std::sscanf(small.output.c_str(), "%d,%d", &pw, &ph), 2);
    // Integer division halves the size, then rounds it down to an even number: 386 would give 193
    // and then 192.
    EXPECT_EQ(pw, w / 2 / 2 * 2);
    EXPECT_EQ(ph, h / 2 / 2 * 2);
    EXPECT_EQ(get(p, "/api/char?name=" + enc("ミク")).json()["voices"][0]["videos"],
              ojson::array({video}));

    // A long voice's video, cancelled while it renders.
    std::string many = "[";
    // Twelve sentences make the rendering long enough to be caught in the middle.
    for (int i = 0; i < 12; ++i)
        many +=
            std::string(i ? "," : "") + R"({"text": "これは ながい ながい ためしの せりふです。"})";
    a = post(p, "/api/voice", R"({"char": "ミク", "title": "長い", "lines": )" + many + "]}");
    job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    a = post(p, "/api/video",
             ojson{{"char", "ミク"}, {"voice", job["result"]["voice"]["id"]}}.dump());
    const std::string vid = a.json()["job"];
    // Polls while the done count is 0, for at most a minute, and then goes on either way. The
    // check below needs the renderer and its encoder running at the same time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (get(p, "/api/job?id=" + vid).json()["progress"]["done"] == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The voice folder's path stands in the command lines of both processes and, being under this
    // test's own folder, keeps unrelated processes out of the count.
    const std::string dir = (s.tmp / "声と動画/ミク").string();
    EXPECT_GE(processes_with(dir), 2);  // the renderer and its encoder
    EXPECT_EQ(post(p, "/api/job/cancel", ojson{{"id", vid}}.dump()).json(), ojson({{"ok", true}}));
    job = wait(vid);
    EXPECT_EQ(job["ok"], false);
    // The flag tells a cancelled job from one that failed by itself, as ok is false for both.
    EXPECT_EQ(job["cancelled"], true);
    // Gives the killed processes a moment to disappear from /proc.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(processes_with(dir), 0);
    // Cancelling an unknown job is answered like any other cancel, so a page asking too late gets
    // no error.
    EXPECT_EQ(post(p, "/api/job/cancel", R"({"id": "nothing"})").json(), ojson({{"ok", true}}));
    studio::vv_stop();
}

// A dialogue through the API: a second character on the voice, each line with its speaker, the
// voice listed with both speakers; its video on a stage whose places the page sent, each
// character taken from the studio's own folders; a voice record naming a folder elsewhere is
// refused.
TEST(StudioJobs, DialogueVoiceAndItsStageVideo) {
    pelmora_env::use_tool_program(PELMORA_EXE);
    ::setenv("VOICEVOX_ENGINE", VV_ENGINE, 1);
    Served s;
    const int p = s.port;
    chargen::write_character_folder(chargen::Character({.width = 256, .height = 384}),
                                    s.tmp / "キャラ/ミク", {.expressions = {}});
    chargen::write_character_folder(
        chargen::Character({.hair = chargen::Hair::tied, .width = 256, .height = 384, .seed = 4}),
        s.tmp / "キャラ/リン", {.expressions = {}});
    auto wait = [p](const std::string& id) { return ended(p, id); };
    Answer a = post(p, "/api/voice", R"({"char": "ミク", "voice": "四国めたん", "title": "会話",
        "partner": {"char": "リン", "voice": "ずんだもん"},
        "lines": [{"text": "こんにちは。", "speaker": 0}, {"text": "やあ。", "speaker": 1},
                  {"text": "またね。", "speaker": 0, "emo": "喜び", "strength": 60}]})");
    ASSERT_EQ(a.status, 200) << a.body;
    ojson job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    EXPECT_EQ(job["label"], "ミク と リン の声（VOICEVOX）");
    const ojson v = job["result"]["voice"];
    // The order matters: a line's speaker number is an index into this list, 0 for the character
    // asked for and 1 for the partner.
    EXPECT_EQ(v["speakers"],
              ojson::parse(R"([{"name": "ミク", "char": "ミク", "voice": "四国めたん"},
        {"name": "リン", "char": "リン", "voice": "ずんだもん"}])"));
    EXPECT_EQ(v["lines"],
              ojson::parse(R"(["ミク：こんにちは。", "リン：やあ。", "ミク：またね。"])"));
    // A partner is refused with the voicepeak engine.
    EXPECT_EQ(post(p, "/api/voice",
                   R"({"char": "ミク", "engine": "voicepeak", "partner": {"char": "リン"},
        "lines": [{"text": "は"}]})")
                  .status,
              400);
    // With two speakers the valid numbers are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(post(p, "/api/voice", R"({"char": "ミク", "partner": {"char": "リン"},
        "lines": [{"text": "は", "speaker": 2}]})")
                  .status,
              400);

    const std::string id = v["id"];
    // The transparent background that a single character may have is refused for a dialogue.
    EXPECT_EQ(post(p, "/api/video",
                   ojson{{"char", "ミク"}, {"voice", id}, {"background", "clear"}}.dump())
                  .status,
              400);
    a = post(p, "/api/video",
             ojson{{"char", "ミク"},
                   {"voice", id},
                   {"stage",
                    {{"background", "#203040"},
                     {"cast", {{{"x", 0.25}, {"scale", 0.8}}, {{"x", 0.75}, {"mirror", true}}}}}}}
                 .dump());
    ASSERT_EQ(a.status, 200) << a.body;
    job = wait(a.json()["job"]);
    ASSERT_EQ(job["ok"], true) << job.dump();
    const fs::path video = job["result"]["video"].get<std::string>();
    // The layout used is kept beside the video under the same stem, so the places sent by the page
    // can be read back.
    const ojson layout =
        pelmora::read_json(video.parent_path() / (video.stem().string() + "_配置.json"));
    EXPECT_EQ(layout["background"], "#203040");
    EXPECT_EQ(layout["cast"][0]["char"], (s.tmp / "キャラ/ミク").string());
    EXPECT_EQ(layout["cast"][0]["scale"], 0.8);
    EXPECT_EQ(layout["cast"][1]["mirror"], true);
    const auto size =
        pelmora::proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", video.string()});
    // The picture has the size of the stage, not that of the 256 by 384 characters. The trim takes
    // off the newline that ffprobe prints.
    EXPECT_EQ(pelmora::trim(size.output), "1920,1080");
    EXPECT_EQ(pelmora::read_file(video.parent_path() / (video.stem().string() + "_クレジット.txt")),
              "音声: VOICEVOX:四国めたん / VOICEVOX:ずんだもん\n");

    // The partner lists the dialogue too, its owner named; its video is made there on the same
    // stage, and only the owner puts it in the Trash.
    const ojson theirs = get(p, "/api/char?name=" + enc("リン")).json()["voices"];
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0]["id"], id);
    EXPECT_EQ(theirs[0]["owner"], "ミク");
    EXPECT_EQ(theirs[0]["videos"], ojson::array({video.string()}));
    // The body names no stage, yet the command has one: it follows from the voice being a
    // dialogue, also when asked for through the partner.
    const auto from_partner = studio::video_command(s.pl, ojson{{"char", "リン"}, {"voice", id}});
    EXPECT_NE(std::find(from_partner.cmd.begin(), from_partner.cmd.end(), "--stage"),
              from_partner.cmd.end());
    EXPECT_EQ(post(p, "/api/voice/delete", ojson{{"char", "リン"}, {"id", id}}.dump()).status, 400);
    EXPECT_TRUE(fs::exists(video));
    // The owner field is set only in the partner's list; the owner's own entry has null there.
    EXPECT_TRUE(get(p, "/api/char?name=" + enc("ミク")).json()["voices"][0]["owner"].is_null());

    // A record naming a character folder outside the studio is not followed.
    const fs::path info = video.parent_path() / "voice_info.json";
    // Changes a single field of a record that worked a moment ago, so the refusal can only come
    // from the folder it names.
    ojson rec = pelmora::read_json(info);
    rec["voices"][1]["character"] = (s.tmp / "elsewhere/リン").string();
    testlib::write_text(info, rec.dump());
    a = post(p, "/api/video", ojson{{"char", "ミク"}, {"voice", id}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("掛け合いの「リン」のキャラがスタジオにない"), std::string::npos)
        << a.body;
    studio::vv_stop();
}

// The newest jobs outlive the studio: finished ones come back as they were, one that was running
// comes back as stopped, and a damaged journal or record is passed over.
TEST(Jobs, KeptAcrossRestarts) {
    Studio s;
    pelmora::TempDir tmp;
    const fs::path first = tmp / "jobs.json", second = tmp / "again.json", bad = tmp / "bad.json";
    studio::keep_jobs(first);
    const ojson v = sh_job(s.pl, "sheet", "echo hi");
    const ojson saved = pelmora::read_json(first);
    // Stops here if the journal is empty, as back() on an empty array is undefined. The array may
    // also hold jobs of earlier tests, so the new job is looked for at its end.
    ASSERT_TRUE(saved.is_array() && !saved.empty());
    const ojson record = saved.back();
    EXPECT_EQ(record["id"], v["id"]);
    EXPECT_EQ(record["log"], ojson::array({"hi"}));
    EXPECT_EQ(record["ok"], true);

    // Four copies of a real record, each changed only where it matters, so the other fields stay
    // valid: one finished, one caught running, one with an id of the wrong form and one whose log
    // is not a list.
    ojson ended = record, running = record, odd = record, no_log = record;
    ended["id"] = "0123456789";
    running["id"] = "abcdefabcd";
    running["done"] = false;
    running["ok"] = nullptr;
    odd["id"] = "../x";
    no_log["id"] = "9999999999";
    no_log["log"] = 3;
    testlib::write_text(second, ojson::array({ended, running, odd, no_log}).dump());
    // Reading another journal in the same process plays the part of a restart. The file has to be
    // written before this call, which loads it.
    studio::keep_jobs(second);
    const ojson back = *studio::job_view(s.pl, "0123456789");
    EXPECT_EQ(back["log"], ojson::array({"hi"}));
    EXPECT_EQ(back["ok"], true);
    EXPECT_EQ(back["label"], record["label"]);
    const ojson stopped = *studio::job_view(s.pl, "abcdefabcd");
    // Its process did not survive, so the job is closed as failed with a last log line giving the
    // reason; left with done false, it would be polled without end.
    EXPECT_EQ(stopped["done"], true);
    EXPECT_EQ(stopped["ok"], false);
    EXPECT_EQ(stopped["log"].back(), "スタジオが止まったので、この仕事も止まった");
    // A bad record is dropped by itself: its neighbours in the same file were loaded.
    EXPECT_FALSE(studio::job_view(s.pl, "../x"));
    EXPECT_FALSE(studio::job_view(s.pl, "9999999999"));
    // The journal follows the table: the newest jobs, at most thirty.
    const ojson later = sh_job(s.pl, "sheet", "true");
    const ojson now = pelmora::read_json(second);
    EXPECT_LE(now.size(), 30u);
    EXPECT_EQ(now.back()["id"], later["id"]);

    testlib::write_text(bad, "{not json");
    EXPECT_NO_THROW(studio::keep_jobs(bad));
    // The unreadable file has already been replaced by the present table, with no new job needed
    // to trigger the write.
    EXPECT_EQ(pelmora::read_json(bad).back()["id"], later["id"]);
    // The journal path outlasts this test, so it is emptied before the temporary folder goes away.
    studio::keep_jobs({});
}
