/*
 * Makes, imports and deletes a character's voices and videos, and looks after the VOICEVOX engine.
 * voice_job turns the page's lines into a script through script_text or dialogue_text, writes it
 * into a new folder and starts make_voice on it as a job. delete_voice and delete_video pick their
 * target from voices_of and check where it lies, delete_char takes the character's folders, and
 * the three hand their targets to _trash. vv_ensure starts the engine on demand and keeps it in
 * VV, which is used under LOCK() and which vv_stop signals to end.
 */
#include "app/voices.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "app/catalogue.hpp"
#include "app/jobs.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "voice/script.hpp"
#include "voice/voicevox.hpp"

namespace studio {

using pelmora::InvalidArgument;

namespace {

// Never destroyed: the exit handler below still needs it.
std::unique_ptr<pelmora::proc::Child>& VV() {
    // vv_ensure and vv_stop hold LOCK() while they use the child, and further users have to do the
    // same. It holds only an engine started here, not one that was already running.
    static auto* child = new std::unique_ptr<pelmora::proc::Child>();
    return *child;
}

// Stops the engine this process started, at every end of the process.
const bool vv_stop_at_exit = [] {
    std::atexit(vv_stop);
    return true;
}();

int _strength(const ojson& v) {
    if (v.is_null()) return 0;
    // A fraction is cut, so 2.9 counts as 2.
    if (v.is_number()) return static_cast<int>(v.get<double>());
    if (v.is_string()) {
        const std::string t = pelmora::trim(v.get<std::string>());
        if (t.empty()) return 0;
        // used tells how far stoi read: " 3 " is trimmed and gives 3, while "3a" stops after one
        // of two characters and falls through to the throw.
        size_t used = 0;
        try {
            const int n = std::stoi(t, &used);
            if (used == t.size()) return n;
        } catch (const std::exception&) {
        }
        throw InvalidArgument("強さは整数で書く: " + t);
    }
    throw InvalidArgument("強さは整数で書く");
}

// The folder of a new voice; an existing one is an error.
fs::path _new_voice_dir(const Places& pl, const std::string& name, const std::string& rest) {
    const fs::path dir = work_dir(pl) / name / (pelmora::local_time("%y%m%d-%H%M%S") + "_" + rest);
    // Names are exact to the second, so a second voice with the same title within that second is
    // refused instead of being mixed into the first one's folder.
    if (fs::exists(dir)) throw pelmora::Error("同じ名前の声のフォルダがもうある: " + dir.string());
    fs::create_directories(dir);
    return dir;
}

// The top of the filesystem that holds p: the last folder upwards on the same device.
fs::path _volume_top(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.root_path();
    fs::path top = p;
    // With a disk mounted at /mnt/usb, /mnt/usb/work/a climbs to /mnt/usb and stops, as /mnt has
    // another device number. up != top ends the climb at "/", whose parent is itself. p should be
    // absolute, since a relative path runs out of parents early.
    for (fs::path up = p.parent_path(); !up.empty() && up != top; up = up.parent_path()) {
        struct stat su {};
        if (::stat(up.c_str(), &su) != 0 || su.st_dev != st.st_dev) break;
        top = up;
    }
    return top;
}

// Moves a folder into a freedesktop Trash folder (files/ and info/ with the .trashinfo record,
// whose Path is `recorded`, percent-encoded). False with the reason ("EXDEV" when the Trash lies
// on another filesystem); nothing is moved then, and no record is left.
bool _trash_into(const fs::path& dir, const fs::path& trash, const std::string& recorded,
                 std::string& why) {
    std::error_code ec;
    for (const fs::path& sub : {trash / "files", trash / "info"}) {
        fs::create_directories(sub, ec);
        if (ec) {
            why = ec.message();
            return false;
        }
    }
    fs::permissions(trash, fs::perms::owner_all, ec);  // the Trash is the user's alone
    std::string name = dir.filename().string();
    // The name has to be free in both folders, because a record belongs to its folder by name. If
    // "a" is taken, "a.2" is tried, then "a.3".
    for (int k = 2;
         fs::exists(trash / "files" / name) || fs::exists(trash / "info" / (name + ".trashinfo"));
         ++k)
        name = dir.filename().string() + "." + std::to_string(k);
    const std::string url = pelmora::percent_encode(recorded, "/");
    const fs::path info = trash / "info" / (name + ".trashinfo");
    // The record is written before the move, so a moved folder has its old path noted from the
    // start.
    pelmora::write_file_atomic(info, "[Trash Info]\nPath=" + url + "\nDeletionDate=" +
                                         pelmora::local_time("%Y-%m-%dT%H:%M:%S") + "\n");
    if (::rename(dir.c_str(), (trash / "files" / name).c_str()) == 0) return true;
    // errno is read before fs::remove, which could change it. A rename cannot cross filesystems,
    // and _trash tries a second Trash for that reason alone, hence the fixed word.
    why = errno == EXDEV ? "EXDEV" : std::strerror(errno);
    fs::remove(info, ec);
    return false;
}

// A folder to the desktop's Trash: gio when it is there, else the freedesktop Trash folder.
void _trash(const fs::path& dir) {
    // dir may also be a single file: delete_video sends the video and its companions here.
    if (pelmora_env::IS_MAC) {
        std::string lit = "\"";
        // Quotes and backslashes are escaped so that the path stays one AppleScript string.
        for (char c : dir.string())
            lit += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
        lit += "\"";
        const auto r = pelmora::proc::run(
            {"osascript", "-e",
             "tell application \"Finder\" to delete (POSIX file " + lit + " as alias)"},
            {.timeout = std::chrono::seconds(60), .merge = true});
        if (r.status != 0)
            throw pelmora::Error("ゴミ箱に入れられなかった: " +
                                 pelmora::first_chars(pelmora::trim(r.output), 120));
        return;
    }
    if (const auto gio = pelmora_env::find_tool("gio")) {
        const auto r = pelmora::proc::run({*gio, "trash", dir.string()},
                                          {.timeout = std::chrono::seconds(60), .merge = true});
        // A failing gio is not the end: the Trash folder is then tried directly.
        if (r.status == 0) return;
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset and gives .local/share/Trash in the home folder.
    const fs::path home_trash =
        (xdg && *xdg ? fs::path(xdg) : pelmora_env::home() / ".local" / "share") / "Trash";
    // The record in the home Trash needs the full path, and _volume_top needs it to climb.
    const fs::path from = fs::absolute(dir);
    std::string why;
    if (_trash_into(from, home_trash, from.string(), why)) return;
    // The home Trash is on another filesystem: the folder's own volume has a Trash of its own
    // at its top (freedesktop: $topdir/.Trash-$uid, paths relative to $topdir), where a rename
    // stays on the volume.
    if (why == "EXDEV") {
        const fs::path top = _volume_top(from);
        // For /mnt/usb/work/a and user 1000 the Trash is /mnt/usb/.Trash-1000 and the recorded
        // path is work/a. This attempt overwrites why, so the error below names the last failure.
        if (_trash_into(from, top / (".Trash-" + std::to_string(::getuid())),
                        from.lexically_relative(top).string(), why))
            return;
    }
    throw pelmora::Error("ゴミ箱に入れられなかった（" + why + "）。声はそのまま: " + dir.string());
}

}  // namespace

namespace {

// A line of the page as a spoken line of the script ("[感情強さ] 台詞"), none when it is empty.
std::optional<std::string> _line_text(const ojson& l) {
    if (!l.is_object()) return std::nullopt;
    std::string t = l.contains("text") && l["text"].is_string() ? l["text"].get<std::string>() : "";
    std::string flat;
    // A run of line breaks becomes one space, because each spoken line takes one line of the
    // script and a break inside it would split it in two.
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' || t[i] == '\n') {
            while (i + 1 < t.size() && (t[i + 1] == '\r' || t[i + 1] == '\n')) ++i;
            flat += ' ';
        } else {
            flat += t[i];
        }
    }
    t = pelmora::trim(flat);
    if (t.empty()) return std::nullopt;
    const std::string emo =
        l.contains("emo") && l["emo"].is_string() ? l["emo"].get<std::string>() : "";
    // Read before the emotion is looked at, so a malformed strength is an error even beside an
    // unknown emotion. A line with empty text has returned already.
    const int strength = _strength(l.contains("strength") ? l["strength"] : ojson());
    const bool known = std::any_of(make_voice::EMO.begin(), make_voice::EMO.end(),
                                   [&](const auto& e) { return e.first == emo; });
    // A known word E with strength 2 gives "[E2] text". Strength 0 or less, or an unknown word,
    // gives the text alone.
    return known && strength > 0 ? "[" + emo + std::to_string(strength) + "] " + t : t;
}

// A character's name as a speaker of the script: the characters a speaker line or a file name
// would misread become "_".
std::string _speaker_name(const std::string& name) {
    std::string out;
    // Goes by code points, so the full-width colon and space are matched as whole characters. "A:
    // B" becomes "A__B".
    for (char32_t c : pelmora::utf8_decode(name))
        out += c == U':' || c == U'：' || c == U'[' || c == U'/' || c == U'\\' || c == U'"' ||
                       c < 0x20 || c == U' ' || c == U'　'
                   ? std::string("_")
                   : pelmora::utf8_encode(std::u32string(1, c));
    // An empty name, or one that begins with a dot, gets "_" in front, so the result is not empty
    // and does not name a hidden file.
    return out.empty() || out[0] == '.' ? "_" + out : out;
}

}  // namespace

