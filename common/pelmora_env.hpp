#pragma once
// The environment layer: the only place that knows whether the program runs installed
// (distribution mode) or from its source tree (development mode), and what follows from
// that: resource root, folders, finding outside tools, child command lines and environment.
//
// It lives in common/, below every subsystem that asks it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "common/process.hpp"

namespace pelmora_env {

namespace fs = std::filesystem;

extern const std::string APP_NAME;  // "Pelmora"
extern const bool FROZEN;           // distribution mode
extern const bool IS_MAC;
extern const bool IS_WIN;
extern const std::vector<std::string> TOOLS;  // the tools the studio starts as children

// The resource root (app/static, sample, fonts, ...).
const fs::path& SRC();
// The user's home folder.
fs::path home();
// The running executable.
fs::path exe_path();
// The picture codecs module (loaded on first use): beside the build's targets, or under
// lib/pelmora of the installation.
fs::path codecs_module();

fs::path support_dir();  // created
fs::path settings_file();
std::map<std::string, std::string> default_dirs();  // "chars_dir", "work_dir"
fs::path cache_dir();                               // created

// Extends PATH with the usual tool folders, once per process; safe under threads.
void setup_path();
// The full path of an outside tool ("codex", "node", "ffmpeg"), or none.
std::optional<std::string> find_tool(const std::string& name);
// {"codex": path|null, "node": path|null, "ffmpeg": path|null, "codex_ready": bool}
pelmora::ojson tool_status();
// The command line that starts one of TOOLS as a child. InvalidArgument for other names.
std::vector<std::string> run_cmd(const std::string& tool, const std::vector<std::string>& args);
// The same form for any registered tool (one tool starting another as a child).
std::vector<std::string> tool_cmd(const std::string& tool, const std::vector<std::string>& args);
// Tools are started from this program instead of the running executable (a test binary that
// hosts the studio in its own process starts the built program).
void use_tool_program(const fs::path& program);
// A command line as a user would type it (arguments with spaces or quotes in quotes).
std::string command_text(const std::vector<std::string>& cmd);
// ffmpeg: found in the tool folders, else Homebrew's when it is there, else the bare name.
std::string ffmpeg_path();
// The environment for such a child.
pelmora::proc::Env child_env();

// A tool's command-line entry.
using ToolEntry = int (*)(int argc, char** argv);
// Makes a tool known to run_tool_inline (the shell registers every tool at start).
void register_tool(const std::string& name, ToolEntry entry);
bool has_tool(const std::string& name);
std::vector<std::string> tool_names();
// Runs a registered tool in this process with the given arguments (its argv[0] is the
// tool's name) and returns its exit status; an uncaught failure gives 1.
int run_tool_inline(const std::string& tool, const std::vector<std::string>& args);

// The variable that asks a child to deliver every output line at once.
inline constexpr const char* UNBUFFERED_VAR = "PELMORA_UNBUFFERED";

namespace detail {
// The mode-dependent pieces with the mode and places passed in, so both modes can be tested.
std::string extended_path(const std::string& current, const fs::path& home, bool is_mac);
std::optional<std::string> find_tool(const std::string& name, bool frozen,
                                     const std::vector<fs::path>& shipped_dirs);
pelmora::proc::Env child_env(bool frozen);
fs::path support_dir(bool frozen);
// Forgets that the PATH set-up ran, so a test can run it again.
void reset_path_setup();
// The last line of a login shell's output split into folders (empty when it printed none).
std::vector<std::string> login_shell_dirs(const std::string& output);
}  // namespace detail

}  // namespace pelmora_env
