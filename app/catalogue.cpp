/*
 * Builds the JSON a front end shows about characters, source pictures and voices, working from
 * what is on disk at the time of the call and keeping no state between calls. For a character,
 * expected() derives the list of drawings it needs, and char_info() checks that list against the
 * codex folder and groups the files found with part_of(). voices_of() gathers the character's own
 * voice folders and then the dialogues of others it speaks in, so char_info() carries both
 * pictures and voices. Missing or unreadable JSON mostly becomes an empty value or null in the
 * result. new_char() is the one function here that writes.
 */
#include "app/catalogue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <set>

#include "app/pictures.hpp"
#include "common/character.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/text.hpp"
#include "lipsync/subtitles.hpp"

namespace studio {

using pelmora::InvalidArgument;

// The order here is the order of "parts" in char_info(), and each name must equal a string
// part_of() can return, or its group stays empty. The last three are expressions, which part_of()
// takes from file names.
const std::vector<std::string> PARTS = {"口の形", "まばたき", "前髪", "長い髪",
                                        "眉",     "喜び",     "怒り", "悲しみ"};

namespace {

// rfind with position 0 can match only at the start, so a long string is not searched further.
bool _starts(const std::string& s, const std::string& p) {
    return s.rfind(p, 0) == 0;
}
bool _ends(const std::string& s, const std::string& e) {
    // The size test comes first because the subtraction is unsigned and would wrap for an s
    // shorter than e.
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// The fallback covers only a read that throws. A readable file holding another JSON type is
// returned as it is, so callers still test is_object() or is_array() before using keys.
ojson _json_or(const fs::path& p, ojson fallback) {
    try {
        return pelmora::read_json(p);
    } catch (const std::exception&) {
        return fallback;
    }
}

// Seconds of a PCM WAV from its header, to 0.1 s; none when it is not one.
std::optional<double> _wav_seconds(const fs::path& p) {
    // Walks the RIFF chunks until "data" and computes the length from the sizes declared there,
    // without reading the samples. Running out of chunks gives none.
    std::ifstream in(p, std::ios::binary);
    char head[12];
    if (!in.read(head, 12) || std::string(head, 4) != "RIFF" || std::string(head + 8, 4) != "WAVE")
        return std::nullopt;
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0, format = 0;
    for (char id[4]; in.read(id, 4);) {
        // Chunk sizes and the fields below are little-endian in the file and are copied straight
        // into integers, which relies on a little-endian host.
        uint32_t size = 0;
        if (!in.read(reinterpret_cast<char*>(&size), 4)) break;
        if (std::string(id, 4) == "fmt ") {
            char fmt[16];
            if (size < 16 || !in.read(fmt, 16)) return std::nullopt;
            std::memcpy(&format, fmt, 2);
            std::memcpy(&channels, fmt + 2, 2);
            std::memcpy(&rate, fmt + 4, 4);
            std::memcpy(&bits, fmt + 14, 2);
            // 16 bytes of the chunk are already consumed, so only the rest is skipped, plus the
            // pad byte RIFF puts after an odd size. A size of 18 skips 2 more, a size of 16 none.
            in.seekg(size - 16 + (size & 1), std::ios::cur);
        } else if (std::string(id, 4) == "data") {
            // Format 1 is PCM and 0xFFFE the extensible form. The values are still zero if "data"
            // comes before "fmt ", so that order gives none too, and bits below 8 would make the
            // divisor below zero.
            if ((format != 1 && format != 0xFFFE) || !rate || !channels || bits < 8)
                return std::nullopt;
            // Example: 59520 bytes of 16-bit mono are 29760 frames; at 24000 Hz that is 1.24 s,
            // and 12.4 rounds to 12, giving 1.2.
            const double frames = static_cast<double>(size) / (channels * (bits / 8));
            return std::round(frames / rate * 10) / 10;
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return std::nullopt;
}

}  // namespace

// The hair style noted in the codex folder, trimmed. None means no file or a failed read; an empty
// file gives an empty string, which expected() does not replace with its default.
std::optional<std::string> hair_of(const fs::path& C) {
    const fs::path f = C / "codex" / "髪型.txt";
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) return std::nullopt;
    try {
        return pelmora::trim(pelmora::read_file(f));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A failed read and a file holding just null both count as no spec. Other values come back
// unchecked, even an empty object, so callers also apply truth().
std::optional<ojson> spec_of(const fs::path& C) {
    const ojson j = _json_or(C / "char.json", ojson());
    if (j.is_null()) return std::nullopt;
    return j;
}

// Maps a path relative to the codex folder to its group. The tests run in order and the first
// match wins: a file named blink_… counts as a blink in whatever folder it lies, before the
// folder-based tests are reached.
std::optional<std::string> part_of(const std::string& rel) {
    const std::string name = fs::path(rel).filename().string();
    for (const char* m : {"a.png", "i.png", "u.png", "e.png", "o.png"})
        if (rel == m) return "口の形";
    if (_starts(name, "blink_")) return "まばたき";
    if (rel == drawings::TINT_BANGS || rel == drawings::BANGS_LAYER) return "前髪";
    if (_starts(rel, "長い髪")) return "長い髪";
    if (name == "眉を青.png" || name == "眉なし.png") return "眉";
    // Position 7 is just past "表情/" in UTF-8 (two characters of 3 bytes and the slash), so a
    // further slash, meaning a subfolder, rules the file out.
    if (_starts(rel, "表情/") && _ends(rel, ".png") && rel.find('/', 7) == std::string::npos) {
        std::string e =
            rel.substr(std::string("表情/").size(), rel.size() - std::string("表情/").size() - 4);
        // The blue-brow variant belongs to the same expression: "表情/喜び.png" and "表情/喜び_眉を青.png"
        // both give "喜び".
        if (_ends(e, "_眉を青")) e.resize(e.size() - std::string("_眉を青").size());
        if (!e.empty()) return e;
    }
    return std::nullopt;
}

std::vector<Expected> expected(const fs::path& C, const std::optional<std::string>& hair_given,
                               bool extra, bool variety) {
    // The caller's hair style goes before the one on disk, and "loose" stands in when neither
    // exists. It decides the root drawings in every case, but long hair only when there is no
    // usable spec.
    const std::string hair = hair_given ? *hair_given : hair_of(C).value_or("loose");
    const auto spec = spec_of(C);
    const fs::path cx = C / "codex";
    bool bangs, long_hair;
    // A finished character's spec states which parts it has, so it is preferred to guessing from
    // files. A key that is absent or falsy means the part is not there.
    if (spec && truth(*spec)) {
        auto has = [&](const char* key) {
            return spec->is_object() && spec->contains(key) && truth((*spec)[key]);
        };
        bangs = has(character::BANGS);
        long_hair = has(character::LONG_HAIR);
    } else {
        // Without a spec, bangs are assumed until the files show otherwise: they are ruled out
        // only when the tint_brows(false) drawing exists and neither of the two bangs files does.
        // An empty codex folder therefore expects bangs.
        bangs = fs::exists(cx / drawings::BANGS_LAYER) ||
                fs::exists(cx / drawings::NO_BANGS_FOLDER / "blink_half.png") ||
                !fs::exists(cx / drawings::tint_brows(false));
        long_hair = hair != "short";
    }
    drawings::Plan plan{.root = hair == "tied", .bangs = bangs, .long_hair = long_hair};
    if (extra)
        plan.expressions.insert(plan.expressions.end(), drawings::EXTRA_EXPRESSIONS.begin(),
                                drawings::EXTRA_EXPRESSIONS.end());
    if (variety)
        plan.expressions.insert(plan.expressions.end(), drawings::VARIETY_EXPRESSIONS.begin(),
                                drawings::VARIETY_EXPRESSIONS.end());
    return drawings::list(plan);
}

std::vector<std::string> depends(const fs::path& C, const std::string& rel) {
    // Uses the list as the folder stands now. A caller that already holds a list should pass it to
    // the other overload, as char_info() does, which avoids reading the folder again for each
    // drawing.
    return depends(expected(C), rel);
}

// Names the drawings to be made again when rel changes. Results found by folder are limited to the
// given list; the two built by name are added without looking them up in it.
std::vector<std::string> depends(const std::vector<Expected>& list, const std::string& rel) {
    std::vector<std::string> out;
    auto under = [&](const std::string& prefix, const std::string& except = "") {
        for (const auto& e : list)
            if (_starts(e.rel, prefix) && e.rel != except) out.push_back(e.rel);
    };
    // The picture without bangs affects the rest of its own folder and every expression. It lies
    // in that folder itself, so it is excepted to keep it from depending on itself.
    if (rel == "前髪なし/前髪なし.png") {
        under("前髪なし/", rel);
        under("表情/");
    } else if (rel == "前髪を緑.png") {
        out.push_back("前髪/前髪.png");
    } else if (_starts(rel, "長い髪を塗り分け")) {
        // The slash ending each prefix keeps the two sets apart: "長い髪/" does not match files in
        // "長い髪_根本/".
        under(rel.find("_根本") != std::string::npos ? "長い髪_根本/" : "長い髪/");
    } else if (_starts(rel, "表情/") && _ends(rel, ".png") && !_ends(rel, "_眉を青.png")) {
        // An expression leads to its blue-brow variant: "表情/喜び.png" gives "表情/喜び_眉を青.png". The
        // variant is excluded by the condition above, so the suffix is not added twice.
        out.push_back(rel.substr(0, rel.size() - 4) + "_眉を青.png");
    }
    return out;
}

ojson char_info(const Places& pl, const fs::path& C, bool full) {
    const auto list = expected(C);
    const auto spec = spec_of(C);
    // Runs parallel to list, index for index; the loops below rely on that and do not touch the
    // disk again for the same files.
    std::vector<bool> done;
    int n_done = 0;
    for (const auto& e : list) {
        done.push_back(fs::exists(C / "codex" / e.rel));
        n_done += done.back();
    }
    ojson info = ojson::object();
    info["name"] = C.filename().string();
    // A usable spec alone makes the character finished, even if some expected drawings are absent.
    // Without one, a single drawing is enough for the in-progress state.
    info["status"] = spec && truth(*spec) ? "完成" : n_done > 0 ? "作りかけ" : "部品なし";
    info["base"] = (C / "基準.png").string();
    const auto hair = hair_of(C);
    info["hair"] = hair ? ojson(*hair) : ojson(nullptr);
    info["codex_done"] = n_done;
    info["codex_total"] = list.size();
    // The short form ends here, before the work on single drawings, the gate and the scan of voice
    // folders.
    if (!full) return info;
    ojson images = ojson::array();
    for (size_t i = 0; i < list.size(); ++i) {
        const auto part = part_of(list[i].rel);
        images.push_back({{"rel", list[i].rel},
                          {"label", list[i].label},
                          {"round", list[i].pass},
                          {"part", part ? ojson(*part) : ojson(nullptr)},
                          {"path", (C / "codex" / list[i].rel).string()},
                          {"exists", static_cast<bool>(done[i])},
                          {"deps", depends(list, list[i].rel)}});  // drawn again with it
    }
    info["images"] = images;
    ojson parts = ojson::array();
    // Only drawings that exist are grouped, and empty groups are dropped. A drawing whose part is
    // not in PARTS still appears under "images" with that part, but in no group here.
    for (const auto& group : PARTS) {
        ojson files = ojson::array();
        for (size_t i = 0; i < list.size(); ++i)
            if (done[i] && part_of(list[i].rel) == group) files.push_back(list[i].rel);
        if (!files.empty()) parts.push_back({{"name", group}, {"files", files}});
    }
    info["parts"] = parts;
    info["sheet"] = fs::exists(C / "確認.jpg") ? ojson((C / "確認.jpg").string()) : ojson(nullptr);
    // The quality gate's last verdict: passed or not, its problems and its picture.
    const ojson gate = _json_or(C / "品質ゲート.json", ojson());
    // Without a boolean verdict the whole gate is null. The contains() tests matter because gate
    // is const, and operator[] on a const object must not be given a missing key.
    if (gate.is_object() && gate.contains("合格") && gate["合格"].is_boolean()) {
        ojson problems = ojson::array();
        if (gate.contains("問題") && gate["問題"].is_array())
            for (const auto& p : gate["問題"])
                if (p.is_string()) problems.push_back(p);
        const fs::path picture = C / "確認_品質ゲート.jpg";
        info["gate"] = {
            {"passed", gate["合格"]},
            {"when", gate.contains("日時") && gate["日時"].is_string() ? gate["日時"] : ojson("")},
            {"problems", problems},
            {"picture", fs::exists(picture) ? ojson(picture.string()) : ojson(nullptr)}};
    } else {
        info["gate"] = nullptr;
    }
    const ojson voice = _json_or(C / "声.json", ojson::object());
    info["voice"] = voice.is_object() ? voice : ojson::object();
    info["voices"] = voices_of(pl, C.filename().string());
    return info;
}

ojson list_chars(const Places& pl) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    // A folder counts as a character once it holds the base picture. The error_code form makes a
    // folder that cannot be opened yield an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(chars_dir(pl), ec))
        if (e.is_directory(ec) && fs::is_regular_file(e.path() / "基準.png", ec))
            dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    ojson out = ojson::array();
    for (const auto& d : dirs) out.push_back(char_info(pl, d));
    return out;
}

// Lists the PNG files lying exactly one folder below the sources folder, newest first, at most
// 200.
ojson list_sources(const Places& pl) {
    const fs::path root = expand_user(settings(pl)["sources_dir"].get<std::string>());
    ojson out = ojson::array();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& d : fs::directory_iterator(root, ec)) {
        if (!d.is_directory(ec)) continue;
        for (const auto& f : fs::directory_iterator(d.path(), ec))
            if (f.is_regular_file(ec) && _ends(f.path().filename().string(), ".png"))
                files.emplace_back(fs::last_write_time(f.path(), ec), f.path());
    }
    // last_write_time() gives the smallest time when it fails, so such a file sorts to the end.
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Tells whether n digits stand at position at; a string too short is false, which also keeps
    // the iterators in range.
    auto digits = [](const std::string& s, size_t at, size_t n) {
        if (s.size() < at + n) return false;
        return std::all_of(s.begin() + at, s.begin() + at + n,
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const auto& [t, p] : files) {
        const std::string stem = p.stem().string();
        // Skipped before anything is added, so these pictures do not use up the limit of 200.
        if (_starts(stem, "並び") || _starts(stem, "集合絵")) continue;
        const std::string folder = p.parent_path().filename().string();
        std::string name = folder;
        // Removes a 14-character prefix of six digits, a hyphen, six digits and an underscore:
        // "123456-123456_cat" becomes "cat". Requiring more than 14 characters leaves at least one
        // for the name.
        if (digits(folder, 0, 6) && folder.size() > 14 && folder[6] == '-' &&
            digits(folder, 7, 6) && folder[13] == '_')
            name = folder.substr(14);
        // A file name starting with a digit replaces the folder's name: "03_cat" gives "cat",
        // while "03" and "12cat" are kept whole. Other files keep the name taken from the folder.
        if (!stem.empty() && stem[0] >= '0' && stem[0] <= '9') {
            size_t k = 0;
            while (k < stem.size() && stem[k] >= '0' && stem[k] <= '9') ++k;
            name = k < stem.size() && stem[k] == '_' ? stem.substr(k + 1) : stem;
        }
        out.push_back({{"path", p.string()}, {"folder", folder}, {"name", name}});
        if (out.size() == 200) break;
    }
    return out;
}

fs::path new_char(const Places& pl, const std::string& name, const std::string& src) {
    const fs::path C = char_path_to_change(pl, name);
    std::error_code ec;
    // symlink_status() does not follow links, so a link whose target is gone also counts as taken.
    if (fs::exists(fs::symlink_status(C, ec)))
        throw InvalidArgument("「" + C.filename().string() + "」はもうある");
    const fs::path pic = expand_user(src);
    if (!fs::is_regular_file(pic, ec)) throw InvalidArgument("絵のファイルが見つからない");
    // The picture is decoded before the folder is created, so a file that cannot be read leaves no
    // half-made character behind.
    const cv::Mat rgb = read_untrusted_rgb(pic, pelmora::MAX_BASE_SIDE);  // the builder's limit
    fs::create_directories(C);
    pelmora::write_image(C / "基準.png", rgb);
    return C;
}

namespace {

// Whether the voice in folder d is a dialogue in which the character `name` speaks after the
// first speaker (whose folder holds the voice).
bool _joins(const fs::path& d, const std::string& name) {
    const ojson voices = dialogue_voices(d);
    // Starts at 1 because the first speaker's character already owns the folder. Only the last
    // component of the stored path is compared, so it need not point to the current characters
    // folder.
    for (size_t k = 1; k < voices.size(); ++k) {
        const ojson& v = voices[k];
        if (v.is_object() && v.contains("character") && v["character"].is_string() &&
            fs::path(v["character"].get<std::string>()).filename() == name)
            return true;
    }
    return false;
}

}  // namespace

// The result is an array in every case, empty for a voice that is not a dialogue, so callers can
// loop over it without a check.
ojson dialogue_voices(const fs::path& voice_dir) {
    std::error_code ec;
    if (!fs::is_regular_file(voice_dir / "voice_info.json", ec)) return ojson::array();
    const ojson info = _json_or(voice_dir / "voice_info.json", ojson::object());
    return info.is_object() && info.contains("voices") && info["voices"].is_array()
               ? info["voices"]
               : ojson::array();
}

ojson voices_of(const Places& pl, const std::string& name) {
    const fs::path dir = work_dir(pl) / name;
    std::vector<std::pair<fs::file_time_type, fs::path>> wavs;
    std::error_code ec;
    // Adds to wavs the subfolders that hold a voice.wav and pass keep, dated by that file. keep is
    // tested last, so _joins() opens JSON only for real voice folders.
    auto voice_dirs = [&](const fs::path& folder,
                          const std::function<bool(const fs::path&)>& keep) {
        if (fs::is_directory(folder, ec))
            for (const auto& d : fs::directory_iterator(folder, ec))
                if (d.is_directory(ec) && fs::is_regular_file(d.path() / "voice.wav", ec) &&
                    keep(d.path()))
                    wavs.emplace_back(fs::last_write_time(d.path() / "voice.wav", ec), d.path());
    };
    voice_dirs(dir, [](const fs::path&) { return true; });
    // The dialogues of other characters this one speaks in: listed here too, kept by their owner.
    std::set<std::string> own;
    // Must be filled after the character's own folders are scanned and before the others are,
    // since the filter below drops another's dialogue whose folder name is already used here.
    for (const auto& w : wavs) own.insert(w.second.filename().string());
    if (fs::is_directory(work_dir(pl), ec))
        for (const auto& other : fs::directory_iterator(work_dir(pl), ec))
            if (other.is_directory(ec) && other.path().filename() != name)
                voice_dirs(other.path(), [&](const fs::path& d) {
                    return !own.count(d.filename().string()) && _joins(d, name);
                });
    // Newest first across own and shared voices; equal times keep the scan order, own ones first.
    std::stable_sort(wavs.begin(), wavs.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ojson out = ojson::array();
    for (const auto& [t, d] : wavs) {
        ojson rec = _json_or(d / "台本の控え.json", ojson::object());
        if (!rec.is_object()) rec = ojson::object();
        ojson emo = _json_or(d / "emotions.json", ojson::array());
        if (!emo.is_array()) emo = ojson::array();
        ojson lines = ojson::array();
        // Each emotion entry yields one line, an empty one if it has no text, so "lines" and
        // "emotions" match by index. In a dialogue the speaker's name goes in front of the text.
        for (const auto& e : emo)
            lines.push_back(
                !e.is_object() || !e.contains("text") || !e["text"].is_string() ? ojson("")
                : e.contains("speaker") && e["speaker"].is_string()
                    ? ojson(e["speaker"].get<std::string>() + "：" + e["text"].get<std::string>())
                    : e["text"]);
        std::string engine = rec.value("engine", "");
        // A record without an engine key is recognised by its narrator key, and that narrator then
        // serves as the voice below if none is given.
        if (!rec.contains("engine")) engine = rec.contains("narrator") ? "VoicePeak" : "";
        std::string voice = rec.contains("voice") && rec["voice"].is_string()
                                ? rec["voice"].get<std::string>()
                                : "";
        if (voice.empty() && rec.contains("narrator") && rec["narrator"].is_string())
            voice = rec["narrator"].get<std::string>();
        // A dialogue's speakers: each one's name, its character's name and its voice.
        ojson speakers = ojson::array();
        for (const auto& sp : dialogue_voices(d)) {
            if (!sp.is_object()) continue;
            speakers.push_back(
                {{"name", sp.value("speaker", std::string())},
                 {"char", fs::path(sp.value("character", std::string())).filename().string()},
                 {"voice", sp.value("voice", std::string())}});
        }
        // A dialogue overrides the engine and voice read from the record. The voice becomes a
        // summary of all speakers: A with voice x and B with voice y give "A＝x・B＝y".
        if (!speakers.empty()) {
            engine = "VOICEVOX";
            voice.clear();
            for (const auto& sp : speakers)
                voice += (voice.empty() ? "" : "・") + sp["name"].get<std::string>() + "＝" +
                         sp["voice"].get<std::string>();
        }
        std::vector<std::pair<fs::file_time_type, std::string>> videos;
        for (const auto& f : fs::directory_iterator(d, ec)) {
            const std::string file = f.path().filename().string();
            // The preview is left out, so it does not show up among the finished videos.
            if (f.is_regular_file(ec) && file != PREVIEW &&
                (_ends(file, ".mp4") || _ends(file, ".webm")))
                videos.emplace_back(fs::last_write_time(f.path(), ec), f.path().string());
        }
        std::stable_sort(videos.begin(), videos.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        ojson vids = ojson::array(), tracks = ojson::object(), made = ojson::object();
        for (const auto& v : videos) {
            vids.push_back(v.second);
            // The file clock's epoch is up to the implementation, so the time is converted to the
            // system clock before being counted as Unix seconds.
            made[v.second] = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(v.first).time_since_epoch())
                                 .count();
            // Only the extension changes, so "a.mp4" and "a.webm" share the track "a.vtt". A video
            // without one has no key in tracks.
            const fs::path vtt = fs::path(v.second).replace_extension(".vtt");
            if (fs::is_regular_file(vtt, ec)) tracks[v.second] = vtt.string();
        }
        const auto cues = subtitles::cues_of(emo);
        const ojson first_cue = cues.empty() ? ojson::array() : ojson(cues[0].rows);
        auto beside = [&ec, dir = d](const char* f) {
            return fs::is_regular_file(dir / f, ec) ? ojson((dir / f).string()) : ojson(nullptr);
        };
        const auto sec = _wav_seconds(d / "voice.wav");
        // The folder above the voice names its owner. It differs from name only for the dialogues
        // added from other characters, and only those get a non-null "owner".
        const std::string owner = d.parent_path().filename().string();
        out.push_back({{"id", d.filename().string()},
                       {"dir", d.string()},
                       {"owner", owner == name ? ojson(nullptr) : ojson(owner)},  // another's
                       {"wav", (d / "voice.wav").string()},
                       {"lab", fs::exists(d / "voice.lab")},
                       {"seconds", sec ? ojson(*sec) : ojson(nullptr)},
                       {"engine", engine},
                       {"voice", voice},
                       {"speakers", speakers},  // a dialogue's, else none
                       {"lines", lines},
                       {"emotions", emo},
                       {"videos", vids},
                       {"tracks", tracks},        // a video's subtitle file, by video
                       {"made", made},            // when each video was written (epoch s)
                       {"first_cue", first_cue},  // its rows, as the subtitles show them
                       {"srt", beside("voice.srt")},
                       {"vtt", beside("voice.vtt")}});
    }
    return out;
}

}  // namespace studio
