#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "checks/expr_parts.hpp"
#include "checks/quality_gate.hpp"
#include "checks/still.hpp"
#include "common/character.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/text.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;

namespace {

bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// A white picture with a light shirt and two dark hair strands, as the detectors see a bust.
cv::Mat bust() {
    cv::Mat img(1000, 800, CV_8UC3, cv::Scalar::all(255));
    cv::rectangle(img, {150, 500}, {650, 1000}, {245, 240, 235}, cv::FILLED);
    cv::rectangle(img, {100, 300}, {250, 900}, {40, 30, 30}, cv::FILLED);
    cv::rectangle(img, {550, 300}, {700, 900}, {40, 30, 30}, cv::FILLED);
    return img;
}

// A generated character folder, made once per test binary (its parts take a few seconds).
const fs::path& truth_folder() {
    static testlib::TempDir dir;
    static const fs::path C = [&] {
        const fs::path c = dir / "キャラ";
        chargen::write_character_folder(chargen::Character({.width = 640, .height = 960}), c);
        return c;
    }();
    return C;
}

// A copy of the generated character to change.
fs::path copy_of_truth(const testlib::TempDir& tmp) {
    const fs::path c = tmp / "キャラ";
    fs::copy(truth_folder(), c, fs::copy_options::recursive);
    return c;
}

// The process ids of a process's children.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string text = pelmora::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(pid) + "/children");
    for (const auto& t : pelmora::split_ws(text)) out.push_back(std::stoi(t));
    return out;
}

}  // namespace

TEST(QualityGate, DetectorSelfTestAndTheStainLimit) {
    EXPECT_TRUE(quality_gate::selftest());
    // A dark blob on the shirt: 1500 px passes, 1501 (19 × 79) does not, and the line names it.
    const cv::Mat base = bust();
    for (const auto& [size, fails] :
         {std::pair{cv::Size(30, 50), false}, std::pair{cv::Size(19, 79), true}}) {
        cv::Mat out = base.clone();
        cv::rectangle(out, cv::Rect({320, 620}, size), {40, 30, 30}, cv::FILLED);
        const auto res = quality_gate::measure(base, out, 350);
        EXPECT_EQ(res[0].value, size.area());
        const auto lines = quality_gate::judge(res);
        ASSERT_EQ(lines.size(), fails ? 1u : 0u);
        if (fails) {
            EXPECT_EQ(lines[0],
                      "⚠ 染み: 1501（基準 1500 "
                      "以下）＝元の絵は明るいのに暗い塊（白い服に出る黒い染み）　位置 "
                      "x,y,幅,高さ=(320, 620, 19, 79)");
        }
    }
}

TEST(QualityGate, SeamsCountOnlyOutsideTheMiddleOfTheBody) {
    const cv::Mat base = bust();
    // A seam across the hair strand counts; the same seam in the middle 30 % of the width does not.
    for (const auto& [x0, x1, counted] :
         {std::tuple{110, 240, true}, std::tuple{300, 500, false}}) {
        cv::Mat out = base.clone();
        cv::line(out, {x0, 700}, {x1, 700}, {120, 120, 120}, 1);
        EXPECT_EQ(quality_gate::measure(base, out, 350)[2].value > 0, counted) << x0;
    }
}

TEST(QualityGate, BackgroundMustBeWhite) {
    // Where all channels were 255 the picture is grey now.
    cv::Mat img = bust(), mask;
    cv::inRange(img, cv::Scalar::all(255), cv::Scalar::all(255), mask);
    img.setTo(cv::Scalar::all(225), mask);
    EXPECT_EQ(
        quality_gate::check_base_background(img),
        std::vector<std::string>{"⚠ ノーマル画像の背景が白でない（端の背景の中央値 [225, 225, "
                                 "225]。245以上のほぼ無彩色が必要）＝白背景で作り直すこと"});
    const cv::Mat hair(600, 400, CV_8UC3, cv::Scalar(40, 30, 30));
    EXPECT_EQ(quality_gate::check_base_background(hair),
              std::vector<std::string>{
                  "⚠ ノーマル画像の端に、背景（明るい所）がほとんど無い＝白背景で作り直すこと"});
    EXPECT_TRUE(quality_gate::check_base_background(bust()).empty());
}

