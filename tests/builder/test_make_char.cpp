#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "builder/make_char.hpp"
#include "common/character.hpp"
#include "common/drawings.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/process.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;

namespace {

// A build folder with the drawing-tool stand-in on PATH and a log of its runs.
struct Build {
    testlib::TempDir tmp;
    fs::path start = tmp / "start.png", C = tmp / "キャラ", log = tmp / "codex.jsonl";
    pelmora::proc::Env env = pelmora::proc::current_env();
    explicit Build(const std::string& chr = "size=384x576") {
        fs::create_directories(tmp / "home");
        pelmora::proc::env_set(env, "HOME", (tmp / "home").string());
        pelmora::proc::env_set(env, "PATH", std::string(CODEX_BIN) + ":/usr/bin:/bin");
        pelmora::proc::env_set(env, "CODEX_STANDIN_CHAR", chr);
        pelmora::proc::env_set(env, "CODEX_STANDIN_MISALIGN", "1");
        pelmora::proc::env_set(env, "CODEX_STANDIN_LOG", log.string());
        chargen::Params p{.width = 384, .height = 576};
        if (const size_t at = chr.find("size="); at != std::string::npos)
            std::sscanf(chr.c_str() + at, "size=%dx%d", &p.width, &p.height);
        if (chr.find("hair=tied") != std::string::npos) p.hair = chargen::Hair::tied;
        if (chr.find("bangs=0") != std::string::npos) p.bangs = false;
        pelmora::write_image(start, chargen::Character(p).draw());
    }
    pelmora::proc::Result run(std::vector<std::string> extra = {"--no-gate"}) {
        std::vector<std::string> args = {"--run", "make_char", start.string(), C.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testlib::run_pelmora(args, env);
    }
    // Drawing runs since the last call (questions and probes not counted).
    int drawings() {
        int n = 0;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            n += l.find("image_generation") != std::string::npos;
        fs::remove(log);
        return n;
    }
};

bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The build drew exactly the drawings the shared table names for its plan (the list the studio
// shows): as many runs, and every file in its place.
void drew_the_table(Build& b, const drawings::Plan& plan) {
    const auto list = drawings::list(plan);
    EXPECT_EQ(b.drawings(), static_cast<int>(list.size()));
    for (const auto& d : list) EXPECT_TRUE(fs::exists(b.C / "codex" / d.rel)) << d.rel;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(MakeChar, DefaultBuildAsksFortyTwoDrawingsThenNothingAndRenders) {
    Build b;
    auto r = b.run();
    ASSERT_EQ(r.status, 0) << r.output;
    // 42: the basic, extra and four gaze expressions.
    drew_the_table(
        b, {.expressions = joined(joined(drawings::BASIC_EXPRESSIONS, drawings::EXTRA_EXPRESSIONS),
                                  {"視線右", "視線左", "視線右小", "視線左小"})});
    // The lines in order.
    size_t at = 0;
    for (const char* line :
         {"髪型（Codex の判断）: loose（答え: 'LOOSE'）", "長い髪の切り方: あご（下ろした長い髪）",
          "Codex: 11 枚（作り済み 0 枚は飛ばす）", "口の範囲", "前髪: あり / 長い髪: あり",
          "Codex: 20 枚（作り済み 0 枚は飛ばす）", "Codex: 11 枚（作り済み 0 枚は飛ばす）",
          "できた: "}) {
        const size_t p = r.output.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.output;
        at = p;
    }
    // char.json in its form and key order, and a folder the renderer accepts.
    const std::string text = pelmora::read_file(b.C / "char.json");
    EXPECT_EQ(text, character::dump(ojson::parse(text)));
    const ojson j = ojson::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"基準", "口目", "髪の後ろ", "前髪", "長い髪", "髪型",
                                              "長い髪の切り方", "表情", "眉", "切り抜き"}));
    // The figure's matte, a grey part of the base picture's size.
    const cv::Mat matte = pelmora::read_grey(b.C / j["切り抜き"].get<std::string>());
    EXPECT_EQ(matte.size(), pelmora::read_rgb(b.C / "基準.png").size());
    EXPECT_GT(cv::countNonZero(matte == 255), 0);
    EXPECT_GT(cv::countNonZero(matte == 0), 0);
    EXPECT_EQ(j["表情"]["種類"].size(), 11u);
    EXPECT_TRUE(j["表情"].contains("笑い目"));
    EXPECT_EQ(j["眉"]["種類"].size(), 12u);
    EXPECT_NO_THROW(character::load(b.C));

