// A stand-in for the drawing tool, installed as an executable named `codex` on a test PATH.
// It honours what the program relies on: the argument lists, the prompt on standard input,
// the "session id:" line on standard error, pictures under ~/.codex/generated_images/<id>/,
// the reply line in the -o file and usage records under ~/.codex/sessions unless --ephemeral.
// It recognises every prompt the builder sends and draws the matching variant of the test
// character, on crops too (found in the base picture from the reference).
//
// Environment switches:
//   CODEX_STANDIN_CHAR      "hair=loose bangs=1 light=0 white=0 seed=1 size=1024x1536" (these
//   defaults) CODEX_STANDIN_MISALIGN  "1": small shift, scale, rotation and another output size
//   CODEX_STANDIN_SIZE      "WxH": every picture answered at that size, as image models do (the
//                           picture scaled to fit, the background extended); "model": at the
//                           one of 1024x1024, 1024x1536, 1536x1024 nearest the reference's
//                           proportions. Applied after the misalignment.
//   CODEX_STANDIN_FAIL      N: the first N drawing runs answer without a picture (counted in
//                           CODEX_STANDIN_STATE, a file)
//   CODEX_STANDIN_FAIL_PROMPT  text: drawing runs whose prompt holds it never bring a picture
//   CODEX_STANDIN_OTHER     "1": the reply names another run's picture
//   CODEX_STANDIN_NO_PATH   "1": the reply names no path
//   CODEX_STANDIN_NO_SESSION "1": no "session id:" line
//   CODEX_STANDIN_HANG      seconds to sleep before doing anything
//   CODEX_STANDIN_DELAY     seconds each drawing takes
//   CODEX_STANDIN_LIMIT     "1": every run reports the usage limit and draws nothing
//   CODEX_STANDIN_FORMAT    "webp" or "jpeg": the picture's encoding
//   CODEX_STANDIN_LOG       a file: one JSON line per run with "args" and "stdin"
//   CODEX_STANDIN_ANSWER    the reply to the hair question instead of the character's hair type
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <thread>

#include "builder/prompts.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "common/text.hpp"
#include "lipsync/parts.hpp"
#include "tests/doubles/chargen.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;

namespace {

std::string env(const char* name, const std::string& dflt = "") {
    const char* v = std::getenv(name);
    return v ? v : dflt;
}

fs::path home() {
    return env("HOME", "/tmp");
}

std::mt19937& rng() {
    static std::mt19937 g(std::random_device{}());
    return g;
}

std::string uuid() {
    const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
        s += hex[rng()() % 16];
    }
    s[14] = '4';
    return s;
}

chargen::Params params() {
    chargen::Params p;
    std::string hair = "loose", size = "1024x1536";
    for (const auto& kv : pelmora::split_ws(env("CODEX_STANDIN_CHAR"))) {
        const size_t eq = kv.find('=');
        const std::string k = kv.substr(0, eq),
                          v = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (k == "hair")
            hair = v;
        else if (k == "bangs")
            p.bangs = v != "0";
        else if (k == "light")
            p.light_hair = v == "1";
        else if (k == "white")
            p.white_clothes = v == "1";
        else if (k == "seed")
            p.seed = static_cast<unsigned>(std::stoul(v));
        else if (k == "size")
            size = v;
    }
    p.hair = chargen::hair_from_text(hair);
    std::sscanf(size.c_str(), "%dx%d", &p.width, &p.height);
    return p;
}

