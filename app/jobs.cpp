/*
 * Runs the studio's long work as child processes and keeps a record of each. build_job, sheet_job,
 * redo and video_job check the request, put together a command and hand it to start_job, which
 * enters a Job in the table and lets a detached thread run it in _run. That thread copies the
 * child's output into the log and, on exit status 0, takes the result from the job's completion.
 * The table, its jobs and the journal are shared between threads and guarded by LOCK(). keep_jobs
 * brings the jobs of an earlier run back from the journal.
 */
#include "app/jobs.hpp"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "app/catalogue.hpp"
#include "app/quota.hpp"
#include "app/server.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json_forms.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace studio {

using pelmora::InvalidArgument;

namespace {

// Once a job is in the table, its changing fields are read and written with LOCK held; `ok` stays
// empty until `done`, and a pid above 0 is what cancel_job goes by.
struct Job {
    std::string id, kind, label, char_name;  // char_name: empty for a job of no character
    std::deque<std::string> log;             // the newest LOG_LINES lines
    bool done = false, cancelled = false;
    std::optional<bool> ok;  // once done
    double started = 0;      // seconds since the epoch
    long seconds = 0;        // how long it ran, once done
    ojson result = ojson::object();
    pid_t pid = -1;  // the child while it runs

    // The record as the page reads it (the keys in this order).
    ojson view() const {
        ojson v = {{"id", id},           {"kind", kind},
                   {"label", label},     {"log", log},
                   {"done", done},       {"ok", ok ? ojson(*ok) : ojson(nullptr)},
                   {"started", started}, {"result", result}};
        if (!char_name.empty()) v["char"] = char_name;
        if (cancelled) v["cancelled"] = true;
        if (done) v["seconds"] = seconds;
        return v;
    }
};

// A record as a journal holds it, back into a job that has ended; none for a malformed one.
std::optional<Job> _from_view(const ojson& v) {
    // A missing key or a wrong type throws an ojson::exception, so one bad record is skipped and
    // the rest of the journal still loads.
    try {
        Job j;
        j.id = v.at("id").get<std::string>();
        if (j.id.size() != 10 || j.id.find_first_not_of("0123456789abcdef") != std::string::npos)
            return std::nullopt;
        j.kind = v.at("kind").get<std::string>();
        j.label = v.at("label").get<std::string>();
        j.char_name = v.value("char", std::string());
        for (const auto& line : v.at("log")) j.log.push_back(line.get<std::string>());
        while (j.log.size() > LOG_LINES) j.log.pop_front();
        j.started = v.at("started").get<double>();
        const ojson& r = v.at("result");
        j.result = r.is_object() ? r : ojson::object();
        j.done = true;
        if (v.at("done").get<bool>()) {
            j.ok = v.at("ok").get<bool>();
            j.cancelled = v.value("cancelled", false);
            j.seconds = v.value("seconds", 0L);
        } else {
            // Saved while it ran, by a studio that is gone. It counts as ended and failed; left
            // open, it would make running("build", n) refuse each new build of that character.
            j.ok = false;
            j.log.push_back("スタジオが止まったので、この仕事も止まった");
        }
        return j;
    } catch (const ojson::exception&) {
        return std::nullopt;
    }
}

// `order` holds the ids from oldest to newest, and each of them has its entry in `jobs`, which
// save() relies on through at(). Nothing leaves the table while the studio runs; only the journal
// is cut to KEPT.
struct Table {
    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<Job>> jobs;
    fs::path journal;  // where the newest are kept; empty: nowhere