    // Again: nothing is asked for, and the parts are made anew.
    fs::remove(b.C / "部品/前髪.png");
    r = b.run();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(b.drawings(), 0);
    EXPECT_FALSE(has(r.output, "Codex:")) << r.output;
    EXPECT_TRUE(fs::exists(b.C / "部品/前髪.png"));

    // The built character talks.
    testlib::write_voice(b.tmp / "v.wav", b.tmp / "v.lab", testlib::syllables(6, 3, 0.2), 16000);
    const auto video = testlib::run_pelmora({"--run", "rig", "--char", b.C.string(),
                                             (b.tmp / "v.wav").string(), (b.tmp / "v.mp4").string(),
                                             "--lab", (b.tmp / "v.lab").string(), "--fps", "10"});
    EXPECT_EQ(video.status, 0) << video.output;
    EXPECT_TRUE(fs::exists(b.tmp / "v.mp4"));

    // The long hair rebuilt by hand: an even blur is made odd, a seam on the chin line itself.
    r = testlib::run_pelmora(
        {"--run", "rebuild_longhair", b.C.string(), "--seam-blur", "14", "--fade-px", "0"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "組み立て直した: " + (b.C / "部品/長い髪").string() +
                                  "（切り方=あご・あご下 0px まで本体は元の髪）"))
        << r.output;
    // Tuning measures the candidates in the order given, patch on first, and records its choice.
    r = testlib::run_pelmora({"--run", "tune_fade", b.C.string(), "--candidates", "70,50"});
    ASSERT_EQ(r.status, 0) << r.output;
    at = 0;
    for (const char* line :
         {"  幅  70px・線の補修あり: 横筋 ", "  幅  50px・線の補修あり: 横筋 ",
          "  幅  70px・線の補修なし: 横筋 ", "  幅  50px・線の補修なし: 横筋 ", "→ 幅 "}) {
        const size_t p = r.output.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.output;
        at = p;
    }
    const ojson tuned = pelmora::read_json(b.C / "char.json");
    EXPECT_TRUE(tuned["長い髪の切り替え幅px"].is_number_integer());
    EXPECT_TRUE(tuned["長い髪の線の補修"].is_boolean());
    EXPECT_EQ(
        testlib::run_pelmora({"--run", "tune_fade", b.C.string(), "--candidates", "70,x"}).status,
        1);
    EXPECT_EQ(testlib::run_pelmora({"--run", "tune_fade"}).status, 2);
    // Without a layer drawn on its crop there is nothing to assemble: status 1, and which one.
    fs::remove(b.C / "codex/長い髪/後ろ_右.png");
    r = testlib::run_pelmora({"--run", "rebuild_longhair", b.C.string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "長い髪の絵が無い（make_char で描かせてから組み立て直す）: "))
        << r.output;
    EXPECT_TRUE(has(r.output, " 後ろ_右.png")) << r.output;
}

TEST(MakeChar, DefaultBuildPassesTheGate) {
    // Big enough for the gate's absolute sizes (a brow stroke has at least 250 pixels).
    Build b("size=640x960");
    const auto r = b.run({});
    ASSERT_EQ(r.status, 0) << r.output;
    size_t at = 0;
    for (const char* line :
         {"できた: ", "\n\n── 首の横線の幅を自動で選ぶ（tune_fade）──\n",
          "  幅  50px・線の補修あり: 横筋 ", "  幅 130px・線の補修なし: 横筋 ", "→ 幅 ",
          "\n\n── 品質ゲート（元の絵との比較）──\n", "\u3000染み 0\u3000髪の欠け ",
          "（確認用の絵: ", "品質ゲート: ✅ 合格"}) {
        const size_t p = r.output.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.output;
        at = p;
    }
    EXPECT_TRUE(pelmora::read_json(b.C / "char.json").contains("長い髪の切り替え幅px"));
    EXPECT_EQ(pelmora::read_json(b.C / "品質ゲート.json")["合格"], true);
}

// The drawing tool answers at sizes of its own, the picture scaled to fit and the background
// extended, whatever the base picture's proportions: every build is placed, passes the gate
// and talks.
TEST(MakeChar, DrawingsAtTheToolsOwnSizesForEveryProportion) {
    struct Case {
        const char* base;     // the base picture (big enough for the gate's absolute sizes)
        const char* answers;  // the tool's picture size
    } cases[] = {{"720x960", "1024x1536"}, {"800x800", "model"}, {"640x960", "1536x1024"}};
    for (const auto& c : cases) {
        Build b(std::string("size=") + c.base);
        pelmora::proc::env_set(b.env, "CODEX_STANDIN_SIZE", c.answers);
        const auto r = b.run({});
        EXPECT_EQ(r.status, 0) << c.base << " " << c.answers << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "品質ゲート: ✅ 合格")) << c.base << " " << c.answers << "\n"
                                                         << r.output;
        EXPECT_FALSE(has(r.output, "位置合わせに失敗")) << r.output;
        // The mouth where the generator drew it.
        chargen::Params p;
        std::sscanf(c.base, "%dx%d", &p.width, &p.height);
        const cv::Rect truth = chargen::Character(p).mouth_box();
        const auto mouth =
            pelmora::read_json(b.C / "部品/口目/parts.json")["mouth"].get<std::array<int, 4>>();
        EXPECT_LE(std::abs(mouth[0] + mouth[2] / 2 - (truth.x + truth.width / 2)), 3) << c.base;
        EXPECT_LE(std::abs(mouth[1] + mouth[3] / 2 - (truth.y + truth.height / 2)), 3) << c.base;
        testlib::write_voice(b.tmp / "v.wav", b.tmp / "v.lab", testlib::syllables(4, 3, 0.2),
                             16000);
        const auto video = testlib::run_pelmora(
            {"--run", "rig", "--char", b.C.string(), (b.tmp / "v.wav").string(),
             (b.tmp / "v.mp4").string(), "--lab", (b.tmp / "v.lab").string(), "--fps", "10"});
        EXPECT_EQ(video.status, 0) << video.output;
    }
}

