#pragma once
// Small file helpers: whole-file reads and atomic writes.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

namespace fs = std::filesystem;

// Whether a regular file or a folder stands at the path; false, not a throw, for a name the
// system refuses (too long, unreadable folder on the way).
bool is_file(const fs::path& p);
bool is_folder(const fs::path& p);
// Creates a folder and its missing parents. Throws Error naming the folder, also when a
// file stands where a folder should be.
void make_dirs(const fs::path& dir);
// Reads a whole file as bytes. Throws Error naming the file.
std::string read_file(const fs::path& path);
// Writes through a temporary file in the same folder and renames it into place, so
// readers see either the old file or the whole new one. Creates missing parent folders. With
// sync the data reaches the disk before the rename (records that must survive a power cut).
void write_file_atomic(const fs::path& path, std::string_view data, bool sync = false);
// A fresh temporary folder (created) whose name starts with prefix. It is remembered until
// remove_temp_dir, so that a stopped tool leaves none behind (remove_temp_dirs).
fs::path make_temp_dir(const std::string& prefix);
void remove_temp_dir(const fs::path& dir);
void remove_temp_dirs();

// A temporary folder removed with everything in it at the end of its scope.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "pelmora_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }
    operator const fs::path&() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace pelmora
