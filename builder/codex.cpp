/*
 * Runs the codex command-line tool to draw pictures and answer questions, and reads how much of
 * its allowance is used. generate and ask_codex share one path: codex_args builds the command,
 * _run feeds it the text on standard input inside a fresh Scratch, and the reply is read from a
 * file there before the folder goes. generate then finds the picture through the session id that
 * the run printed. Those two throw when they get no result, while codex_limit and refresh_usage
 * swallow their errors. read_usage starts no process and only reads session records on disk.
 */
#include "builder/codex.hpp"

#include <re2/re2.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace codex_gen {

using pelmora::Error;

// own_image looks for this `1: <path>` form in the reply, so the wording and its pattern must
// change together.
const std::string INSTRUCTION =
    "Generate exactly one image with the image generation tool. Reply with only one line: "
    "`1: <absolute path of the saved image>`";

namespace {

// A fresh temporary folder, removed with everything in it at the end of its scope.
struct Scratch {
    // Declared before dir because members are initialised in order and dir refers into tmp.
    pelmora::TempDir tmp{"pelmora_codex_"};
    const fs::path& dir = tmp.path();
};

// One line on standard error in one write, so lines of parallel drawings never mix.
void _tell(const std::string& line) {
    std::cerr << (line + "\n") << std::flush;
}

// A nonzero status is not an error at this level: ask_codex checks it, while generate judges a run
// by whether a picture is found.
struct Ran {
    std::string out, err;
    int status = 0;
};

// Runs the tool; a time-out or a tool that cannot start is an error that ends the request.
Ran _run(const std::vector<std::string>& args, const std::optional<std::string>& input, int timeout,
         const fs::path& scratch) {
    const fs::path err = scratch / "stderr.txt";
    pelmora::proc::Result r;
    try {
        // Standard error goes to a file in the scratch folder, so it has to be read back before
        // the caller's Scratch ends.
        r = pelmora::proc::run(
            args, {.timeout = std::chrono::seconds(timeout), .input = input, .err_to = err});
    } catch (const Error&) {
        throw Error("Codex を起動できない: " + args[0]);
    }
    if (r.timed_out) throw Error("Codex が " + std::to_string(timeout) + " 秒以内に終わらなかった");
    std::string e;
    if (fs::is_regular_file(err)) e = pelmora::read_file(err);
    return {std::move(r.output), std::move(e), r.status};
}

fs::path _images_root() {
    return pelmora_env::home() / ".codex" / "generated_images";
}

// Makes two spellings of one folder compare equal, through links or "..". If the path cannot be
// resolved it is returned as given.
fs::path _resolved(const fs::path& p) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p : r;
}

}  // namespace

const std::string& CODEX() {
    // Looked up once, at the first call, and kept for the life of the process. The fallback path
    // is returned without checking that it exists.
    static const std::string path = [] {
        if (auto p = pelmora_env::find_tool("codex")) return *p;
        return (pelmora_env::home() / ".local" / "bin" / "codex").string();
    }();
    return path;
}

// Unset, empty and "0" mean no; any other text, even "false", means yes.
bool ephemeral() {
    const char* v = std::getenv("PELMORA_EPHEMERAL");
    return v && *v && std::string(v) != "0";
}

// extra goes last, so the "-" that callers put at its end stays the final argument.
std::vector<std::string> codex_args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {CODEX(), "exec", "--skip-git-repo-check", "-s", "read-only"};
    if (ephemeral()) a.push_back("--ephemeral");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::string drawing_input(const std::string& prompt) {
    return pelmora::trim(prompt) + "\n\n" + INSTRUCTION;
}