TEST(MakeChar, StoppedBuildResumesAndShortHairWithoutBangsAsksLess) {
    Build b("hair=short bangs=0 size=384x576");
    pelmora::proc::env_set(b.env, "CODEX_STANDIN_FAIL_PROMPT", "vowel 'a'");
    auto r = b.run({"--no-gate", "--no-extra-expressions", "--no-variety"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "1 枚が描けなかった（生成に失敗: ")) << r.output;
    EXPECT_TRUE(has(r.output,
                    "。時間をおいて同じコマンドをもう一度打てば、描き終わった絵は飛ばして続きから作"
                    "る:\n  a.png\n"))
        << r.output;
    EXPECT_FALSE(fs::exists(b.C / "char.json"));
    EXPECT_EQ(b.drawings(), 11 + 2);  // batch 1, the failing drawing tried three times

    // The base picture's border painted grey: the build goes on, and the gate (straight away:
    // no long hair to tune) fails it with status 2.
    cv::Mat base = pelmora::read_rgb(b.C / "基準.png");
    cv::rectangle(base, {0, 0}, {base.cols - 1, base.rows - 1}, cv::Scalar::all(225), 40);
    pelmora::write_image(b.C / "基準.png", base);
    pelmora::proc::env_set(b.env, "CODEX_STANDIN_FAIL_PROMPT", "");
    r = b.run({"--no-extra-expressions", "--no-variety"});
    ASSERT_EQ(r.status, 2) << r.output;
    EXPECT_FALSE(has(r.output, "tune_fade")) << r.output;
    EXPECT_TRUE(
        has(r.output, "\n   ⚠ ノーマル画像の背景が白でない（端の背景の中央値 [225, 225, 225]"))
        << r.output;
    EXPECT_TRUE(has(r.output, "品質ゲート: ❌ 不合格（上の問題を直して、")) << r.output;
    EXPECT_TRUE(has(r.output, "Codex: 1 枚（作り済み 10 枚は飛ばす）")) << r.output;
    EXPECT_TRUE(has(r.output, "前髪: なし / 長い髪: なし")) << r.output;
    // Batch 2: brow tint, no brows, three expressions; batch 3: their brow tints.
    EXPECT_EQ(b.drawings(), 1 + 5 + 3);
    const ojson j = pelmora::read_json(b.C / "char.json");
    EXPECT_TRUE(j["前髪"].is_null());
    EXPECT_TRUE(j["長い髪"].is_null());
    EXPECT_EQ(j["表情"]["元"], "基準.png");
    EXPECT_EQ(j["表情"]["前髪の下に貼る"], false);
}

