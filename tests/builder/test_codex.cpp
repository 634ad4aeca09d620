#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "builder/codex.hpp"
#include "builder/prompts.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "common/text.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

// The drawing bridge against the drawing-tool stand-in, each test with a home of its own.
namespace fs = std::filesystem;
using pelmora::ojson;
using testlib::TempDir;

namespace {

const chargen::Character& small_character() {
    static const chargen::Character c({.width = 256, .height = 384});
    return c;
}

// A private home, picture, prompt and log for one test. `tmp` is declared first because the paths
// after it are built from it, and members are initialised in the order of their declaration.
struct Scene {
    TempDir tmp;
    fs::path home = tmp / "home", log = tmp / "log.jsonl", base = tmp / "基準.png",
             prompt = tmp / "prompt.txt";
    // A copy of this process's environment. Changes to it reach just the children started with it.
    pelmora::proc::Env env = pelmora::proc::current_env();
    Scene() {
        fs::create_directories(home);
        pelmora::proc::env_set(env, "HOME", home.string());
        pelmora::proc::env_set(env, "PATH", std::string(CODEX_BIN) + ":/usr/bin:/bin");
        pelmora::proc::env_set(env, "CODEX_STANDIN_LOG", log.string());
        pelmora::proc::env_set(env, "CODEX_STANDIN_CHAR", "size=256x384");
        // The log and this state file lie in the scene's own folder, so nothing is carried over
        // from one scene to the next.
        pelmora::proc::env_set(env, "CODEX_STANDIN_STATE", (tmp / "count").string());
        // Set outright, because the copied environment could already hold another value.
        pelmora::proc::env_set(env, "PELMORA_EPHEMERAL", "0");
        pelmora::write_image(base, small_character().draw());
        testlib::write_text(prompt, prompts::with_shape(prompts::MOUTH_PROMPT,
                                                        prompts::describe(prompts::MOUTH, "a")));
    }
    // Has to be called before `draw`, which hands the environment over when it starts the child.
    void set(const std::string& name, const std::string& value) {
        pelmora::proc::env_set(env, name, value);
    }
    // Runs the real program with one reference picture and waits for it. The result holds the exit
    // status and the printed text.
    pelmora::proc::Result draw(const fs::path& out) {
        return testlib::run_pelmora({"--run", "codex_gen", "--prompt-file", prompt.string(),
                                     "--out", out.string(), "--ref", base.string()},
                                    env);
    }
    std::vector<ojson> calls() const {
        std::vector<ojson> out;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) out.push_back(ojson::parse(l));
        return out;
    }
    std::vector<fs::path> run_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With an error code the iterator does not throw when the folder is missing; it equals the
        // end, and the list stays empty.
        for (const auto& e : fs::directory_iterator(home / ".codex/generated_images", ec))
            out.push_back(e.path());
        return out;
    }
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(CodexBridge, AcceptsOnlyTheRunsOwnPicture) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::vector<std::string> says, never;
    } cases[] = {
        {"plain", {}, 0, {}, {"再試行", "別の実行"}},
        {"another run's path",
         {{"CODEX_STANDIN_OTHER", "1"}},
         0,
         {"  答えのパスが別の実行の画像でした（", "ig_other.png）"},
         {"再試行"}},
        {"no path in the reply", {{"CODEX_STANDIN_NO_PATH", "1"}}, 0, {}, {"別の実行", "再試行"}},
        {"no session id line",
         {{"CODEX_STANDIN_NO_SESSION", "1"}},
         1,
         {"  再試行 1: 画像を取れず（'1: ", "  再試行 3: 画像を取れず（", "生成に失敗: 1: "},
         {"再試行 4"}},
        {"webp bytes", {{"CODEX_STANDIN_FORMAT", "webp"}}, 0, {}, {}},
        {"jpeg bytes", {{"CODEX_STANDIN_FORMAT", "jpeg"}}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        Scene sc;
        for (const auto& [k, v] : c.env) sc.set(k, v);
        const fs::path out = sc.tmp / "out" / "a.png";
        const auto r = sc.draw(out);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
        for (const auto& s : c.says)
            EXPECT_TRUE(has(r.output, s)) << c.name << ": " << s << "\n" << r.output;
        for (const auto& s : c.never)
            EXPECT_FALSE(has(r.output, s)) << c.name << ": " << s << "\n" << r.output;
        if (c.status != 0) {
            // A drawing that failed must not leave a file that a later step could take for a
            // picture.
            EXPECT_FALSE(fs::exists(out)) << c.name;
            continue;
        }
        // The stored bytes are exactly those of the picture in the run's own folder.
        fs::path own;
        for (const auto& f : sc.run_folders())
            for (const auto& e : fs::directory_iterator(f))
                if (e.path().filename() != "ig_other.png") own = e.path();
        ASSERT_FALSE(own.empty()) << c.name;
        // The bytes are not converted: in the webp and jpeg cases the file named a.png holds webp
        // or jpeg data.
        EXPECT_EQ(pelmora::read_file(out), pelmora::read_file(own)) << c.name;
        // The path is the last line printed, either after other messages or as the whole output,
        // so a caller can read it from there.
        EXPECT_TRUE(r.output.ends_with("\n" + out.string() + "\n") ||
                    r.output == out.string() + "\n")
            << c.name;
    }
}

