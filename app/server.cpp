/*
 * Answers the studio's HTTP requests and runs the process that serves them. A request enters at
 * _handle: the gate may refuse it, a key in the address may be traded for a cookie, and then route
 * calls _dispatch and turns exceptions into 400 or 500 answers. _dispatch finds the row in
 * _routes, has _call parse and check the input, and falls back to the page's own files. The rows
 * pass the work on and wrap the result as JSON or a file. server_main binds through make_server,
 * installs the signal handlers, serves, and finally cancels jobs and stops the voice engine.
 */
#include "app/server.hpp"

#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "app/catalogue.hpp"
#include "app/gate.hpp"
#include "app/jobs.hpp"
#include "app/pictures.hpp"
#include "app/quota.hpp"
#include "app/voices.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json_forms.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "voice/script.hpp"
#include "voice/voicevox.hpp"

namespace studio {

using http::Request;
using http::Response;
using pelmora::InvalidArgument;

namespace {

// Texts that are not UTF-8 (a folder's name on disk, a message quoting a broken body) are
// answered with U+FFFD in place of their bad bytes.
Response _json(const ojson& j, int status = 200) {
    // The replace handler matters because the default one throws on a bad byte. _error goes
    // through here too, so without it even the message about a failure could fail.
    return Response::json(status, j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}
Response _error(int status, const std::string& text) {
    return _json({{"error", text}}, status);
}

// A body field's truth; an absent field takes the route's default.
bool _truth(const ojson& o, const char* key, bool dflt) {
    // Only a missing key takes the default. A field that is there but null, 0 or "" is false, even
    // where the route's default is true.
    return o.contains(key) ? truth(o[key]) : dflt;
}

// A value of another kind gives the default, just as a missing one does. An empty string that is
// present is returned as it is and not replaced by dflt.
std::string _text(const ojson& o, const char* key, const std::string& dflt = "") {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : dflt;
}

// Standard base64 (a "data:" prefix is skipped); InvalidArgument for other characters.
std::string _base64(const std::string& text) {
    // In "data:image/png;base64,TWFu" the data begins after the last comma. Without the "data:"
    // prefix a comma is not skipped and ends in the InvalidArgument below.
    const size_t comma = text.rfind(',');
    const std::string_view in = text.rfind("data:", 0) == 0 && comma != std::string::npos
                                    ? std::string_view(text).substr(comma + 1)
                                    : text;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    // acc gathers six bits per character and bits counts those not yet written. "TWFu" gives 19,
    // 22, 5 and 46: after W there are 12 bits, so one byte goes out and 4 stay, then 10 leave 2,
    // then 8 leave 0, which yields "Man". Older bits fall off the top of the unsigned acc without
    // harm, as at most 12 are needed at a time.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=' || c == '\n' || c == '\r')
            continue;
        else
            throw InvalidArgument("絵のデータが base64 でない");
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits are dropped: "TQ==" makes 12 bits, of which 8 become "M" and the last 4 are
    // padding.
    return out;
}

// A file of the user's folders answered whole or as the first byte range asked for.
Response _file(const fs::path& p, const std::string& range) {
    std::error_code ec;
    const uint64_t size = fs::file_size(p, ec);
    // The answer starts out as the whole file and is changed only when the range has proved
    // usable, so each early return of r below sends the full file.
    Response r;
    r.file = p;
    r.start = 0;
    r.length = size;
    r.headers = {{"Content-Type", http::media_type(p)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"}};
    if (range.rfind("bytes=", 0) != 0) return r;
    // Digits, "-", digits at the start; numbers too long for a file are as good as infinite.
    size_t i = 6;
    // Reads digits from i on and leaves out empty when there are none, which tells "-500" from
    // "0-500". A number past the limit becomes UINT64_MAX and stays there, because it is over the
    // limit again at the next digit.
    auto number = [&](std::optional<uint64_t>& out) {
        const size_t from = i;
        uint64_t v = 0;
        while (i < range.size() && std::isdigit(static_cast<unsigned char>(range[i]))) {
            v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX
                                          : v * 10 + static_cast<uint64_t>(range[i] - '0');
            ++i;
        }
        if (i > from) out = v;
    };
    std::optional<uint64_t> a, b;
    number(a);
    if (i >= range.size() || range[i] != '-') return r;
    ++i;
    // Parsing stops after this number, so "bytes=0-9,20-29" is answered with bytes 0 to 9 alone.
    number(b);
    if (!a && !b) return r;
    uint64_t start, end;
    if (a) {
        // For 1000 bytes, "900-" and "900-5000" both give 900 to 999, as the end is held to the
        // last byte. With size 0 the subtraction wraps, but the size test below returns before end
        // is used.
        start = *a;
        end = b ? std::min(*b, size - 1) : size - 1;
    } else {
        // Without a first number the second counts from the end: "-300" of 1000 bytes starts at
        // 700, and "-5000" starts at 0.
        start = *b >= size ? 0 : size - *b;
        end = size - 1;
    }
    // size == 0 is tested first because size - 1 would wrap. Of 1000 bytes, "1000-" and "-0" both
    // start at 1000, past the last byte 999, and get a 416 that tells the real size.
    if (size == 0 || start > size - 1) {
        Response bad = _error(416, "範囲が正しくない");
        bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return bad;
    }
    // A backward range such as "9-5" is ignored and the whole file is sent.
    if (end < start) return r;
    r.status = 206;
    r.start = start;
    // Both ends are included, so 0 to 99 is 100 bytes.
    r.length = end - start + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(end) + "/" + std::to_string(size));
    return r;
}

// The path of a p query: decoded once more, "~" expanded; none unless it is a file inside the
// roots.
std::optional<fs::path> _user_file(const Places& pl, const std::map<std::string, std::string>& q) {
    const auto it = q.find("p");
    if (it == q.end()) return std::nullopt;
    const fs::path p = expand_user(http::url_decode(it->second));
    std::error_code ec;
    // The tests look at the decoded and expanded path, the same one that is returned. A path that
    // cannot be examined counts as no regular file.
    if (!fs::is_regular_file(p, ec) || !servable(pl, p)) return std::nullopt;
    return p;
}

// A file of the page; none outside app/static.
std::optional<fs::path> _static(const Places& pl, const std::string& path) {
    const std::string rel = http::url_decode(path);
    if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos)
        return std::nullopt;
    // The path is rebuilt part by part below static_dir. relative_path has dropped the leading
    // "/", which as a part of its own would replace the folder instead of extending it.
    fs::path p = pl.static_dir;
    for (const auto& part : fs::path(rel).relative_path()) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        p /= part;
    }
    std::error_code ec;
    // A folder, the page's root "/" among them, is answered with its index.html.
    if (fs::is_directory(p, ec)) p /= "index.html";
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    // Both paths are resolved and compared part by part. A symlink leading out of the folder is
    // caught this way, and a neighbour such as static2 is not taken for static, as a comparison of
    // plain text would do.
    const fs::path root = fs::weakly_canonical(pl.static_dir, ec),
                   real = fs::weakly_canonical(p, ec);
    if (ec || std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first != root.end())
        return std::nullopt;
    return real;
}

ojson _status(const Places& pl) {
    const ojson tools = pelmora_env::tool_status();
    ojson j = ojson::object();
    j["codex"] = tools["codex_ready"];
    j["codex_found"] = !tools["codex"].is_null();
    j["node"] = !tools["node"].is_null();
    j["ffmpeg"] = !tools["ffmpeg"].is_null();
    j["frozen"] = pelmora_env::FROZEN;
    j["voicepeak_running"] = voicepeak_running();
    // VOICEVOX counts as present when its program is found or when an engine already answers,
    // however that one was started.
    j["voicevox"] = make_voice::vv_engine_path().has_value() || make_voice::vv_alive();
    j["voicepeak"] = fs::exists("/Applications/voicepeak.app");
    j["settings"] = settings(pl);
    j["quota"] = quota();
    return j;
}

// One request as its route sees it: the query's fields (GET) or the JSON body (POST).
struct Call {
    // A reference, not a copy: a Call may be used only while its request lives.
    const Request& req;
    std::map<std::string, std::string> query;
    ojson body = ojson::object();
    // Presence and value are kept apart: the quota route asks only whether refresh is there,
    // whatever it holds.
    std::optional<std::string> field(const char* k) const {
        const auto it = query.find(k);
        return it == query.end() ? std::nullopt : std::optional(it->second);
    }
    std::string text(const char* k, const std::string& dflt = "") const {
        return _text(body, k, dflt);
    }
    bool truth(const char* k, bool dflt) const { return _truth(body, k, dflt); }
};

// The kinds of body fields: a field of another kind is refused naming it (null is as absent).
// Truths take any value, and numbers are checked where they are read.
enum class Field { text, list };

// run is a plain function pointer, so the lambdas of the table cannot capture anything and get
// what they need from the Places and the Call. _call checks the listed fields before run is
// entered.
struct Route {
    std::string_view method, path;
    std::vector<std::pair<std::string, Field>> fields;
    Response (*run)(const Places&, const Call&);
};

Response _user_file_answer(const Places& pl, const Call& c) {
    const auto p = _user_file(pl, c.query);
    if (!p) return _error(404, "見つからない");
    // /file and /thumb share the lookup above and part here: /file sends the file itself, /thumb
    // the picture that thumb makes with w, or 240 when w is missing.
    if (c.req.path == "/file") return _file(*p, c.req.header("range"));
    int w = 240;
    if (const auto ws = c.field("w")) {
        // The order of the tests matters: stoi is reached only with at most five characters, all
        // digits, so it can neither overflow nor stop half way through "12x". "99999" is accepted,
        // "100000" and "0" are refused.
        if (ws->size() > 5 || ws->find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(*ws) < 1)
            throw InvalidArgument("w は正の整数で書く");
        w = std::stoi(*ws);
    }
    return _file(thumb(pl, *p, w), c.req.header("range"));
}

Response _settings_choose(const Places& pl, const Call& c) {
    const std::string key = c.text("key");
    // The key must be one of the defaults, which keeps this route from writing other settings such
    // as dev.
    const auto it = std::find_if(pl.defaults.begin(), pl.defaults.end(),
                                 [&](const auto& d) { return d.first == key; });
    if (it == pl.defaults.end()) throw InvalidArgument("知らない設定");
    // A typed path (where no chooser can be shown) or the chooser's answer.
    const std::string typed = c.text("path");
    const auto chosen = !typed.empty() ? std::optional(typed)
                                       : choose("folder", "フォルダを選んでください",
                                                expand_user(settings(pl)[key].get<std::string>()));
    // None means that the chooser was cancelled: nothing is saved and the answer is the settings
    // as they stand.
    if (chosen) {
        const fs::path folder = expand_user(*chosen);
        // The characters and work folders are made before the setting is saved; sources_dir is
        // saved without being made.
        if (key != "sources_dir") pelmora::make_dirs(folder);
        save_setting(pl, key, fs::path(folder).lexically_normal().string());
    }
    return _json(settings(pl));
}

// Every route of the API and of the user's files: its method, path, the kinds of its body's
// fields, and its work. A new route is one more row.
const std::vector<Route>& _routes() {
    using enum Field;
    // Built on the first call and constant from then on, so requests on several threads can read
    // it without a lock.
    static const std::vector<Route> table = {
        {"GET",
         "/api/status",
         {},
         [](const Places& pl, const Call&) { return _json(_status(pl)); }},
        {"GET",
         "/api/quota",
         {},
         [](const Places&, const Call& c) {
             if (c.field("refresh")) {
                 // The refresh runs on a detached thread so that the answer need not wait for its
                 // end. The pause of 100 ms gives it time to begin, so the reading below can
                 // already show it as running.
                 std::thread(refresh_quota).detach();
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             return _json(quota());
         }},
        {"GET",
         "/api/chars",
         {},
         [](const Places& pl, const Call&) { return _json(list_chars(pl)); }},
        {"GET",
         "/api/char",
         {},
         [](const Places& pl, const Call& c) {
             const fs::path C = char_path(pl, c.field("name").value_or(""));
             if (!fs::is_regular_file(C / "基準.png")) return _error(404, "見つからない");
             ojson info = char_info(pl, C, true);
             info["jobs"] = running(std::nullopt, C.filename().string());
             return _json(info);
         }},
        {"GET",
         "/api/char/cutout",
         {},
         [](const Places& pl, const Call& c) {
             const fs::path C = char_path(pl, c.field("name").value_or(""));
             if (!fs::is_regular_file(C / "基準.png") || !fs::is_regular_file(C / "char.json"))
                 return _error(404, "見つからない");
             return _file(cutout(pl, C, 480), c.req.header("range"));
         }},
        {"GET",
         "/api/plan",
         {},
         [](const Places& pl, const Call& c) {
             const fs::path C = char_path(pl, c.field("name").value_or(""));
             const auto hair = c.field("hair");
             // "auto" and a missing hair mean the same: expected gets no hair, and ask_hair is 1
             // if hair_of finds none either. A hair named in the query sets ask_hair to 0.
             const bool given = hair && *hair != "auto";
             // The two switches lean opposite ways: extra is on unless it is "0", variety is off
             // unless it is "1".
             const auto list =
                 expected(C, given ? hair : std::nullopt, c.field("extra").value_or("") != "0",
                          c.field("variety").value_or("") == "1");
             int need = 0;
             // Counts the expected pictures not yet on disk: with 30 expected and 22 of them under
             // codex, need is 8 and total is 30.
             for (const auto& e : list) need += !fs::exists(C / "codex" / e.rel);
             return _json({{"need", need},
                           {"total", list.size()},
                           {"ask_hair", !given && !hair_of(C) ? 1 : 0},
                           {"quota", quota()}});
         }},
        {"GET",
         "/api/sources",
         {},
         [](const Places& pl, const Call&) { return _json(list_sources(pl)); }},
        {"GET",
         "/api/voicevox/speakers",
         {},
         [](const Places&, const Call&) {
             // vv_speakers may have to start the engine first, so this answer can take a minute or
             // so.
             const auto sp = vv_speakers();
             return sp ? _json(*sp) : _error(503, "VOICEVOX が見つからない・起動しない");
         }},
        {"GET",
         "/api/job",
         {},
         [](const Places& pl, const Call& c) {
             const auto v = job_view(pl, c.field("id").value_or(""));
             return v ? _json(*v) : _error(404, "見つからない");
         }},
        {"GET",
         "/api/jobs",
         {},
         [](const Places& pl, const Call&) { return _json(recent_jobs(pl)); }},
        {"GET",
         "/api/emotions",
         {},
         [](const Places&, const Call&) {
             ojson words = ojson::array();
             // These are the words that _line_text accepts as the emotion of a line, taken from
             // the same table.
             for (const auto& [word, key] : make_voice::EMO)
                 words.push_back({{"word", word}, {"key", key}});
             return _json(words);
         }},
        {"GET", "/file", {}, _user_file_answer},
        {"GET", "/thumb", {}, _user_file_answer},
        {"POST",
         "/api/char/new",
         {{"name", text}, {"src", text}},
         [](const Places& pl, const Call& c) {
             std::string src = c.text("src");
             // With pick the chooser's answer replaces any src that was sent. Cancelling is no
             // error: the answer says cancelled and no character is made.
             if (c.truth("pick", false)) {
                 const auto chosen =
                     choose("image", "キャラの絵を選んでください（正面・口を閉じ・目を開けた1人）",
                            pelmora_env::home());
                 if (!chosen) return _json({{"cancelled", true}});
                 src = *chosen;
             }
             return _json(char_info(pl, new_char(pl, c.text("name"), src)));
         }},
        {"POST",
         "/api/char/upload",
         {{"name", text}, {"data", text}, {"filename", text}},
         [](const Places& pl, const Call& c) {
             // A picture dropped on the page, as base64 inside the JSON body.
             const std::string bytes = _base64(c.text("data"));
             // A bare "data:" prefix, or nothing but padding and line breaks, decodes to no bytes
             // and is refused before a file is written.
             if (bytes.empty()) throw InvalidArgument("絵のデータが空");
             const pelmora::TempDir td("pelmora_upload_");
             // Only the extension of the sent name is kept, so "../a/b.jpg" becomes upload.jpg
             // inside td. Without a name the extension is .png.
             const fs::path f =
                 td / ("upload" + fs::path(c.text("filename", "x.png")).extension().string());
             pelmora::write_file_atomic(f, bytes);
             // The picture lies inside td, so td has to stay in scope until new_char has returned.
             return _json(char_info(pl, new_char(pl, c.text("name"), f.string())));
         }},
        {"POST",
         "/api/char/build",
         {{"name", text}, {"hair", text}},
         [](const Places& pl, const Call& c) {
             // An empty hair becomes "auto" as well; the default of c.text would cover only a
             // missing one.
             const std::string hair = c.text("hair").empty() ? "auto" : c.text("hair");
             return _json({{"job", build_job(pl, c.text("name"), hair, c.truth("expressions", true),
                                             c.truth("extra", true), c.truth("variety", false))}});
         }},
        {"POST",
         "/api/char/sheet",
         {{"name", text}},
         [](const Places& pl, const Call& c) {
             return _json({{"job", sheet_job(pl, c.text("name"))}});
         }},
        {"POST",
         "/api/char/redo",
         {{"name", text}, {"files", list}, {"hair", text}},
         [](const Places& pl, const Call& c) {
             std::vector<std::string> files;
             // Entries that are not strings are passed over. An absent or null list gives no
             // names, as a null value has nothing to iterate.
             for (const auto& f : c.body.value("files", ojson::array()))
                 if (f.is_string()) files.push_back(f.get<std::string>());
             const auto [removed, job] =
                 redo(pl, c.text("name"), files, c.truth("deps", true), c.text("hair", "auto"));
             return _json({{"job", job}, {"removed", removed}});
         }},
        {"POST",
         "/api/voice",
         {{"char", text}, {"lines", list}, {"title", text}, {"engine", text}, {"voice", text}},
         [](const Places& pl, const Call& c) {
             // The whole body is passed on because voice_job also reads fields that are not listed
             // in this row, such as partner and remember.
             return _json({{"job", voice_job(pl, c.body)}});
         }},
        {"POST",
         "/api/voice/import",
         {{"char", text}, {"path", text}},
         [](const Places& pl, const Call& c) {
             // A path in the body skips the chooser. Otherwise the chooser starts in the lipsync
             // folder when that exists, else in the work folder.
             if (!c.text("path").empty())
                 return _json({{"id", import_voice(pl, c.text("char"), c.text("path"))}});
             const fs::path lab = pelmora_env::home() / "tts_lab" / "lipsync";
             const auto chosen = choose("folder", "voice.wav のあるフォルダを選んでください",
                                        fs::is_directory(lab) ? lab : work_dir(pl));
             if (!chosen) return _json({{"cancelled", true}});
             return _json({{"id", import_voice(pl, c.text("char"), *chosen)}});
         }},
        {"POST",
         "/api/voice/delete",
         {{"char", text}, {"id", text}},
         [](const Places& pl, const Call& c) {
             return _json({{"removed", delete_voice(pl, c.text("char"), c.text("id"))}});
         }},
        {"POST",
         "/api/video/delete",
         {{"char", text}, {"path", text}},
         [](const Places& pl, const Call& c) {
             return _json({{"removed", delete_video(pl, c.text("char"), c.text("path"))}});
         }},
        {"POST",
         "/api/char/delete",
         {{"name", text}},
         [](const Places& pl, const Call& c) {
             delete_char(pl, c.text("name"));
             return _json({{"ok", true}});
         }},
        {"POST",
         "/api/video",
         {{"char", text}, {"voice", text}, {"subtitles", text}, {"background", text}},
         [](const Places& pl, const Call& c) { return _json(video_job(pl, c.body)); }},
        {"POST",
         "/api/job/cancel",
         {{"id", text}},
         [](const Places&, const Call& c) {
             cancel_job(c.text("id"));
             return _json({{"ok", true}});
         }},
        {"POST", "/api/settings/choose", {{"key", text}, {"path", text}}, _settings_choose},
        {"POST",
         "/api/settings/reset",
         {{"key", text}},
         [](const Places& pl, const Call& c) {
             const std::string key = c.text("key");
             const auto it = std::find_if(pl.defaults.begin(), pl.defaults.end(),
                                          [&](const auto& d) { return d.first == key; });
             // An unknown key changes nothing and is no error here, unlike in _settings_choose.
             if (it != pl.defaults.end()) save_setting(pl, key, it->second);
             return _json(settings(pl));
         }},
        {"POST",
         "/api/settings/dev",
         {},
         [](const Places& pl, const Call& c) {
             // Stored as a plain true or false whatever kind of value was sent; a missing "on"
             // turns it off.
             save_setting(pl, "dev", c.truth("on", false));
             return _json(settings(pl));
         }},
        {"POST",
         "/api/open",
         {{"path", text}},
         [](const Places& pl, const Call& c) {
             fs::path p = expand_user(c.text("path"));
             std::error_code ec;
             // A file is opened as the folder that holds it. allowed is asked after this step,
             // since it has to judge the folder that will really be opened.
             if (!fs::is_directory(p, ec)) p = p.parent_path();
             if (p.empty() || !fs::is_directory(p, ec) || !allowed(pl, p))
                 throw InvalidArgument("置き場所の中のフォルダだけ開ける");
             open_in_finder(p);
             return _json({{"ok", true}});
         }},
    };
    return table;
}

// The call of a route: the query, or the body parsed (nesting limited) and its fields checked.
Call _call(const Route& route, const Request& req) {
    Call c{req, http::query_fields(req.query)};
    if (route.method != "POST") return c;
    try {
        // No body counts as {}. A parse_error becomes InvalidArgument because route would
        // otherwise answer 500 for what is the caller's mistake.
        c.body = req.body.empty() ? ojson::object() : pelmora::parse_json_bounded(req.body);
    } catch (const ojson::parse_error& e) {
        throw InvalidArgument(e.what());
    }
    // A list such as [1] is valid JSON but has no fields; past this point the body can be treated
    // as an object.
    if (!c.body.is_object()) throw InvalidArgument("本文が JSON のオブジェクトでない");
    for (const auto& [key, kind] : route.fields) {
        if (!c.body.contains(key) || c.body[key].is_null()) continue;
        if (kind == Field::text && !c.body[key].is_string())
            throw InvalidArgument("「" + key + "」は文字列で書く");
        if (kind == Field::list && !c.body[key].is_array())
            throw InvalidArgument("「" + key + "」は並び（[ ]）で書く");
    }
    return c;
}

// The route of a request (HEAD as GET), the page's own files, or 404.
Response _dispatch(const Places& pl, const Request& req) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const Route& r : _routes())
        if (r.method == method && r.path == req.path) return r.run(pl, _call(r, req));
    // An unknown /api/ path, or a known one with the wrong method, ends here and is not looked for
    // among the page's files.
    if (method != "GET" || req.path.rfind("/api/", 0) == 0) return _error(404, "見つからない");
    const auto f = _static(pl, req.path);
    if (!f) return _error(404, "見つからない");
    Response r;
    r.file = *f;
    r.length = fs::file_size(*f);
    r.headers = {{"Content-Type", http::media_type(*f)}, {"Cache-Control", "no-store"}};
    return r;
}

}  // namespace

