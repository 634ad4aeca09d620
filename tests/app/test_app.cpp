#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <thread>

#include "app/catalogue.hpp"
#include "app/pictures.hpp"
#include "app/quota.hpp"
#include "app/server.hpp"
#include "common/drawings.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "tests/app/client.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;

using namespace studio_test;

namespace {

// Every file under a folder with its bytes, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by full path, so comparing two maps shows added, removed and rewritten files alike.
    // Empty folders and modification times are not recorded. Paths with a cache folder in them are
    // skipped, because asking for a thumbnail may add a file there without the user's data having
    // changed.
    std::map<std::string, std::string> out;
    // The iterator does not descend into folder symlinks by default, so a file behind a planted
    // link is recorded once, under its real path.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().string().find("/cache/") == std::string::npos)
            out[e.path().string()] = pelmora::read_file(e.path());
    return out;
}

}  // namespace

// Follows one settings file through three saves and then a corrupt state. The view returned by
// settings() and the raw file are checked apart, because they differ on purpose: the view fills in
// defaults, the file keeps what was saved.
TEST(Settings, ViewDefaultsAndKeysThatSurvive) {
    Studio s;
    ojson v = studio::settings(s.pl);
    EXPECT_EQ(v["chars_dir"], (s.tmp / "キャラ").string());
    EXPECT_EQ(v["dev"], false);
    // An empty folder setting counts as not set: the view still gives the default folder, while
    // the file keeps the empty string, as the byte comparison below shows.
    studio::save_setting(s.pl, "chars_dir", "");
    EXPECT_EQ(studio::settings(s.pl)["chars_dir"], (s.tmp / "キャラ").string());
    studio::save_setting(s.pl, "sample_installed", true);
    studio::save_setting(s.pl, "dev", true);
    const ojson file = pelmora::read_json(s.pl.settings_file);
    EXPECT_EQ(file["sample_installed"], true);
    EXPECT_EQ(studio::settings(s.pl)["dev"], true);
    // Compared byte for byte: two-space indent, no newline at the end, and keys in the order they
    // were first saved. A save that dropped or reordered the other keys would fail here.
    EXPECT_EQ(pelmora::read_file(s.pl.settings_file),
              "{\n  \"chars_dir\": \"\",\n  \"sample_installed\": true,\n  \"dev\": true\n}");
    // A settings file that is not JSON must give the defaults, not an exception, or a damaged file
    // would keep the studio from showing its settings at all.
    testlib::write_text(s.pl.settings_file, "not json");
    EXPECT_EQ(studio::settings(s.pl)["work_dir"], (s.tmp / "声と動画").string());
}

TEST(Settings, SafeNamesAndThePathCheck) {
    // Pairs of typed name and resulting name, where nullopt as the result means the name is
    // refused. Trimming comes before the removal of forbidden characters: "/ x" has no outer space
    // to trim, then loses the slash and ends as " x". Full-width slashes are ordinary characters
    // and stay. The entries with NUL pass an explicit length, since a plain literal would end at
    // the NUL.
    const std::pair<std::optional<std::string>, std::optional<std::string>> names[] = {
        {"  ", std::nullopt},
        {"..", std::nullopt},
        {"a/b:c", "abc"},
        {"\u3000ミク\u3000", "ミク"},
        {std::nullopt, std::nullopt},
        {"/ x", " x"},
        {"ａ／ｂ", "ａ／ｂ"},
        {"\\/:*?\"<>|", std::nullopt},
        // Control characters go before the "." test: "." + NUL named the characters folder itself.
        {std::string(".\0", 2), std::nullopt},
        {std::string("..\0", 3), std::nullopt},
        {"\x01..\x7f", std::nullopt},
        {"ミ\tク\n", "ミク"}};
    for (const auto& [in, out] : names)
        EXPECT_EQ(studio::safe_name(in), out) << in.value_or("(none)");
    Studio s;
    const fs::path chars = studio::chars_dir(s.pl);
    testlib::write_text(s.tmp / "outside/secret.txt", "x");
    // The link sits inside the characters folder but leads out of it, so a check on the written
    // path alone would let link/secret.txt through. The checks below need the resolved path.
    fs::create_directory_symlink(s.tmp / "outside", chars / "link");
    EXPECT_TRUE(studio::allowed(s.pl, chars));
    // Nothing exists at x/y.png, so the check must also work for paths that are yet to be created.
    EXPECT_TRUE(studio::allowed(s.pl, chars / "x/y.png"));
    EXPECT_FALSE(studio::allowed(s.pl, s.tmp));
    EXPECT_FALSE(studio::allowed(s.pl, chars / "link/secret.txt"));
    EXPECT_FALSE(studio::allowed(s.pl, chars / "../outside/secret.txt"));
    // A sibling folder whose name merely begins with the root's name. Comparing the paths as plain
    // strings would accept it; the comparison has to go by whole path components.
    EXPECT_FALSE(studio::allowed(s.pl, s.tmp / "キャラx"));
    // Both characters are removed from "<>", which leaves no name, so no path can be built.
    EXPECT_THROW(studio::char_path(s.pl, "<>"), pelmora::InvalidArgument);
    // What is changed or removed lies strictly inside its root, symlinks followed.
    EXPECT_EQ(studio::strictly_inside(chars, chars / "ミク"), chars / "ミク");
    // The root itself is refused in each spelling, including "." and "../キャラ", which resolve back
    // to it: a delete given the root would take all characters with it. This is stricter than
    // allowed(), which accepts the root.
    for (const fs::path& p : {chars, chars / ".", chars / "..", chars / "link",
                              chars / "link/secret.txt", chars / "../キャラ"})
        EXPECT_THROW(studio::strictly_inside(chars, p), pelmora::InvalidArgument) << p;
    // "link" is a valid name as text, so only resolving the symlink can refuse it.
    EXPECT_THROW(studio::char_path_to_change(s.pl, "link"), pelmora::InvalidArgument);
    // One truth rule: an empty text is false.
    for (const auto& [v, t] : std::vector<std::pair<ojson, bool>>{{"", false},
                                                                  {"x", true},
                                                                  {0, false},
                                                                  {1, true},
                                                                  {nullptr, false},
                                                                  {ojson::array(), false},
                                                                  {ojson::object(), false}})
        EXPECT_EQ(studio::truth(v), t) << v.dump();
}