    // Rewrites the journal with the newest KEPT jobs, while its folder is there (a studio's
    // settings folder; one removed since is not made again). Called with LOCK held.
    void save() const {
        if (journal.empty() || !pelmora::is_folder(journal.parent_path())) return;
        ojson out = ojson::array();
        // The size is compared before subtracting because size_t would wrap below zero: 45 jobs
        // start at 15, 12 jobs at 0.
        for (size_t i = order.size() > KEPT ? order.size() - KEPT : 0; i < order.size(); ++i)
            out.push_back(jobs.at(order[i])->view());
        try {
            pelmora::write_file_atomic(journal, out.dump());
        } catch (const std::exception& e) {
            std::cerr << "仕事の記録を残せなかった: " << e.what() << std::endl;
        }
    }
    static constexpr size_t KEPT = 30;
};

Table& JOBS() {
    static Table t;
    return t;
}

double _now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Has its own mutex, so it works whether or not the caller holds LOCK. Ten of the sixteen hex
// digits are kept, the form _from_view demands of an id.
std::string _id() {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return std::string(buf, 10);
}

// The kept form of a child's line; none when it is dropped.
std::optional<std::string> _kept(const std::string& raw) {
    // The log ends up in JSON, and dump() throws on text that is not UTF-8, so the line goes
    // through the decoder and encoder first.
    std::string line = pelmora::utf8_encode(pelmora::utf8_decode(raw));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (pelmora::trim(line).empty() || line.find("Warning") != std::string::npos)
        return std::nullopt;
    return line;
}

// The body of a job's thread. LOCK is taken for short moments and not across reading, waiting or
// the completion, so the page can follow the log while the child runs.
void _run(std::shared_ptr<Job> job, JobSpec spec) {
    bool ok = false;
    ojson result = ojson::object();
    auto add = [&](const std::string& line) {
        std::lock_guard lock(LOCK());
        job->log.push_back(line);
        while (job->log.size() > LOG_LINES) job->log.pop_front();
    };
    try {
        pelmora::proc::Child child(
            spec.cmd,
            {.out = pelmora::proc::Out::merge,
             .env = pelmora_env::child_env(),
             .cwd = pelmora_env::FROZEN ? pelmora_env::support_dir() : pelmora_env::SRC()});
        {
            std::lock_guard lock(LOCK());
            job->pid = child.pid();
        }
        for (std::string line; child.read_line(line);)
            if (auto kept = _kept(line)) add(*kept);
        const int status = child.wait();
        {
            std::lock_guard lock(LOCK());
            // Once a child has been waited for, the system may give its pid to another process;
            // with -1 cancel_job returns without a signal.
            job->pid = -1;
        }
        ok = status == 0;
        if (ok && spec.completion) {
            ojson r = spec.completion();
            result = r.is_object() ? r : ojson::object();
        }
    } catch (const std::exception& e) {
        // `ok` may be true already, when the completion throws after exit status 0.
        ok = false;
        add(std::string("エラー: ") + e.what());
    }
    // The final fields change under one lock, so no reader sees `done` without `ok`, the result
    // and the seconds.
    std::lock_guard lock(LOCK());
    job->pid = -1;
    job->done = true;
    job->ok = ok;
    job->result = result;
    job->seconds = std::lround(_now() - job->started);
    JOBS().save();
}

// A character counts as finished when spec_of gives something other than null or empty. Sheets,
// videos and stages need that; build_job and redo use char_path_to_change instead, as they also
// serve characters whose parts are not there yet.
fs::path _finished_char(const Places& pl, const std::string& name) {
    const fs::path C = char_path(pl, name);
    const auto spec = spec_of(C);
    if (!spec || spec->is_null() || spec->empty()) throw InvalidArgument("部品がまだできていない");
    return C;
}

void _check_codex() {
    const ojson st = pelmora_env::tool_status();
    if (st["codex"].is_null())
        throw InvalidArgument("Codex が見つからない（ChatGPT にログインした Codex CLI が要る）");
    if (st["node"].is_null())
        throw InvalidArgument(
            "Codex を動かすのに要る Node.js が見つからない（Codex の入れ方の案内を見る）");
}

// Reads a setting from the request: absent or null gives dflt, a number or a text holding one is
// taken, all else throws. The result is clamped to lo..hi, so 9 with a top of 3 becomes 3 and is
// not refused.
double _number(const ojson& body, const char* key, double dflt, double lo, double hi) {
    double v = dflt;
    if (body.contains(key) && !body[key].is_null()) {
        const ojson& x = body[key];
        if (x.is_number()) {
            v = x.get<double>();
        } else if (x.is_string()) {
            try {
                size_t used = 0;
                const std::string t = pelmora::trim(x.get<std::string>());
                // stod stops at the first character it cannot use: "2x" gives 2 with one character
                // used of two, which the length test below turns into an error.
                v = std::stod(t, &used);
                if (used != t.size() || !std::isfinite(v))
                    throw std::invalid_argument(t);  // "nan" passes any clamp
            } catch (const std::exception&) {
                throw InvalidArgument(std::string(key) + " は数で書く: " + x.get<std::string>());
            }
        } else {
            throw InvalidArgument(std::string(key) + " は数で書く");
        }
    }
    return std::clamp(v, lo, hi);
}

// What a build is doing, in words: the last of its section headings its log has reached, else
// drawing until every drawing is there, then cutting the parts.
std::string _build_phase(const ojson& log, bool drawn) {
    static const std::pair<const char*, const char*> SECTIONS[] = {
        {"── 品質ゲート", "品質ゲート"}, {"── 首の横線", "首の横線の幅を選んでいる"}};
    // From the newest line back, so the later of two headings wins; `drawn` counts only when
    // neither is in the log.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        for (const auto& [heading, phase] : SECTIONS)
            if (it->is_string() && it->get<std::string>().rfind(heading, 0) == 0) return phase;
    return drawn ? "部品を切っている" : "描いている";
}

}  // namespace