TEST(MakeChar, TiedHairWithEveryVariationAsksFifty) {
    Build b("hair=tied size=384x576");
    const auto r = b.run({"--no-gate", "--variety"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "髪型（Codex の判断）: tied（答え: 'TIED'）")) << r.output;
    EXPECT_TRUE(has(r.output, "長い髪の切り方: 根本（結んだ髪）")) << r.output;
    drew_the_table(
        b, {.root = true,
            .expressions = joined(joined(drawings::BASIC_EXPRESSIONS, drawings::EXTRA_EXPRESSIONS),
                                  drawings::VARIETY_EXPRESSIONS)});  // 50
    const ojson j = pelmora::read_json(b.C / "char.json");
    EXPECT_EQ(j["髪の後ろ"], "codex/長い髪なし_根本.png");
    EXPECT_EQ(j["長い髪の切り方"], "根本");
    EXPECT_EQ(j["表情"]["種類"].size(), 15u);
    EXPECT_TRUE(fs::exists(b.C / "codex/長い髪_根本/crops.json"));
    EXPECT_EQ(pelmora::read_file(b.C / "codex/髪型.txt"), "tied\n");
}

TEST(MakeChar, NoBangsAndNoExpressionsOnABuiltFolder) {
    Build b;
    ASSERT_EQ(b.run({"--no-gate", "--no-extra-expressions", "--no-variety"}).status, 0);
    b.drawings();
    // Without bangs the brows are drawn from the base picture; the expression drawings there
    // already keep their brow tints and brow layers, but no "表情" is written.
    const auto r = b.run({"--no-gate", "--no-bangs", "--no-expressions"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "前髪: なし / 長い髪: あり")) << r.output;
    EXPECT_EQ(b.drawings(), 2);  // 眉を青.png and 眉なし.png of the base picture
    EXPECT_TRUE(fs::exists(b.C / "codex/眉を青.png"));
    const ojson j = pelmora::read_json(b.C / "char.json");
    EXPECT_TRUE(j["前髪"].is_null());
    EXPECT_FALSE(j.contains("表情"));
    EXPECT_EQ(j["眉"]["種類"].size(), 4u);  // ふつう and the basic three
    EXPECT_NO_THROW(character::load(b.C));
}