TEST(CodexBridge, EphemeralModeAsksForNoRecordAndRemovesTheRunFolder) {
    for (const char* value : {"0", "", "1", "yes"}) {
        Scene sc;
        sc.set("PELMORA_EPHEMERAL", value);
        // The variable counts as off when it is empty or "0"; the two other values tried here, "1"
        // and "yes", both turn the mode on.
        const bool on = std::string(value) == "1" || std::string(value) == "yes";
        const auto r = sc.draw(sc.tmp / "a.png");
        ASSERT_EQ(r.status, 0) << r.output;
        // The first call is enough, since a drawing that succeeds at once makes no other.
        const auto args = sc.calls().at(0)["args"];
        EXPECT_EQ(std::find(args.begin(), args.end(), "--ephemeral") != args.end(), on) << value;
        EXPECT_EQ(sc.run_folders().empty(), on)
            << value;  // the picture's folder goes only in ephemeral mode
        EXPECT_EQ(fs::exists(sc.home / ".codex/sessions"), !on) << value;
    }
}

TEST(CodexBridge, FailedAttemptsAreNumberedThenTheDrawingFails) {
    Scene sc;
    sc.set("CODEX_STANDIN_FAIL", "5");
    const auto r = sc.draw(sc.tmp / "a.png");
    EXPECT_EQ(r.status, 1);
    const auto lines = pelmora::split_lines(r.output);
    // Three lines for the attempts and one for the final failure.
    ASSERT_EQ(lines.size(), 4u) << r.output;
    // In the lines for the attempts the reply is quoted and its apostrophe escaped; the final line
    // gives it as it came.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i],
                  "  再試行 " + std::to_string(i + 1) +
                      ": 画像を取れず（'I wasn\\'t able to generate the image this time.'）");
    EXPECT_EQ(lines[3], "生成に失敗: I wasn't able to generate the image this time.");
    EXPECT_EQ(sc.calls().size(), 3u);

    // Two failures and then a picture: the third attempt stores it.
    Scene again;
    // One failure fewer than there are attempts, so the last one has to succeed.
    again.set("CODEX_STANDIN_FAIL", "2");
    const auto ok = again.draw(again.tmp / "a.png");
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_TRUE(has(ok.output, "  再試行 2: ")) << ok.output;
    EXPECT_TRUE(fs::exists(again.tmp / "a.png"));
}

