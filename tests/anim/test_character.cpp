/*
 * Tests how a character folder's char.json is written and read, and how the renderer answers a
 * damaged folder. The second test generates one good folder, copies it for each case, spoils the
 * copy in a single way and runs the rig tool on it as a separate program. Status, message and
 * absence of a video are checked together. A last run on the unspoiled folder shows that folder
 * and voice do render, so the refusals come from the damage.
 */
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/character.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;
using testlib::TempDir;

TEST(CharacterFolder, TextFormAndReadersRule) {
    ojson j = ojson::object();
    j["基準"] = "基準.png";
    j["前髪"] = nullptr;
    j["表情"] = {{"種類", ojson::object()}, {"前髪の下に貼る", false}};
    // The expected text fixes the form: keys in the order they were added, one space of indent per
    // level, Japanese unescaped, and an empty object as {} on one line.
    EXPECT_EQ(character::dump(j),
              "{\n \"基準\": \"基準.png\",\n \"前髪\": null,\n \"表情\": {\n  \"種類\": {},\n  "
              "\"前髪の下に貼る\": false\n }\n}");
    const ojson r =
        ojson::parse(R"({"a": null, "b": {}, "c": "", "d": [], "e": "x", "f": 0, "g": false})");
    // Null and empty objects, strings and lists count as absent, just like a key that is not
    // there; 0 and false are real values and count as present.
    const std::pair<const char*, bool> cases[] = {{"a", false}, {"b", false},   {"c", false},
                                                  {"d", false}, {"e", true},    {"f", true},
                                                  {"g", true},  {"none", false}};
    for (auto [key, want] : cases) EXPECT_EQ(character::present(r, key), want) << key;
    EXPECT_EQ(character::join("/x/キャラ", "部品/口目"), fs::path("/x/キャラ/部品/口目"));
}

namespace {

// Overwrites the picture in place. IMREAD_UNCHANGED keeps the alpha channel, so the size is the
// only property the case spoils.
void resize_file(const fs::path& p, cv::Size size) {
    cv::Mat img = cv::imread(p.string(), cv::IMREAD_UNCHANGED), out;
    cv::resize(img, out, size);
    cv::imwrite(p.string(), out);
}

// Needs a char.json that can still be read, so the cases with broken JSON write the text directly
// instead.
void edit_json(const fs::path& dir, const std::function<void(ojson&)>& f) {
    ojson j = character::read(dir);
    f(j);
    character::write(dir, j);
}

}  // namespace

