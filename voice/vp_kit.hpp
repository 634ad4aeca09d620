#pragma once
// The VoicePeak automation kit: the operations on the VoicePeak application that the voice
// maker calls (build and open a project, bring it to the front, send UI-scripting events,
// find windows, read and click switches, paste text, close dialogs). VoicePeak has no
// programming interface; everything goes through its window.
//
// `Kit` is the interface; `MacKit` drives VoicePeak on macOS through osascript, System Events
// and the kit's screen script; tests put a simulated VoicePeak in its place (`use_kit`).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace voicepeak {

namespace fs = std::filesystem;
using pelmora::ojson;

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
    auto operator<=>(const Point&) const = default;
};

struct Window {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

// The kit's two files, relative to the resource root.
inline constexpr const char* KIT_TEMPLATE = "voicepeak_kit/template.vpp";
inline constexpr const char* KIT_SCREEN = "voicepeak_kit/screen.js";
inline const std::vector<std::string> KIT_FILES = {KIT_TEMPLATE, KIT_SCREEN};

// The emotions VoicePeak's narrators speak with (strengths 0..100).
inline const std::vector<std::string> VP_EMOTIONS = {"happy", "fun", "angry", "sad"};

// A project file's text: the template's project with one block per record (its "narrator",
// "text" and the strengths of VP_EMOTIONS, 0 where the record has none).
std::string project_text(const std::string& template_text, const std::vector<ojson>& records);

class Kit {
  public:
    virtual ~Kit() = default;
    // Writes the project file: one block per record, in order.
    virtual void build_project(const std::vector<ojson>& records, const fs::path& vpp);
    // Opens the project in VoicePeak and waits `wait` seconds; the status's first element.
    virtual std::string open_project(const fs::path& vpp, double wait) = 0;
    virtual void activate() = 0;
    // One UI-scripting command, performed in VoicePeak's process.
    virtual void system_event(const std::string& command) = 0;
    // VoicePeak's window with this title once it is shown; Error when it never shows.
    virtual Window wait_window(const std::string& title) = 0;
    virtual bool read_switch(Point p) = 0;
    virtual void click(Point p) = 0;
    virtual void paste(const std::string& text) = 0;
    virtual void dismiss() = 0;
    // The automation's clock in seconds; a simulated VoicePeak keeps its own.
    virtual double now();
    virtual void pause(double seconds);

  protected:
    // The template the project is built from.
    virtual fs::path template_path() const;
};

// Whether a switch drawn in this colour is on: on is the accent colour, off a grey.
bool switch_is_on(int r, int g, int b);

// VoicePeak on macOS. Every action is one command (osascript with System Events or the kit's
// screen script, pbcopy, open); `Runner` runs it and answers its output, or throws.
class MacKit : public Kit {
  public:
    using Runner = std::function<std::string(const std::vector<std::string>& argv,
                                             const std::optional<std::string>& input)>;
    explicit MacKit(fs::path kit_dir, Runner run = {});

    std::string open_project(const fs::path& vpp, double wait) override;
    void activate() override;
    void system_event(const std::string& command) override;
    Window wait_window(const std::string& title) override;
    bool read_switch(Point p) override;
    void click(Point p) override;
    void paste(const std::string& text) override;
    void dismiss() override;

    double window_limit = 30;  // seconds a window may take to show

  protected:
    fs::path template_path() const override;

  private:
    std::string _screen(const std::vector<std::string>& args);
    fs::path dir_;
    Runner run_;
};

// AppleScript's form of a text inside a quoted string.
std::string applescript_quoted(const std::string& s);

// The kit of this system: MacKit on macOS with VoicePeak installed; Error elsewhere. A kit put
// in place by `use_kit` comes first.
std::unique_ptr<Kit> make_kit();
// Tests: every later make_kit() answers factory(); an empty factory restores the system's.
void use_kit(std::function<std::unique_ptr<Kit>()> factory);

}  // namespace voicepeak
