// Default character builds with the drawing-tool stand-in (its misalignments on): how close the
// built parts come to the generator's ground truth, with drawings at the base picture's size and
// with drawings at the tool's own fixed sizes (1024 × 1024, 1024 × 1536, 1536 × 1024, the picture
// reframed), for a 2 : 3, a 3 : 4 and a 1 : 1 base picture, and whether the gate passes. On the
// first: what the build costs besides drawing (wall time and peak memory of a run that asks for
// nothing and makes every part anew), and what the seam tuning and the quality gate cost.
//
//   bench_build [--quick]   (--quick: the first build only)
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "anim/render.hpp"
#include "anim/rig.hpp"
#include "builder/expressions.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/process.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double iou(const cv::Mat& a, const cv::Mat& b) {
    return cv::countNonZero(a & b) / static_cast<double>(std::max(1, cv::countNonZero(a | b)));
}

cv::Mat alpha_of(const fs::path& p) {
    std::vector<cv::Mat> planes;
    cv::split(pelmora::read_rgba(p), planes);
    return planes[3];
}

// The largest gap between the left, right and bottom edges of two masks' boxes (the bangs fade
// in at the top by design, so their top edge is not compared).
int edge_gap(const cv::Mat& a, const cv::Mat& b) {
    const cv::Rect ra = cv::boundingRect(a), rb = cv::boundingRect(b);
    return std::max(
        {std::abs(ra.x - rb.x), std::abs(ra.br().x - rb.br().x), std::abs(ra.br().y - rb.br().y)});
}

// The distance between the centres of two masks, in pixels.
double centre_gap(const cv::Mat& a, const cv::Mat& b) {
    const cv::Moments ma = cv::moments(a, true), mb = cv::moments(b, true);
    return std::hypot(ma.m10 / ma.m00 - mb.m10 / mb.m00, ma.m01 / ma.m00 - mb.m01 / mb.m00);
}

// The layers the build's own rules make from the generator's exact pictures, where those rules
// leave part of the truth out by design: the bangs fade in over the top 30 % of their rows (to
// join the hair that does not move), and the brows' opacity is how much darker than the face
// without brows a pixel is (full from 36 levels darker, so an edge pixel a quarter covered is
// opaque, in its own blended colour). Against these, the IoU counts only what the drawings and
// their placement lose.
cv::Mat bangs_by_the_rules(const chargen::Character& c) {
    cv::Mat m = c.bangs_mask().clone();
    const cv::Rect r = cv::boundingRect(m > 0.5);
    const double top = r.y, tip = r.y + r.height - 1;
    for (int y = 0; y < m.rows; ++y) m.row(y) *= rig::smoothstep(top, top + 0.3 * (tip - top), y);
    return m > 0.5;
}

cv::Mat brows_by_the_rules(const chargen::Character& c) {
    const cv::Mat face = c.draw();
    cv::Mat grey, lnob;
    cv::cvtColor(c.draw({.brows = false}), grey, cv::COLOR_RGB2GRAY);
    grey.convertTo(lnob, CV_32F);
    const cv::Mat layer = expressions::layer(face, c.brow_mask() > 0.5, lnob, face);
    cv::Mat a;
    cv::extractChannel(layer, a, 3);
    return a > 100;
}

// The first frame of a still voice, rendered from a character folder.
cv::Mat still(const fs::path& dir, const fs::path& wav) {
    render::Settings s;
    render::use_character(s, dir);
    s.wav = wav;
    return render::render_frame(*render::prepare(s), 0);
}
struct Scenario {
    const char* label;
    cv::Size base;
    std::string answers;  // CODEX_STANDIN_SIZE: "" at the base's size, "WxH", or "model"
};