// Takes one character from an empty folder to a partly drawn one, checking the expected picture
// list, the summary and the redraw rules at each step. The counts depend on the hair type: 34
// pictures while it is undecided, 27 for short hair with a brow mask on the face.
TEST(Catalogue, ExpectedPicturesGroupsAndRedraws) {
    Studio s;
    const fs::path C = s.character("ミク");
    auto info = studio::char_info(s.pl, C);
    EXPECT_EQ(info["status"], "部品なし");
    EXPECT_EQ(info["codex_total"], 34);
    EXPECT_EQ(info["codex_done"], 0);
    EXPECT_TRUE(info["hair"].is_null());
    // Short hair with a face-level brow mask: no bangs, no long-hair crops.
    testlib::write_text(C / "codex/髪型.txt", "short\n");
    pelmora::write_image(C / "codex/眉を青.png", cv::Mat(4, 4, CV_8UC3));
    auto list = studio::expected(C);
    // Writing 髪型.txt and the mask changes the list with no other call in between, so expected()
    // works from what is in the folder at the time.
    EXPECT_EQ(list.size(), 27u);
    EXPECT_TRUE(
        std::any_of(list.begin(), list.end(), [](const auto& e) { return e.rel == "眉なし.png"; }));
    info = studio::char_info(s.pl, C, true);
    EXPECT_EQ(info["status"], "作りかけ");
    EXPECT_EQ(info["codex_done"], 1);
    EXPECT_EQ(info["parts"], ojson::parse(R"([{"name": "眉", "files": ["眉を青.png"]}])"));
    // The gate's last verdict: none before a gate ran, then its problems (text only).
    EXPECT_TRUE(info["gate"].is_null());
    // The problem list holds a text and the number 3; only the text may reach the summary. 日時
    // becomes "when", and "picture" is null here.
    testlib::write_text(C / "品質ゲート.json",
                        R"({"日時": "2026-12-18 09:00", "合格": false, "問題": ["⚠ 横筋", 3]})");
    EXPECT_EQ(studio::char_info(s.pl, C, true)["gate"],
              ojson::parse(R"({"passed": false, "when": "2026-12-18 09:00",
                               "problems": ["⚠ 横筋"], "picture": null})"));
    // Tied hair: the root cut's names.
    list = studio::expected(C, "tied");
    // The hair type passed as an argument is used in place of the one in 髪型.txt, which still says
    // short. That lets a plan be counted before the choice is saved.
    std::vector<std::string> rels;
    for (const auto& e : list) rels.push_back(e.rel);
    for (const char* r :
         {"長い髪なし_根本.png", "長い髪を塗り分け_根本.png", "長い髪_根本/後ろ_右.png"})
        EXPECT_NE(std::find(rels.begin(), rels.end(), r), rels.end()) << r;
    EXPECT_EQ(studio::expected(C, "tied", true, true).size(), list.size() + 16);

    // The group is taken mainly from the file name, not the folder: 前髪なし/眉なし.png belongs to the
    // brows although it lies in the folder for pictures without bangs. An expression's mask is
    // grouped under the expression, so 喜び_眉を青 gives 喜び. The picture without bangs belongs to no
    // group.
    const std::pair<const char*, std::optional<std::string>> parts[] = {
        {"表情/喜び_眉を青.png", "喜び"},
        {"前髪なし/blink_half.png", "まばたき"},
        {"前髪なし/眉なし.png", "眉"},
        {"前髪なし/前髪なし.png", std::nullopt},
        {"a.png", "口の形"},
        {"長い髪_根本/前_左.png", "長い髪"},
        {"前髪/前髪.png", "前髪"}};
    for (const auto& [rel, part] : parts) EXPECT_EQ(studio::part_of(rel), part) << rel;
    // Redrawing a picture makes those derived from it stale. An expression takes its own brow mask
    // along; the mask has nothing after it, so the chain ends there.
    EXPECT_EQ(studio::depends(C, "表情/照れ.png"),
              std::vector<std::string>{"表情/照れ_眉を青.png"});
    EXPECT_TRUE(studio::depends(C, "表情/照れ_眉を青.png").empty());
    EXPECT_EQ(studio::depends(C, "前髪を緑.png"), std::vector<std::string>{"前髪/前髪.png"});
    // A second character with no hair type written, so its list of dependants is not narrowed by
    // short hair as the first one's is.
    const fs::path D = s.character("ルカ");
    const auto after_nb = studio::depends(D, "前髪なし/前髪なし.png");
    EXPECT_EQ(after_nb.front(), "前髪なし/blink_half.png");
    EXPECT_EQ(after_nb.back(), "表情/ジト目_眉を青.png");
    EXPECT_EQ(studio::depends(D, "長い髪を塗り分け.png").size(), 4u);

    // A finished character; the list is in name order.
    testlib::write_text(D / "char.json",
                        R"({"基準": "基準.png", "前髪": null, "長い髪": "部品/長い髪"})");
    // Two folders exist by now. ミク sorts before ルカ, so index 1 is the character that was just
    // given a char.json.
    const ojson chars = studio::list_chars(s.pl);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0]["name"], "ミク");
    EXPECT_EQ(chars[1]["status"], "完成");
    // With this char.json the total is 31 instead of the 34 counted for a fresh character.
    EXPECT_EQ(chars[1]["codex_total"], 34 - 3);
}