// Not recursive: start_job, job_view, running, recent_jobs and cancel_job lock it themselves, so
// none of them may be called with it held.
std::mutex& LOCK() {
    static auto* mu = new std::mutex();  // never destroyed: exit handlers take it
    return *mu;
}

std::string start_job(JobSpec spec) {
    auto job = std::make_shared<Job>();
    const std::string id = _id();
    job->id = id;
    job->kind = spec.kind;
    job->label = spec.label;
    job->char_name = spec.char_name;
    job->started = _now();
    {
        // In the table before the thread starts, so the id can be asked for as soon as it is
        // returned and running() counts the job from here on. The journal gets it as unfinished,
        // which is how a later run learns that it was broken off.
        std::lock_guard lock(LOCK());
        JOBS().order.push_back(id);
        JOBS().jobs[id] = job;
        JOBS().save();
    }
    std::thread(_run, job, std::move(spec)).detach();
    return id;
}

std::optional<ojson> job_view(const Places& pl, const std::string& id) {
    ojson view;
    {
        std::lock_guard lock(LOCK());
        const auto it = JOBS().jobs.find(id);
        if (it == JOBS().jobs.end()) return std::nullopt;
        // A copy is taken under LOCK; progress() then asks the catalogue about the character
        // without holding up the job threads.
        view = it->second->view();
    }
    view["progress"] = progress(pl, view);
    return view;
}