// One build; its figures printed. False when a step failed.
bool measure(const Scenario& sc, bool costs) {
    testlib::TempDir tmp;
    const chargen::Character c({.width = sc.base.width, .height = sc.base.height});
    const fs::path start = tmp / "start.png", C = tmp / "キャラ";
    pelmora::write_image(start, c.draw());
    pelmora::proc::Env env = pelmora::proc::current_env();
    fs::create_directories(tmp / "home");
    pelmora::proc::env_set(env, "HOME", (tmp / "home").string());
    pelmora::proc::env_set(
        env, "PATH",
        std::string(CODEX_BIN) + ":" + pelmora::proc::env_get(env, "PATH").value_or(""));
    pelmora::proc::env_set(
        env, "CODEX_STANDIN_CHAR",
        "size=" + std::to_string(sc.base.width) + "x" + std::to_string(sc.base.height));
    pelmora::proc::env_set(env, "CODEX_STANDIN_MISALIGN", "1");
    if (!sc.answers.empty()) pelmora::proc::env_set(env, "CODEX_STANDIN_SIZE", sc.answers);
    const std::vector<std::string> cmd = {PELMORA_EXE,    "--run",    "make_char",
                                          start.string(), C.string(), "--no-gate"};
    std::cout << "\n== " << sc.label << ": base " << sc.base.width << "x" << sc.base.height
              << ", drawings " << (sc.answers.empty() ? "at its size" : "at " + sc.answers)
              << std::endl;

    auto t0 = Clock::now();
    auto r = pelmora::proc::run(cmd, {.merge = true, .env = env});
    const double first = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0) {
        std::cerr << r.output;
        return false;
    }
    double own = 0;
    rusage before{}, after{};
    if (costs) {
        // Every part anew, nothing drawn: the build's own work (the remembered shape fits too).
        fs::remove_all(C / "部品");
        fs::remove(C / "codex/長い髪/合わせた位置.json");
        getrusage(RUSAGE_CHILDREN, &before);
        t0 = Clock::now();
        r = pelmora::proc::run(cmd, {.merge = true, .env = env});
        own = std::chrono::duration<double>(Clock::now() - t0).count();
        getrusage(RUSAGE_CHILDREN, &after);
        if (r.status != 0) {
            std::cerr << r.output;
            return false;
        }
    }

    const cv::Mat bangs = alpha_of(C / "部品/前髪.png") > 128, bangs_truth = c.bangs_mask() > 0.5;
    const cv::Mat shape = pelmora::read_grey(C / "部品/長い髪/本体の形.png") > 128,
                  shape_truth = c.body_shape_mask() > 0.5;
    const cv::Mat front = alpha_of(C / "部品/長い髪/前の髪.png") > 128,
                  front_truth = c.front_hair_mask() > 0.5;
    const cv::Mat back = (alpha_of(C / "部品/長い髪/後ろ髪.png") > 128) & ~shape,
                  back_truth = c.back_hair_mask() > 0.5;
    const cv::Mat brows = alpha_of(C / "部品/眉/ふつう.png") > 100,
                  brows_truth = c.brow_mask() > 0.5;
    // The long hair's layers start below the chin line: compared there.
    const cv::Rect rows = cv::boundingRect(front);
    const cv::Rect low(0, rows.y + 80, c.size().width, c.size().height - rows.y - 80);
    // Mouth and eyes: where the parts builder put them against where the drawings differ.
    const pelmora::ojson info = pelmora::read_json(C / "部品/口目/parts.json");
    const auto mouth = info["mouth"].get<std::array<int, 4>>();
    const cv::Rect m_truth = c.mouth_box();
    const double mouth_gap =
        std::hypot(mouth[0] + mouth[2] / 2.0 - (m_truth.x + m_truth.width / 2.0),
                   mouth[1] + mouth[3] / 2.0 - (m_truth.y + m_truth.height / 2.0));

    // A still frame of the built character against the generator's own character folder.
    const fs::path truth = tmp / "truth", wav = tmp / "silence.wav";
    chargen::write_character_folder(c, truth);
    testlib::write_voice(wav, tmp / "silence.lab", {{"pau", 0.5}}, 16000);
    const cv::Mat a = still(C, wav), b = still(truth, wav);
    cv::Mat d = pelmora::max_channel_diff(a, b);
    std::vector<uchar> v(d.begin<uchar>(), d.end<uchar>());
    std::nth_element(v.begin(), v.begin() + v.size() * 99 / 100, v.end());

    const cv::Mat bangs_rules = bangs_by_the_rules(c), brows_rules = brows_by_the_rules(c);
    std::cout << "first run (42 drawings included): " << first << " s\n"
              << "IoU against the truth (goal >= 0.85 each): bangs " << iou(bangs, bangs_rules)
              << ", front long hair " << iou(front(low), front_truth(low))
              << ", back long hair (as it shows) " << iou(back(low), back_truth(low))
              << ", body shape " << iou(shape, shape_truth) << ", calm brows "
              << iou(brows, brows_rules) << "\n"
              << "  (bangs and brows against the layers the rules make from the exact pictures; "
                 "against the raw truth: bangs "
              << iou(bangs, bangs_truth) << ", brows " << iou(brows, brows_truth)
              << "; those layers themselves against the raw truth: bangs "
              << iou(bangs_rules, bangs_truth) << ", brows " << iou(brows_rules, brows_truth)
              << ")\n"
              << "placement in px (goal <= 2): bangs' sides and tips "
              << edge_gap(bangs, bangs_truth) << ", centres of the front long hair "
              << centre_gap(front(low), front_truth(low)) << ", brows "
              << centre_gap(brows, brows_truth) << ", mouth box " << mouth_gap << "\n"
              << "still frame against the truth's: largest channel difference over 99 % of pixels "
              << static_cast<int>(v[v.size() * 99 / 100]) << " levels" << std::endl;

    // The checks that close a build: the seam tuning (sixteen scored rebuilds and a final one,
    // no fit known beforehand) and the quality gate.
    std::string said;
    auto timed = [&](const std::vector<std::string>& args, const char* what) {
        std::vector<std::string> argv = {PELMORA_EXE, "--run"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto t = Clock::now();
        const auto res = pelmora::proc::run(argv, {.merge = true, .env = env});
        const double sec = std::chrono::duration<double>(Clock::now() - t).count();
        if (res.status != 0 && res.status != 1) std::cerr << what << " failed:\n" << res.output;
        said = res.output;
        return sec;
    };
    fs::remove(C / "codex/長い髪/合わせた位置.json");
    const double tune = timed({"tune_fade", C.string()}, "tuning");
    const double gate = timed({"quality_gate", C.string()}, "the gate");
    const bool passed = fs::exists(C / "品質ゲート.json") &&
                        pelmora::read_json(C / "品質ゲート.json").value("合格", false);
    std::cout << "quality gate: " << (passed ? "passed" : "FAILED:\n" + said) << std::endl;
    if (costs)
        std::cout << "a run that draws nothing and makes every part anew: " << own
                  << " s (goal <= 60), peak memory " << (after.ru_maxrss) / 1024 << " MB, "
                  << after.ru_maxrss * 1024.0 / sc.base.area() << " bytes a pixel (goal <= 200)\n"
                  << "seam tuning, 17 rebuilds: " << tune << " s (goal <= 60)\n"
                  << "quality gate: " << gate << " s (goal <= 15)" << std::endl;
    return passed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const std::vector<Scenario> all = {
        {"drawings at the base's size", {1024, 1536}, ""},
        {"the tool's square size", {1024, 1536}, "1024x1024"},
        {"the tool's upright size", {1024, 1536}, "1024x1536"},
        {"the tool's wide size", {1024, 1536}, "1536x1024"},
        {"a 3:4 picture, the tool's nearest size", {1152, 1536}, "model"},
        {"a 1:1 picture, the tool's nearest size", {1536, 1536}, "model"},
    };
    int failed = 0;
    for (size_t i = 0; i < (quick ? 1 : all.size()); ++i) failed += !measure(all[i], i == 0);
    std::cout << "\n"
              << failed << " of " << (quick ? 1 : all.size())
              << " builds failed or did not pass the gate" << std::endl;
    return failed ? 1 : 0;
}
