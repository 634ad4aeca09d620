#include <gtest/gtest.h>

#include <fstream>

#include "builder/make_char.hpp"
#include "common/character.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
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
        for (std::string l; std::getline(in, l);) n += l.find("image_generation") != std::string::npos;
        fs::remove(log);
        return n;
    }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(MakeChar, DefaultBuildAsksFortyTwoDrawingsThenNothingAndRenders) {
    Build b;
    auto r = b.run();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(b.drawings(), 42);
    // The lines in order.
    size_t at = 0;
    for (const char* line : {"髪型（Codex の判断）: loose（答え: 'LOOSE'）", "長い髪の切り方: あご（下ろした長い髪）",
                             "Codex: 11 枚（作り済み 0 枚は飛ばす）", "口の範囲", "前髪: あり / 長い髪: あり",
                             "Codex: 20 枚（作り済み 0 枚は飛ばす）", "Codex: 11 枚（作り済み 0 枚は飛ばす）", "できた: "}) {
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
    EXPECT_EQ(keys, (std::vector<std::string>{"基準", "口目", "髪の後ろ", "前髪", "長い髪", "髪型", "長い髪の切り方", "表情", "眉"}));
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
    const auto video = testlib::run_pelmora({"--run", "rig", "--char", b.C.string(), (b.tmp / "v.wav").string(),
                                             (b.tmp / "v.mp4").string(), "--lab", (b.tmp / "v.lab").string(), "--fps", "10"});
    EXPECT_EQ(video.status, 0) << video.output;
    EXPECT_TRUE(fs::exists(b.tmp / "v.mp4"));

    // Without --no-gate the gate step is not there yet: char.json is written, status 2.
    r = b.run({});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(has(r.output, "品質ゲートはこの版ではまだ使えない")) << r.output;
}

TEST(MakeChar, StoppedBuildResumesAndShortHairWithoutBangsAsksLess) {
    Build b("hair=short bangs=0 size=384x576");
    pelmora::proc::env_set(b.env, "CODEX_STANDIN_FAIL_PROMPT", "vowel 'a'");
    auto r = b.run({"--no-gate", "--no-extra-expressions", "--no-variety"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "1 枚が描けなかった（生成に失敗: ")) << r.output;
    EXPECT_TRUE(has(r.output, "。時間をおいて同じコマンドをもう一度打てば、描き終わった絵は飛ばして続きから作る:\n  a.png\n"))
        << r.output;
    EXPECT_FALSE(fs::exists(b.C / "char.json"));
    EXPECT_EQ(b.drawings(), 11 + 2);  // batch 1, the failing drawing tried three times

    pelmora::proc::env_set(b.env, "CODEX_STANDIN_FAIL_PROMPT", "");
    r = b.run({"--no-gate", "--no-extra-expressions", "--no-variety"});
    ASSERT_EQ(r.status, 0) << r.output;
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
    EXPECT_EQ(b.drawings(), 50);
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

TEST(MakeChar, HairStepReadsTheAnswerAndKeepsTheDecision) {
    testlib::TempDir tmp;
    const fs::path base = tmp / "base.png";
    pelmora::write_image(base, cv::Mat(80, 80, CV_8UC3, cv::Scalar::all(255)));
    fs::create_directories(tmp / "home");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    const std::pair<const char*, const char*> answers[] = {
        {"I think the hair is Loose and long.", "loose"}, {"none of these", "loose"}, {"short... or TIED?", "tied"},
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
        EXPECT_NE(said.find(std::string("髪型（Codex の判断）: ") + kind + "（答え: '"), std::string::npos) << said;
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
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{(b.tmp / "not.png").string(), b.C.string(), "--no-gate"}, 1, "元の絵を読めない"},
        {{(b.tmp / "tiny.png").string(), b.C.string(), "--no-gate"}, 1, "元の絵が小さすぎる（300×40"},
        {{b.start.string(), b.C.string(), "--variety-keys", "視線右,笑顔"}, 1, "--variety-keys に知らない名前「笑顔」"},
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
