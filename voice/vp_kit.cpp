/*
 * Builds VoicePeak project files from JSON records and drives the application's window by running
 * commands. make_kit() picks the kit: a factory set by use_kit wins, otherwise a MacKit once the
 * platform, the application and the kit files have been checked. MacKit turns its actions on the
 * application into argument lists for run_ and parses the text that comes back, so a failed
 * command surfaces as the runner's exception. Waiting goes through the virtual now() and pause(),
 * which lets a substitute kit run on its own clock.
 */
#include "voice/vp_kit.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"

namespace voicepeak {

using pelmora::Error;

// The template holds two parts: "project", the document itself, and "block", a pattern that is
// copied once per record. With no records the result is a project with an empty block list.
std::string project_text(const std::string& template_text, const std::vector<ojson>& records) {
    ojson t = pelmora::parse_json(template_text, "VoicePeak のひな形");
    if (!t.is_object() || !t.contains("project") || !t.contains("block"))
        throw Error("VoicePeak のひな形に project と block がない");
    ojson project = t["project"];
    // Drops whatever blocks the template's project came with, so only the records' blocks remain.
    project["blocks"] = ojson::array();
    for (const ojson& r : records) {
        ojson b = t["block"];
        b["narrator"]["key"] = r.value("narrator", "");
        ojson emo = ojson::object();
        // Each block gets all four keys: a record with only "happy": 70 gives happy 70, fun 0,
        // angry 0, sad 0.
        for (const auto& k : VP_EMOTIONS) emo[k] = r.contains(k) ? r[k].get<int>() : 0;
        b["narrator"]["emotions"] = emo;
        b["sentence-list"][0]["text"] = r.value("text", "");
        project["blocks"].push_back(b);
    }
    // The pattern is this program's own addition to the template, so it is removed before the text
    // is written out.
    t.erase("block");
    t["project"] = project;
    return pelmora::json_indent(t, 1);
}

void Kit::build_project(const std::vector<ojson>& records, const fs::path& vpp) {
    pelmora::write_file_atomic(vpp, project_text(pelmora::read_file(template_path()), records));
}

fs::path Kit::template_path() const {
    return pelmora_env::SRC() / KIT_TEMPLATE;
}

double Kit::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Kit::pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Grey has nearly equal channels, so the spread between them tells the states apart: (40, 120,
// 250) spreads 210 and is on, (120, 120, 125) spreads 5 and is off. The brightness floor keeps
// dark tints off: (0, 0, 80) spreads 80 but peaks below 100.
bool switch_is_on(int r, int g, int b) {
    const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    return hi - lo >= 60 && hi >= 100;
}

// Going byte by byte is enough for UTF-8, because the bytes of a multibyte character never equal a
// quote or a backslash. For example, a"b becomes a\"b.
std::string applescript_quoted(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

namespace {

// The default Runner. It returns the output only on status 0; otherwise the error carries the
// command and either the timeout or the last 300 bytes of output.
std::string _run_command(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input) {
    const auto r = pelmora::proc::run(
        argv, {.timeout = std::chrono::seconds(60), .input = input, .merge = true});
    if (r.status == 0) return r.output;
    std::string msg = "VoicePeak の操作に失敗した（" + pelmora_env::command_text(argv) + "）";
    if (r.timed_out)
        msg += ": 60 秒たっても終わらない";
    else if (!r.output.empty())
        msg += ": " + r.output.substr(r.output.size() > 300 ? r.output.size() - 300 : 0);
    // Output with one of these marks gets a hint to allow Pelmora under the Accessibility
    // settings.
    if (r.output.find("-1719") != std::string::npos ||
        r.output.find("-25211") != std::string::npos ||
        r.output.find("assistive") != std::string::npos)
        msg +=
            "（システム設定の「プライバシーとセキュリティ」→「アクセシビリティ」で Pelmora "
            "に操作を許可する）";
    throw Error(msg);
}

std::string _trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

// An empty Runner selects _run_command. kit_dir is the folder that directly holds the kit files,
// which is why only the file names of KIT_TEMPLATE and KIT_SCREEN are appended to it.
MacKit::MacKit(fs::path kit_dir, Runner run)
    : dir_(std::move(kit_dir)), run_(run ? std::move(run) : _run_command) {}

fs::path MacKit::template_path() const {
    return dir_ / fs::path(KIT_TEMPLATE).filename();
}

std::string MacKit::_screen(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"osascript", "-l", "JavaScript",
                                     (dir_ / fs::path(KIT_SCREEN).filename()).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return _trim_line(run_(argv, std::nullopt));
}

// A failed command throws, so "0" is reached only after success.
std::string MacKit::open_project(const fs::path& vpp, double wait) {
    run_({"open", "-a", "voicepeak", vpp.string()}, std::nullopt);
    pause(wait);
    return "0";
}

void MacKit::activate() {
    run_({"osascript", "-e", "tell application \"voicepeak\" to activate"}, std::nullopt);
}

// The command is spliced in as AppleScript source, so a caller that puts text inside a quoted
// string must pass it through applescript_quoted first.
void MacKit::system_event(const std::string& command) {
    run_({"osascript", "-e",
          "tell application \"System Events\" to tell process \"voicepeak\" to " + command},
         std::nullopt);
}

// Asks the screen script at least once, then every half second until window_limit is reached. An
// empty answer means not shown yet; any other must be name, x, y, width and height separated by
// tabs, and a malformed one throws at once instead of retrying.
Window MacKit::wait_window(const std::string& title) {
    const double start = now();
    for (;;) {
        const std::string line = _screen({"window", title});
        if (!line.empty()) {
            Window w;
            std::istringstream in(line);
            std::string x, y, wd, ht;
            if (std::getline(in, w.name, '\t') && std::getline(in, x, '\t') &&
                std::getline(in, y, '\t') && std::getline(in, wd, '\t') && std::getline(in, ht)) {
                try {
                    w.x = std::stoi(x), w.y = std::stoi(y), w.width = std::stoi(wd),
                    w.height = std::stoi(ht);
                    return w;
                } catch (const std::exception&) {
                }
            }
            throw Error("VoicePeak の窓「" + title + "」の位置が読めない: " + line);
        }
        if (now() - start >= window_limit)
            throw Error("VoicePeak の窓「" + title + "」が出てこない（" +
                        std::to_string(static_cast<int>(window_limit)) + " 秒待った）");
        pause(0.5);
    }
}

bool MacKit::read_switch(Point p) {
    const std::string rgb = _screen({"pixel", std::to_string(p.x), std::to_string(p.y)});
    int r = 0, g = 0, b = 0;
    if (std::sscanf(rgb.c_str(), "%d %d %d", &r, &g, &b) != 3)
        throw Error("画面の色が読めない（" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                    "）: " + rgb);
    return switch_is_on(r, g, b);
}

void MacKit::click(Point p) {
    _screen({"click", std::to_string(p.x), std::to_string(p.y)});
}

// Replaces the clipboard's contents, and the copy has to come before the keystroke or the old
// contents would be pasted.
void MacKit::paste(const std::string& text) {
    run_({"pbcopy"}, text);
    system_event("keystroke \"v\" using command down");
}

void MacKit::dismiss() {
    _screen({"dismiss"});
}

namespace {
std::mutex kit_mu;
// Callers hold kit_mu while they use the returned reference.
std::function<std::unique_ptr<Kit>()>& _factory() {
    static std::function<std::unique_ptr<Kit>()> f;
    return f;
}
}  // namespace

void use_kit(std::function<std::unique_ptr<Kit>()> factory) {
    std::lock_guard lock(kit_mu);
    _factory() = std::move(factory);
}

std::unique_ptr<Kit> make_kit() {
    {
        // The factory runs with kit_mu held, so it must not call make_kit or use_kit itself: the
        // mutex is not recursive.
        std::lock_guard lock(kit_mu);
        if (_factory()) return _factory()();
    }
    if (!pelmora_env::IS_MAC)
        throw Error("VoicePeak の自動操作は macOS でだけ使える（この機械では VOICEVOX を使う）");
    if (!fs::exists("/Applications/voicepeak.app"))
        throw Error("VoicePeak が入っていない（/Applications/voicepeak.app がない）");
    // Collects all absent files first, so that one error names them together.
    std::string missing;
    for (const auto& f : KIT_FILES)
        if (!fs::is_regular_file(pelmora_env::SRC() / f))
            missing += (missing.empty() ? "" : "・") + f;
    if (!missing.empty()) throw Error("VoicePeak を動かす部品が足りない: " + missing);
    return std::make_unique<MacKit>(pelmora_env::SRC() / fs::path(KIT_TEMPLATE).parent_path());
}

}  // namespace voicepeak
