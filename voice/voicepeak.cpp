/*
 * Makes voice blocks by operating VoicePeak's own windows with clicks, keystrokes and pauses.
 * blocks_voicepeak writes a project into a working folder of its own, opens it, lets
 * export_with_lab work through the dialogs, then moves the results under their block names and
 * checks that they are complete. The finish of an export is judged from the files alone, by
 * polling the folder until it stops changing. vp_export_main takes the same route with two fixed
 * lines but gives no line count, so it does not wait for the files to settle.
 */
#include "voice/voicepeak.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>
#include <system_error>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"

namespace make_voice {

using pelmora::Error;

fs::path vp_tmp() {
    return pelmora_env::home() / "tts_lab" / ".voicepeak_tmp";
}

// The process id keeps apart two runs that start within the same second.
std::string work_folder_name(std::time_t t, pid_t pid) {
    return pelmora::local_time("%y%m%d-%H%M%S", t) + "_" + std::to_string(pid);
}

namespace {

// "012-voice.wav" → (12, "voice.wav"); none for names that do not begin with digits and "-".
std::optional<std::pair<std::string, std::string>> _numbered(const std::string& name) {
    const size_t dash = name.find('-');
    // The first character that is not a digit has to be the dash itself, so "a1-x.wav" and
    // "-x.wav" are both refused.
    if (dash == 0 || dash == std::string::npos || name.find_first_not_of("0123456789") != dash)
        return std::nullopt;
    std::string n = name.substr(0, dash);
    // Strips leading zeros but leaves the last digit: "012" becomes "12", and "000" becomes "0"
    // instead of an empty string.
    n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
    return std::pair(n, name.substr(dash + 1));
}

}  // namespace

// A name without a number in front is kept as it is.
std::string block_file_name(const std::string& exported) {
    const auto n = _numbered(exported);
    return n ? n->first + "-" + n->second : exported;
}

// 30 seconds plus 8 for each line: ten lines may take 110 seconds.
double export_limit(size_t count) {
    return 30.0 + 8.0 * static_cast<double>(count);
}

namespace {

std::string _offset(Point p) {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

// The WAV files of an export folder (none while it does not exist).
std::vector<fs::path> _wavs(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // Errors go into ec instead of being thrown, so a poll made before the folder exists just
    // finds nothing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".wav" && it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

// The lines (counting from 1) whose WAV is not in the folder yet.
std::string _missing_lines(const fs::path& folder, size_t expect) {
    std::set<size_t> have;
    // Files count from 0 and the message from 1: with three lines expected and 000 and 002
    // present, the result is "2". The length check keeps std::stoull within its range.
    for (const auto& p : _wavs(folder))
        if (const auto n = _numbered(p.filename().string()); n && n->first.size() < 10)
            have.insert(std::stoull(n->first));
    std::string out;
    for (size_t i = 0; i < expect; ++i)
        if (!have.count(i)) out += (out.empty() ? "" : "・") + std::to_string(i + 1);
    return out;
}

// Moves a file, also from another file system.
void _move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A failed rename is not an error yet; the copy below takes over, and throws if it fails too.
    fs::rename(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from);
}

}  // namespace

// A click flips the switch, so its state is read first and it is clicked just when it differs. pos
// is where to click, while look_x gives the column where the state is read on the same row. The
// pause lets the window redraw before the second reading, which proves that the click took effect.
void set_toggle(Kit& kit, int wx, int wy, Point pos, int look_x, bool on) {
    const Point look{wx + look_x, wy + pos.y};
    if (kit.read_switch(look) != on) {
        kit.click({wx + pos.x, wy + pos.y});
        kit.pause(0.6);
    }
    if (kit.read_switch(look) != on)
        throw Error("スイッチ " + _offset(pos) + " を " + (on ? "ON" : "OFF") + " にできない");
}

bool wait_export_done(Kit& kit, const fs::path& folder, size_t expect, double timeout) {
    const double start = kit.now();
    std::optional<std::pair<size_t, uintmax_t>> before;
    int stable = 0;
    while (kit.now() - start < timeout) {
        std::pair<size_t, uintmax_t> seen{0, 0};
        for (const auto& p : _wavs(folder)) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(p, ec);
            seen.first += 1;
            // A file whose size cannot be read still counts as a file, with 0 bytes.
            seen.second += ec ? 0 : size;
        }
        // The first poll that shows the final state just sets before; the next three must equal
        // it, so success takes four equal polls. Any change, or too few files, starts the count
        // again.
        stable = seen.first >= expect && before == seen ? stable + 1 : 0;
        if (stable >= 3) return true;
        before = seen;
        kit.pause(1.0);
    }
    return false;
}

void export_with_lab(Kit& kit, const fs::path& folder, std::optional<size_t> expect) {
    kit.activate();
    kit.system_event("keystroke \"m\" using command down");
    const voicepeak::Window dialog = kit.wait_window("出力設定");
    // The clicks below are offsets from this corner, read once, so the dialog must stay where it
    // is until the export button is pressed.
    const int wx = dialog.x, wy = dialog.y;
    kit.pause(0.5);
    set_toggle(kit, wx, wy, SAVE_TEXT, 32, true);
    set_toggle(kit, wx, wy, LAB, 470, true);
    set_toggle(kit, wx, wy, SPLIT, 32, true);
    kit.click({wx + EXPORT_BUTTON.x, wy + EXPORT_BUTTON.y});

    const voicepeak::Window chooser = kit.wait_window("保存先のフォルダー");
    // Quoted because the title is placed inside an AppleScript string.
    const std::string name = voicepeak::applescript_quoted(chooser.name);
    // A negative position lies left of or above the main screen's corner, so the window is brought
    // to a known place first.
    if (chooser.x < 0 || chooser.y < 0) {
        kit.system_event("set position of window \"" + name + "\" to {200, 150}");
        kit.pause(0.5);
    }
    // The folder has to exist before the chooser is sent to it.
    pelmora::make_dirs(folder);
    kit.system_event("key code 102");  // typed text bypasses the Japanese input method
    kit.pause(0.3);
    kit.system_event("keystroke \"g\" using {command down, shift down}");
    kit.pause(1.5);
    // Made absolute because VoicePeak does not share this process's current folder.
    kit.paste(fs::absolute(folder).string());
    kit.pause(1.0);
    kit.system_event("key code 36");
    kit.pause(1.5);
    kit.system_event("click button \"開く\" of splitter group 1 of window \"" + name + "\"");
    kit.pause(3.0);

    // Without a line count there is nothing to wait for and done is true, so the code after the
    // return can rely on expect having a value.
    const bool done = !expect || wait_export_done(kit, folder, *expect, export_limit(*expect));
    kit.dismiss();
    if (done) return;
    // A partial voice is never joined: the run stops here and names what is missing.
    const std::string missing = _missing_lines(folder, *expect);
    const std::string limit = std::to_string(static_cast<int>(export_limit(*expect)));
    // Every WAV is there, but the count or total size was still changing at the limit, so no line
    // can be named.
    if (missing.empty())
        throw Error("VoicePeak の書き出しが " + limit + " 秒たっても落ち着かない（" +
                    folder.string() + "）");
    throw Error("VoicePeak の書き出しが " + limit +
                " 秒で終わらなかった（書き出されていない台詞: " + missing + " 行目）");
}

void blocks_voicepeak(Kit& kit, const std::vector<ojson>& lines, const std::string& narrator,
                      const fs::path& blocks, const std::string& name) {
    const fs::path work = vp_tmp() / work_folder_name(std::time(nullptr), ::getpid());
    pelmora::make_dirs(work);
    // The working folder goes however the run ends.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            // Errors are swallowed here: this may run while another exception is on its way, and a
            // second one would end the program.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{work};

    std::vector<ojson> records;
    // r is a copy, so the caller's lines do not gain a narrator.
    for (ojson r : lines) {
        r["narrator"] = narrator;
        records.push_back(std::move(r));
    }
    const fs::path vpp = work / (name + ".vpp");
    kit.build_project(records, vpp);
    pelmora::say("open: " + kit.open_project(vpp, 5.0));
    export_with_lab(kit, work / "blocks", lines.size());

    pelmora::make_dirs(blocks);
    std::vector<fs::path> exported;
    for (const auto& e : fs::directory_iterator(work / "blocks"))
        if (e.is_regular_file()) exported.push_back(e.path());
    std::sort(exported.begin(), exported.end());
    for (const auto& p : exported) _move(p, blocks / block_file_name(p.filename().string()));
    // The wait above counts WAV files alone, so a label file that was not written is noticed here.
    for (size_t i = 0; i < lines.size(); ++i)
        for (const char* ext : {".wav", ".lab"})
            if (!fs::exists(blocks / (std::to_string(i) + "-" + name + ext)))
                throw Error("VoicePeak の書き出しに " + std::to_string(i + 1) + " 行目の " +
                            (ext + 1) + " がない（書き出しの設定を確かめる）");
    // Has to happen before the function ends, as Cleanup removes whatever is left in work.
    _move(vpp, blocks.parent_path() / vpp.filename());
    pelmora::say("  VoicePeak " + narrator + ": " + std::to_string(lines.size()) +
                 " 行を書き出した");
}

int vp_export_main(int argc, char** argv) {
    CLI::App app{
        "VoicePeak の書き出しを試す: 2 行の企画（t1.vpp）を作って開き、blocks "
        "に書き出して、できたファイルを並べる。",
        "vp_export"};
    std::string folder = (pelmora_env::home() / "tts_lab" / "lipsync" / "t1").string();
    app.add_option("folder", folder, "試すフォルダ（無ければ作る）");
    // A result of 0 or more ends the program with that code; a negative one means carry on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        const auto kit = voicepeak::make_kit();
        const fs::path dir = folder;
        pelmora::make_dirs(dir);
        const std::vector<ojson> records = {
            {{"text", "こんにちは。書き出しの試しです。"}, {"narrator", "女の子"}},
            {{"text", "二つ目の台詞は男性の声です。"}, {"narrator", "男性1"}}};
        kit->build_project(records, dir / "t1.vpp");
        pelmora::say("open: " + kit->open_project(dir / "t1.vpp", 5.0));
        // No line count is given, so the listing below shows what has been written by the time the
        // dialogs are done.
        export_with_lab(*kit, dir / "blocks", std::nullopt);
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir / "blocks", ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) pelmora::say("   " + n);
        return 0;
    });
}

}  // namespace make_voice
