#pragma once
// The studio's settings and folders: settings.json, the three working folders, the path check
// that keeps what the page may see inside them, safe folder names, the native chooser and
// opening a folder in the file manager.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace studio {

namespace fs = std::filesystem;
using pelmora::ojson;

// Where the studio keeps its settings and caches and finds its page; the standard places come
// from the environment layer, tests give their own.
struct Places {
    fs::path settings_file;
    std::vector<std::pair<std::string, std::string>>
        defaults;         // DEFAULTS: chars_dir, work_dir, sources_dir
    fs::path cache_dir;   // thumbnails
    fs::path static_dir;  // the page
    static Places standard();
};

// "~" and "~/…" with the home folder.
fs::path expand_user(const std::string& p);

// The settings view: "chars_dir", "work_dir", "sources_dir", "dev".
ojson settings(const Places& pl);
// Sets one key of the file (the others stay); written atomically.
void save_setting(const Places& pl, const std::string& key, const ojson& value);
fs::path chars_dir(const Places& pl);  // created
fs::path work_dir(const Places& pl);   // created
std::vector<fs::path> roots(const Places& pl);
// True when the path, resolved, is one of the roots or inside one.
bool allowed(const Places& pl, const fs::path& p);
// What the page may be given of the user's files: pictures from any root; sound, video and
// the studio's own text records only from the characters and work folders.
bool servable(const Places& pl, const fs::path& p);
// The name with white space trimmed and \ / : * ? " < > | deleted; none when nothing usable is
// left.
std::optional<std::string> safe_name(const std::optional<std::string>& text);
// The character folder of a name (InvalidArgument "キャラの名前が正しくない").
fs::path char_path(const Places& pl, const std::string& name);
// p itself when, with symlinks followed, it lies strictly inside root (never root itself);
// else InvalidArgument. Whatever removes or overwrites checks its target with it first.
fs::path strictly_inside(const fs::path& root, const fs::path& p);
// char_path, checked with strictly_inside the characters folder: for builds, redos, new
// characters and voices added to or removed from a character.
fs::path char_path_to_change(const Places& pl, const std::string& name);
// The native chooser ("image" or "folder"); none when the user cancelled. InvalidArgument when
// no chooser can be shown (no display).
std::optional<std::string> choose(const std::string& kind, const std::string& prompt,
                                  const fs::path& start);
// Opens the folder in the file manager without waiting.
void open_in_finder(const fs::path& folder);
// Opens an address in the system's browser without waiting.
void open_browser(const std::string& url);
// The studio's per-start secret, `.studio_secret` beside the settings file (mode 0600): only
// a page opened with it, or a script that reads it, may use the API.
fs::path secret_file(const Places& pl);
// A new secret (32 bytes from the system's random source, as 64 hex digits), stored.
std::string new_secret(const Places& pl);
// The stored secret; none when there is none.
std::optional<std::string> stored_secret(const Places& pl);
// A JSON value's truth as the page and the records mean it: false, null, 0, "", [] and {} are
// false, everything else true.
bool truth(const ojson& v);

}  // namespace studio
