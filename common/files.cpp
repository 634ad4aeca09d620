/*
 * Wraps file system calls so that failures become either false or an Error with a message for the
 * user. Writes go to a uniquely named neighbour that replaces the target only once complete.
 * Temporary folders are kept in a set guarded by one mutex, which scoped removal and the sweep at
 * a stop share; after the sweep no new folder can be made.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "common/error.hpp"

namespace pelmora {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

void make_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir, ec);
    // Success is judged by the folder being there, whoever created it.
    if (!ec && fs::is_directory(dir)) return;
    // Climbs towards the root to name the obstacle: for /a/b/c where b is a file, the message
    // names /a/b.
    for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path())
        if (fs::exists(p, ec) && !fs::is_directory(p, ec))
            throw Error("フォルダを作れない（同じ名前のファイルがある）: " + p.string());
    throw Error("フォルダを作れない: " + dir.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("ファイルを読めない: " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file_atomic(const fs::path& path, std::string_view data, bool sync) {
    if (path.has_parent_path()) make_dirs(path.parent_path());
    fs::path tmp = path;
    // Process id and random number keep simultaneous writers of one path off each other's
    // temporary file.
    tmp += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A write may take only part of the data: 4 of 10 bytes leaves done at 4 and the next pass
    // sends 6. An interrupted call is repeated; 0 counts as failure, so the loop cannot spin.
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (ok && sync) ok = ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write; its own error
    // also counts.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok) fs::rename(tmp, path, ec);
    if (!ok || ec) {
        fs::remove(tmp, ec);
        throw Error("ファイルを書けない: " + path.string());
    }
}

namespace {

// Temporary folders not yet removed, for a tool that is stopped; once they are removed at a
// stop no thread makes another (one made in between would be left behind).
std::mutex TEMP_MU;
bool TEMP_CLOSED = false;  // under TEMP_MU
std::set<fs::path>& _temp_dirs() {
    static auto* dirs = new std::set<fs::path>;  // outlives every other static
    return *dirs;
}

}  // namespace

fs::path make_temp_dir(const std::string& prefix) {
    std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // Held from the check to the insertion, so the sweep cannot run between creating a folder and
    // recording it.
    std::lock_guard lock(TEMP_MU);
    if (TEMP_CLOSED) throw Error("止める途中なので一時フォルダを作らない");
    if (!::mkdtemp(templ.data())) throw Error("一時フォルダを作れない");
    _temp_dirs().insert(templ);
    return templ;
}

void remove_temp_dir(const fs::path& dir) {
    std::error_code ec;
    // Deleted before it is forgotten: a stop arriving midway still finds the folder in the set.
    fs::remove_all(dir, ec);
    std::lock_guard lock(TEMP_MU);
    _temp_dirs().erase(dir);
}

void remove_temp_dirs() {
    std::lock_guard lock(TEMP_MU);
    TEMP_CLOSED = true;
    for (const auto& d : _temp_dirs()) {
        std::error_code ec;
        fs::remove_all(d, ec);
    }
    _temp_dirs().clear();
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    remove_temp_dir(path_);
}

}  // namespace pelmora
