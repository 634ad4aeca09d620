#pragma once
// The bridge to the drawing tool: how it is found, the argument list of every call, what goes
// to its standard input, and which parts of its output and folders are relied on. Drawings
// run many at once; each call has its own temporary folder, memo file and tool process.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace codex_gen {

namespace fs = std::filesystem;

// The tool's path, fixed at first use: found like every outside tool, else ~/.local/bin/codex.
const std::string& CODEX();
// On when PELMORA_EPHEMERAL holds anything but "" or "0"; read at every call.
bool ephemeral();
// CODEX, "exec", "--skip-git-repo-check", "-s", "read-only", ["--ephemeral"], then extra.
std::vector<std::string> codex_args(const std::vector<std::string>& extra);
// The sentence appended to every drawing prompt, after two line feeds.
extern const std::string INSTRUCTION;
// What a drawing request writes to the tool's standard input.
std::string drawing_input(const std::string& prompt);

// The picture of this run: found through the "session id:" line of the tool's combined
// output, and only inside that run's own picture folder (several drawings run at once, and the
// tool may answer with another run's picture). None when there is no such picture.
std::optional<fs::path> own_image(const std::string& output, const std::string& reply);

// Draws one picture and stores its bytes unchanged under out (its folders created). Up to
// retries + 1 attempts; an attempt that brings no picture prints a numbered retry line. Errors:
// no picture after the last attempt ("生成に失敗: …"), a time-out or a tool that cannot start
// (at once, without further attempts).
fs::path generate(const std::string& prompt, const fs::path& out,
                  const std::vector<fs::path>& refs = {}, int retries = 2, int timeout = 600);
// Asks a question about pictures; the tool's reply, trimmed. A run that fails, or ends without
// a reply, is an error naming why (the usage limit, or the status and the tool's last words).
std::string ask_codex(const std::string& question, const std::vector<fs::path>& pics,
                      int timeout = 300);
// "<time> 以降に使える" when the tool says its usage limit is reached; none otherwise, and
// whenever the probe cannot run.
std::optional<std::string> codex_limit();
// Asks the tool for a fresh usage record (the studio's refresh); never fails.
void refresh_usage();

// Usage figures of the tool's newest record: the five-hour window and the week, each as the
// percentage used and its reset time in seconds since the epoch.
struct Usage {
    double primary_pct = 0;
    long long primary_reset = 0;
    double secondary_pct = 0;
    long long secondary_reset = 0;
    bool operator==(const Usage&) const = default;
};
// From the five most recently changed records under home/.codex/sessions, newest first; the
// last match of the first record that has one.
std::optional<Usage> read_usage(const fs::path& home);

// `codex_gen --prompt-file FILE --out FILE [--ref FILE]…`
int codex_gen_main(int argc, char** argv);

}  // namespace codex_gen