// A small character folder for the parts check: a grey face, two eye boxes, one expression with
// a paste region and one brow layer, each changed by a case.
struct PartsFolder {
    testlib::TempDir tmp;
    fs::path C = tmp / "c";
    cv::Mat base = cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(128));
    cv::Mat region = cv::Mat::zeros(200, 200, CV_8U), expr = base.clone();
    cv::Mat brow = cv::Mat::zeros(200, 200, CV_8UC4);
    bool with_parts = true;
    PartsFolder() {
        cv::rectangle(brow, cv::Rect(40, 40, 40, 10), cv::Scalar::all(255), cv::FILLED);
        cv::rectangle(brow, cv::Rect(120, 40, 40, 10), cv::Scalar::all(255), cv::FILLED);
    }
    std::vector<std::string> check() {
        pelmora::write_image(C / "基準.png", base);
        pelmora::write_file_atomic(C / "口目/parts.json",
                                   R"({"eyes": [[40, 60, 40, 30], [120, 60, 40, 30]]})");
        ojson j = {{"基準", "基準.png"}, {"口目", "口目"}, {"前髪", nullptr}};
        if (with_parts) {
            pelmora::write_image(C / "e.png", expr);
            pelmora::write_image(C / "r.png", region);
            pelmora::write_image(C / "b.png", brow);
            j["表情"] = {{"種類", {{"喜び", {{"絵", "e.png"}, {"範囲", "r.png"}}}}}};
            j["眉"] = {{"種類", {{"ふつう", "b.png"}}}};
        }
        character::write(C, j);
        return check_expr_parts::check(C);
    }
    // A blob of the paste region, painted on the expression with a colour difference of dv.
    void blob(const cv::Rect& r, int dv, uchar level = 255) {
        region(r).setTo(level);
        expr(r).setTo(cv::Scalar::all(128 + dv));
    }
};

TEST(ExprParts, StrayPatchesAndBrokenBrows) {
    struct Case {
        const char* name;
        std::function<void(PartsFolder&)> change;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing", [](PartsFolder&) {}, {}},
        {"no parts at all", [](PartsFolder& f) { f.with_parts = false; }, {}},
        {"a blob touching the eye band",
         [](PartsFolder& f) {
             f.blob({40, 85, 40, 40}, 120);
         },
         {}},
        {"19 px",
         [](PartsFolder& f) {
             f.blob({10, 150, 19, 1}, 60);
         },
         {}},
        {"20 px at 18",
         [](PartsFolder& f) {
             f.blob({10, 150, 20, 1}, 18);
         },
         {"⚠ 表情「喜び」の貼る範囲に、目とつながっていない塊（位置 19,150・面積 "
          "20・元の絵との色の差 18）＝シミになるおそれ"}},
        {"20 px at 17",
         [](PartsFolder& f) {
             f.blob({10, 150, 20, 1}, 17);
         },
         {}},
        {"a region stored as 0/1",
         [](PartsFolder& f) {
             f.blob({10, 150, 20, 1}, 18, 1);
         },
         {"⚠ 表情「喜び」の貼る範囲に、目とつながっていない塊（位置 19,150・面積 "
          "20・元の絵との色の差 18）＝シミになるおそれ"}},
        {"three strokes and a speck",
         [](PartsFolder& f) {
             cv::rectangle(f.brow, cv::Rect(90, 10, 25, 10), cv::Scalar::all(255), cv::FILLED);
             cv::rectangle(f.brow, cv::Rect(10, 10, 10, 10), cv::Scalar::all(255), cv::FILLED);
         },
         {"⚠ 眉「ふつう」の大きな塊が 3 個（左右1本ずつなら2個）＝断片・欠けのおそれ"}},
        {"one stroke",
         [](PartsFolder& f) { f.brow(cv::Rect(120, 40, 40, 10)).setTo(0); },
         {"⚠ 眉「ふつう」の大きな塊が 1 個（左右1本ずつなら2個）＝断片・欠けのおそれ"}},
    };
    for (const Case& c : cases) {
        PartsFolder f;
        c.change(f);
        EXPECT_EQ(f.check(), c.lines) << c.name;
    }
    PartsFolder f;
    f.check();
    fs::remove(f.C / "口目/parts.json");
    EXPECT_THROW(check_expr_parts::check(f.C), std::exception);
}

TEST(QualityGate, GeneratedCharacterPassesAndBrokenPartsFail) {
    testlib::TempDir tmp;
    const fs::path C = copy_of_truth(tmp);
    const std::string text = pelmora::read_file(C / "char.json");
    auto r = testlib::run_pelmora({"--run", "quality_gate", C.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "✅ キャラ　染み 0　髪の欠け ")) << r.output;
    EXPECT_TRUE(has(r.output, "　目の二重(喜び) ")) << r.output;
    const ojson j = pelmora::read_json(C / "品質ゲート.json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"日時", "合格", "数値", "基準", "問題"}));
    EXPECT_EQ(j["合格"], true);
    EXPECT_EQ(j["数値"].size(), 7u);
    const cv::Mat marked = pelmora::read_rgb(C / "確認_品質ゲート.jpg");
    EXPECT_EQ(marked.size(), cv::Size(640, 480));
    EXPECT_EQ(pelmora::read_file(C / "char.json"), text);

    // The front hair moved 20 px to the side and a dark stain on the light body: both found.
    const fs::path front = C / "部品/長い髪/前の髪.png";
    const cv::Mat f = pelmora::read_rgba(front);
    cv::Mat moved = cv::Mat::zeros(f.size(), f.type());
    f.colRange(0, f.cols - 20).copyTo(moved.colRange(20, f.cols));
    pelmora::write_image(front, moved);
    r = testlib::run_pelmora({"--run", "quality_gate", C.string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "❌ キャラ　")) << r.output;
    EXPECT_TRUE(has(r.output, "\n   ⚠ ")) << r.output;
    EXPECT_EQ(pelmora::read_json(C / "品質ゲート.json")["合格"], false);

    // A folder the loader refuses: its message and status 1 from each check tool.
    fs::remove(C / "部品/口目/parts.json");
    for (const char* tool : {"quality_gate", "check_expr_parts"}) {
        r = testlib::run_pelmora({"--run", tool, C.string()});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "parts.json")) << r.output;
    }
    r = testlib::run_pelmora({"--run", "still", (tmp / "s.jpg").string(), C.string()});
    EXPECT_EQ(r.status, 1) << r.output;
}