TEST(CodexBridge, ToolThatCannotStartOrHangsEndsTheDrawingAtOnce) {
    Scene sc;
    sc.set("PATH", "/usr/bin:/bin");  // no drawing tool anywhere
    auto r = sc.draw(sc.tmp / "a.png");
    EXPECT_EQ(r.status, 1);
    // The path in the message shows where the bridge looks when PATH has no such tool: in
    // .local/bin below the home. Trying again could not help, so no retry is printed.
    EXPECT_TRUE(has(r.output, "Codex を起動できない: " + (sc.home / ".local/bin/codex").string()))
        << r.output;
    EXPECT_FALSE(has(r.output, "再試行")) << r.output;

    // A tool past its time limit: one attempt, ended, and no further ones.
    Scene slow;
    ::setenv("HOME", slow.home.c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("CODEX_STANDIN_HANG", "20", 1);
    ::setenv("CODEX_STANDIN_LOG", slow.log.c_str(), 1);
    // This call is made in the test's own process, which is why the variables were set with
    // `setenv` and not in the scene's environment.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        codex_gen::generate("draw", slow.tmp / "a.png", {slow.base}, 2, 1);
        ADD_FAILURE() << "no error";
    } catch (const pelmora::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Codex が 1 秒以内に終わらなかった");
    }
    ::unsetenv("CODEX_STANDIN_HANG");
    // Well below the 20 seconds of the hang: the tool is ended at its limit and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

TEST(CodexBridge, CancelledToolTakesTheDrawingToolWithIt) {
    Scene sc;
    sc.set("CODEX_STANDIN_HANG", "60");
    pelmora::proc::Child tool(
        {PELMORA_EXE, "--run", "codex_gen", "--prompt-file", sc.prompt.string(), "--out",
         (sc.tmp / "a.png").string(), "--ref", sc.base.string()},
        {.out = pelmora::proc::Out::discard, .env = sc.env});
    // The drawing tool is a child of the bridge.
    auto children = [](pid_t parent) {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream in(e.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            // The second field of stat is the program's name in brackets, and it may itself hold
            // spaces and brackets. The last closing bracket is therefore the one point from which
            // the next fields can be counted: two characters on come the state and the parent's
            // id.
            const size_t close = stat.rfind(')');
            char state = 0;
            int ppid = 0;
            if (close != std::string::npos &&
                std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
                ppid == parent && state != 'Z')
                out.push_back(std::stoi(e.path().filename().string()));
        }
        return out;
    };
    std::vector<pid_t> kids;
    // The bridge needs a moment to start the tool: up to 100 looks, 50 milliseconds apart, give it
    // about five seconds.
    for (int i = 0; i < 100 && kids.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kids = children(tool.pid());
    }
    // The test has to stop here if there is no child, since kids[0] is used below.
    ASSERT_EQ(kids.size(), 1u);
    ::kill(tool.pid(), SIGTERM);
    // A negative status is the number of the signal that ended the process. The bridge has to die
    // of SIGTERM itself, not exit with a code, even though it first ends its tool.
    EXPECT_EQ(tool.wait(), -SIGTERM);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in("/proc/" + std::to_string(kids[0]) + "/stat");
        std::string stat;
        // The tool has lost its parent, and whoever adopts it may be slow to collect it. A missing
        // stat file and state Z therefore both count as gone.
        gone = !std::getline(in, stat) || stat.find(") Z") != std::string::npos;
    }
    EXPECT_TRUE(gone);
}