// Finds the picture of this very run. All runs save under one root, so a path named in the reply
// counts only if it lies in the folder of this run's session id; otherwise the newest file in that
// folder is taken.
std::optional<fs::path> own_image(const std::string& output, const std::string& reply) {
    static const RE2 session(R"(session id:\s*([0-9a-f-]{36}))");
    // A path containing a space does not match; the search of the folder then has to find the
    // picture.
    static const RE2 named_re(R"(1:\s*(\S+\.(?:png|jpg|jpeg|webp)))");
    std::string id;
    // Without a session id nothing ties a picture to this run, so none is returned.
    if (!RE2::PartialMatch(output, session, &id)) return std::nullopt;
    const fs::path folder = _images_root() / id;
    std::string named;
    const bool said = RE2::PartialMatch(reply, named_re, &named);
    if (said && fs::is_regular_file(named) &&
        _resolved(fs::path(named).parent_path()) == _resolved(folder))
        return fs::path(named);

    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    // A missing folder sets ec and yields no entries instead of throwing. Names without a dot are
    // skipped.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().find('.') != std::string::npos)
            files.emplace_back(fs::last_write_time(e.path(), ec), e.path());
    if (said) _tell("  答えのパスが別の実行の画像でした（" + named + "）");
    if (files.empty()) return std::nullopt;
    return std::max_element(files.begin(), files.end(),
                            [](const auto& a, const auto& b) { return a.first < b.first; })
        ->second;
}

// Makes up to retries + 1 attempts, so retries 0 still tries once. Only a run without a picture is
// repeated; a time-out or failed start thrown by _run leaves at once.
fs::path generate(const std::string& prompt, const fs::path& out, const std::vector<fs::path>& refs,
                  int retries, int timeout) {
    const std::string input = drawing_input(prompt);
    std::string reply;
    for (int attempt = 1; attempt <= retries + 1; ++attempt) {
        // New for each attempt, so a reply left by an earlier one cannot be read as this one's.
        Scratch scratch;
        const fs::path memo = scratch.dir / "last.txt";
        std::vector<std::string> extra = {"--enable", "image_generation", "-o", memo.string()};
        for (const auto& r : refs) extra.insert(extra.end(), {"-i", r.string()});
        extra.push_back("-");
        const Ran ran = _run(codex_args(extra), input, timeout, scratch.dir);
        // Without a reply file, the end of the output stands in, so the messages below still have
        // something to quote.
        reply = fs::is_regular_file(memo) ? pelmora::read_file(memo)
                                          : pelmora::last_chars(ran.out, 500) + ran.err;
        if (const auto img = own_image(ran.out + ran.err, reply)) {
            if (out.has_parent_path()) pelmora::make_dirs(out.parent_path());
            pelmora::write_file_atomic(out, pelmora::read_file(*img));
            // Must follow the copy to out. own_image returns only files directly in the session
            // folder, so the parent removed here is that folder and not the shared root.
            if (ephemeral()) {
                std::error_code ec;
                fs::remove_all(img->parent_path(), ec);
            }
            return out;
        }
        // Checked after own_image, so a picture finished before the stop is still kept, and before
        // the next round, so a stop starts no new run.
        if (pelmora::proc::stopping())
            throw Error("中止");  // the tool was stopped, not the drawing refused
        _tell("  再試行 " + std::to_string(attempt) + ": 画像を取れず（" +
              pelmora::quoted(pelmora::first_chars(reply, 80)) + "）");
    }
    throw Error("生成に失敗: " + pelmora::first_chars(reply, 200));
}

// Asks once, without retries, and returns the trimmed reply, which is never empty.
std::string ask_codex(const std::string& question, const std::vector<fs::path>& pics, int timeout) {
    Scratch scratch;
    const fs::path memo = scratch.dir / "a.txt";
    std::vector<std::string> extra = {"-o", memo.string()};
    for (const auto& p : pics) extra.insert(extra.end(), {"-i", p.string()});
    extra.push_back("-");
    const Ran ran = _run(codex_args(extra), question, timeout, scratch.dir);
    // Only a run that ended well and wrote its reply has answered; anything else is no answer.
    const std::string reply =
        fs::is_regular_file(memo) ? pelmora::trim(pelmora::read_file(memo)) : "";
    if (ran.status != 0 || reply.empty()) {
        // codex_limit starts the tool again and may take up to 120 seconds, so it is called only
        // when the output mentions the limit. If it finds no time, the message falls back to the
        // exit status and the end of the output.
        const auto limit =
            RE2::PartialMatch(ran.out + ran.err, R"(usage limit)") ? codex_limit() : std::nullopt;
        throw Error(
            "Codex が答えなかった（" +
            (limit ? "利用上限。" + *limit
                   : "終了コード " + std::to_string(ran.status) + "。" +
                         pelmora::quoted(pelmora::first_chars(
                             pelmora::trim(pelmora::last_chars(ran.err + ran.out, 300)), 160))) +
            "）");
    }
    return reply;
}