ojson progress(const Places& pl, const ojson& job) {
    const std::string kind = job.value("kind", "");
    if (kind == "video" || kind == "preview") {
        ojson p = {{"done", 0}, {"total", 0}, {"unit", "コマ"}};
        const ojson& log = job["log"];
        // Only the newest progress line counts, and the search ends there even if its numbers
        // cannot be read. "進み 120/900" is read from byte 7 on, past the two three-byte characters
        // and the space, and gives 120 of 900. Before the first such line the answer is 0 of 0.
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            const std::string line = it->get<std::string>();
            if (line.rfind("進み", 0) != 0) continue;
            int done = 0, total = 0;
            const size_t at = line.find("進み ");
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at + std::string("進み ").size(), "%d/%d", &done,
                            &total) == 2)
                p = {{"done", done}, {"total", total}, {"unit", "コマ"}};
            break;
        }
        return p;
    }
    if (kind == "build" && job.contains("char")) {
        try {
            const ojson info = char_info(pl, char_path(pl, job["char"].get<std::string>()));
            const bool drawn = info["codex_done"] >= info["codex_total"];
            return {{"done", info["codex_done"]},
                    {"total", info["codex_total"]},
                    {"unit", "工程"},
                    {"phase", _build_phase(job["log"], drawn)}};
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

std::vector<std::string> running(const std::optional<std::string>& kind,
                                 const std::optional<std::string>& char_name) {
    std::lock_guard lock(LOCK());
    std::vector<std::string> out;
    for (const auto& id : JOBS().order) {
        const Job& j = *JOBS().jobs[id];
        if (j.done) continue;
        if (kind && j.kind != *kind) continue;
        if (char_name && j.char_name != *char_name) continue;
        out.push_back(id);
    }
    return out;
}

ojson recent_jobs(const Places& pl, size_t n) {
    std::vector<std::string> ids;
    {
        // Only the ids are copied under LOCK; job_view locks again for each of them, which would
        // hang inside this block.
        std::lock_guard lock(LOCK());
        const auto& o = JOBS().order;
        ids.assign(o.size() > n ? o.end() - static_cast<long>(n) : o.begin(), o.end());
    }
    ojson out = ojson::array();
    for (const auto& id : ids)
        if (auto v = job_view(pl, id)) out.push_back(*v);
    return out;
}

// Until this sets `journal`, save() writes nowhere, so jobs started earlier cannot overwrite the
// old file before it has been read.
void keep_jobs(const fs::path& file) {
    std::vector<Job> kept;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        try {
            for (const auto& v : pelmora::read_json(file))
                if (auto j = _from_view(v)) kept.push_back(std::move(*j));
        } catch (const std::exception& e) {
            std::cerr << "仕事の記録を読めなかった（読まずに進む）: " << e.what() << std::endl;
        }
    }
    std::lock_guard lock(LOCK());
    Table& t = JOBS();
    std::vector<std::string> before;
    for (auto& j : kept) {
        if (t.jobs.count(j.id)) continue;
        // The id is stored before the job is moved from and serves as the key below, since j.id
        // may be empty after the move.
        before.push_back(j.id);
        t.jobs[before.back()] = std::make_shared<Job>(std::move(j));
    }
    t.order.insert(t.order.begin(), before.begin(), before.end());
    t.journal = file;
    t.save();
}

// Asks the child to end and marks the job; `done` is set later by _run, once the child's output
// ends and it has been waited for.
void cancel_job(const std::string& id) {
    std::lock_guard lock(LOCK());
    const auto it = JOBS().jobs.find(id);
    // A pid of 0 or below is no single process to kill: -1 would signal every process the user may
    // reach. Jobs without a running child stay unmarked.
    if (it == JOBS().jobs.end() || it->second->pid <= 0) return;
    it->second->cancelled = true;
    ::kill(it->second->pid, SIGTERM);
}

std::string build_job(const Places& pl, const std::string& name, const std::string& hair,
                      bool expressions, bool extra, bool variety) {
    const fs::path C = char_path_to_change(pl, name);
    _check_codex();
    const std::string n = C.filename().string();
    if (!running("build", n).empty())
        throw InvalidArgument("このキャラの部品づくりは、もう動いている");
    std::vector<std::string> args = {(C / "基準.png").string(), C.string(), "--hair",
                                     hair.empty() ? "auto" : hair};
    if (!expressions) {
        args.push_back("--no-expressions");
    } else {
        if (!extra) args.push_back("--no-extra-expressions");
        if (variety) args.push_back("--variety");
    }
    // pl and C are captured by value, because the completion runs on the job's thread after this
    // call has returned.
    return start_job(
        {"build", n + " の部品づくり", n, pelmora_env::run_cmd("make_char", args), [pl, C] {
             std::thread(refresh_quota).detach();
             return ojson{{"char", char_info(pl, C)}};
         }});
}

std::string sheet_job(const Places& pl, const std::string& name) {
    const fs::path C = _finished_char(pl, name);
    const std::string n = C.filename().string();
    return start_job({"sheet", n + " の確認画像", n,
                      pelmora_env::run_cmd("still", {(C / "確認.jpg").string(), C.string()}), [C] {
                          return ojson{{"sheet", (C / "確認.jpg").string()}};
                      }});
}

// Deletes the chosen drawings, and with `deps` those that depend on them, then starts a build. The
// checks made here come before the first deletion, so a request refused by one of them leaves the
// files as they were.
std::pair<std::vector<std::string>, std::string> redo(const Places& pl, const std::string& name,
                                                      const std::vector<std::string>& files,
                                                      bool deps, const std::string& hair) {
    const fs::path C = char_path_to_change(pl, name);
    if (!running("build", C.filename().string()).empty())
        throw InvalidArgument("このキャラの部品づくりが動いている");
    _check_codex();
    const auto list = expected(C);
    // A name from the request has to equal one of the expected paths, so an invented path never
    // gets as far as fs::remove.
    for (const auto& f : files)
        if (std::none_of(list.begin(), list.end(), [&](const Expected& e) { return e.rel == f; }))
            throw InvalidArgument("知らない絵: " + f);
    std::vector<std::string> removal;
    auto add = [&](const std::string& r) {
        if (std::find(removal.begin(), removal.end(), r) == removal.end()) removal.push_back(r);
    };
    for (const auto& f : files) {
        add(f);
        if (deps)
            for (const auto& d : depends(list, f)) add(d);
    }
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& r : removal)
        if (fs::is_regular_file(C / "codex" / r, ec) && fs::remove(C / "codex" / r, ec))
            removed.push_back(r);
    fs::remove_all(C / "部品", ec);
    fs::remove(C / "char.json", ec);
    fs::remove(C / "確認.jpg", ec);
    // Only `hair` is passed on; the other choices of build_job take their defaults.
    return {removed, build_job(pl, name, hair)};
}