std::string page_address(const Places& pl, int port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Read when called, so a start that could not bind gets the secret stored by the studio
    // already running.
    const auto secret = stored_secret(pl);
    return secret ? base + "/?key=" + *secret : base;
}

namespace {

// Puts the gate's refusal into the API's JSON form. It serves as the first step of _handle and as
// the separate check given to Server::bind, so both refuse alike.
std::optional<Response> _refused(const gate::Gate& g, const Request& req) {
    const auto no = gate::refused(g, req);
    return no ? std::optional(_error(no->status, no->message)) : std::nullopt;
}

Response _handle(const Places& pl, const gate::Gate& g, const Request& req) {
    // The refusal comes first, so a request that fails the checks neither gets a cookie nor
    // reaches a route.
    if (auto no = _refused(g, req)) return *no;
    if (auto to_page = gate::key_to_cookie(g, req)) return *to_page;
    return route(pl, req);
}

}  // namespace

Response route(const Places& pl, const Request& req) {
    // C++ takes the first catch that fits, so they run from narrow to wide. The last one also
    // covers library exceptions, such as a filesystem error, and gives them a 500.
    try {
        return _dispatch(pl, req);
    } catch (const InvalidArgument& e) {
        return _error(400, e.what());
    } catch (const pelmora::Error& e) {
        return _error(500, std::string("Error: ") + e.what());
    } catch (const std::exception& e) {
        return _error(500, std::string("Exception: ") + e.what());
    }
}

