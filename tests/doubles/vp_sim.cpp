/*
 * Plays the part of VoicePeak by keeping its dialog, switches, folder chooser and clock as plain
 * members that the Kit calls change. An export needs a set order: open the dialog, click its
 * export button, open the go-to field, paste a folder, confirm it, then press the open button.
 * That last step queues timed file writes, and pause() moves the clock and carries out those that
 * have come due. Each call that drives the program is logged, so a test can check the order.
 */
#include "tests/doubles/vp_sim.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/wav.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"
#include "voice/voicepeak.hpp"

namespace testlib {

namespace fs = std::filesystem;
using voicepeak::Point;

namespace {
// Where the dialog's switches are read (x offset) for each switch offset.
const std::map<Point, int> LOOK = {
    {make_voice::SAVE_TEXT, 32}, {make_voice::LAB, 470}, {make_voice::SPLIT, 32}};
}  // namespace

SimVoicePeak::SimVoicePeak(Options opt) : opt_(std::move(opt)) {
    // All three switches get an entry here, so the later state.at() calls find theirs.
    for (const auto& [p, look] : LOOK) state[p] = opt_.on.count(p) && opt_.on.at(p);
    chooser_at_ = opt_.chooser;
}

std::string SimVoicePeak::open_project(const fs::path& vpp, double wait) {
    const auto j = pelmora::read_json(vpp);
    texts.clear();
    for (const auto& b : j.at("project").at("blocks"))
        texts.push_back(b.at("sentence-list").at(0).at("text"));
    project_name_ = vpp.stem().string();
    log.push_back("open " + vpp.filename().string());
    pause(wait);
    return "0";
}

void SimVoicePeak::activate() {
    log.push_back("activate");
}

void SimVoicePeak::system_event(const std::string& command) {
    log.push_back("event: " + command);
    // Commands are matched by their exact text; one that matches nothing is logged and otherwise
    // ignored.
    if (command == "keystroke \"m\" using command down") dialog_ = true;
    if (command == "keystroke \"g\" using {command down, shift down}") go_to_ = chooser_;
    // The pasted text becomes the folder only if the go-to field was opened while the chooser was
    // showing.
    if (command == "key code 36" && go_to_) folder_ = typed_;
    if (command.starts_with("set position of window \"保存先のフォルダー\" to {200, 150}"))
        chooser_at_ = {200, 150};
    if (command == "click button \"開く\" of splitter group 1 of window \"保存先のフォルダー\"") {
        // A chooser with a negative coordinate counts as off screen, so with the default (-40, 60)
        // it must be moved before this button works.
        if (!chooser_ || chooser_at_.x < 0 || chooser_at_.y < 0 || folder_.empty())
            throw std::runtime_error("the chooser's open button is not reachable");
        chooser_ = false;
        _start_export();
    }
}

// Answers at once from the current state and does not advance the clock; a window that is not open
// is an error.
voicepeak::Window SimVoicePeak::wait_window(const std::string& title) {
    log.push_back("wait " + title);
    if (title == "出力設定" && dialog_) return {title, opt_.dialog.x, opt_.dialog.y, 560, 760};
    if (title == "保存先のフォルダー" && chooser_)
        return {title, chooser_at_.x, chooser_at_.y, 700, 460};
    throw pelmora::Error("VoicePeak の窓「" + title + "」が出てこない");
}

bool SimVoicePeak::read_switch(Point p) {
    // A switch is read at its own height but at the x offset from LOOK, not where it is clicked.
    // With the dialog at (120, 90), the split switch is read at x = 152.
    for (const auto& [at, look] : LOOK)
        if (dialog_ && p == Point{opt_.dialog.x + look, opt_.dialog.y + at.y}) return state.at(at);
    throw std::runtime_error("no switch is read at " + std::to_string(p.x) + "," +
                             std::to_string(p.y));
}

void SimVoicePeak::click(Point p) {
    log.push_back("click " + std::to_string(p.x) + "," + std::to_string(p.y));
    const Point off{p.x - opt_.dialog.x, p.y - opt_.dialog.y};
    if (dialog_ && LOOK.count(off)) {
        ++switch_clicks;
        // A stuck switch still counts the click but keeps its state, so callers have to read it
        // back to notice.
        if (!opt_.stuck.count(off)) state[off] = !state[off];
    } else if (dialog_ && off == make_voice::EXPORT_BUTTON) {
        chooser_ = true;
    }
}

void SimVoicePeak::paste(const std::string& text) {
    log.push_back("paste " + text);
    typed_ = text;
}

void SimVoicePeak::dismiss() {
    log.push_back("dismiss");
    dialog_ = false;
}

void SimVoicePeak::pause(double seconds) {
    now_ += seconds;
    _run_writes();
}

void SimVoicePeak::_start_export() {
    export_started = now_;
    const bool split = state.at(make_voice::SPLIT), lab = state.at(make_voice::LAB),
               text = state.at(make_voice::SAVE_TEXT);
    const fs::path folder = folder_;
    auto stem = [&](size_t i) {
        char num[32];
        // Numbers start at 0 and are padded to the set width: with 3 digits and project "demo",
        // the first file is 000-demo.
        std::snprintf(num, sizeof num, "%0*zu", opt_.digits, i);
        return folder / (std::string(num) + "-" + project_name_);
    };
    const size_t n = split ? texts.size() : 1;
    for (size_t i = 0; i < n; ++i) {
        if (opt_.silent_from >= 0 && i >= static_cast<size_t>(opt_.silent_from)) break;
        // Lines have 3, 5 or 7 syllables in turn, so neighbouring files differ in length; a
        // 3-syllable line is too short to get a pause.
        const auto phones = syllables(3 + static_cast<int>(i % 3) * 2, 4, 0.2);
        const std::string wav = pelmora::wav_bytes_pcm16(
            to_pcm16(synth(phones, opt_.rate, static_cast<unsigned>(i + 1))), opt_.rate);
        const double t = now_ + opt_.start_after + opt_.per_line * static_cast<double>(i);
        const fs::path w = fs::path(stem(i)) += ".wav";
        // The WAV grows in two pieces over a second and a half; its label and text follow.
        writes_.push_back({t, w, wav.substr(0, wav.size() / 2)});
        // This write replaces the half file with the whole one, so the WAV is incomplete for 1.5
        // s.
        writes_.push_back({t + 1.5, w, wav});
        if (lab) writes_.push_back({t + 1.6, fs::path(stem(i)) += ".lab", lab_of(phones)});
        if (text) writes_.push_back({t + 1.6, fs::path(stem(i)) += ".txt", texts[i]});
    }
    _run_writes();
}

void SimVoicePeak::_run_writes() {
    // Writes of neighbouring lines can overlap in time, so they are sorted first; the stable sort
    // keeps the label ahead of the text when both share a time.
    std::stable_sort(writes_.begin(), writes_.end(),
                     [](const Write& a, const Write& b) { return a.at < b.at; });
    while (!writes_.empty() && writes_.front().at <= now_) {
        // The entry is copied out because erasing it would leave a reference dangling.
        const Write w = writes_.front();
        writes_.erase(writes_.begin());
        pelmora::make_dirs(w.path.parent_path());
        write_text(w.path, w.bytes);
    }
}

}  // namespace testlib