// Covers the ways material enters the studio: pictures found in the sources folder, a new
// character made from one of them, and recorded voices read back from their folders.
TEST(Catalogue, SourcesNewCharactersAndVoices) {
    Studio s;
    const fs::path src = s.tmp / "sources";
    // Alpha is 0 everywhere while the colour is not. The base picture must later read (10, 20,
    // 30), which shows that alpha is dropped and not blended against a background.
    const cv::Mat pic(40, 30, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    // 250 pictures, one a second apart: the newest 200 are listed, newest first.
    const auto now = fs::file_time_type::clock::now();
    // Odd numbers go to the dated ミク folder and multiples of three are named 正面. So 249 is 正面249
    // in the ミク folder and 248 is 12_笑顔248 in ルカ. A higher number means a newer file, so the 200
    // listed run from 249 down to 50.
    for (int i = 0; i < 250; ++i) {
        const fs::path f =
            src / (i % 2 ? "240101-120000_ミク" : "ルカ") /
            (i % 3 ? "12_笑顔" + std::to_string(i) + ".png" : "正面" + std::to_string(i) + ".png");
        pelmora::write_image(f, pic);
        fs::last_write_time(f, now - std::chrono::seconds(1000 - i));
    }
    // These two are newer than all the numbered pictures, yet the list must still start with
    // 正面249. So 並び.png and a picture lying directly in the sources folder are left out.
    pelmora::write_image(src / "ルカ/並び.png", pic);
    pelmora::write_image(src / "直下.png", pic);
    const ojson list = studio::list_sources(s.pl);
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list[0]["path"], (src / "240101-120000_ミク/正面249.png").string());
    // A 正面 picture is named after its folder without the date prefix; other pictures keep their
    // own name without the leading number, so 12_笑顔248 becomes 笑顔248.
    EXPECT_EQ(list[0]["name"], "ミク");
    EXPECT_EQ(list[0]["folder"], "240101-120000_ミク");
    EXPECT_EQ(list[1]["name"], "笑顔248");
    EXPECT_EQ(list[199]["path"], (src / "ルカ/12_笑顔50.png").string());

    // A new character: RGB base picture, alpha dropped; the name taken only once.
    const fs::path C = studio::new_char(s.pl, " ミ/ク ", (src / "ルカ/並び.png").string());
    EXPECT_EQ(C, s.tmp / "キャラ/ミク");
    const cv::Mat base = pelmora::read_rgb(C / "基準.png");
    EXPECT_EQ(base.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    const auto before = pelmora::read_file(C / "基準.png");
    // The second call must fail before it writes anything: the base picture is compared with the
    // bytes read beforehand.
    EXPECT_THROW(studio::new_char(s.pl, "ミク", (src / "ルカ/並び.png").string()),
                 pelmora::InvalidArgument);
    EXPECT_EQ(pelmora::read_file(C / "基準.png"), before);
    EXPECT_THROW(studio::new_char(s.pl, "テト", (s.tmp / "none.png").string()),
                 pelmora::InvalidArgument);
    // A picture that claims 9000 px or more pixels than its bytes hold is refused before decoding.
    std::string png = pelmora::read_file(src / "ルカ/並び.png");
    // Overwrites only the width at byte 16 and the height at byte 20 of a real PNG, highest byte
    // first. For 9000, which is 0x2328, the four bytes are 00 00 23 28. The picture data stays
    // that of 30 × 40 pixels.
    auto set_size = [&](uint32_t w, uint32_t h) {
        std::string p = png;
        for (int i = 0; i < 4; ++i)
            p[16 + i] = static_cast<char>(w >> (24 - 8 * i)),
                   p[20 + i] = static_cast<char>(h >> (24 - 8 * i));
        testlib::write_text(s.tmp / "bomb.png", p);
    };
    // The first size breaks the limit on one side although it has only 90,000 pixels. The second
    // keeps both sides under 9000 but claims 64 million pixels.
    for (const auto& [w, h] : {std::pair{9000u, 10u}, std::pair{8000u, 8000u}}) {
        set_size(w, h);
        EXPECT_THROW(studio::new_char(s.pl, "テト", (s.tmp / "bomb.png").string()),
                     pelmora::InvalidArgument)
            << w;
    }
    // All the refused attempts used this name. A folder left behind would show up as an empty
    // character and block the name for a later try.
    EXPECT_FALSE(fs::exists(s.tmp / "キャラ/テト"));

    // Voices: any folder with voice.wav, newest first; a VoicePeak record; a broken WAV.
    const fs::path w = s.tmp / "声と動画/ミク";
    testlib::write_text(w / "241201-100000_あいさつ/voice.wav", "not a wav");
    testlib::write_text(w / "241201-100000_あいさつ/台本の控え.json",
                        R"({"narrator": "Frimomen"})");
    // The second entry has no text. It must still give an empty line, so that the lines stay in
    // step with the entries.
    testlib::write_text(w / "241201-100000_あいさつ/emotions.json",
                        R"([{"text": "こんにちは"}, {"happy": 1}])");
    // A folder without voice.wav is no voice yet, so two entries are expected from three folders.
    testlib::write_text(w / "空/台本.txt", "x");
    const fs::path v2 = w / "241202-100000_読み込み_x";
    // The header holds NUL bytes, so its length of 44 is given explicitly; without it the string
    // would end at the first NUL. The 32000 bytes of silence after it must be reported as 1.0
    // second.
    pelmora::write_file_atomic(
        v2 / "voice.wav",
        std::string("RIFF\x24\x7d\0\0WAVEfmt "
                    "\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\x7d\0\0",
                    44) +
            std::string(32000, '\0'));
    testlib::write_text(v2 / "a.mp4", "");
    fs::last_write_time(w / "241201-100000_あいさつ/voice.wav", now - std::chrono::seconds(100));
    const ojson voices = studio::voices_of(s.pl, "ミク");
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0]["id"], "241202-100000_読み込み_x");
    EXPECT_EQ(voices[0]["seconds"], 1.0);
    EXPECT_EQ(voices[0]["videos"], ojson::array({(v2 / "a.mp4").string()}));
    EXPECT_EQ(voices[1]["engine"], "VoicePeak");
    EXPECT_EQ(voices[1]["voice"], "Frimomen");
    // A voice.wav that cannot be read as WAV leaves its voice in the list with an unknown length,
    // instead of failing the whole list.
    EXPECT_TRUE(voices[1]["seconds"].is_null());
    EXPECT_EQ(voices[1]["lines"], ojson::array({"こんにちは", ""}));
}