// Sends a tiny request and reads the time from the refusal: "usage limit reached, try again at
// 3:05 PM." gives "3:05 PM 以降に使える". The capture stops at the first full stop or line end, and both
// phrases must stand on one line. No match or any failure gives nullopt.
std::optional<std::string> codex_limit() {
    try {
        Scratch scratch;
        const Ran ran =
            _run({CODEX(), "exec", "--skip-git-repo-check", "-s", "read-only", "Reply OK"},
                 std::nullopt, 120, scratch.dir);
        static const RE2 limit(R"(usage limit.*?try again at ([^.\n]+))");
        std::string when;
        if (RE2::PartialMatch(ran.out + ran.err, limit, &when))
            return pelmora::trim(when) + " 以降に使える";
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void refresh_usage() {
    try {
        if (!fs::exists(CODEX())) return;
        // Written out without codex_args, so --ephemeral is not passed even when ephemeral() is
        // true.
        pelmora::proc::run({CODEX(), "exec", "--skip-git-repo-check", "-s", "read-only", "-"},
                           {.timeout = std::chrono::seconds(120),
                            .input = std::string("Reply with only: ok"),
                            .capture = false,
                            .cwd = fs::temp_directory_path()});
    } catch (const std::exception&) {
    }
}

// Returns the last usage entry of the newest record that has one, looking at no more than five
// records. nullopt means that none was found.
std::optional<Usage> read_usage(const fs::path& home) {
    // Records lie three folder levels deep: sessions/<year>/<month>/<day>/rollout-*.jsonl.
    std::vector<std::pair<fs::file_time_type, fs::path>> records;
    std::error_code ec;
    const fs::path root = home / ".codex" / "sessions";
    // A missing sessions folder sets ec at once and the loop does not run.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Depth counts from 0 at the year folders, so the files inside a day folder are at depth
        // 3.
        if (it.depth() == 3 && it->is_regular_file(ec) && name.rfind("rollout-", 0) == 0 &&
            it->path().extension() == ".jsonl")
            records.emplace_back(fs::last_write_time(it->path(), ec), it->path());
        if (it.depth() >= 3) it.disable_recursion_pending();
    }
    // Newest first, so that the cut to five drops the oldest.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (records.size() > 5) records.resize(5);
    // Takes the used percentage and reset time of both windows. An entry whose secondary is null
    // does not match and is passed over.
    static const RE2 pattern(
        R"re("primary":\{"used_percent":([\d.]+).*?"resets_at":(\d+)\},"secondary":\{"used_percent":([\d.]+).*?"resets_at":(\d+))re");
    for (const auto& [t, path] : records) {
        std::string text;
        try {
            text = pelmora::read_file(path);
        } catch (const Error&) {
            continue;
        }
        re2::StringPiece rest(text);
        std::optional<Usage> last;
        std::string p, pr, s, sr;
        // Each match moves rest past itself, so last ends up holding the entry nearest the end of
        // the file.
        while (RE2::FindAndConsume(&rest, pattern, &p, &pr, &s, &sr))
            last = Usage{std::strtod(p.c_str(), nullptr), std::atoll(pr.c_str()),
                         std::strtod(s.c_str(), nullptr), std::atoll(sr.c_str())};
        if (last) return last;
    }
    return std::nullopt;
}

int codex_gen_main(int argc, char** argv) {
    CLI::App app{"Codex で絵を1枚描く", "codex_gen"};
    std::string prompt_file, out;
    std::vector<std::string> refs;
    app.add_option("--prompt-file", prompt_file)->required();
    app.add_option("--out", out)->required();
    app.add_option("--ref", refs);
    // A result of 0 or more ends the program with that exit code; a negative one means the options
    // were read and work goes on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        const std::string prompt = pelmora::read_file(prompt_file);
        std::vector<fs::path> ref_paths(refs.begin(), refs.end());
        pelmora::say(codex_gen::generate(prompt, out, ref_paths).string());
        return 0;
    });
}

}  // namespace codex_gen
