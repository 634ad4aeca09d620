#pragma once
// Child processes: argv vectors only (never a shell string), pipes, line-by-line output in
// which LF, CR and CR LF all end a line, time limits and polite termination.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::proc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::string>;  // "NAME=value" entries

enum class In { null, inherit, pipe };
enum class Out { inherit, capture, merge, discard };  // capture: stdout only; merge: both

struct Options {
    In in = In::null;
    Out out = Out::inherit;
    std::optional<Env> env;  // none: this process's environment
    fs::path cwd;            // empty: this process's folder
    fs::path err_to;         // standard error written to this file instead (with Out::capture)
};

// This process's environment as a list.
Env current_env();
// The value of NAME in env, or none.
std::optional<std::string> env_get(const Env& env, std::string_view name);
// Whether p is a regular file this process may run.
bool is_executable(const std::string& p);
// The first executable file named name in the folders of a PATH value (separated by sep).
std::optional<std::string> on_path(const std::string& name, std::string_view path, char sep = ':');
// Sets (or replaces) NAME in env.
void env_set(Env& env, std::string_view name, std::string_view value);

class Child {
  public:
    // Starts argv[0] (searched in PATH when it has no "/"). Throws Error when it cannot start.
    Child(const std::vector<std::string>& argv, const Options& opt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the child's input. False when the child has closed it.
    bool write(const void* data, size_t n);
    bool write(std::string_view s) { return write(s.data(), s.size()); }
    void close_input();
    // Next line of the child's output, without its line ending. False at the end of the
    // output or when the deadline passes first (then timed_out() is true).
    bool read_line(std::string& line, std::optional<Clock::time_point> deadline = std::nullopt);
    bool timed_out() const { return timed_out_; }
    // Waits for the end; the exit status, or minus the signal number that ended it.
    int wait();
    std::optional<int> wait_until(Clock::time_point deadline);
    // SIGTERM, then SIGKILL when it has not ended after grace. Returns its status.
    int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    bool running();

  private:
    bool _fill(std::optional<Clock::time_point> deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1;
    std::optional<int> status_;
    std::string buf_;
    bool eof_ = false, timed_out_ = false, pending_cr_ = false;
};

struct RunOptions {
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> input;  // text written to the child's input, then closed
    bool merge = false;                // standard error joins the captured output
    bool capture = true;               // false: output discarded
    std::optional<Env> env;
    fs::path cwd;
    fs::path err_to;  // standard error written to this file instead (when not merged)
};

struct Result {
    int status = -1;         // exit status (minus the signal number); -1 after a time-out
    bool timed_out = false;  // the child was terminated at the time limit
    std::string output;
};

// Runs a command to its end (or to its time limit). Throws Error when it cannot start.
Result run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// From now on SIGTERM, SIGINT and SIGHUP stop the tool: it prints one line saying it was
// stopped and nothing after it, sends SIGTERM to every child it started and has not yet seen
// end (a cancelled tool takes its drawing tool, encoder or engine with it), removes its
// temporary folders, and ends as the signal would.
void stop_children_on_signals();
// True once a stop signal has arrived: a caller that sees its child end stops trying again.
bool stopping();

}  // namespace pelmora::proc