std::pair<std::string, int> script_text(const std::string& engine, const std::string& voice,
                                        const ojson& lines) {
    const bool vp = engine == "voicepeak";
    std::string text = std::string("# 道具: ") + (vp ? "VoicePeak" : "VOICEVOX") + "\n" +
                       (vp ? "# 声: " : "# VOICEVOXの声: ") + voice + "\n";
    // Counts the lines that speak, so that voice_job can refuse a script that is only its heading.
    // Three lines with one blank give 2.
    int n = 0;
    for (const auto& l : lines.is_array() ? lines : ojson::array())
        if (const auto t = _line_text(l)) text += *t + "\n", ++n;
    return {text, n};
}

std::pair<std::string, int> dialogue_text(const std::vector<Speaking>& cast, const ojson& lines) {
    std::vector<std::string> names;
    std::string text;
    for (const auto& sp : cast) {
        // Two names can be equal, also through the cleaning; the later one gets "2" added until it
        // is free, so "A" and "A" become "A" and "A2". names keeps the order of cast, which the
        // speaker numbers go by.
        std::string name = _speaker_name(sp.name);
        while (std::find(names.begin(), names.end(), name) != names.end()) name += "2";
        names.push_back(name);
        text += "# 話者 " + name + ": キャラ=\"" + sp.dir.string() + "\" 声=VOICEVOX/" + sp.voice +
                "\n";
    }
    int n = 0;
    for (const auto& l : lines.is_array() ? lines : ojson::array()) {
        const auto t = _line_text(l);
        if (!t) continue;
        // A line without a whole number as its speaker goes to the first of the cast. With a cast
        // of two, 0 and 1 are valid, while 2 and -1 are refused.
        const int who =
            l.contains("speaker") && l["speaker"].is_number_integer() ? l["speaker"].get<int>() : 0;
        if (who < 0 || who >= static_cast<int>(names.size()))
            throw InvalidArgument("台詞の話者は 0〜" + std::to_string(names.size() - 1) +
                                  " の番号");
        text += names[who] + ": " + *t + "\n";
        ++n;
    }
    return {text, n};
}