// What reaches the drawing tool's standard input, byte for byte.
TEST(CodexBridge, PromptsReachTheToolExactly) {
    // This text follows each drawing prompt after a blank line. It asks for the reply form from
    // which the bridge reads the picture's path.
    const std::string instruction =
        "Generate exactly one image with the image generation tool. Reply with only one line: `1: "
        "<absolute path of the "
        "saved image>`";
    const std::string mouth_a =
        "Edit the attached image.\n"
        "Keep EVERYTHING exactly the same as the attached image: the same character, face shape, "
        "eyes, eyebrows, nose,\n"
        "hair strands, clothes, pose, framing, camera distance, image size, lighting, line art "
        "style and background.\n"
        "Do not crop, zoom, shift or redraw anything except the mouth.\n"
        "Change ONLY the mouth: the character is saying the Japanese vowel 'a' (あ): mouth open "
        "wide vertically, jaw "
        "dropped, upper teeth barely visible, tongue low.\n"
        "The expression stays the same as in the attached image. Same lip color as the original.";
    const std::string no_bangs =
        "Edit the attached image.\n"
        "Remove ONLY the front bangs (the fringe of hair hanging over the forehead). Show what is "
        "underneath them:\n"
        "the bare forehead skin and both eyebrows, drawn naturally in the same style and skin tone "
        "as the face.\n"
        "Keep EVERYTHING else exactly the same as the attached image: the same character, line "
        "art, shading, pose,\n"
        "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift "
        "or redraw anything else.";
    const std::string expr_angry =
        "Edit the attached image.\n"
        "Change ONLY the eyes and eyebrows to show an angry expression: eyebrows lowered and drawn "
        "together at the "
        "center, eyes narrowed with a fierce glare.\n"
        "Keep the mouth EXACTLY as it is (do not change the mouth at all), and keep EVERYTHING "
        "else exactly the same as the "
        "attached image:\n"
        "the face shape, nose, hair, clothes, pose, framing, camera distance, image size, "
        "lighting, line art style and "
        "background.\n"
        "Do not crop, zoom or shift anything.";
    // The first prompt is sent with white space around it and is expected without, so the bridge
    // trims what it reads from the file. The others go out as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"  \n" +
             prompts::with_shape(prompts::MOUTH_PROMPT, prompts::describe(prompts::MOUTH, "a")) +
             "\n\n  ",
         mouth_a},
        {prompts::NO_BANGS, no_bangs},
        {prompts::with_shape(prompts::EXPR_PROMPT, prompts::describe(prompts::EXPR, "怒り")),
         expr_angry},
    };
    for (const auto& [sent, want] : cases) {
        Scene sc;
        testlib::write_text(sc.prompt, sent);
        const auto r = sc.draw(sc.tmp / "x.png");
        EXPECT_EQ(r.status, 0) << r.output;
        // A retry would send the prompt again, so exactly one call also shows that the first
        // attempt succeeded.
        ASSERT_EQ(sc.calls().size(), 1u);
        EXPECT_EQ(sc.calls()[0]["stdin"].get<std::string>(), want + "\n\n" + instruction);
    }

    // Every prompt has its number of lines, and no line has white space at either end.
    const std::pair<const std::string*, size_t> lines[] = {{&prompts::KEEP, 2},
                                                           {&prompts::MOUTH_PROMPT, 6},
                                                           {&prompts::EYES_PROMPT, 6},
                                                           {&prompts::NO_LONGHAIR, 7},
                                                           {&prompts::NO_LONGHAIR_ROOT, 6},
                                                           {&prompts::NO_BANGS, 5},
                                                           {&prompts::TINT_BANGS, 6},
                                                           {&prompts::TINT_LONGHAIR, 7},
                                                           {&prompts::TINT_LONGHAIR_ROOT, 8},
                                                           {&prompts::TINT_BROWS, 4},
                                                           {&prompts::NO_BROWS, 7},
                                                           {&prompts::BANGS_LAYER, 6},
                                                           {&prompts::FRONT, 6},
                                                           {&prompts::BACK, 7},
                                                           {&prompts::EXPR_PROMPT, 5},
                                                           {&prompts::HAIR_QUESTION, 5}};
    for (const auto& [text, n] : lines) {
        // Splitting keeps empty pieces, so a line feed at the end of a prompt would raise its
        // count by one and be noticed here.
        const auto ls = pelmora::split(*text, '\n');
        EXPECT_EQ(ls.size(), n) << *text;
        for (const auto& l : ls) EXPECT_EQ(l, pelmora::trim(l)) << l;
    }
    // Six prompts end with the shared two lines, directly after a line feed.
    for (const auto* p : {&prompts::NO_BANGS, &prompts::TINT_BANGS, &prompts::TINT_LONGHAIR,
                          &prompts::TINT_LONGHAIR_ROOT, &prompts::TINT_BROWS, &prompts::NO_BROWS})
        EXPECT_TRUE(p->ends_with("\n" + prompts::KEEP)) << *p;
    EXPECT_TRUE(has(prompts::HAIR_QUESTION, "\nTIED  - the long hair"));
    // The order is compared too, not just the set of names.
    EXPECT_EQ(prompts::STD_VARIETY,
              (std::vector<std::string>{"視線右", "視線左", "視線右小", "視線左小"}));
    EXPECT_EQ(prompts::EXPR.size() + prompts::EXPR_EXTRA.size() + prompts::EXPR_VARIETY.size(),
              15u);
}