// A build stopped as the studio stops it: one line says so, no drawing is reported as failed
// or retried, and no temporary folder is left.
TEST(MakeChar, StoppedBuildSaysSoAndLeavesNothing) {
    Build b;
    const fs::path tmpdir = b.tmp / "tmpdir";
    fs::create_directories(tmpdir);
    pelmora::proc::env_set(b.env, "TMPDIR", tmpdir.string());
    pelmora::proc::env_set(b.env, "CODEX_STANDIN_DELAY", "20");
    pelmora::proc::Child build(
        {PELMORA_EXE, "--run", "make_char", b.start.string(), b.C.string(), "--no-gate"},
        {.out = pelmora::proc::Out::merge, .env = b.env});
    std::string out, line;
    while (!has(out, "Codex: 11 枚") && build.read_line(line)) out += line + "\n";
    for (int i = 0; i < 200 && fs::is_empty(tmpdir); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the drawings under way
    ASSERT_FALSE(fs::is_empty(tmpdir));
    ::kill(build.pid(), SIGTERM);
    while (build.read_line(line)) out += line + "\n";
    EXPECT_EQ(build.wait(), -SIGTERM);
    const size_t said = out.find("中止した（止める合図を受けた）");
    EXPECT_NE(said, std::string::npos) << out;
    EXPECT_EQ(out.find("中止した", said + 1), std::string::npos) << out;
    EXPECT_FALSE(has(out, "再試行")) << out;
    EXPECT_FALSE(has(out, "描けなかった")) << out;
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_FALSE(fs::exists(b.C / "codex/a.png"));
}

TEST(MakeChar, HairStepReadsTheAnswerAndKeepsTheDecision) {
    testlib::TempDir tmp;
    const fs::path base = tmp / "base.png";
    pelmora::write_image(base, cv::Mat(80, 80, CV_8UC3, cv::Scalar::all(255)));
    fs::create_directories(tmp / "home");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    const std::pair<const char*, const char*> answers[] = {
        {"I think the hair is Loose and long.", "loose"},
        {"none of these", "loose"},
        {"short... or TIED?", "tied"},
        {"SHORT", "short"}};
    int n = 0;
    for (const auto& [answer, kind] : answers) {
        const fs::path C = tmp / ("c" + std::to_string(n++));
        fs::create_directories(C / "codex");
        ::setenv("CODEX_STANDIN_ANSWER", answer, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(make_char::hair_type(C, base, "auto"), kind) << answer;
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pelmora::read_file(C / "codex/髪型.txt"), std::string(kind) + "\n");
        EXPECT_NE(said.find(std::string("髪型（Codex の判断）: ") + kind + "（答え: '"),
                  std::string::npos)
            << said;
    }
    // A question the tool fails to answer stops the step, and nothing is recorded.
    {
        const fs::path C = tmp / "failed";
        fs::create_directories(C / "codex");
        ::setenv("CODEX_STANDIN_LIMIT", "1", 1);
        try {
            make_char::hair_type(C, base, "auto");
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_TRUE(has(e.what(), "Codex が答えなかった（利用上限。")) << e.what();
        }
        ::unsetenv("CODEX_STANDIN_LIMIT");
        EXPECT_FALSE(fs::exists(C / "codex/髪型.txt"));
    }
    // A given type replaces the recorded one, and later runs keep it without asking.
    const fs::path C = tmp / "c0";
    ::setenv("CODEX_STANDIN_ANSWER", "LOOSE", 1);
    EXPECT_EQ(make_char::hair_type(C, base, "tied"), "tied");
    ::setenv("CODEX_STANDIN_LOG", (tmp / "log").c_str(), 1);
    EXPECT_EQ(make_char::hair_type(C, base, "auto"), "tied");
    EXPECT_FALSE(fs::exists(tmp / "log"));
    ::unsetenv("CODEX_STANDIN_LOG");
    ::unsetenv("CODEX_STANDIN_ANSWER");
}

TEST(MakeChar, BadInputIsRefusedBeforeAnyDrawing) {
    Build b;
    testlib::write_text(b.tmp / "not.png", "not a picture");
    pelmora::write_image(b.tmp / "tiny.png", cv::Mat(40, 300, CV_8UC3, cv::Scalar::all(200)));
    pelmora::write_image(b.tmp / "huge.png", cv::Mat(64, 5000, CV_8UC3, cv::Scalar::all(200)));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{(b.tmp / "not.png").string(), b.C.string(), "--no-gate"}, 1, "元の絵を読めない"},
        {{(b.tmp / "tiny.png").string(), b.C.string(), "--no-gate"},
         1,
         "元の絵が小さすぎる（300×40"},
        {{(b.tmp / "huge.png").string(), b.C.string(), "--no-gate"},
         1,
         "元の絵が大きすぎる（5000×64。縦横とも 4096 ピクセルまで）"},
        {{b.start.string(), b.C.string(), "--variety-keys", "視線右,笑顔"},
         1,
         "--variety-keys に知らない名前「笑顔」"},
        {{b.start.string(), b.C.string(), "--hair", "curly"}, 2, "--hair"},
        {{b.start.string()}, 2, "char_dir"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--run", "make_char"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testlib::run_pelmora(args, b.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
        EXPECT_FALSE(fs::exists(b.log)) << c.says;
        EXPECT_FALSE(fs::exists(b.C / "char.json"));
    }
}
