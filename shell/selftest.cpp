/*
 * Tries out the installed program on the machine it runs on and turns the result into a printed
 * report and an exit status. run() hands the required checks to Report::check, where a returned
 * string becomes a pass line and a thrown Failure or standard exception a failure line, so one
 * broken part does not keep later checks from running. The last required check makes a real video
 * by starting the rig tool as a child process. Optional programs are listed as well but leave the
 * status alone. Tools must be registered before run() is called, because components() looks them
 * up.
 */
#include "shell/selftest.hpp"

#include <FL/Fl.H>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "builder/parts_lib.hpp"
#include "common/codecs.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json_forms.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "lipsync/timing.hpp"
#include "voice/voicevox.hpp"
#include "voice/vp_kit.hpp"

namespace selftest {

namespace {

// WARN marks an absent program that some feature needs, ABSENT one that is purely optional;
// neither counts as a failure.
const std::string PASS = "\u2705", FAIL = "\u274C", WARN = "\u26A0\uFE0F", ABSENT = "\u30FB";
const std::string COLON = "\uFF1A";

// The program's components in the order they are checked.
const std::vector<std::string> COMPONENTS = {
    "make_char", "make_voice", "rig",          "still",     "lipsync",          "parts_lib",
    "codex_gen", "vp_export",  "quality_gate", "tune_fade", "check_expr_parts", "rebuild_longhair"};

// Never returns, so the code after a failed condition may rely on that condition, as ffmpeg() does
// when it uses *path.
[[noreturn]] void fail(const std::string& kind, const std::string& message) {
    throw Failure{kind, message};
}

std::string libraries() {
    // Each library does a small piece of real work, so a broken installation shows here.
    cv::Mat m(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), small;
    // Averaging a picture of one colour must give that same colour, so the comparison below can be
    // exact.
    cv::resize(m, small, {2, 2}, 0, 0, cv::INTER_AREA);
    if (small.at<cv::Vec3b>(1, 1) != cv::Vec3b(10, 20, 30))
        fail("Error", "OpenCV の計算が合わない");
    // The picture codecs module, loaded from where the installation keeps it.
    std::vector<uchar> jpeg;
    // Only the size is compared after the round trip, since JPEG is lossy and the pixel values may
    // shift a little.
    if (!pelmora::codecs::encode(".jpg", m, {}, jpeg) ||
        pelmora::codecs::decode({reinterpret_cast<const char*>(jpeg.data()), jpeg.size()},
                                cv::IMREAD_COLOR)
                .size() != m.size())
        fail("Error", "OpenCV で絵を読み書きできない");
    // The result is a bit set of usable instruction sets; 0 means that none was found.
    if (hwy::SupportedTargets() == 0) fail("Error", "Highway が使える命令を見つけられない");
    FT_Library ft = nullptr;
    // FreeType answers 0 for success, so any other value is the failure.
    if (FT_Init_FreeType(&ft)) fail("Error", "FreeType を初期化できない");
    FT_Int major = 0, minor = 0, patch = 0;
    FT_Library_Version(ft, &major, &minor, &patch);
    FT_Done_FreeType(ft);
    if (Fl::version() <= 0) fail("Error", "FLTK を読み込めない");
    return "OpenCV " + cv::getVersionString() + "・Highway " + std::to_string(HWY_MAJOR) + "." +
           std::to_string(HWY_MINOR) + "." + std::to_string(HWY_PATCH) + "・FreeType " +
           std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string components() {
    for (const auto& c : COMPONENTS) {
        if (c == "parts_lib") {
            // The compositing library: premultiplying and back gives the same pixels.
            cv::Mat rgba(2, 2, CV_32FC4, cv::Scalar(40, 80, 120, 128));
            // The alpha of 128 is not zero, so the multiplication can be undone; the 0.01 leaves
            // room for float rounding.
            if (cv::norm(parts_lib::unpremul(parts_lib::premul(rgba)), rgba, cv::NORM_INF) > 0.01)
                fail("Error", "parts_lib の計算が合わない");
        } else if (!pelmora_env::has_tool(c)) {
            fail("Error", c + " が入っていない");
        }
    }
    return std::to_string(COMPONENTS.size()) + " 個";
}

// Gathers every absent file before failing, so that a single run names them all.
std::string shipped() {
    std::vector<std::string> want = {"app/static/index.html"};
    want.insert(want.end(), voicepeak::KIT_FILES.begin(), voicepeak::KIT_FILES.end());
    std::string missing;
    for (const auto& f : want)
        if (!fs::is_regular_file(pelmora_env::SRC() / f))
            missing += (missing.empty() ? "" : "・") + f;
    if (!missing.empty()) fail("Error", "同梱が足りない: " + missing);
    return "画面・VoicePeak 用の部品";
}

std::string ffmpeg() {
    const auto path = pelmora_env::find_tool("ffmpeg");
    if (!path) fail("Error", "ffmpeg が見つからない（同梱もなく、入れてもいない）");
    const auto r = pelmora::proc::run({*path, "-version"}, {.timeout = std::chrono::seconds(20)});
    if (r.timed_out) fail("Timeout", "ffmpeg -version が 20 秒で終わらない");
    // Without a line break find_first_of gives npos, and substr then keeps the whole output.
    const std::string first = r.output.substr(0, r.output.find_first_of("\r\n"));
    // The cut to 30 counts decoded characters, not bytes, so it cannot split a multi-byte one.
    const std::u32string head = pelmora::utf8_decode(first).substr(0, 30);
    return *path + "（" + (head.empty() ? "?" : pelmora::utf8_encode(head)) + "）";
}

fs::path sample_dir() {
    return pelmora_env::SRC() / "sample" / "お試し";
}

std::string sample() {
    const fs::path dir = sample_dir(), file = dir / "char.json";
    if (!fs::is_regular_file(file))
        fail("MissingFile", "お試しキャラの char.json がない: " + file.string());
    const pelmora::ojson j = pelmora::read_json(file);
    std::string missing;
    for (const char* key : {"基準", "口目", "髪の後ろ"}) {
        // The order matters: contains() must come before [], because reading an absent key of a
        // const JSON object is undefined. A bad key stops the check at once, while absent files
        // are collected and named together.
        if (!j.is_object() || !j.contains(key) || !j[key].is_string())
            fail("MissingKey", std::string("char.json に「") + key + "」がない");
        const std::string entry = j[key].get<std::string>();
        // An entry may name a file or a folder, so mere existence is what counts here.
        if (!fs::exists(dir / entry)) missing += (missing.empty() ? "" : "・") + entry;
    }
    if (!missing.empty()) fail("Error", "お試しキャラの部品が足りない: " + missing);
    return "お試しキャラの部品がそろっている";
}

std::string optional_line(const std::string& label, const std::optional<std::string>& found,
                          const std::string& mark_absent, const std::string& absent) {
    return "  " + (found ? PASS : mark_absent) + " " + label + COLON + (found ? *found : absent);
}

}  // namespace

void Report::say(const std::string& line) {
    lines_.push_back(line);
    // endl flushes, so the earlier lines are already visible while a slow check such as the render
    // is running.
    std::cout << line << std::endl;
}

// Exceptions of the kinds caught here end as a failure line and false. Failure does not derive
// from std::exception and needs its own handler; std::exception stays last because handlers are
// tried in order and it would take the types derived from it.
bool Report::check(const std::string& name, const std::function<std::string()>& test) {
    Failure f;
    try {
        const std::string detail = test();
        say("  " + PASS + " " + name + (detail.empty() ? "" : COLON + detail));
        return true;
    } catch (const Failure& e) {
        f = e;
    } catch (const pelmora::InvalidArgument& e) {
        f = {"InvalidArgument", e.what()};
    } catch (const pelmora::Error& e) {
        f = {"Error", e.what()};
    } catch (const std::exception& e) {
        f = {"Exception", e.what()};
    }
    say("  " + FAIL + " " + name + COLON + f.kind + ": " + f.message);
    return false;
}

void write_synthetic_voice(const fs::path& dir) {
    // 48000 samples at 24000 per second make 2 s. The last label row and the emotion entry also
    // end at 2.0, so the three have to change together.
    constexpr int RATE = 24000, N = 48000;
    std::vector<std::int16_t> samples(N);
    for (int i = 0; i < N; ++i) {
        const double t = i / static_cast<double>(RATE);
        // The swell factor stays between 0 and 1, so the peak is at most 0.3 × 32767, about 9830,
        // well inside 16 bits.
        const float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) *
                                           (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
        samples[i] = static_cast<std::int16_t>(v * 32767.0f);
    }
    pelmora::write_wav_pcm16(dir / "voice.wav", samples, RATE);
    // Each row holds an end time and a sound; the start is the end of the row before, which leaves
    // no gaps.
    const std::pair<double, const char*> rows[] = {{0.2, "pau"}, {0.6, "a"}, {1.0, "i"},
                                                   {1.4, "u"},   {1.8, "o"}, {2.0, "pau"}};
    std::vector<lipsync::LabUnits> lab;
    double start = 0;
    for (auto [end, ph] : rows) {
        // Label times count units of 100 ns: "a" runs from 0.2 s to 0.6 s and becomes 2000000 to
        // 6000000.
        lab.push_back({static_cast<long long>(start * 1e7), static_cast<long long>(end * 1e7), ph});
        start = end;
    }
    pelmora::write_file_atomic(dir / "voice.lab", lipsync::lab_text(lab));
    pelmora::write_file_atomic(
        dir / "emotions.json",
        R"([{"start": 0.0, "end": 2.0, "text": "t", "happy": 0, "fun": 0, "angry": 0.8, "sad": 0}])");
}

std::string render_check(const fs::path& char_dir) {
    // Kept afterwards, so that its voice and video can be looked at after a failure.
    std::string pattern = (fs::temp_directory_path() / "pelmora_selftest_XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so pattern is the path of the new folder
    // from here on.
    if (!::mkdtemp(pattern.data())) fail("Error", "一時フォルダを作れない: " + pattern);
    const fs::path tmp = pattern, video = tmp / "test.mp4", err = tmp / "rig_stderr.txt";
    write_synthetic_voice(tmp);
    const auto cmd = pelmora_env::run_cmd(
        "rig", {"--char", char_dir.string(), (tmp / "voice.wav").string(), video.string(), "--lab",
                (tmp / "voice.lab").string(), "--emotions", (tmp / "emotions.json").string(),
                "--workers", "2"});
    // The child's error stream goes to a file of its own, which is why the failure message below
    // has to join two sources.
    const auto r = pelmora::proc::run(
        cmd,
        {.timeout = std::chrono::seconds(600), .env = pelmora_env::child_env(), .err_to = err});
    if (r.timed_out) fail("Timeout", "動画づくりが 600 秒で終わらない（" + tmp.string() + "）");
    std::error_code ec;
    // The error_code forms let an absent video count as size 0 instead of throwing, so the message
    // below can still show what the child said.
    const auto size = fs::is_regular_file(video, ec) ? fs::file_size(video, ec) : 0;
    // A zero status is not enough: the file must also hold at least 20000 bytes, so an empty or
    // stub video fails.
    if (r.status != 0 || size < 20000) {
        std::string said = r.output;
        if (fs::exists(err)) said += pelmora::read_file(err);
        // Only the last 300 characters are kept, with the error stream placed after the normal
        // output so that its end survives the cut.
        fail("Error", "動画を作れなかった: " + pelmora::last_chars(pelmora::trim(said), 300));
    }
    return std::to_string(size / 1024) + "KB の動画ができた（別の処理の呼び方 --run も確認）";
}

int run() {
    Report rep;
    rep.say(std::string("Pelmora 自己診断（") + (pelmora_env::FROZEN ? "配布版" : "開発版") + "）");
    rep.say("[必須]");
    bool ok = true;
    // &= always evaluates its right side, so each check runs even after a failure; with && the
    // first failure would skip the rest.
    ok &= rep.check("部品の読み込み", libraries);
    ok &= rep.check("プログラムの読み込み", components);
    ok &= rep.check("同梱のファイル", shipped);
    ok &= rep.check("ffmpeg", ffmpeg);
    ok &= rep.check("お試しキャラ", sample);
    // check() takes a test without arguments, so the lambda supplies the sample folder.
    ok &= rep.check("お試しキャラで動画づくり", [] { return render_check(sample_dir()); });

    rep.say("[あれば使えるもの（無くても合格）]");
    const auto engine = make_voice::vv_engine_path();
    rep.say(optional_line("Codex", pelmora_env::find_tool("codex"), WARN,
                          "見つからない（部品づくりに要る）"));
    rep.say(optional_line("Node.js", pelmora_env::find_tool("node"), WARN,
                          "見つからない（Codex を動かすのに要る）"));
    rep.say(optional_line("VOICEVOX", engine ? std::optional(engine->string()) : std::nullopt, WARN,
                          "見つからない（声づくりに要る）"));
    rep.say(optional_line("VoicePeak",
                          fs::exists("/Applications/voicepeak.app")
                              ? std::optional<std::string>("入っている")
                              : std::nullopt,
                          ABSENT, "入っていない（任意）"));
    rep.say(ok ? "SELFTEST: PASS" : "SELFTEST: FAIL");

    // An empty value counts as unset. The closing PASS or FAIL line is already among the lines,
    // and a failed write is only reported: it does not change the exit status.
    if (const char* out = std::getenv(OUT_VAR); out && *out) {
        std::string text;
        for (const auto& l : rep.lines()) text += l + "\n";
        try {
            pelmora::write_file_atomic(out, text);
        } catch (const std::exception& e) {
            std::cerr << "自己診断の結果を書けない: " << e.what() << std::endl;
        }
    }
    return ok ? 0 : 1;
}

}  // namespace selftest
