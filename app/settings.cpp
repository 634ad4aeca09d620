/*
 * Turns a settings file and a set of defaults into the studio's working folders, and decides which
 * paths may be read, served or changed. Nothing is cached: folder lookups and path checks go
 * through settings(), which reads the file again, so a saved change counts from the next call.
 * Paths are resolved before they are compared, so links and ".." are judged by where they lead.
 * The rest starts desktop programs, for choosing or opening things, and keeps the secret beside
 * the settings file, where new_secret must have stored one before stored_secret can return it.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace studio {

using pelmora::InvalidArgument;

namespace {

// Writes of the file are read-modify-write: one at a time.
std::mutex settings_mu;

// A file that is missing, unparsable or not a JSON object reads as an empty object, so callers
// fall back to the defaults instead of failing.
ojson _read(const Places& pl) {
    try {
        ojson j = pelmora::read_json(pl.settings_file);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return ojson::object();
}

// weakly_canonical follows links in the part of the path that exists and tidies the rest, so a
// path not yet created can be checked too. If it fails, the path is only made absolute and
// normalised as text.
fs::path _resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p).lexically_normal() : r;
}

// The key must be one of pl.defaults: settings() gives those a string value, while an unknown key
// would yield null and make get throw.
fs::path _folder(const Places& pl, const char* key) {
    const fs::path d = expand_user(settings(pl)[key].get<std::string>());
    pelmora::make_dirs(d);
    return d;
}

}  // namespace

Places Places::standard() {
    auto dirs = pelmora_env::default_dirs();
    const fs::path sources = pelmora_env::FROZEN
                                 ? pelmora_env::home() / "Documents" / "Morvane" / "作ったキャラ"
                                 : pelmora_env::SRC().parent_path() / "Morvane" / "作ったキャラ";
    // The values fill Places by position, so their order must follow the struct's fields.
    return {pelmora_env::settings_file(),
            {{"chars_dir", dirs["chars_dir"]},
             {"work_dir", dirs["work_dir"]},
             {"sources_dir", sources.string()}},
            pelmora_env::cache_dir(),
            pelmora_env::SRC() / "app" / "static"};
}

fs::path expand_user(const std::string& p) {
    if (p == "~") return pelmora_env::home();
    // "~/a" gives home / "a"; keeping the slash would make the right side absolute, and it would
    // replace the home folder. Other forms, such as "~name", stay as they are.
    if (p.rfind("~/", 0) == 0) return pelmora_env::home() / p.substr(2);
    return p;
}

ojson settings(const Places& pl) {
    const ojson file = _read(pl);
    ojson view = ojson::object();
    // The view is built from the defaults, so other keys in the file do not show up in it, apart
    // from "dev" below.
    for (const auto& [key, def] : pl.defaults) {
        const auto it = file.find(key);
        // An empty string or a value of another type counts as unset and gives the default.
        const bool set = it != file.end() && it->is_string() && !it->get<std::string>().empty();
        view[key] = set ? it->get<std::string>() : def;
    }
    // Only a JSON true turns this on; the string "true" does not. The contains test must come
    // first, since [] on a const object requires the key to exist.
    view["dev"] = file.contains("dev") && file["dev"].is_boolean() && file["dev"].get<bool>();
    return view;
}

void save_setting(const Places& pl, const std::string& key, const ojson& value) {
    std::lock_guard lock(settings_mu);
    // Read inside the lock, so that a key saved by another thread just before is kept.
    ojson file = _read(pl);
    file[key] = value;
    pelmora::write_file_atomic(pl.settings_file, pelmora::json_indent(file, 2), true);
}

fs::path chars_dir(const Places& pl) {
    return _folder(pl, "chars_dir");
}
fs::path work_dir(const Places& pl) {
    return _folder(pl, "work_dir");
}

std::vector<fs::path> roots(const Places& pl) {
    const ojson view = settings(pl);
    std::vector<fs::path> out;
    for (const auto& [key, def] : pl.defaults)
        out.push_back(_resolved(expand_user(view[key].get<std::string>())));
    return out;
}

namespace {

// The resolved path r is root or lies below it.
bool _under(const fs::path& root, const fs::path& r) {
    // Compares whole path components, not characters: /a/work holds /a/work/x but not /a/workshop.
    auto a = root.begin(), b = r.begin();
    while (a != root.end() && b != r.end() && *a == *b) ++a, ++b;
    // A root written with a final slash ends in an empty component, which still counts as fully
    // matched.
    return a == root.end() || (std::next(a) == root.end() && a->empty());
}

}  // namespace

bool allowed(const Places& pl, const fs::path& p) {
    const fs::path r = _resolved(p);
    for (const fs::path& root : roots(pl))
        if (_under(root, r)) return true;
    return false;
}

bool servable(const Places& pl, const fs::path& p) {
    static const std::set<std::string> pictures = {".png", ".jpg", ".jpeg", ".webp"},
                                       ours = {".wav", ".mp3", ".m4a",  ".mp4", ".webm",
                                               ".txt", ".lab", ".json", ".srt", ".vtt"};
    std::string ext = p.extension().string();
    // The cast in the lambda matters: tolower is undefined for negative values, which bytes of
    // non-ASCII names can be. ".PNG" is thus matched as ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (!allowed(pl, p)) return false;
    if (pictures.count(ext)) return true;
    const fs::path r = _resolved(p);
    // Within the roots, a .wav in the sources folder is refused unless that folder itself lies in
    // one of these two.
    return ours.count(ext) &&
           (_under(_resolved(chars_dir(pl)), r) || _under(_resolved(work_dir(pl)), r));
}

std::optional<std::string> safe_name(const std::optional<std::string>& text) {
    // Control characters go first: a NUL would cut the path short ("." + NUL is "."), and a
    // name of "." or ".." is the characters folder itself or the one above it.
    std::string bare;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
    // Japanese names would lose their letters.
    for (char c : text.value_or(""))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) bare += c;
    std::string out;
    for (char c : pelmora::trim(bare))
        if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) out += c;
    // Tested after the deletions, because they can produce these names: "/.." becomes "..". "a/b"
    // becomes "ab", a single path component.
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

fs::path char_path(const Places& pl, const std::string& name) {
    const auto n = safe_name(name);
    if (!n) throw InvalidArgument("キャラの名前が正しくない");
    return chars_dir(pl) / *n;
}

fs::path strictly_inside(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec), t = fs::weakly_canonical(p, ec);
    // For root /c, the path /c/x stops at x and passes; /d/x leaves part of root unmatched, and /c
    // itself leaves nothing after root, so both are refused.
    const auto [ri, ti] = std::mismatch(r.begin(), r.end(), t.begin(), t.end());
    if (ec || ri != r.end() || ti == t.end() || t.filename().empty())
        throw InvalidArgument("置き場所（" + root.string() +
                              "）の外は変えない・消さない: " + p.string());
    // The path comes back as given, not in its resolved form.
    return p;
}

// A character folder that is a link leading out of the characters folder is refused here, though
// char_path alone would return it.
fs::path char_path_to_change(const Places& pl, const std::string& name) {
    return strictly_inside(chars_dir(pl), char_path(pl, name));
}

std::optional<std::string> choose(const std::string& kind, const std::string& prompt,
                                  const fs::path& start) {
    std::vector<std::string> cmd;
    if (pelmora_env::IS_MAC) {
        // Makes an AppleScript string literal: a"b becomes "a\"b", so quotes and backslashes in
        // the prompt or path cannot end the string early.
        auto lit = [](const std::string& s) {
            std::string o = "\"";
            for (char c : s)
                o += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
            return o + "\"";
        };
        const std::string what =
            kind == "image" ? "choose file of type {\"public.image\"}" : "choose folder";
        cmd = {"osascript", "-e",
               "POSIX path of (" + what + " with prompt " + lit(prompt) +
                   " default location (POSIX file " + lit(start.string()) + "))"};
    } else {
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as no display.
        if ((!x || !*x) && (!w || !*w))
            throw InvalidArgument(
                "この画面では選ぶ窓を出せない（画面が無い）。場所を文字で入力してください");
        cmd = pelmora_env::tool_cmd("choose", {kind, start.string(), prompt});
    }
    const auto r = pelmora::proc::run(cmd, {.timeout = std::chrono::seconds(600)});
    if (r.timed_out) throw pelmora::Error("選ぶ窓が 600 秒たっても閉じられなかった");
    const std::string chosen = pelmora::trim(r.output);
    // The exit status is not looked at: empty output alone means that nothing was chosen.
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

namespace {

// Starts a desktop helper without waiting for it; a helper that is missing is no error.
void _start_detached(std::vector<std::string> cmd) {
    // The thread owns its copy of the command, since the caller returns at once. Exceptions must
    // be caught inside it, as one that escaped would end the whole program.
    std::thread([cmd = std::move(cmd)] {
        try {
            pelmora::proc::run(cmd, {.timeout = std::chrono::seconds(30), .capture = false});
        } catch (const std::exception&) {
        }
    }).detach();
}

}  // namespace

void open_in_finder(const fs::path& folder) {
    _start_detached({pelmora_env::IS_MAC   ? "open"
                     : pelmora_env::IS_WIN ? "explorer"
                                           : "xdg-open",
                     folder.string()});
}

void open_browser(const std::string& url) {
    _start_detached({pelmora_env::IS_MAC ? "open" : "xdg-open", url});
}

fs::path secret_file(const Places& pl) {
    return pl.settings_file.parent_path() / ".studio_secret";
}

std::string new_secret(const Places& pl) {
    unsigned char bytes[32];
    std::ifstream random("/dev/urandom", std::ios::binary);
    // A short read fails as well, and throws before the stored secret is touched.
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        throw pelmora::Error("乱数を読めない（/dev/urandom）");
    std::string hex;
    for (unsigned char b : bytes) {
        // Two digits and the closing NUL; the zero padding keeps 10 as "0a", so 32 bytes always
        // give 64 digits.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    // Readable by the user alone from its first byte on: written to a fresh 0600 file, renamed.
    const fs::path file = secret_file(pl), tmp = file.string() + ".new";
    pelmora::make_dirs(file.parent_path());
    std::error_code ec;
    // A file left by an interrupted run would make the O_EXCL open below fail.
    fs::remove(tmp, ec);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok =
        fd >= 0 && ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
    if (fd >= 0) ::close(fd);
    // The rename runs only after a complete write, and the comma hands its error code to the test.
    // On failure the previous secret file stays in place.
    if (!ok || (fs::rename(tmp, file, ec), ec)) {
        fs::remove(tmp, ec);
        throw pelmora::Error("合言葉のファイルを書けない: " + file.string());
    }
    return hex;
}

std::optional<std::string> stored_secret(const Places& pl) {
    std::error_code ec;
    if (!fs::is_regular_file(secret_file(pl), ec)) return std::nullopt;
    const std::string s = pelmora::trim(pelmora::read_file(secret_file(pl)));
    // A blank file counts as no secret, so callers never receive an empty one to compare with.
    return s.empty() ? std::nullopt : std::optional(s);
}

bool truth(const ojson& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    // 0 and 0.0 are false, but the string "0" is true, since strings are judged by length alone.
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();  // a JSON text is never "empty()"
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace studio