std::string number_arg(double v) {
    return pelmora::real_text(v);
}

ojson video_job(const Places& pl, const ojson& body) {
    VideoCommand v = video_command(pl, body);
    const bool preview = v.out.filename() == PREVIEW;
    // Two previews at once could write the same file.
    if (preview && !running("preview", v.name).empty())
        throw InvalidArgument("このキャラのプレビューは、もう作っている（止めてから作り直す）");
    const std::string id =
        start_job({preview ? "preview" : "video", v.name + (preview ? " のプレビュー" : " の動画"),
                   v.name, std::move(v.cmd), [out = v.out] {
                       return ojson{{"video", out.string()}};
                   }});
    return {{"job", id}, {"video", v.out.string()}};
}

namespace {

// The stage of a dialogue video written beside it (`layout`), from the page's stage (the
// background colour, and per speaker in order x, y, scale, mirror). Every speaker's character
// must be a finished character of the studio: the voice's own record is not trusted for a path.
void _write_stage(const Places& pl, const ojson& speakers, const ojson& body,
                  const fs::path& layout) {
    const ojson st =
        body.contains("stage") && body["stage"].is_object() ? body["stage"] : ojson::object();
    // No background gives white; a background that is not text becomes "", which the pattern
    // refuses like any other bad colour.
    const std::string colour = !st.contains("background")     ? "#ffffff"
                               : st["background"].is_string() ? st["background"].get<std::string>()
                                                              : "";
    static const std::regex hex("#[0-9a-fA-F]{6}");
    if (!std::regex_match(colour, hex))
        throw InvalidArgument("舞台の背景の色は #rrggbb で書く: " + colour);
    const ojson places = st.contains("cast") && st["cast"].is_array() ? st["cast"] : ojson::array();
    ojson cast = ojson::array();
    for (size_t i = 0; i < speakers.size(); ++i) {
        const ojson& sp = speakers[i];
        if (!sp.is_object()) throw InvalidArgument("この声の voice_info.json の話者が読めない");
        const std::string who = sp.value("speaker", std::string());
        // Of the recorded path only the last part is used to find the character, and the two full
        // paths must then agree: a folder of the same name elsewhere is refused.
        const fs::path recorded = sp.value("character", std::string());
        std::error_code ec;
        const fs::path C = _finished_char(pl, recorded.filename().string());
        if (recorded.empty() || fs::weakly_canonical(C, ec) != fs::weakly_canonical(recorded, ec))
            throw InvalidArgument("掛け合いの「" + who + "」のキャラがスタジオにない");
        const ojson place =
            i < places.size() && places[i].is_object() ? places[i] : ojson::object();
        // Spreads the speakers evenly from 0.2 to 0.8: two stand at 0.2 and 0.8, three at 0.2, 0.5
        // and 0.8. One speaker is a case of its own because the divisor would be 0.
        const double x0 = speakers.size() == 1 ? 0.5
                                               : 0.2 + 0.6 * static_cast<double>(i) /
                                                           static_cast<double>(speakers.size() - 1);
        ojson m = {{"speaker", who},
                   {"char", C.string()},
                   {"x", _number(place, "x", x0, -0.5, 1.5)},
                   {"y", _number(place, "y", 1.0, 0, 2)},
                   {"scale", _number(place, "scale", 0.95, 0.05, 3)},
                   {"mirror", place.contains("mirror") && truth(place["mirror"])}};
        cast.push_back(m);
    }
    // Written after the whole cast has been checked, so a refused speaker leaves no new layout
    // behind.
    pelmora::write_file_atomic(
        layout,
        pelmora::json_indent(
            ojson{{"width", 1920}, {"height", 1080}, {"background", colour}, {"cast", cast}}, 1));
}

}  // namespace