// The next number of a counter kept in a file shared by concurrent runs.
long next_count(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const long v = n > 0 ? std::atol(buf) : 0;
    const std::string next = std::to_string(v + 1);
    ::ftruncate(fd, 0);
    ::pwrite(fd, next.data(), next.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return v;
}

// What a drawing request asks for.
struct Request {
    enum Kind { full, bangs_layer, front, back } kind = full;
    chargen::Variant variant;
    // For requests drawn on the face picture or on an expression: which one the reference is.
    enum class From { base, face, any } from = From::base;
};

std::optional<Request> recognise(const std::string& prompt) {
    using namespace prompts;
    for (const auto& [k, d] : MOUTH)
        if (prompt == with_shape(MOUTH_PROMPT, d)) return Request{.variant = {.mouth = k}};
    for (const auto& [k, d] : EYES)
        if (prompt == with_shape(EYES_PROMPT, d))
            return Request{.variant = {.eyes = k}, .from = Request::From::face};
    for (const Table* t : {&EXPR, &EXPR_EXTRA, &EXPR_VARIETY})
        for (const auto& [k, d] : *t)
            if (prompt == with_shape(EXPR_PROMPT, d))
                return Request{.variant = {.expr = k}, .from = Request::From::face};
    if (prompt == NO_LONGHAIR || prompt == NO_LONGHAIR_ROOT)
        return Request{.variant = {.long_hair = false}};
    if (prompt == NO_BANGS) return Request{.variant = {.bangs = false}};
    if (prompt == TINT_BANGS) return Request{.variant = {.tint_bangs = true}};
    if (prompt == TINT_LONGHAIR || prompt == TINT_LONGHAIR_ROOT)
        return Request{.variant = {.tint_long_hair = true}};
    if (prompt == TINT_BROWS)
        return Request{.variant = {.tint_brows = true}, .from = Request::From::any};
    if (prompt == NO_BROWS)
        return Request{.variant = {.brows = false}, .from = Request::From::face};
    if (prompt == BANGS_LAYER) return Request{.kind = Request::bangs_layer};
    if (prompt == FRONT) return Request{.kind = Request::front};
    if (prompt == BACK) return Request{.kind = Request::back};
    return std::nullopt;
}

// Small thumbnails of the pictures a reference may be, drawn once per character and kept.
cv::Mat thumb(const chargen::Character& c, const chargen::Variant& v, const std::string& key) {
    const chargen::Params& p = c.params();
    const fs::path dir =
        home() / ".codex" / "standin_cache" /
        (chargen::hair_text(p.hair) + std::to_string(p.bangs) + std::to_string(p.light_hair) + "_" +
         std::to_string(p.seed) + "_" + std::to_string(p.width) + "x" + std::to_string(p.height));
    const fs::path file = dir / (key + ".png");
    if (fs::exists(file)) return pelmora::read_rgb(file);
    cv::Mat small;
    cv::resize(c.draw(v), small, cv::Size(p.width / 4, p.height / 4), 0, 0, cv::INTER_AREA);
    pelmora::write_image(file, small);
    return small;
}

// Which face or expression picture the reference shows; the request's variant is set to it.
void identify(Request& r, const chargen::Character& c, const cv::Mat& ref) {
    std::vector<std::pair<std::string, chargen::Variant>> cands = {{"base", {}},
                                                                   {"nobangs", {.bangs = false}}};
    if (r.from == Request::From::any)
        for (const auto& e : chargen::EXPRESSIONS)
            for (bool b : {true, false})
                cands.push_back({"expr_" + e + (b ? "" : "_nobangs"), {.expr = e, .bangs = b}});
    const cv::Mat base = c.draw();
    const cv::Mat aligned = lipsync::align(base, ref);
    cv::Mat small;
    cv::resize(aligned, small, cv::Size(base.cols / 4, base.rows / 4), 0, 0, cv::INTER_AREA);
    double best = 1e300;
    chargen::Variant pick;
    for (const auto& [key, v] : cands) {
        const double d = cv::norm(small, thumb(c, v, key), cv::NORM_L1);
        if (d < best) best = d, pick = v;
    }
    r.variant.bangs = pick.bangs;
    if (r.variant.expr.empty()) r.variant.expr = pick.expr;
}

// Where an enlarged crop lies in the picture: the crop shrunk to every plausible size is
// searched in a reduced picture, and the best place is refined at full size.
cv::Rect locate(const cv::Mat& picture, const cv::Mat& crop) {
    const double aspect = static_cast<double>(crop.rows) / crop.cols;
    // The best (score, box) for template widths in [w0, w1] searched in pic reduced by q.
    auto search = [&](const cv::Mat& pic, double q, double w0, double w1, double step,
                      cv::Rect roi) {
        std::pair<double, cv::Rect> best{1e300, {}};
        const cv::Mat area = pic(roi);
        for (double w = w0; w <= w1; w *= step) {
            const cv::Size ts(static_cast<int>(std::lround(w)),
                              static_cast<int>(std::lround(w * aspect)));
            if (ts.width < 4 || ts.height < 4 || ts.width > area.cols || ts.height > area.rows)
                continue;
            cv::Mat tmpl, score;
            cv::resize(crop, tmpl, ts, 0, 0, cv::INTER_AREA);
            cv::matchTemplate(area, tmpl, score, cv::TM_SQDIFF_NORMED);
            double lo;
            cv::Point at;
            cv::minMaxLoc(score, &lo, nullptr, &at);
            if (lo < best.first)
                best = {lo, cv::Rect(cvRound((at.x + roi.x) * q), cvRound((at.y + roi.y) * q),
                                     cvRound(ts.width * q), cvRound(ts.height * q))};
        }
        return best;
    };
    const double q = std::max(1.0, std::max(picture.cols, picture.rows) / 384.0);
    cv::Mat small;
    cv::resize(picture, small, cv::Size(cvRound(picture.cols / q), cvRound(picture.rows / q)), 0, 0,
               cv::INTER_AREA);
    const cv::Rect coarse =
        search(small, q, 8, small.cols, 1.03, cv::Rect(0, 0, small.cols, small.rows)).second;
    if (coarse.empty()) throw std::runtime_error("crop not found in the picture");
    const int pad = cvRound(3 * q) + coarse.width / 20;
    const cv::Rect roi = (coarse + cv::Size(2 * pad, 2 * pad) - cv::Point(pad, pad)) &
                         cv::Rect(0, 0, picture.cols, picture.rows);
    const cv::Rect fine =
        search(picture, 1, coarse.width * 0.96, coarse.width * 1.04, 1.005, roi).second;
    return (fine.empty() ? coarse : fine) & cv::Rect(0, 0, picture.cols, picture.rows);
}

cv::Mat draw(Request r, const chargen::Character& c, const std::vector<fs::path>& refs) {
    if (refs.empty()) throw std::runtime_error("no reference picture");
    const cv::Mat ref = pelmora::read_rgb(refs[0]);
    if (r.kind == Request::full) {
        if (r.from != Request::From::base) identify(r, c, ref);
        return c.draw(r.variant);
    }
    const cv::Rect box = locate(c.draw(), ref);
    const cv::Mat layer = r.kind == Request::bangs_layer ? c.bangs_layer()
                          : r.kind == Request::front     ? c.front_hair_layer()
                                                         : c.back_hair_layer();
    cv::Mat out;
    cv::resize(layer(box), out, ref.size(), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

// The tool's own picture size and placement differ a little from the reference's.
cv::Mat misalign(const cv::Mat& img) {
    std::uniform_real_distribution<double> u(-1, 1);
    const cv::Size out(static_cast<int>(img.cols * 0.875), static_cast<int>(img.rows * 0.875));
    return chargen::as_drawn(img, 6 * u(rng()), 6 * u(rng()), 1 + 0.01 * u(rng()), 0.5 * u(rng()),
                             out);
}

void write_record(const std::string& id) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char day[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    const fs::path p = home() / ".codex" / "sessions" / day /
                       (std::string("rollout-") + stamp + "-" + id + ".jsonl");
    const long used = next_count(home() / ".codex" / "standin_usage") % 100;
    std::string line =
        R"({"timestamp":"now","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":)" +
        std::to_string(used) + R"(.0,"window_minutes":300,"resets_at":)" +
        std::to_string(now + 3600) + R"(},"secondary":{"used_percent":)" +
        std::to_string(used / 2) + R"(.5,"window_minutes":10080,"resets_at":)" +
        std::to_string(now + 86400) + "}}}}\n";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::app)
        << R"({"type":"session_meta","payload":{"id":")" << id << "\"}}\n"
        << line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!env("CODEX_STANDIN_HANG").empty())
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(env("CODEX_STANDIN_HANG"))));
    if (args.empty() || args[0] != "exec") {
        std::cerr << "error: unrecognized subcommand" << std::endl;
        return 2;
    }
    bool ephemeral = false, images = false, skip_git = false;
    std::string sandbox, memo, positional;
    std::vector<fs::path> refs;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::runtime_error("missing value for " + a);
            return args[++i];
        };
        try {
            if (a == "--skip-git-repo-check")
                skip_git = true;
            else if (a == "--ephemeral")
                ephemeral = true;
            else if (a == "-s")
                sandbox = value();
            else if (a == "--enable")
                images = value() == "image_generation" || images;
            else if (a == "-o")
                memo = value();
            else if (a == "-i")
                refs.emplace_back(value());
            else if (!a.empty() && a[0] == '-' && a != "-")
                throw std::runtime_error("unexpected argument '" + a + "'");
            else if (positional.empty())
                positional = a;
            else
                throw std::runtime_error("unexpected argument '" + a + "'");
        } catch (const std::exception& e) {
            std::cerr << "error: " << e.what() << std::endl;
            return 2;
        }
    }
    if (!skip_git || sandbox != "read-only" || positional.empty()) {
        std::cerr << "error: the stand-in expects --skip-git-repo-check, -s read-only and a prompt"
                  << std::endl;
        return 2;
    }
    std::string input = positional;
    if (positional == "-") {
        std::ostringstream ss;
        ss << std::cin.rdbuf();
        input = ss.str();
    }
    if (const std::string log = env("CODEX_STANDIN_LOG"); !log.empty()) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string line =
            pelmora::json_ascii(ojson{{"args", args}, {"stdin", input}}) + "\n";
        ::flock(fd, LOCK_EX);
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }

    const std::string id = uuid();
    std::cout << "OpenAI Codex (stand-in)\n--------\nworkdir: " << fs::current_path().string()
              << "\nsandbox: " << sandbox << "\n--------" << std::endl;
    if (env("CODEX_STANDIN_NO_SESSION").empty()) std::cerr << "session id: " << id << std::endl;
    if (!ephemeral) write_record(id);
    auto reply = [&](const std::string& text) {
        std::cout << "codex\n" << text << std::endl;
        if (!memo.empty()) pelmora::write_file_atomic(memo, text);
    };
    if (!env("CODEX_STANDIN_LIMIT").empty()) {
        std::cerr << "ERROR: You've hit your usage limit. Upgrade to Pro or try again at 3:05 PM."
                  << std::endl;
        return 1;
    }

    const chargen::Params p = params();
    const std::string instruction = "\n\nGenerate exactly one image";
    if (!images) {  // a question, the usage probe or the usage refresh
        if (input == prompts::HAIR_QUESTION) {
            const std::string answer = env("CODEX_STANDIN_ANSWER");
            reply(!answer.empty()                  ? answer
                  : p.hair == chargen::Hair::tied  ? "TIED"
                  : p.hair == chargen::Hair::loose ? "LOOSE"
                                                   : "SHORT");
        } else {
            reply(input.find("Reply") != std::string::npos ? "ok"
                                                           : "I can only answer about the hair.");
        }
        return 0;
    }

    const size_t cut = input.rfind(instruction);
    const std::string prompt = cut == std::string::npos ? input : input.substr(0, cut);
    if (const std::string d = env("CODEX_STANDIN_DELAY"); !d.empty())
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long>(std::stod(d) * 1000)));
    const std::string fail_prompt = env("CODEX_STANDIN_FAIL_PROMPT"),
                      state = env("CODEX_STANDIN_STATE");
    const long fails = std::atol(env("CODEX_STANDIN_FAIL", "0").c_str());
    if ((!fail_prompt.empty() && prompt.find(fail_prompt) != std::string::npos) ||
        (fails > 0 && !state.empty() && next_count(state) < fails)) {
        reply("I wasn't able to generate the image this time.");
        return 0;
    }
    std::optional<Request> req = recognise(prompt);
    if (!req) {
        reply("I don't know what to draw for this request.");
        return 0;
    }
    cv::Mat img;
    try {
        img = draw(*req, chargen::Character(p), refs);
    } catch (const std::exception& e) {
        reply(std::string("Drawing failed: ") + e.what());
        return 0;
    }
    if (env("CODEX_STANDIN_MISALIGN") == "1") img = misalign(img);
    if (const std::string size = env("CODEX_STANDIN_SIZE"); !size.empty()) {
        cv::Size out = chargen::model_size(pelmora::read_rgb(refs.at(0)).size());
        if (size != "model" && std::sscanf(size.c_str(), "%dx%d", &out.width, &out.height) != 2) {
            std::cerr << "error: CODEX_STANDIN_SIZE is WxH or model" << std::endl;
            return 2;
        }
        img = chargen::reframed(img, out);
    }

    const std::string format = env("CODEX_STANDIN_FORMAT", "png");
    const std::string ext = format == "webp" ? ".webp" : format == "jpeg" ? ".jpg" : ".png";
    const fs::path folder = home() / ".codex" / "generated_images" / id;
    const fs::path file = folder / ("ig_" + uuid().substr(0, 8) + ext);
    pelmora::write_image(file, img);
    fs::path said = file;
    if (env("CODEX_STANDIN_OTHER") == "1") {  // a picture of another run, made a moment ago
        said = home() / ".codex" / "generated_images" / uuid() / "ig_other.png";
        pelmora::write_image(said, img);
    }
    reply(env("CODEX_STANDIN_NO_PATH") == "1" ? "Done." : "1: " + said.string());
    return 0;
}