std::unique_ptr<http::Server> make_server(const Places& pl, int port) {
    // Shared by both callbacks and filled in after bind, because with port 0 the real port is
    // known only then. The callbacks look through the pointer at each request and so see the new
    // value, which has to be set before serve() is called.
    auto gate = std::make_shared<gate::Gate>(gate::Gate{port, ""});
    http::Limits limits;
    limits.upload_paths = {"/api/char/upload"};
    auto s = http::Server::bind(
        port, [pl, gate](const Request& r) { return _handle(pl, *gate, r); }, limits,
        [gate](const Request& r) { return _refused(*gate, r); });
    // Only a studio that serves makes a secret: a second start must not replace the first one's.
    if (s) {
        *gate = gate::Gate{s->port(), new_secret(pl)};
        // jobs.json lies beside the settings file and, like the secret, is taken up only by a
        // start that got the port.
        keep_jobs(pl.settings_file.parent_path() / "jobs.json");
    }
    return s;
}

namespace {

// Global because a signal handler is given nothing but the signal's number. It borrows the server
// owned by server_main, which sets it before installing the handlers and clears it after serve()
// has returned.
http::Server* running_server = nullptr;
volatile sig_atomic_t interrupted = 0;

void _on_signal(int sig) {
    // Only Ctrl+C sets the flag, so the closing message is not printed for SIGTERM or SIGHUP.
    // stop() runs inside the handler and must keep to what is allowed there.
    if (sig == SIGINT) interrupted = 1;
    if (running_server) running_server->stop();
}

}  // namespace