TEST(Server, RoutesAndTheirAnswers) {
    Served s;
    const int p = s.port;
    auto st = get(p, "/api/status");
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(st.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(st.headers["cache-control"], "no-store");
    EXPECT_EQ(st.json()["settings"]["dev"], false);
    EXPECT_TRUE(st.headers.count("access-control-allow-origin") == 0);
    struct Case {
        std::string method, target, body;
        int status;
        std::string has;
    } cases[] = {
        {"GET", "/api/char?name=" + enc("<>"), "", 400, "キャラの名前が正しくない"},
        {"GET", "/api/char?name=" + enc("ない"), "", 404, "見つからない"},
        {"GET", "/api/chars", "", 200, "[]"},
        {"GET", "/api/plan?name=" + enc("新"), "", 200, "\"need\":34,\"total\":34,\"ask_hair\":1"},
        {"GET", "/api/plan?name=" + enc("新") + "&hair=short&extra=0&variety=1", "", 200,
         "\"total\":38,\"ask_hair\":0"},
        {"GET", "/api/nothing", "", 404, "見つからない"},
        {"GET", "/", "", 200, "<title>Pelmora</title>"},
        {"GET", "/index.html", "", 200, "<title>Pelmora</title>"},
        {"GET", "/missing.js", "", 404, "見つからない"},
        {"POST", "/api/nothing", "{}", 404, "見つからない"},
        {"POST", "/api/settings/dev", "not json", 400, "parse error"},
        {"POST", "/api/settings/dev", "[1]", 400, "オブジェクトでない"},
        {"POST", "/api/settings/choose", R"({"key": "dev"})", 400, "知らない設定"},
        {"POST", "/api/settings/reset", R"({"key": "dev"})", 200, "\"dev\":false"},
        {"POST", "/api/settings/dev", R"({"on": 1})", 200, "\"dev\":true"},
        {"POST", "/api/open", R"({"path": "/etc"})", 400, "置き場所の中のフォルダだけ開ける"},
        {"POST", "/api/char/new", R"({"name": "ミク", "src": "/nowhere.png"})", 400,
         "絵のファイルが見つからない"},
    };
    for (const Case& c : cases) {
        const Answer a = c.method == "GET" ? get(p, c.target) : post(p, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
        EXPECT_NE(a.body.find(c.has), std::string::npos) << c.target << " " << a.body;
    }
    // The chooser needs a screen; without one the page is told to type the path.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const Answer choose = post(p, "/api/settings/choose", R"({"key": "chars_dir"})");
    EXPECT_EQ(choose.status, 400);
    EXPECT_NE(choose.body.find("場所を文字で入力"), std::string::npos) << choose.body;
    // A new character from a picture, then its full summary.
    pelmora::write_image(s.tmp / "home/pic.png", cv::Mat(40, 30, CV_8UC3, cv::Scalar::all(90)));
    Answer made = post(p, "/api/char/new", R"({"name": "ミク", "src": "~/pic.png"})");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["name"], "ミク");
    const Answer full = get(p, "/api/char?name=" + enc("ミク"));
    // Every drawing a build of it will ask for (with bangs and long hair until the build knows).
    std::vector<std::string> listed, planned;
    const ojson summary = full.json();
    for (const auto& i : summary["images"]) listed.push_back(i["rel"]);
    drawings::Plan plan;
    plan.expressions.insert(plan.expressions.end(), drawings::EXTRA_EXPRESSIONS.begin(),
                            drawings::EXTRA_EXPRESSIONS.end());
    for (const auto& d : drawings::list(plan)) planned.push_back(d.rel);
    EXPECT_EQ(listed, planned);
    EXPECT_EQ(listed.size(), 34u);
    EXPECT_EQ(full.json()["jobs"], ojson::array());
}

TEST(Server, FilesWithByteRangesAndThumbnails) {
    Served s;
    const int p = s.port;
    const fs::path f = s.tmp / "キャラ/data.wav";  // byte ranges are what players ask for
    std::string bytes(1000, '\0');
    // A period of 251 does not divide the offsets used below, so a slice from the wrong place has
    // different bytes. Byte 900, for example, is 147 and not 0.
    for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>(i % 251);
    pelmora::write_file_atomic(f, bytes);
    const std::string q = "/file?p=" + enc(f.string());
    // start and length give the part of the 1000 bytes expected back. An end past the file is cut:
    // 990-5000 gives 10 bytes. A suffix longer than the file gives all of it. A backwards range or
    // another unit is ignored and answered 200 in full. Of several ranges only the first is
    // served. A start at or beyond the size gives 416, even when the number does not fit in 64
    // bits.
    struct Case {
        std::string range;
        int status;
        size_t start, length;
    } cases[] = {
        {"", 200, 0, 1000},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=-100", 206, 900, 100},
        {"bytes=900-", 206, 900, 100},
        {"bytes=990-5000", 206, 990, 10},
        {"bytes=0-", 206, 0, 1000},
        {"bytes=-5000", 206, 0, 1000},
        {"bytes=50-10", 200, 0, 1000},
        {"bytes=0-9,20-29,0-999", 206, 0, 10},
        {"bytes=99999999999999999999999-", 416, 0, 0},
        {"bytes=1000-", 416, 0, 0},
        {"items=0-9", 200, 0, 1000},
    };
    for (const Case& c : cases) {
        Answer a = get(p, q, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        ASSERT_EQ(a.status, c.status) << c.range;
        // For 416 only the status is checked; the zeros in the table are fillers.
        if (c.status == 416) continue;
        EXPECT_EQ(a.body, bytes.substr(c.start, c.length)) << c.range;
        EXPECT_EQ(a.headers["content-length"], std::to_string(c.length)) << c.range;
        EXPECT_EQ(a.headers["accept-ranges"], "bytes");
        if (c.status == 206) {
            // The last position is inclusive, hence the minus one: start 900 and length 100 give
            // "bytes 900-999/1000".
            EXPECT_EQ(a.headers["content-range"], "bytes " + std::to_string(c.start) + "-" +
                                                      std::to_string(c.start + c.length - 1) +
                                                      "/1000");
        }
    }
    // A transparent picture's thumbnail is white where it was clear; made once, anew after a
    // change.
    cv::Mat rgba(400, 100, CV_8UC4, cv::Scalar(0, 0, 255, 0));
    // Pictures are written in RGB order, so this is opaque blue above and fully clear blue below.
    // If alpha were simply dropped, the lower half would come out blue as well.
    rgba(cv::Rect(0, 0, 100, 200)).setTo(cv::Scalar(0, 0, 255, 255));
    const fs::path pic = s.tmp / "キャラ/clear.png";
    pelmora::write_image(pic, rgba);
    const std::string t = "/thumb?p=" + enc(pic.string()) + "&w=50";
    Answer a = get(p, t);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "image/jpeg");
    // The Mat only points at the body's bytes, so the answer has to outlive the decoding.
    const cv::Mat small = cv::imdecode(
        cv::Mat(1, static_cast<int>(a.body.size()), CV_8U, a.body.data()), cv::IMREAD_COLOR);
    // The source is 100 wide and 400 high. Fitting it into 50 × 100 is limited by the height, so
    // the scale is one quarter and the width becomes 25.
    EXPECT_EQ(small.size(), cv::Size(25, 100));                   // within 50 × 100
    // Channel 1 is green, near 255 in white and near 0 in blue. The sampled areas stop 10 rows
    // short of the border at row 50, where scaling and JPEG blur the two colours.
    EXPECT_GT(cv::mean(small(cv::Rect(0, 60, 25, 40)))[1], 240);  // white
    EXPECT_LT(cv::mean(small(cv::Rect(0, 0, 25, 40)))[1], 40);    // blue
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp / "cache"), fs::directory_iterator()), 1);
    get(p, t);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp / "cache"), fs::directory_iterator()), 1);
    // The time is moved by hand, so the change is seen whatever the clock's resolution. The new
    // thumbnail gets its own cache file and the earlier one stays, hence two.
    fs::last_write_time(pic, fs::last_write_time(pic) + std::chrono::seconds(5));
    get(p, t);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp / "cache"), fs::directory_iterator()), 2);
    // Cuts "50" off the end and adds "x", giving w=x: a width that is no number is a bad request.
    EXPECT_EQ(get(p, t.substr(0, t.size() - 2) + "x").status, 400);
    EXPECT_EQ(get(p, "/file?p=" + enc((s.tmp / "キャラ").string())).status, 404);  // a folder
}