// Malformed folders never crash the renderer or pass as a video: each is a clear message,
// status 1 and no output file.
TEST(CharacterFolder, MalformedFoldersAreRefusedBeforeRendering) {
    TempDir tmp;
    const fs::path good = tmp / "good", wav = tmp / "v.wav", lab = tmp / "v.lab";
    chargen::write_character_folder(chargen::Character({.width = 128, .height = 193}), good,
                                    {.expressions = {"喜び"}});
    // The sounds add up to 0.5 s, about five frames at the 10 fps used below, which keeps the one
    // real render short.
    testlib::write_voice(wav, lab, {{"pau", 0.1}, {"a", 0.3, 200}, {"pau", 0.1}}, 16000);
    // 193 × 100 / 128 is 150.8, rounded to 151, so comparing proportions alone would let this
    // picture through.
    const cv::Size other(100, 151);  // the same proportions, another size

    // spoil receives the path of the copy, and says is a piece of text that must appear somewhere
    // in the program's output.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string says;
    } cases[] = {
        {"bangs layer of another size",
         [&](const fs::path& d) { resize_file(d / "部品/前髪.png", other); },
         "「前髪」「部品」の絵の大きさが基準の絵と違う（100×151、基準 128×193）"},
        {"brows without 眉なし",
         [](const fs::path& d) { edit_json(d, [](ojson& j) { j["眉"].erase("眉なし"); }); },
         "char.json の「眉」に「眉なし」がない"},
        {"closed mouth of another size",
         [&](const fs::path& d) { resize_file(d / "部品/口目/closed.png", other); },
         "の絵の大きさが基準の絵と違う"},
        {"not JSON", [](const fs::path& d) { testlib::write_text(d / "char.json", "{\"口目\": "); },
         "char.json"},
        {"not an object", [](const fs::path& d) { testlib::write_text(d / "char.json", "[1, 2]"); },
         "char.json が { } のオブジェクトではない"},
        {"parts folder is a number",
         [](const fs::path& d) { edit_json(d, [](ojson& j) { j["口目"] = 3; }); },
         "char.json の「口目」が文字列ではない"},
        {"bangs is a list",
         [](const fs::path& d) { edit_json(d, [](ojson& j) { j["前髪"] = {1}; }); },
         "char.json の「前髪」がオブジェクトではない"},
        {"expression picture missing",
         [](const fs::path& d) { fs::remove(d / "部品/表情/喜び.png"); },
         "char.json の「表情」「種類」「喜び」「絵」のファイルがない"},
        {"truncated PNG",
         [](const fs::path& d) {
             // Keeping the first half leaves the PNG header intact but cuts off the closing chunk.
             const std::string bytes = pelmora::read_file(d / "部品/眉/ふつう.png");
             pelmora::write_file_atomic(d / "部品/眉/ふつう.png",
                                        bytes.substr(0, bytes.size() / 2));
         },
         "char.json の「眉」「種類」「ふつう」の絵を読めない"},
        {"not a picture",
         [](const fs::path& d) { testlib::write_text(d / "codex/前髪を緑.png", "hello"); },
         "char.json の「前髪」「緑」の絵を読めない"},
        // Whole from the outside (header and closing chunk), broken inside: named when decoded.
        {"PNG broken inside",
         [](const fs::path& d) {
             std::string bytes = pelmora::read_file(d / "部品/眉/ふつう.png");
             // Overwrites 64 bytes from the middle and keeps the length, so the file must have at
             // least 128 bytes.
             std::fill(bytes.begin() + bytes.size() / 2, bytes.begin() + bytes.size() / 2 + 64,
                       '\xFF');
             pelmora::write_file_atomic(d / "部品/眉/ふつう.png", bytes);
         },
         "絵を読めない: "},
        {"long-hair folder without its back hair",
         [](const fs::path& d) { fs::remove(d / "部品/長い髪/後ろ髪.png"); },
         "char.json の「長い髪」に 後ろ髪.png がない"},
        {"switch list of numbers",
         [](const fs::path& d) {
             edit_json(d, [](ojson& j) { j["表情"]["切り替えで表す表情"] = {1, 2}; });
         },
         "「表情」「切り替えで表す表情」が文字列の並びではない"},
        {"mascot glow range of text",
         [](const fs::path& d) {
             edit_json(d, [](ojson& j) { j["マスコット"] = {{"光", "つよく"}}; });
         },
         "「マスコット」「光」が2つの数の並びではない"},
        {"parts.json without eyes",
         [](const fs::path& d) {
             testlib::write_text(d / "部品/口目/parts.json", R"({"mouth": [1, 2, 3, 4]})");
         },
         "parts.json に口の範囲と 2 つの目の範囲がない"},
        {"folder name longer than the system allows",
         [](const fs::path& d) {
             // Common file systems allow 255 bytes in a name, so with 300 the lookup itself fails
             // with an error rather than a plain "not found"; the user should still get the
             // ordinary message.
             edit_json(d, [](ojson& j) { j["口目"] = std::string(300, 'T') + "/口目"; });
         },
         "char.json の「口目」のフォルダがない"},
        {"no folder at all", [](const fs::path& d) { fs::remove_all(d); },
         "キャラフォルダが見つからない"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = tmp / ("case" + std::to_string(n++)), out = tmp / "out.mp4";
        // Each case gets a fresh copy, so damage never adds up and good stays whole for the last
        // run.
        fs::copy(good, dir, fs::copy_options::recursive);
        c.spoil(dir);
        const auto r = testlib::run_pelmora(
            {"--run", "rig", "--char", dir.string(), wav.string(), out.string(), "--fps", "10"});
        // Exactly 1 is wanted, not just any failure: a crash of the child would not count as a
        // refusal.
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }

    // A voice record of odd types means no credit card, not a stopped video.
    testlib::write_text(tmp / "voice_info.json", R"({"engine": 1, "voice": ["x"]})");
    // The record just written lies beside v.wav, where the voice's details are looked up, so this
    // run meets its odd types.
    const auto r = testlib::run_pelmora({"--run", "rig", "--char", good.string(), wav.string(),
                                         (tmp / "ok.mp4").string(), "--fps", "10"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(tmp / "ok.mp4"));
}