// Turns the page's request into the rig command without starting it; for a dialogue it also writes
// the stage file the command names.
VideoCommand video_command(const Places& pl, const ojson& body) {
    const std::string name =
        body.contains("char") && body["char"].is_string() ? body["char"].get<std::string>() : "";
    const fs::path C = _finished_char(pl, name);
    const std::string n = C.filename().string();
    const std::string voice =
        body.contains("voice") && body["voice"].is_string() ? body["voice"].get<std::string>() : "";
    fs::path dir;
    // The voice id is only compared with the ids listed, never used as a path. The folder may
    // belong to another character, since voices_of also lists the dialogues this one speaks in.
    for (const auto& v : voices_of(pl, n))
        if (v["id"] == voice) dir = v["dir"].get<std::string>();
    if (dir.empty()) throw InvalidArgument("声が見つからない");
    const std::string background = body.contains("background") && body["background"].is_string()
                                       ? body["background"].get<std::string>()
                                       : "white";
    if (background != "white" && background != "clear")
        throw InvalidArgument("背景は white（白）か clear（透明）: " + background);
    // A preview is one file per voice, made anew each time (always over white).
    const bool preview = body.contains("preview") && truth(body["preview"]);
    const bool clear = background == "clear" && !preview;
    const fs::path out =
        preview ? dir / PREVIEW
                : dir / (n + "_" + pelmora::local_time("%H%M%S") + (clear ? ".webm" : ".mp4"));
    const double m = _number(body, "motion", 1.0, 0, 3), h = _number(body, "hair", 1.0, 0, 3),
                 b = _number(body, "bangs", 1.0, 0, 3), s = _number(body, "mouth", 0.8, 0, 1.5),
                 g = _number(body, "gesture", 0.5, 0, 1.5),
                 v = _number(body, "variety", 0.0, 0, 1.5);
    // A dialogue: its speakers' characters on one stage, each with its own lines.
    const ojson speakers = dialogue_voices(dir);
    const bool dialogue = !speakers.empty();
    if (dialogue && clear)
        throw InvalidArgument("掛け合いの動画は背景を透明にできない（舞台の色を選ぶ）");
    std::vector<std::string> args = {(dir / "voice.wav").string(),
                                     out.string(),
                                     "--motion",
                                     number_arg(m),
                                     "--hair",
                                     number_arg(h),
                                     "--bangs-amount",
                                     number_arg(b),
                                     "--mouth-smooth",
                                     number_arg(s)};
    if (dialogue) {
        // Named after the video, so the two can be matched: "名_142530.mp4" goes with
        // "名_142530_配置.json".
        const fs::path layout = dir / (out.stem().string() + "_配置.json");
        _write_stage(pl, speakers, body, layout);
        args.insert(args.begin(), {"--stage", layout.string()});
    } else {
        args.insert(args.begin(), {"--char", C.string()});
    }
    if (clear) args.insert(args.end(), {"--alpha", "webm"});
    if (preview) args.push_back("--preview");
    // At 0 the option is left out altogether. With nothing in the request, gesture is passed as
    // 0.5 and variety is absent.
    if (g > 0) args.insert(args.end(), {"--gesture", number_arg(g)});
    if (v > 0) args.insert(args.end(), {"--variety", number_arg(v)});
    if (!dialogue && fs::exists(dir / "voice.lab"))
        args.insert(args.end(), {"--lab", (dir / "voice.lab").string()});
    if (!dialogue && fs::exists(dir / "emotions.json"))
        args.insert(args.end(), {"--emotions", (dir / "emotions.json").string()});
    const std::string subs = body.contains("subtitles") && body["subtitles"].is_string()
                                 ? body["subtitles"].get<std::string>()
                                 : "none";
    if (subs != "none" && subs != "track" && subs != "burn")
        throw InvalidArgument("字幕は none・track・burn のどれか: " + subs);
    if (subs != "none") {
        if (!fs::exists(dir / "emotions.json"))
            throw InvalidArgument(
                "この声には台詞の時間（emotions.json）がないので字幕を入れられない");
        args.insert(args.end(), {"--subtitles", subs});
    }
    return {pelmora_env::run_cmd("rig", args), out, n};
}

}  // namespace studio