// A character cut out for the stage: by its stored matte, or by one made from its picture for a
// character built before the matte was kept (its eyes' whites, enclosed, stay opaque).
TEST(Server, CharactersCutOutForTheStage) {
    Served s;
    const int p = s.port;
    for (const bool stored : {true, false}) {
        const std::string name = stored ? "ミク" : "リン";
        const fs::path C = s.tmp / "キャラ" / name;
        chargen::write_character_folder(chargen::Character({.width = 256, .height = 384}), C,
                                        {.expressions = {}});
        const cv::Mat truth = chargen::Character({.width = 256, .height = 384}).figure_mask();
        if (stored) {
            pelmora::write_image(C / "部品/切り抜き.png", pelmora::to_u8(truth * 255));
            ojson spec = pelmora::read_json(C / "char.json");
            spec["切り抜き"] = "部品/切り抜き.png";
            testlib::write_text(C / "char.json", spec.dump());
        }
        Answer a = get(p, "/api/char/cutout?name=" + enc(name));
        ASSERT_EQ(a.status, 200) << name;
        EXPECT_EQ(a.headers["content-type"], "image/png");
        const cv::Mat png =
            cv::imdecode(cv::Mat(1, static_cast<int>(a.body.size()), CV_8U, a.body.data()),
                         cv::IMREAD_UNCHANGED);
        ASSERT_EQ(png.type(), CV_8UC4) << name;
        EXPECT_EQ(png.size(), cv::Size(256, 384));
        cv::Mat alpha, want;
        cv::extractChannel(png, alpha, 3);
        truth.convertTo(want, CV_8U, 255);
        cv::Mat off;
        cv::absdiff(alpha, want, off);
        EXPECT_LT(cv::countNonZero(off > 128), 0.002 * 256 * 384) << name;
    }
    EXPECT_EQ(get(p, "/api/char/cutout?name=" + enc("いない")).status, 404);
    EXPECT_EQ(get(p, "/api/char/cutout?name=" + enc("../キャラ/ミク")).status, 404);
}