TEST(QualityGate, CharJsonSurvivesAFailedOrKilledEyeRender) {
    testlib::TempDir tmp;
    const fs::path C = copy_of_truth(tmp);
    const std::string text = pelmora::read_file(C / "char.json");
    const fs::path record = C / "char.json.品質ゲート中";
    // Starts the gate and waits for its doubled-eye render (the record of char.json appears).
    auto start = [&] {
        auto child = std::make_unique<pelmora::proc::Child>(
            std::vector<std::string>{PELMORA_EXE, "--run", "quality_gate", C.string()},
            pelmora::proc::Options{.out = pelmora::proc::Out::merge});
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(fs::exists(record));
        return child;
    };
    // The renderer killed: the eye check fails, the gate says so, char.json is as it was.
    {
        auto gate = start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (pid_t p : children_of(gate->pid())) ::kill(p, SIGKILL);
        std::string out, line;
        while (gate->read_line(line)) out += line + "\n";
        EXPECT_EQ(gate->wait(), 1) << out;
        EXPECT_TRUE(has(out, "⚠ 目の二重の確認ができなかった: ")) << out;
        EXPECT_EQ(pelmora::read_file(C / "char.json"), text);
        EXPECT_FALSE(fs::exists(record));
    }
    // The gate itself killed, with its renderer, while char.json is changed.
    auto kill_gate = [&] {
        auto gate = start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto kids = children_of(gate->pid());
        ::kill(gate->pid(), SIGKILL);
        for (pid_t p : kids) ::kill(p, SIGKILL);
        gate->wait();
    };
    // The next run gives the text back.
    {
        kill_gate();
        EXPECT_NE(pelmora::read_file(C / "char.json"), text);
        quality_gate::restore_char_json(C);
        EXPECT_EQ(pelmora::read_file(C / "char.json"), text);
        EXPECT_FALSE(fs::exists(record));
    }
    // Killed again, then a newer char.json written (as a build does): the stale record never
    // puts the old text back over it.
    {
        kill_gate();
        ojson newer = character::read(C);
        newer["長い髪の切り替え幅px"] = 70;
        character::write(C, newer);
        const std::string newer_text = pelmora::read_file(C / "char.json");
        quality_gate::restore_char_json(C);
        EXPECT_EQ(pelmora::read_file(C / "char.json"), newer_text);
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST(QualityGate, DoubledEyesAreSkippedWithoutTheTestedExpressions) {
    testlib::TempDir tmp;
    const fs::path C = copy_of_truth(tmp);
    ojson j = character::read(C);
    ojson kinds = ojson::object();
    for (const auto& [k, v] : j["表情"]["種類"].items())
        if (k != "喜び" && k != "怒り" && k != "悲しみ" && k != "ジト目") kinds[k] = v;
    j["表情"]["種類"] = kinds;
    character::write(C, j);
    const auto eyes = quality_gate::check_double_eyes(C);
    EXPECT_TRUE(eyes.ratios.empty());
    EXPECT_TRUE(eyes.problems.empty());
}

TEST(StillSheet, ThreeCharactersAndMissingExpressionsInGrey) {
    testlib::TempDir tmp;
    const fs::path a = copy_of_truth(tmp), b = tmp / "b";
    chargen::write_character_folder(chargen::Character({.hair = chargen::Hair::short_hair,
                                                        .bangs = false,
                                                        .width = 384,
                                                        .height = 576,
                                                        .seed = 3}),
                                    b, {.expressions = {"喜び"}});
    const fs::path out = tmp / "確認.jpg";
    const auto r =
        testlib::run_pelmora({"--run", "still", out.string(), a.string(), b.string(), a.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(pelmora::trim(r.output), out.string());
    const cv::Mat sheet = pelmora::read_rgb(out);
    ASSERT_EQ(sheet.size(), cv::Size(1440, 1350));
    // Row 2 has only 喜び: its last two tiles are plain grey; every other tile is a face.
    auto flat = [&](int row, int col) {
        cv::Scalar mean, sd;
        cv::meanStdDev(sheet(cv::Rect(col * 360 + 20, row * 450 + 20, 320, 410)), mean, sd);
        return sd[0] < 3 && std::abs(mean[0] - 225) < 3;
    };
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
            EXPECT_EQ(flat(row, col), row == 1 && col >= 2) << row << "," << col;
    // Kept for a look, not committed.
    fs::create_directories(PELMORA_ARTIFACTS);
    fs::copy_file(out, fs::path(PELMORA_ARTIFACTS) / "still_sheet.jpg",
                  fs::copy_options::overwrite_existing);

    EXPECT_EQ(testlib::run_pelmora({"--run", "still", out.string()}).status, 1);
}