TEST(CodexBridge, QuestionLimitProbeAndUsageRecords) {
    Scene sc;
    ::setenv("HOME", sc.home.c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("CODEX_STANDIN_LOG", sc.log.c_str(), 1);
    ::setenv("CODEX_STANDIN_CHAR", "hair=tied size=256x384", 1);
    ::unsetenv("PELMORA_EPHEMERAL");
    // The answer comes back without white space around it, so it can be compared directly with a
    // word such as TIED.
    EXPECT_EQ(codex_gen::ask_codex(prompts::HAIR_QUESTION, {sc.base}), "TIED");
    const auto call = sc.calls().back();
    EXPECT_EQ(call["stdin"].get<std::string>(), prompts::HAIR_QUESTION);  // nothing appended
    // Argument 5 is a temporary path that differs each time, so it is compared with itself here
    // and its ending is checked below. The final hyphen tells the tool to read the prompt from
    // standard input.
    EXPECT_EQ(call["args"], ojson({"exec", "--skip-git-repo-check", "-s", "read-only", "-o",
                                   call["args"][5], "-i", sc.base.string(), "-"}));
    EXPECT_TRUE(call["args"][5].get<std::string>().ends_with("/a.txt"));

    // No value means that no limit was met; otherwise the value is a text that says from when the
    // tool can be used.
    EXPECT_EQ(codex_gen::codex_limit(), std::nullopt);
    // The probe passes its short prompt as an argument and attaches no picture.
    EXPECT_EQ(sc.calls().back()["args"],
              ojson({"exec", "--skip-git-repo-check", "-s", "read-only", "Reply OK"}));
    ::setenv("CODEX_STANDIN_LIMIT", "1", 1);
    EXPECT_EQ(codex_gen::codex_limit(), std::optional<std::string>("3:05 PM 以降に使える"));
    ::unsetenv("CODEX_STANDIN_LIMIT");

    // Usage: the newest of the five newest records that holds the fragment, its last match.
    const fs::path day = sc.tmp / "h2/.codex/sessions/2026/12/16";
    auto record = [&](const std::string& name, const std::string& text, int age) {
        testlib::write_text(day / name, text);
        // The age is set after writing, because writing would set the time to now. Which record is
        // newest is decided by this time and not by the name.
        fs::last_write_time(day / name,
                            fs::file_time_type::clock::now() - std::chrono::minutes(age));
    };
    // Builds one line with the two limits. `real_text` writes the percentages, so 11.5 goes in as
    // a JSON number.
    auto frag = [](double p, long long pr, double s, long long sr) {
        return R"({"rate_limits":{"primary":{"used_percent":)" + pelmora::real_text(p) +
               R"(,"window_minutes":300,"resets_at":)" + std::to_string(pr) +
               R"(},"secondary":{"used_percent":)" + pelmora::real_text(s) +
               R"(,"window_minutes":10080,"resets_at":)" + std::to_string(sr) + "}}}\n";
    };
    // The home does not exist yet: no folder gives no figures and no error.
    EXPECT_EQ(codex_gen::read_usage(sc.tmp / "h2"), std::nullopt);
    record("rollout-a.jsonl", "{}\n", 1);  // newest, no figures
    record("rollout-b.jsonl", frag(10, 100, 20, 200) + frag(11.5, 101, 21, 201),
           2);  // its last match counts
    record("rollout-c.jsonl", frag(99, 1, 99, 1), 3);
    record("other.jsonl", frag(50, 5, 50, 5), 0);  // not a record
    // rollout-a is newer but has no figures, so the search moves on to rollout-b and takes its
    // second match. rollout-c is older, and other.jsonl is newest of all but lacks the name of a
    // record.
    EXPECT_EQ(codex_gen::read_usage(sc.tmp / "h2"), (codex_gen::Usage{11.5, 101, 21, 201}));
    // Five newer files without figures fill the whole window, so rollout-b is no longer reached.
    for (int i = 0; i < 5; ++i) record("rollout-new" + std::to_string(i) + ".jsonl", "{}\n", 0);
    EXPECT_EQ(codex_gen::read_usage(sc.tmp / "h2"), std::nullopt);  // only the five newest are read

    // The stand-in's own records hold the fragment too, and the refresh writes one.
    const fs::path h3 = sc.tmp / "h3";
    // A fresh home without records, so the figures found below can only come from the refresh.
    fs::create_directories(h3);
    ::setenv("HOME", h3.c_str(), 1);
    codex_gen::refresh_usage();
    EXPECT_TRUE(codex_gen::read_usage(h3));
    EXPECT_EQ(sc.calls().back()["stdin"], "Reply with only: ok");
}

TEST(CodexBridge, StandInDrawsLayersOnEnlargedCrops) {
    Scene sc;
    ::setenv("HOME", sc.home.c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("CODEX_STANDIN_CHAR", "size=256x384", 1);
    const auto& c = small_character();
    // Adding the size widens the box by 16 each way, and taking off the point moves its corner
    // back by 8, which leaves a margin of 8 pixels on each side. A box at (60, 40) of 100 by 50
    // becomes one at (52, 32) of 116 by 66.
    const cv::Rect box =
        cv::boundingRect(c.bangs_mask() > 0.5) + cv::Size(16, 16) - cv::Point(8, 8);
    pelmora::write_image(sc.tmp / "crop.png", chargen::crop_enlarged(c.draw(), box, 512));
    codex_gen::generate(prompts::BANGS_LAYER, sc.tmp / "layer.png", {sc.tmp / "crop.png"});
    const cv::Mat got = pelmora::read_rgba(sc.tmp / "layer.png");
    // The true layer is cut and enlarged with the same box and size as the picture that was sent,
    // so the two can be compared pixel by pixel.
    const cv::Mat want = chargen::crop_enlarged(c.bangs_layer(), box, 512);
    ASSERT_EQ(got.size(), want.size());
    std::vector<cv::Mat> g, w;
    cv::split(got, g);
    cv::split(want, w);
    // The alpha lands where the bangs are: nearly all of it within a couple of levels.
    cv::Mat diff;
    cv::absdiff(g[3], w[3], diff);
    // At most one pixel in fifty, two percent, may differ by more than 64 of the 255 levels. This
    // leaves room for soft edges but not for a layer that is out of place.
    EXPECT_LT(cv::countNonZero(diff > 64), diff.total() / 50);
}