int server_main(int argc, char** argv) {
    int port = PORT;
    bool browser = true, refresh = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Unknown options, and a --port with no word after it, are passed over; a value that stoi
        // cannot read ends the program with status 2.
        if (a == "--port" && i + 1 < argc) {
            try {
                port = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                std::cerr << "--port は数で書く: " << argv[i] << std::endl;
                return 2;
            }
        } else if (a == "--no-browser") {
            browser = false;
        } else if (a == "--no-quota-refresh") {
            refresh = false;
        }
    }
    const Places pl = Places::standard();
    // Has to come before page_address: a start that binds stores a new secret, and the address
    // must carry that one.
    auto server = make_server(pl, port);
    // The address with the secret goes to the browser; it is printed only when no browser is
    // opened for the user, who then opens it.
    const std::string plain = "http://127.0.0.1:" + std::to_string(port),
                      url = page_address(pl, port);
    if (!server) {
        // A failed bind is taken to mean that the studio is already running: its page is opened
        // and the status is 0.
        std::cout << "すでに起動しています：" << plain << std::endl;
        if (browser) {
            open_browser(url);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(300));  // the helper starts before this process ends
        }
        return 0;
    }
    std::cout << "Pelmoraを起動しました：" << (browser ? plain : url)
              << "（止めるときは Ctrl+C か、この窓を閉じる）" << std::endl;
    running_server = server.get();
    // Zeroed, so SA_RESTART is not set and a blocking system call broken off by a signal can
    // return with EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
    if (refresh) std::thread(refresh_quota).detach();
    // serve() below does not return until the end, so the browser is opened from another thread,
    // and 800 ms later to let serving begin. url is copied because a detached thread must not rely
    // on the locals here.
    if (browser)
        std::thread([url] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            open_browser(url);
        }).detach();
    server->serve();
    // From here on a late signal finds no server to stop, so the handler does not touch the one
    // about to be destroyed.
    running_server = nullptr;
    if (interrupted) std::cout << "\n終了しました" << std::endl;
    // Jobs are cancelled before the engine is stopped, as a voice job may still be using it.
    for (const auto& id : running()) cancel_job(id);
    vv_stop();
    return 0;
}

}  // namespace studio
