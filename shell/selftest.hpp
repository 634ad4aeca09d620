#pragma once
// `--selftest`: checks, without a window, that the program's parts work on this machine:
// libraries, tools, shipped files, ffmpeg, the sample character, and one short video of it
// made through the same child-process path as the studio's. Prints a report line by line and
// ends with "SELFTEST: PASS" or "SELFTEST: FAIL".
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace selftest {

namespace fs = std::filesystem;

// The variable that names a file to receive the report too.
inline constexpr const char* OUT_VAR = "PELMORA_SELFTEST_OUT";

// A failed check: its kind and message.
struct Failure {
    std::string kind, message;
};

class Report {
  public:
    // Adds the line and prints it at once.
    void say(const std::string& line);
    // Runs the test (it answers a detail or throws); says the pass or failure line.
    bool check(const std::string& name, const std::function<std::string()>& test);
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    std::vector<std::string> lines_;
};

// The voice the render check speaks: voice.wav (a swelling 220 Hz tone of 2 s), voice.lab and
// emotions.json in dir.
void write_synthetic_voice(const fs::path& dir);

// The render check: the sample character speaking the synthetic voice through `rig` as a
// child. The detail, or a Failure thrown.
std::string render_check(const fs::path& char_dir);

// The whole self-test; the exit status (0 passed, 1 failed).
int run();

}  // namespace selftest
