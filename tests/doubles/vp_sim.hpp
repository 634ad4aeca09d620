#pragma once
// A simulated VoicePeak behind the automation kit's interface, on a clock of its own: pauses
// advance it at once. Its export dialog has the three switches (each may start on or off, or
// refuse to turn); its folder chooser may open off screen; once the chooser's open button is
// pressed on a pasted folder, it writes numbered WAV, LAB and TXT files late and in pieces.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "voice/vp_kit.hpp"

namespace testlib {

class SimVoicePeak : public voicepeak::Kit {
  public:
    struct Options {
        std::map<voicepeak::Point, bool> on;  // switch offset → starts on (default off)
        std::set<voicepeak::Point> stuck;     // switches that do not turn
        voicepeak::Point dialog{120, 90};     // the export dialog's corner
        voicepeak::Point chooser{-40, 60};    // the folder chooser's corner (negative: off screen)
        int digits = 3;                       // leading zeros of exported numbers
        double start_after = 2.0;             // seconds from the open button to the first file
        double per_line = 3.0;                // seconds between lines
        int silent_from = -1;                 // lines from here on are never written (-1: none)
        int rate = 48000;
    };
    SimVoicePeak() : SimVoicePeak(Options{}) {}
    explicit SimVoicePeak(Options opt);

    std::string open_project(const std::filesystem::path& vpp, double wait) override;
    void activate() override;
    void system_event(const std::string& command) override;
    voicepeak::Window wait_window(const std::string& title) override;
    bool read_switch(voicepeak::Point p) override;
    void click(voicepeak::Point p) override;
    void paste(const std::string& text) override;
    void dismiss() override;
    double now() override { return now_; }
    void pause(double seconds) override;

    // What happened, one entry per operation ("event: …", "click x,y", "paste …", …).
    std::vector<std::string> log;
    int switch_clicks = 0;
    std::map<voicepeak::Point, bool> state;  // switch offset → on
    std::vector<std::string> texts;          // the opened project's lines
    double export_started = -1;              // clock time of the open button

  private:
    struct Write {
        double at;
        std::filesystem::path path;
        std::string bytes;
    };
    void _start_export();
    void _run_writes();

    Options opt_;
    double now_ = 1000.0;
    std::string project_name_;
    bool dialog_ = false, chooser_ = false, go_to_ = false;
    voicepeak::Point chooser_at_;
    std::string typed_, folder_;
    std::vector<Write> writes_;
};

}  // namespace testlib
