#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace pelmora::proc {
namespace {

int _decode(int st) {
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
}

int _ms_left(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Children started and not yet reaped, for the signal handler: plain atomic slots, since a
// handler may not take locks.
constexpr int SLOTS = 256;
std::atomic<pid_t> LIVE[SLOTS];

void _track(pid_t pid) {
    for (auto& slot : LIVE) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void _untrack(pid_t pid) {
    for (auto& slot : LIVE) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

// A child exists before its pid is in LIVE. The stop signals are blocked in the starting
// thread over that stretch, and a handler running on another thread waits for STARTING to
// drop to zero; a start that begins after STOPPING is set does not start anything.
std::atomic<int> STARTING{0};
std::atomic<bool> STOPPING{false};

// The handler only records the signal and wakes the stopper thread, which does the rest
// outside signal context (it prints, takes locks and removes folders).
int STOP_PIPE[2] = {-1, -1};

void _on_signal(int sig) {
    STOPPING.store(true);
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(STOP_PIPE[1], &b, 1);
}

void _sleep_ms(long ms) {
    const timespec t{ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&t, nullptr);
}

bool _children_left() {
    for (auto& slot : LIVE)
        if (slot.load() > 0) return true;
    return false;
}

// A stopped tool says so once, falls silent (its threads see their children end and would
// report retries and failures that are none), stops its children, removes its temporary
// folders and ends as the signal would.
[[noreturn]] void _stop(int sig) {
    for (int i = 0; i < 2000 && STARTING.load() > 0; ++i) _sleep_ms(1);
    const char line[] = "\n中止した（止める合図を受けた）\n";
    std::fflush(stdout);
    (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    for (auto& slot : LIVE)
        if (const pid_t p = slot.load(); p > 0) ::kill(p, SIGTERM);
    for (int i = 0; i < 300 && _children_left(); ++i) _sleep_ms(10);  // their owners reap them
    pelmora::remove_temp_dirs();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

// Holds SIGTERM, SIGINT and SIGHUP in this thread and counts a start in progress.
class StartGuard {
  public:
    StartGuard() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
        ::pthread_sigmask(SIG_BLOCK, &stops, &old_);
        STARTING.fetch_add(1);
    }
    ~StartGuard() {
        STARTING.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

  private:
    sigset_t old_;
};

struct SpawnAttrs {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    SpawnAttrs() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&at);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
    }
};

// The child's standard streams, folder and signal state, set up for posix_spawn: stdin from
// in_read (or nothing), stdout (and with merge stderr) to out_write.
void _set_up(SpawnAttrs& sa, const Options& opt, int in_read, int out_write) {
    if (opt.in == In::pipe)
        posix_spawn_file_actions_adddup2(&sa.fa, in_read, 0);
    else if (opt.in == In::null)
        posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_write >= 0) {
        posix_spawn_file_actions_adddup2(&sa.fa, out_write, 1);
        if (opt.out == Out::merge)
            posix_spawn_file_actions_adddup2(&sa.fa, out_write, 2);
        else if (!opt.err_to.empty())
            posix_spawn_file_actions_addopen(&sa.fa, 2, opt.err_to.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (opt.out == Out::discard) {
        posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, opt.cwd.c_str());
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&sa.at, &def);
    posix_spawnattr_setsigmask(&sa.at, &none);
    posix_spawnattr_setflags(&sa.at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

Env current_env() {
    Env env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

bool is_executable(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> on_path(const std::string& name, std::string_view path, char sep) {
    for (const auto& dir : pelmora::split(path, sep)) {
        if (dir.empty()) continue;
        const std::string cand = dir + "/" + name;
        if (is_executable(cand)) return cand;
    }
    return std::nullopt;
}

std::optional<std::string> env_get(const Env& env, std::string_view name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
            return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

void env_set(Env& env, std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    for (auto& e : env) {
        if (e.size() > name.size() && e[name.size()] == '=' &&
            e.compare(0, name.size(), name) == 0) {
            e = entry;
            return;
        }
    }
    env.push_back(entry);
}

Child::Child(const std::vector<std::string>& argv, const Options& opt) {
    if (argv.empty()) throw Error("起動するコマンドがない");
    // Writing to a child that has gone must fail with EPIPE, not kill this process.
    ::signal(SIGPIPE, SIG_IGN);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (opt.in == In::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw Error("パイプを作れない");
    if ((opt.out == Out::capture || opt.out == Out::merge) && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        if (in_pipe[0] >= 0) ::close(in_pipe[0]), ::close(in_pipe[1]);
        throw Error("パイプを作れない");
    }

    SpawnAttrs sa;
    _set_up(sa, opt, in_pipe[0], out_pipe[1]);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (opt.env) {
        for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    // The program is searched in the child's PATH when one is given.
    std::string prog = argv[0];
    if (opt.env && prog.find('/') == std::string::npos)
        if (auto path = env_get(*opt.env, "PATH"))
            if (auto found = on_path(prog, *path)) prog = *found;
    int rc;
    {
        StartGuard starting;
        rc = STOPPING.load() ? ECANCELED
                             : ::posix_spawnp(&pid_, prog.c_str(), &sa.fa, &sa.at, args.data(),
                                              opt.env ? envp.data() : environ);
        if (rc == 0) _track(pid_);
    }
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (rc != 0) {
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        if (out_pipe[0] >= 0) ::close(out_pipe[0]);
        pid_ = -1;
        throw Error("起動できない: " + argv[0] + "（" + std::strerror(rc) + "）");
    }
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
#ifdef F_SETPIPE_SZ
    // Frames are megabytes: a larger pipe means fewer switches between writer and reader.
    if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETPIPE_SZ, 1 << 20);
#endif
}

Child::~Child() {
    close_input();
    if (pid_ > 0 && !status_) terminate();
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool Child::write(const void* data, size_t n) {
    if (in_fd_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(in_fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Child::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

bool Child::_fill(std::optional<Clock::time_point> deadline) {
    if (eof_ || out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, _ms_left(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            timed_out_ = true;
            return false;
        }
        break;
    }
    char tmp[65536];
    ssize_t n;
    do n = ::read(out_fd_, tmp, sizeof tmp);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

bool Child::read_line(std::string& line, std::optional<Clock::time_point> deadline) {
    timed_out_ = false;
    for (;;) {
        // A CR at the end of the last chunk may be the first half of CR LF.
        if (pending_cr_ && !buf_.empty()) {
            if (buf_[0] == '\n') buf_.erase(0, 1);
            pending_cr_ = false;
        }
        size_t i = buf_.find_first_of("\r\n");
        if (i != std::string::npos) {
            line = buf_.substr(0, i);
            if (buf_[i] == '\r') {
                if (i + 1 < buf_.size()) {
                    buf_.erase(0, buf_[i + 1] == '\n' ? i + 2 : i + 1);
                } else {
                    buf_.clear();
                    pending_cr_ = true;
                }
            } else {
                buf_.erase(0, i + 1);
            }
            return true;
        }
        if (!_fill(deadline)) {
            if (eof_ && !buf_.empty()) {
                line = std::move(buf_);
                buf_.clear();
                return true;
            }
            return false;
        }
    }
}

std::optional<int> Child::wait_until(Clock::time_point deadline) {
    if (status_) return status_;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = _decode(st);
            _untrack(pid_);
            return status_;
        }
        if (r < 0 && errno != EINTR) {
            status_ = -1;
            _untrack(pid_);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Child::wait() {
    if (status_) return *status_;
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid_, &st, 0);
    while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? _decode(st) : -1;
    _untrack(pid_);
    return *status_;
}

bool Child::running() {
    return !wait_until(Clock::now()).has_value();
}

int Child::terminate(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    if (auto st = wait_until(Clock::now() + grace)) return *st;
    ::kill(pid_, SIGKILL);
    return wait();
}

Result run(const std::vector<std::string>& argv, const RunOptions& opt) {
    Options o;
    o.in = opt.input ? In::pipe : In::null;
    o.out = !opt.capture ? Out::discard : opt.merge ? Out::merge : Out::capture;
    o.env = opt.env;
    o.cwd = opt.cwd;
    o.err_to = opt.err_to;
    Child child(argv, o);
    std::optional<Clock::time_point> deadline;
    if (opt.timeout) deadline = Clock::now() + *opt.timeout;

    Result res;
    // Input is written on its own thread so that a child writing much output before it has
    // read all its input cannot block both sides.
    std::thread feeder;
    if (opt.input) {
        feeder = std::thread([&child, &opt] {
            child.write(*opt.input);
            child.close_input();
        });
    }
    std::string line;
    if (opt.capture) {
        while (child.read_line(line, deadline)) {
            res.output += line;
            res.output += '\n';
        }
    }
    if (child.timed_out() || (deadline && !child.wait_until(*deadline))) {
        child.terminate(std::chrono::milliseconds(1000));
        res.timed_out = true;
        res.status = -1;
    } else {
        res.status = child.wait();
    }
    if (feeder.joinable()) {
        feeder.join();
    }
    return res;
}

bool stopping() {
    return STOPPING.load();
}

void stop_children_on_signals() {
    if (STOP_PIPE[0] >= 0) return;
    if (::pipe2(STOP_PIPE, O_CLOEXEC) != 0) throw Error("停止の合図を受ける準備ができない");
    std::thread([] {
        unsigned char sig = 0;
        while (::read(STOP_PIPE[0], &sig, 1) != 1) {
        }
        _stop(sig);
    }).detach();
    // Whatever ends first after a stop (a thread that saw its child go, main returning) waits
    // for the stopper, so the process ends as the signal says and nothing more is printed.
    std::atexit([] {
        while (STOPPING.load()) _sleep_ms(100);
    });
    struct sigaction sa {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace pelmora::proc