std::string voice_job(const Places& pl, const ojson& body) {
    auto text = [&](const char* k) {
        return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    const fs::path C = char_path(pl, text("char"));
    const std::string name = C.filename().string();
    // Anything but "voicepeak", a missing engine included, means VOICEVOX.
    const std::string engine = text("engine") == "voicepeak" ? "voicepeak" : "voicevox";
    const bool vp = engine == "voicepeak";
    std::string voice = pelmora::trim(text("voice"));
    if (voice.empty()) voice = vp ? "女性1" : make_voice::VV_DEFAULT;
    // A second character makes the voice a dialogue: each line in its speaker's voice.
    const ojson partner =
        body.contains("partner") && body["partner"].is_object() ? body["partner"] : ojson();
    // Stays empty for a single speaker. With a partner it holds two, this character first, so
    // speaker 0 is C and speaker 1 is P.
    std::vector<Speaking> cast;
    if (!partner.is_null()) {
        if (vp) throw InvalidArgument("掛け合いは VOICEVOX の声どうしで作る");
        const fs::path P = char_path(pl, partner.contains("char") && partner["char"].is_string()
                                             ? partner["char"].get<std::string>()
                                             : "");
        if (!fs::is_directory(P)) throw InvalidArgument("相手のキャラが見つからない");
        std::string pv = partner.contains("voice") && partner["voice"].is_string()
                             ? pelmora::trim(partner["voice"].get<std::string>())
                             : "";
        cast = {{name, C, voice},
                {P.filename().string(), P, pv.empty() ? make_voice::VV_DEFAULT : pv}};
    }
    const ojson& page_lines = body.contains("lines") ? body["lines"] : ojson::array();
    const auto [script, count] =
        cast.empty() ? script_text(engine, voice, page_lines) : dialogue_text(cast, page_lines);
    // The lines and the engine are checked before _new_voice_dir is called, so a refusal here
    // leaves no empty voice folder behind.
    if (count == 0) throw InvalidArgument("台詞が1つもない");
    if (vp && !running("voice").empty()) throw InvalidArgument("VoicePeak は1つずつしか動かせない");
    if (!vp && !vv_ensure())
        throw InvalidArgument(std::string("VOICEVOX が見つからない・起動しない（") +
                              make_voice::VV_DOWNLOAD + " から入れる）");
    const fs::path dir = _new_voice_dir(pl, name, safe_name(text("title")).value_or("台詞"));
    pelmora::write_file_atomic(dir / "台本.txt", script, true);
    if (body.contains("remember") && truth(body["remember"])) {
        if (!fs::is_directory(C)) throw pelmora::Error("キャラのフォルダが無い: " + C.string());
        // 声.json keeps one voice per engine, so it is read first and only this engine's key is
        // replaced. A file that is missing, broken or not an object is begun afresh. In a dialogue
        // only the first character's voice is remembered.
        ojson remembered = ojson::object();
        try {
            remembered = pelmora::read_json(C / "声.json");
        } catch (const std::exception&) {
        }
        if (!remembered.is_object()) remembered = ojson::object();
        remembered[vp ? "VoicePeak" : "VOICEVOX"] = voice;
        pelmora::write_file_atomic(C / "声.json", pelmora::json_indent(remembered, 1), true);
    }
    // The folder's name is also the voice's id. The function given to the job looks it up in
    // voices_of and yields null when it is not listed; it holds copies, so it does not depend on
    // the locals here.
    const std::string id = dir.filename().string();
    return start_job(
        {"voice",
         (cast.empty() ? name : name + " と " + cast[1].name) + " の声（" +
             (vp ? "VoicePeak" : "VOICEVOX") + "）",
         name, pelmora_env::run_cmd("make_voice", {(dir / "台本.txt").string(), dir.string()}),
         [pl, name, id] {
             for (const auto& v : voices_of(pl, name))
                 if (v["id"] == id) return ojson{{"voice", v}};
             return ojson{{"voice", nullptr}};
         }});
}

std::string import_voice(const Places& pl, const std::string& name, const std::string& folder) {
    const fs::path C = char_path_to_change(pl, name);
    const fs::path src = expand_user(folder).lexically_normal();
    // "/x/voice/" keeps its last slash when normalised and so has no file name; its parent path is
    // then /x/voice itself.
    const fs::path from = src.has_filename() ? src : src.parent_path();
    if (!fs::is_regular_file(from / "voice.wav"))
        throw InvalidArgument("そのフォルダに voice.wav が無い（make_voice が作るフォルダを選ぶ）");
    // Prefixes of earlier imports ("yymmdd-HHMMSS_", "読み込み_") in any mix are taken off.
    std::string base = from.filename().string();
    // Goes round until a pass removes nothing, since an import of an import piles up prefixes.
    for (bool again = true; again;) {
        again = false;
        auto digits = [&](size_t at, size_t n) {
            return base.size() >= at + n &&
                   std::all_of(base.begin() + at, base.begin() + at + n,
                               [](char c) { return c >= '0' && c <= '9'; });
        };
        // The stamp takes 14 characters: 6 digits, "-", 6 digits and "_". Asking for more than 14
        // leaves at least one for the name, and digits checks the length before it looks, so a
        // short name is not read past its end.
        if (digits(0, 6) && base.size() > 14 && base[6] == '-' && digits(7, 6) && base[13] == '_')
            base = base.substr(14), again = true;
        // The length is taken from the text itself because substr counts bytes, not characters. A
        // name that was only this prefix becomes empty, and "voice" takes its place below.
        if (base.rfind("読み込み_", 0) == 0)
            base = base.substr(std::string("読み込み_").size()), again = true;
    }
    const fs::path dir =
        _new_voice_dir(pl, C.filename().string(), "読み込み_" + safe_name(base).value_or("voice"));
    // Only these files are copied, and only voice.wav is required; the source folder stays as it
    // is.
    for (const char* f : {"voice.wav", "voice.lab", "emotions.json", "voice_info.json",
                          "台本の控え.json", "台本.txt"})
        if (fs::is_regular_file(from / f)) fs::copy_file(from / f, dir / f);
    return dir.filename().string();
}

std::string delete_voice(const Places& pl, const std::string& name, const std::string& id) {
    const fs::path C = char_path_to_change(pl, name);
    fs::path dir;
    // The id is compared with the listed voices and not used as a path, so only a folder from that
    // list can be chosen.
    for (const auto& v : voices_of(pl, C.filename().string()))
        if (v["id"] == id) dir = v["dir"].get<std::string>();
    if (dir.empty()) throw InvalidArgument("声が見つからない");
    std::error_code ec;
    // A voice lies two steps below the work folder, as work/character/voice, so its grandparent
    // must be the work folder. Both sides are resolved so that a work folder reached through a
    // symlink still compares equal.
    if (!allowed(pl, dir) || fs::weakly_canonical(dir.parent_path().parent_path(), ec) !=
                                 fs::weakly_canonical(work_dir(pl), ec))
        throw InvalidArgument("声と動画の置き場所の中だけ消せる");
    strictly_inside(work_dir(pl) / C.filename(), dir);
    _trash(dir);
    return dir.filename().string();
}

std::string delete_video(const Places& pl, const std::string& name, const std::string& path) {
    const fs::path C = char_path_to_change(pl, name);
    const fs::path video = path;
    bool found = false;
    // The path must match a listed one letter for letter; another spelling of the same file is not
    // found.
    for (const auto& v : voices_of(pl, C.filename().string()))
        for (const auto& p : v["videos"]) found |= p.get<std::string>() == path;
    if (!found) throw InvalidArgument("動画が見つからない");
    strictly_inside(work_dir(pl) / C.filename(), video);
    _trash(video);
    // A copy, because replace_extension changes the path it is called on. Beside clip.mp4 these
    // are clip.vtt, clip_クレジット.txt and clip_配置.json, and those that do not exist are passed over.
    fs::path beside = video;
    std::error_code ec;
    for (const fs::path& f : {beside.replace_extension(".vtt"),
                              video.parent_path() / (video.stem().string() + "_クレジット.txt"),
                              video.parent_path() / (video.stem().string() + "_配置.json")})
        if (fs::is_regular_file(f, ec)) _trash(f);
    return video.filename().string();
}

void delete_char(const Places& pl, const std::string& name) {
    const fs::path C = char_path_to_change(pl, name);
    const std::string n = C.filename().string();
    std::error_code ec;
    if (!fs::is_directory(C, ec)) throw InvalidArgument("キャラが見つからない");
    // A running job could still be reading or writing in the folders about to be moved.
    if (!running(std::nullopt, n).empty())
        throw InvalidArgument("「" + n + "」の仕事が動いているあいだは消せない");
    // The character goes first; if this throws, its voices and videos are still in place.
    _trash(C);
    if (fs::is_directory(work_dir(pl) / n, ec))
        _trash(strictly_inside(work_dir(pl), work_dir(pl) / n));
}

bool vv_ensure() {
    // An engine that already answers is used without being put in VV, so vv_stop does not end one
    // that was started elsewhere.
    if (make_voice::vv_alive()) return true;
    const auto path = make_voice::vv_engine_path();
    if (!path) return false;
    {
        // The lock covers the check and the start together, so two requests at once do not start
        // two engines. It is released before the wait below, which could hold up its other users
        // for a minute.
        std::lock_guard lock(LOCK());
        if (!VV() || !VV()->running())
            VV() = std::make_unique<pelmora::proc::Child>(
                std::vector<std::string>{path->string(), "--host", "127.0.0.1", "--port",
                                         std::to_string(make_voice::VV_PORT)},
                pelmora::proc::Options{.out = pelmora::proc::Out::discard});
    }
    // 120 rounds of 500 ms are about 60 seconds. After that the child is kept, so a later call
    // finds it running and goes on waiting.
    for (int i = 0; i < 120; ++i) {
        if (make_voice::vv_alive()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

bool voicepeak_running() {
    try {
        // pgrep -x matches the whole process name and ends with 0 when it finds one. A pgrep that
        // cannot be run counts as not running.
        return pelmora::proc::run({"pgrep", "-x", "voicepeak"},
                                  {.timeout = std::chrono::seconds(5), .capture = false})
                   .status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void vv_stop() {
    std::lock_guard lock(LOCK());
    // Sends the signal and does not wait for the engine to end.
    if (VV() && VV()->running()) ::kill(VV()->pid(), SIGTERM);
}

std::optional<ojson> vv_speakers() {
    if (!vv_ensure()) return std::nullopt;
    const ojson speakers = pelmora::parse_json(make_voice::vv("/speakers"), "VOICEVOX の声の一覧");
    ojson out = ojson::array();
    for (const auto& sp : speakers) {
        ojson styles = ojson::array();
        // Keeps just the names of the styles; a speaker without any gets an empty list.
        for (const auto& st : sp.value("styles", ojson::array()))
            styles.push_back(st.value("name", ""));
        out.push_back({{"name", sp.value("name", "")}, {"styles", styles}});
    }
    return out;
}

}  // namespace studio