// Sends requests that must be refused, then compares the whole folder and the dev setting with
// their state before. A correct status is not enough: an action carried out before the refusal
// would show in the snapshot.
TEST(Server, AttacksAreRefusedWithNothingChanged) {
    Served s;
    const int p = s.port;
    // One case below is accepted and saves dev as false. Saving false first means that write
    // leaves the settings with the same content, so the snapshots can still match.
    studio::save_setting(s.pl, "dev", false);
    testlib::write_text(s.tmp / "outside/secret.txt", "secret");
    fs::create_directories(s.tmp / "キャラ");
    fs::create_directory_symlink(s.tmp / "outside", s.tmp / "キャラ/link");
    const fs::path secret = s.tmp / "outside/secret.txt";
    testlib::write_text(s.tmp / "キャラ/run.sh", "echo secret");
    testlib::write_text(s.tmp / "sources/notes.txt", "secret");
    // Has to come after all the planted files and before the first request.
    const auto before = snapshot(s.tmp);
    const std::string h = "Host: " + host(p) + "\r\n", json = "Content-Type: application/json\r\n";
    const std::string dev_on = R"({"on": true})",
                      len = "Content-Length: " + std::to_string(dev_on.size()) + "\r\n";
    // Sends a valid body that would turn dev on, with just the headers given and no secret. The
    // 415 and 400 answers therefore show that those checks come before the one for the secret.
    auto dev = [&](const std::string& headers) {
        return raw(p, "POST /api/settings/dev HTTP/1.1\r\n" + headers + len + "\r\n" + dev_on);
    };
    const std::string chars = (s.tmp / "キャラ").string();
    struct Case {
        const char* name;
        std::function<Answer()> send;
        int status;
    } cases[] = {
        {"foreign Host",
         [&] { return dev("Host: evil.example:" + std::to_string(p) + "\r\n" + json); }, 403},
        {"missing Host", [&] { return dev(json); }, 403},
        {"Origin null", [&] { return dev(h + json + "Origin: null\r\n"); }, 403},
        {"foreign Origin", [&] { return dev(h + json + "Origin: http://evil.example\r\n"); }, 403},
        {"Origin on another port", [&] { return dev(h + json + "Origin: http://127.0.0.1:1\r\n"); },
         403},
        {"cross-site", [&] { return dev(h + json + "Sec-Fetch-Site: cross-site\r\n"); }, 403},
        {"same-site", [&] { return dev(h + json + "Sec-Fetch-Site: same-site\r\n"); }, 403},
        {"text/plain", [&] { return dev(h + "Content-Type: text/plain\r\n"); }, 415},
        {"form", [&] { return dev(h + "Content-Type: application/x-www-form-urlencoded\r\n"); },
         415},
        {"no type", [&] { return dev(h); }, 415},
        {"two Hosts", [&] { return dev(h + "Host: evil.example\r\n" + json); }, 400},
        {"chunked",
         [&] {
             return raw(p, "POST /api/settings/dev HTTP/1.1\r\n" + h + json +
                               "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n");
         },
         501},
        {"oversized body",
         [&] {
             // The secret is included so that the length is what gets refused. Only two bytes
             // follow the header, so the answer has to come from the announced length and not from
             // counting what arrives.
             return raw(p, "POST /api/settings/dev HTTP/1.1\r\n" + h + json + bearer(p) +
                               "Content-Length: 99999999\r\n\r\n{}");
         },
         413},
        {"oversized header line",
         [&] { return get(p, "/api/status", "X-Long: " + std::string(100000, 'a') + "\r\n"); },
         431},
        {"too many headers",
         [&] {
             // Each header is short, about 2 KB in all, so it is their number that is refused here
             // and not their size.
             std::string many;
             for (int i = 0; i < 200; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
             return get(p, "/api/status", many);
         },
         431},
        {"PUT",
         [&] {
             return raw(p, "PUT /api/settings/dev HTTP/1.1\r\n" + h + json + len + "\r\n" + dev_on);
         },
         405},
        {"static ../",
         [&] { return raw(p, "GET /../outside/secret.txt HTTP/1.1\r\n" + h + "\r\n"); }, 404},
        {"static %2e%2e", [&] { return get(p, "/%2e%2e/outside/secret.txt"); }, 404},
        {"static absolute", [&] { return get(p, "/" + enc(secret.string())); }, 404},
        {"file absolute", [&] { return get(p, "/file?p=" + enc(secret.string())); }, 404},
        {"file ../", [&] { return get(p, "/file?p=" + enc(chars + "/../outside/secret.txt")); },
         404},
        {"file double-encoded",
         [&] { return get(p, "/file?p=" + enc(enc(chars + "/../outside/secret.txt"))); }, 404},
        {"file through a symlink",
         [&] { return get(p, "/file?p=" + enc(chars + "/link/secret.txt")); }, 404},
        {"thumb outside", [&] { return get(p, "/thumb?p=" + enc(secret.string())); }, 404},
        {"file that the page never shows",
         [&] { return get(p, "/file?p=" + enc(chars + "/run.sh")); }, 404},
        {"text from the sources folder",
         [&] { return get(p, "/file?p=" + enc((s.tmp / "sources/notes.txt").string())); }, 404},
        {"open outside",
         [&] {
             return post(p, "/api/open", ojson{{"path", (s.tmp / "outside").string()}}.dump());
         },
         400},
        {"open through a symlink",
         [&] {
             return post(p, "/api/open", ojson{{"path", chars + "/link"}}.dump());
         },
         400},
        {"redo of . and a NUL",
         [&] { return post(p, "/api/char/redo", R"({"name": ".\u0000", "files": []})"); }, 400},
        {"redo of .. and a NUL",
         [&] { return post(p, "/api/char/redo", R"({"name": "..\u0000", "files": []})"); }, 400},
        {"redo through a symlink",
         [&] { return post(p, "/api/char/redo", R"({"name": "link", "files": []})"); }, 400},
        {"delete of . and a NUL",
         [&] { return post(p, "/api/char/delete", R"({"name": ".\u0000"})"); }, 400},
        {"delete of .. ", [&] { return post(p, "/api/char/delete", R"({"name": ".."})"); }, 400},
        {"delete through a symlink",
         [&] { return post(p, "/api/char/delete", R"({"name": "link"})"); }, 400},
        {"delete of a file that is no video",
         [&] {
             return post(p, "/api/video/delete",
                         ojson{{"char", "link"}, {"path", secret.string()}}.dump());
         },
         400},
        {"nested 100000 deep",
         [&] {
             // A parser that recurses once per bracket could run out of stack on this and take the
             // server down; a plain 400 is expected.
             return post(p, "/api/voice",
                         R"({"char": "x", "lines": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}");
         },
         400},
        {"dev from an empty text", [&] { return post(p, "/api/settings/dev", R"({"on": ""})"); },
         200},
        {"a name that is a number",
         [&] { return post(p, "/api/char/redo", R"({"name": 5, "files": []})"); }, 400},
        {"files that are a text",
         [&] { return post(p, "/api/char/redo", R"({"name": "x", "files": "a.png"})"); }, 400},
        {"a path that is a list", [&] { return post(p, "/api/open", R"({"path": ["/"]})"); }, 400},
        {"a body that is not UTF-8", [&] { return post(p, "/api/open", "\xff{"); }, 400},
    };
    // Each planted file contains the word "secret", so finding it in a body means file contents
    // came back. An error message that repeated the path of secret.txt would fail too.
    for (const Case& c : cases) {
        const Answer a = c.send();
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(snapshot(s.tmp), before);
    EXPECT_EQ(studio::settings(s.pl)["dev"], false);
    EXPECT_EQ(post(p, "/api/voice", R"({"char": "x", "lines": {"text": "a"}})").json()["error"],
              "「lines」は並び（[ ]）で書く");

    // Two hundred connections that send their heads slowly, or nothing, hold no one else up.
    std::vector<int> idle;
    // Odd connections send a request line and a Host but not the blank line that ends the head;
    // even ones send nothing. Either way the server is left waiting for more.
    for (int i = 0; i < 200; ++i) {
        idle.push_back(connect_to(p));
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        const std::string part = i % 2 ? "GET /api/chars HTTP/1.1\r\n" + h : "";
        ::send(idle.back(), part.data(), part.size(), MSG_NOSIGNAL);
    }
    // Gives the server time to take up the waiting connections before the measurement starts. They
    // stay open until after the timed request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(p, "/api/chars").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    for (int fd : idle) ::close(fd);
}

// Only the studio's own page (its cookie, set from the address the launcher opens) or a
// script that read the secret gets past the page itself; nothing is done for anyone else.
TEST(Server, OnlyRequestsWithTheSecretGetIn) {
    Served s;
    const int p = s.port;
    const fs::path pic = s.character("ミク") / "基準.png";
    ASSERT_EQ(s.secret.size(), 64u);
    // The secret file may be read and written by its owner alone; any group or other permission
    // would let another account on the machine read it.
    EXPECT_EQ(fs::status(studio::secret_file(s.pl)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string h = "Host: " + host(p) + "\r\n";
    // Always sends the right Host, so the headers passed in decide between 403 and 200.
    auto get_with = [&](const std::string& target, const std::string& headers) {
        return raw(p, "GET " + target + " HTTP/1.1\r\n" + h + headers + "\r\n");
    };
    // The key comes second, after another cookie, so the server has to search the header and not
    // just look at its beginning.
    const std::string cookie = "Cookie: other=1; pelmora_key=" + s.secret + "\r\n";
    for (const std::string& target : std::vector<std::string>{
             "/api/status", "/api/chars", "/api/char?name=" + enc("ミク"), "/api/jobs",
             "/file?p=" + enc(pic.string()), "/thumb?p=" + enc(pic.string())}) {
        EXPECT_EQ(get_with(target, "").status, 403) << target;
        EXPECT_EQ(get_with(target, "Authorization: Bearer " + std::string(64, '0') + "\r\n").status,
                  403)
            << target;
        // The secret without its first character: a comparison that accepted a partial match would
        // let this in.
        EXPECT_EQ(get_with(target, "Cookie: pelmora_key=" + s.secret.substr(1) + "\r\n").status,
                  403)
            << target;
        EXPECT_EQ(get_with(target, cookie).status, 200) << target;
    }
    const std::string on = R"({"on": true})";
    // Host, content type and length are all valid, so the missing secret is the reason left for
    // the 403.
    const Answer refused = raw(p, "POST /api/settings/dev HTTP/1.1\r\n" + h +
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(on.size()) + "\r\n\r\n" + on);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(studio::settings(s.pl)["dev"], false);
    // The page itself needs nothing; opened with the secret it gets the cookie and a clean address.
    EXPECT_EQ(get_with("/", "").status, 200);
    const Answer opened = get_with("/?key=" + s.secret, "");
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(opened.headers.at("location"), "/");
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps browsers from
    // sending it with requests that other sites start.
    EXPECT_EQ(opened.headers.at("set-cookie"),
              "pelmora_key=" + s.secret + "; Path=/; HttpOnly; SameSite=Strict");
    // A wrong key is treated like no key: the page is still served, but without the cookie its API
    // calls stay refused.
    const Answer wrong = get_with("/?key=" + std::string(64, 'a'), "");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);
}

// Kills a process at random moments while it saves, 200 times, and requires a complete file after
// each. Writing in place would sooner or later leave an empty or cut file; the old or the new
// content in full is what passes.
TEST(Settings, FileSurvivesKillsDuringWrites) {
    Studio s;
    // Makes sure a whole file exists even if the first child is killed before it saves anything.
    studio::save_setting(s.pl, "dev", false);
    // A fixed seed repeats the same delays on each run, though scheduling still varies where the
    // kill lands.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child never leaves this loop, so it cannot go on to run the remaining tests as a
            // second copy. The text grows from 1000 to 5999 characters and starts over, so the
            // size differs from save to save.
            for (int k = 0;; ++k)
                studio::save_setting(s.pl, "n", std::string(1000 + k % 5000, 'x'));
        }
        // Between 200 and 3199 microseconds, to hit different stages of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Read only after waitpid, when the child is gone and nothing else writes the file.
        const std::string text = pelmora::read_file(s.pl.settings_file);
        ASSERT_FALSE(text.empty()) << i;
        ASSERT_NO_THROW(ojson::parse(text)) << i;
    }
}

TEST(Server, QuotaFromTheNewestRecordWithFigures) {
    Studio s;
    // quota() takes no places object, so it finds these records through the home folder, which
    // must point into the temporary folder.
    const fs::path day = s.tmp / "home/.codex/sessions/2026/12/16";
    const long future = static_cast<long>(std::time(nullptr)) + 3600, past = 1000;
    testlib::write_text(
        day / "rollout-old.jsonl",
        "{\"rate_limits\":{\"primary\":{\"used_percent\":12.5,\"window\":300,\"resets_at\":" +
            std::to_string(future) +
            "},\"secondary\":{\"used_percent\":40.0,\"window\":1,\"resets_at\":" +
            std::to_string(past) + "}}}\n");
    // The newest record has no figures. It must be passed over in favour of the older one, not
    // reported as an empty quota.
    testlib::write_text(day / "rollout-new.jsonl", "{\"nothing\": 1}\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(day / "rollout-old.jsonl", now - std::chrono::hours(1));
    fs::last_write_time(day / "rollout-new.jsonl", now);
    // "primary" becomes five_hour and "secondary" becomes week. A window whose reset time has
    // passed counts as unused, so the recorded 40.0 is reported as 0.0, while 12.5 stands because
    // its reset is an hour ahead.
    const ojson q = studio::quota();
    EXPECT_EQ(q["five_hour"], 12.5);
    EXPECT_EQ(q["week"], 0.0);                                       // its reset time has passed
    EXPECT_EQ(q["five_hour_reset"].get<std::string>().size(), 11u);  // MM/DD hh:mm
    EXPECT_EQ(q["refreshing"], false);
    fs::remove(day / "rollout-old.jsonl");
    // With no figures left, the quota fields are absent instead of zero, so "unknown" cannot be
    // mistaken for "nothing used".
    EXPECT_EQ(studio::quota(), ojson({{"refreshing", false}}));
}

// Starts the real program on the port the Served object already holds. It must not fail: it
// reports the address already in use by the studio and exits with 0, and the whole output is
// compared. The two switches keep it from opening a browser or refreshing the quota.
TEST(Server, CommandLineOnAPortInUse) {
    Served s;
    const auto r = testlib::run_pelmora({"--run", "server", "--port", std::to_string(s.port),
                                         "--no-browser", "--no-quota-refresh"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "すでに起動しています：http://127.0.0.1:" + std::to_string(s.port) + "\n");
}
