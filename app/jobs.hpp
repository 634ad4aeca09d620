#pragma once
// The studio's jobs: every heavy task runs as a child process of this same program; its output
// lines become the job's log, and a completion step tells the page what was made.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"

namespace studio {

inline constexpr size_t LOG_LINES = 400;

// Guards the job table and every record's changes; the VOICEVOX start takes it too.
std::mutex& LOCK();

struct JobSpec {
    std::string kind, label, char_name;
    std::vector<std::string> cmd;
    std::function<ojson()> completion;  // its map becomes "result"
};

std::string start_job(JobSpec spec);
// The record as the page sees it, with "progress"; none for an unknown id.
std::optional<ojson> job_view(const Places& pl, const std::string& id);
ojson progress(const Places& pl, const ojson& job);
std::vector<std::string> running(const std::optional<std::string>& kind = std::nullopt,
                                 const std::optional<std::string>& char_name = std::nullopt);
// The views of the newest n jobs, oldest first.
ojson recent_jobs(const Places& pl, size_t n = 30);
// Keeps the newest jobs in file across restarts: loads the ones it holds (a job that was still
// running becomes one stopped by the studio's end) and rewrites it as jobs start and end. A
// file that cannot be read is left aside with a message on stderr. An empty path keeps none.
void keep_jobs(const fs::path& file);
// Asks a running job's child to end (SIGTERM); nothing for other ids.
void cancel_job(const std::string& id);

std::string build_job(const Places& pl, const std::string& name, const std::string& hair = "auto",
                      bool expressions = true, bool extra = true, bool variety = false);
std::string sheet_job(const Places& pl, const std::string& name);
std::pair<std::vector<std::string>, std::string> redo(const Places& pl, const std::string& name,
                                                      const std::vector<std::string>& files,
                                                      bool deps = true,
                                                      const std::string& hair = "auto");
// A video job, or a preview's (body "preview": one file per voice, PREVIEW of the catalogue):
// {"job": its id,
// "video": the file it writes}.
ojson video_job(const Places& pl, const ojson& body);
// The renderer's command line of a video job, the video it will write and the character's name.
struct VideoCommand {
    std::vector<std::string> cmd;
    fs::path out;
    std::string name;
};
VideoCommand video_command(const Places& pl, const ojson& body);

// A number as the shortest text that reads back the same, with a fraction part ("1.0", "0.8").
std::string number_arg(double v);

}  // namespace studio
