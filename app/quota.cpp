/*
 * Reads the usage figures that the codex tool leaves in its session records under the home folder,
 * and can run that tool once so that newer figures get written. quota() only reads files;
 * refresh_quota() waits for a child process for up to two minutes, so its callers start it on a
 * thread of its own. The two meet only in the flag refreshing, which the reading passes on to the
 * page.
 */
#include "app/quota.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace studio {

namespace fs = std::filesystem;

namespace {

// True while a codex run is under way. It both keeps a second run out and is reported by quota().
std::atomic<bool> refreshing{false};

std::string _local(std::time_t t) {
    return pelmora::local_time("%m/%d %H:%M", t);
}

// A file whose time cannot be read gets 0 and so sorts as the oldest.
std::time_t _mtime(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    return std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(t));
}

}  // namespace

ojson quota() {
    ojson reading = ojson::object();
    const fs::path sessions = pelmora_env::home() / ".codex" / "sessions";
    std::vector<std::pair<std::time_t, fs::path>> files;
    std::error_code ec;
    // Three folder levels (year, month, day), then the records.
    for (const auto& y : fs::directory_iterator(sessions, ec))
        for (const auto& m : fs::directory_iterator(y.path(), ec))
            for (const auto& d : fs::directory_iterator(m.path(), ec))
                for (const auto& f : fs::directory_iterator(d.path(), ec)) {
                    const std::string n = f.path().filename().string();
                    if (n.rfind("rollout-", 0) == 0 && n.size() > 6 &&
                        n.compare(n.size() - 6, 6, ".jsonl") == 0 && f.is_regular_file(ec))
                        files.emplace_back(_mtime(f.path()), f.path());
                }
    // Newest first, as only the first five are opened below.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    static const RE2 figures(
        R"re("primary":\{"used_percent":([\d.]+).*?"resets_at":(\d+)\},"secondary":\{"used_percent":([\d.]+).*?"resets_at":(\d+))re");
    for (size_t i = 0; i < files.size() && i < 5; ++i) {
        std::ifstream in(files[i].second, std::ios::binary);
        std::string line, p1, r1, p2, r2;
        bool found = false;
        while (std::getline(in, line)) {
            re2::StringPiece rest(line);
            std::string a, b, c, d;
            // Each match overwrites the one before, so the last figures in the file win.
            while (RE2::FindAndConsume(&rest, figures, &a, &b, &c, &d)) {
                p1 = a, r1 = b, p2 = c, r2 = d;
                found = true;
            }
        }
        if (!found) continue;
        const std::time_t now = std::time(nullptr), t1 = std::stoll(r1), t2 = std::stoll(r2);
        // Once its reset time has passed, a share counts as 0: 80 percent used with a reset at
        // 14:00 reads as 0.0 at 15:00.
        reading["five_hour"] = now >= t1 ? 0.0 : std::stod(p1);
        reading["five_hour_reset"] = _local(t1);
        reading["week"] = now >= t2 ? 0.0 : std::stod(p2);
        reading["week_reset"] = _local(t2);
        reading["checked"] = _local(files[i].first);
        break;
    }
    reading["refreshing"] = refreshing.load();
    return reading;
}

void refresh_quota() {
    const auto codex = pelmora_env::find_tool("codex");
    // exchange gives the old value, so of two calls at once only one goes on. The tool is looked
    // up first, so that its absence leaves the flag alone.
    if (!codex || refreshing.exchange(true)) return;
    // An exception is dropped here so that the flag is still cleared below; left set, it would
    // block later refreshes.
    try {
        pelmora::proc::run({*codex, "exec", "--skip-git-repo-check", "-s", "read-only", "-"},
                           {.timeout = std::chrono::seconds(120),
                            .input = std::string("Reply with only: ok"),
                            .capture = true,
                            .cwd = fs::temp_directory_path()});
    } catch (const std::exception&) {
    }
    refreshing = false;
}

}  // namespace studio
