/*
 * Renders a character at rest, lines one frame up with its base picture and measures what the
 * frame has that the base does not: dark blobs, light blobs and horizontal lines. check runs the
 * whole path from render_still through align, masks, _measure and judge, and adds the results for
 * background, expression parts and half-mixed eyes. The eye check swaps char.json for a while and
 * keeps the original text in a record file, so check and check_double_eyes both start by restoring
 * from a leftover record. selftest sends drawn pictures through the same detectors without
 * rendering.
 */
#include "checks/quality_gate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <tuple>

#include "anim/rig.hpp"
#include "checks/expr_parts.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"

namespace quality_gate {

using pelmora::Error;

// The order is fixed: _measure pushes its results in this order, and judge and selftest look
// limits up by the same index. A value equal to the limit passes, so 1500 is accepted and 1501
// reported. The first two limits apply to the largest blob's area, the third to a total pixel
// count.
const std::vector<Measure> MEASURES = {
    {"染み", 1500, "元の絵は明るいのに暗い塊（白い服に出る黒い染み）"},
    {"髪の欠け", 800, "元の絵は暗い髪なのに明るい塊（髪が消えた・穴）"},
    {"横筋", 60, "元の絵に無い横線（首・肩のつなぎ目）"},
};

// Each pair holds the key written into the renderer's emotion timeline and the expression name
// looked up in char.json.
const std::vector<std::pair<std::string, std::string>> EYE_KEYS = {
    {"happy", "喜び"}, {"angry", "怒り"}, {"sad", "悲しみ"}, {"jito", "ジト目"}};

namespace {

// Holds the original char.json text while the eye render runs; its presence alone tells
// restore_char_json that a swap was not finished.
constexpr const char* RESTORE_RECORD = "char.json.品質ゲート中";

// The renderer on the character with a silent voice of `sec` seconds, at 10 frames a second
// and at rest; extra arguments after the output path.
fs::path _render(const fs::path& C, const fs::path& td, double sec,
                 const std::vector<std::string>& extra = {}) {
    const fs::path wav = td / "s.wav", mp4 = td / "still.mp4";
    pelmora::write_wav_pcm16(wav, std::vector<std::int16_t>(static_cast<size_t>(16000 * sec), 0),
                             16000);
    std::vector<std::string> args = {"--char", C.string(), wav.string(), mp4.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a :
         {"--fps", "10", "--motion", "0", "--hair", "0", "--gesture", "0", "--blink-rate", "0.02"})
        args.push_back(a);
    const auto r = pelmora::proc::run(pelmora_env::run_cmd("rig", args),
                                      {.merge = true, .env = pelmora_env::child_env()});
    if (r.status != 0)
        throw Error("動画を作れなかった（rig の終了コード " + std::to_string(r.status) +
                    "）: " + pelmora::last_chars(pelmora::trim(r.output), 300));
    return mp4;
}

// One frame of a video at time t (seconds) as a PNG file.
fs::path _grab(const fs::path& video, double t, const fs::path& png) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", t);
    const auto r =
        pelmora::proc::run({pelmora_env::ffmpeg_path(), "-loglevel", "error", "-y", "-ss", at, "-i",
                            video.string(), "-frames:v", "1", png.string()},
                           {.merge = true});
    // ffmpeg can end with status 0 without writing a picture when the time lies past the end of
    // the video, so the file itself is tested too.
    if (r.status != 0 || !fs::exists(png))
        throw Error("動画から絵を取り出せなかった（ffmpeg）: " +
                    pelmora::last_chars(pelmora::trim(r.output), 300));
    return png;
}

// Grey level as the mean of R, G and B (float).
// Blobs of a mask: opened with a 5 × 5 square, 8-connected, at least MIN_AREA, largest first.
std::vector<std::pair<int, cv::Rect>> _blobs(const cv::Mat& mask) {
    cv::Mat m, labels, stats, centroids;
    // Opening wipes out whatever a 5 × 5 square does not fit into, such as thin outlines left by a
    // slight misalignment, before areas are counted.
    cv::morphologyEx(mask, m, cv::MORPH_OPEN, rig::square_kernel(5));
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    std::vector<std::pair<int, cv::Rect>> out;
    for (int i = 1; i < n; ++i) {
        const int a = stats.at<int>(i, cv::CC_STAT_AREA);
        if (a >= MIN_AREA)
            out.push_back(
                {a,
                 {stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                  stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)}});
    }
    // A stable sort keeps blobs of equal area in label order, so the reported box does not vary
    // between runs.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
}

// The median of the values counted in a 256-bin histogram (the mean of the two middle values
// for an even count).
double _median(const std::array<long, 256>& hist, long n) {
    // nth counts from 0. For the values 10, 20, 30, 40 it gives nth(1) = 20 and nth(2) = 30, hence
    // a median of 25. n has to be the sum of the histogram.
    auto nth = [&](long k) {
        long seen = 0;
        for (int v = 0; v < 256; ++v)
            if ((seen += hist[v]) > k) return v;
        return 255;
    };
    return n % 2 ? nth(n / 2) : (nth(n / 2 - 1) + nth(n / 2)) / 2.0;
}

cv::Mat _read_grey_f(const fs::path& p) {
    cv::Mat f;
    pelmora::read_grey(p).convertTo(f, CV_32F);
    return f;
}

// The base picture beside the aligned frame, with the masks painted on the frame, at half size.
void _save_marked(const fs::path& path, const cv::Mat& base, const cv::Mat& out, const Masks& m) {
    cv::Mat marked = out.clone();
    marked.setTo(cv::Scalar(255, 0, 0), m.stain);
    marked.setTo(cv::Scalar(0, 200, 0), m.lost);
    cv::Mat stripe;
    // Stripe marks are often a single row high and would fade when the picture is halved, so they
    // are thickened first.
    cv::dilate(m.stripe, stripe, rig::square_kernel(9));
    marked.setTo(cv::Scalar(255, 0, 255), stripe);
    cv::Mat both, half;
    cv::hconcat(base, marked, both);
    cv::resize(both, half, {both.cols / 2, both.rows / 2}, 0, 0, cv::INTER_LINEAR);
    pelmora::write_image(path, half, 88);
}

}  // namespace

// The measured pixel counts are stored as integers and the eye ratios as reals; each kind is
// printed in its own form.
std::string number_text(const ojson& v) {
    return v.is_number_integer() ? std::to_string(v.get<long>())
                                 : pelmora::real_text(v.get<double>());
}

// The frame is taken in the middle of a two-second clip, away from its start and end.
cv::Mat render_still(const fs::path& C, const fs::path& td) {
    const fs::path mp4 = _render(C, td, 2.0);
    return pelmora::read_rgb(_grab(mp4, 1.0, td / "still.png"));
}

// Finds the affine warp from base coordinates to frame coordinates on quarter-size grey copies,
// then pulls the full-size frame into the base's place. The search starts from the identity, so it
// suits small offsets between the two pictures.
cv::Mat align(const cv::Mat& base, const cv::Mat& out) {
    const double s = 0.25;
    auto small = [&](const cv::Mat& img) {
        cv::Mat r, g, f;
        cv::resize(img, r, {static_cast<int>(img.cols * s), static_cast<int>(img.rows * s)});
        cv::cvtColor(r, g, cv::COLOR_RGB2GRAY);
        g.convertTo(f, CV_32F);
        return f;
    };
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    try {
        cv::findTransformECC(
            small(base), small(out), warp, cv::MOTION_AFFINE,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-6),
            cv::noArray(), 5);
    } catch (const cv::Exception&) {
        return out;  // no convergence: measured as it is
    }
    // The shift was found in quarter-size pixels and has to be scaled back: 2 becomes 8. The other
    // four entries are ratios without a unit and stay as they are.
    warp.at<float>(0, 2) = static_cast<float>(warp.at<float>(0, 2) / s);
    warp.at<float>(1, 2) = static_cast<float>(warp.at<float>(1, 2) / s);
    cv::Mat moved;
    // Edge pixels are repeated where the moved frame leaves a gap; a black fill there would differ
    // from a white background.
    cv::warpAffine(out, moved, warp, base.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return moved;
}

// Both pictures must have the same size. The three masks share one zone, which runs from just
// above the chin to the lower margin, so the face is left out.
Masks masks(const cv::Mat& base, const cv::Mat& out, double chin) {
    const cv::Mat lb = level(base), lo = level(out);
    const int H = base.rows, W = base.cols;
    cv::Mat bright, dark;
    // Erosion keeps a pixel when its whole TOL neighbourhood is bright (or dark, in the next
    // line), so an outline shifted by a few pixels does not count. Levels from 110 to 140 belong
    // to neither mask.
    cv::erode(lb > 140, bright, rig::square_kernel(TOL));
    cv::erode(lb < 110, dark, rig::square_kernel(TOL));
    cv::Mat zone = cv::Mat::zeros(H, W, CV_8U);
    // A chin at 350 starts the zone at row 330, unless MARGIN is larger.
    const int y0 = std::max(MARGIN, static_cast<int>(chin) - 20), y1 = H - MARGIN, x0 = MARGIN,
              x1 = W - MARGIN;
    // In a picture too small for its margins the zone stays all zero, and so do all three masks.
    if (y1 > y0 && x1 > x0) zone(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(255);
    Masks m;
    // The sign separates the two faults: here the frame is darker than the base by more than DIFF,
    // in the next line it is lighter.
    m.stain = bright & (lb - lo > DIFF) & zone;
    m.lost = dark & (lo - lb > DIFF) & zone;
    m.stripe = stripes(lo, lb, 13, zone);
    return m;
}

// An unweighted mean, unlike OpenCV's grey conversion: pure red gives 85 here. The result is
// float, so differences between two levels keep their sign.
cv::Mat level(const cv::Mat& rgb) {
    cv::Mat f;
    rgb.convertTo(f, CV_32FC3);
    cv::Mat out;
    cv::transform(f, out, cv::Matx13f(1.f / 3, 1.f / 3, 1.f / 3));
    return out;
}

// Marks places where brightness jumps from one row to the next in the frame while the base has no
// jump nearby. Row y stands for the step between y and y + 1, so the last row stays zero.
cv::Mat stripes(const cv::Mat& lo, const cv::Mat& lb, int near_px, const cv::Mat& zone) {
    const int H = lo.rows, W = lo.cols;
    cv::Mat s = cv::Mat::zeros(H, W, CV_8U);
    if (H > 1) {
        const cv::Mat go = cv::abs(lo.rowRange(0, H - 1) - lo.rowRange(1, H));
        const cv::Mat gb = cv::abs(lb.rowRange(0, H - 1) - lb.rowRange(1, H));
        cv::Mat near;
        // A base step of 12 already silences its surroundings, while a frame step needs more than
        // 25. With near_px 13 a real edge may sit up to 6 pixels away and still explain the
        // frame's edge.
        cv::dilate(gb >= 12, near, rig::square_kernel(near_px));
        s.rowRange(0, H - 1) = (go > 25) & ~near;
    }
    // An empty Mat means no limit; a zone filled with zeros is not empty and clears everything.
    if (!zone.empty()) s &= zone;
    // The middle 30 percent of the width is not examined: at width 800, columns 280 to 519. This
    // comes before the opening, so what remains of a line on either side must be long enough by
    // itself.
    const int c0 = static_cast<int>(0.35 * W), c1 = static_cast<int>(0.65 * W);
    if (c1 > c0) s.colRange(c0, c1).setTo(0);
    // Runs shorter than 15 pixels in a row disappear, which leaves long horizontal lines.
    cv::morphologyEx(s, s, cv::MORPH_OPEN, cv::Mat::ones(1, 15, CV_8U));
    return s;
}

namespace {

// Blobs are not added up: two stains of 1400 pixels do not become 2800 and pass the limit of 1500.
// res.size() serves as the index into MEASURES, so stain must come before lost.
Measurement _measure(const Masks& m) {
    Measurement res;
    for (const cv::Mat* mask : {&m.stain, &m.lost}) {
        const auto blobs = _blobs(*mask);
        Result r{MEASURES[res.size()].name, blobs.empty() ? 0 : blobs[0].first, {}};
        for (size_t i = 0; i < blobs.size() && i < 3; ++i) r.boxes.push_back(blobs[i].second);
        res.push_back(r);
    }
    res.push_back({MEASURES[2].name, cv::countNonZero(m.stripe), {}});
    return res;
}

}  // namespace

Measurement measure(const cv::Mat& base, const cv::Mat& out, double chin) {
    return _measure(masks(base, out, chin));
}

// res has to be in MEASURES order. The position given is that of the largest blob; the stripe
// measure carries no boxes and gets none.
std::vector<std::string> judge(const Measurement& res) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < res.size(); ++i) {
        const Measure& m = MEASURES[i];
        if (res[i].value <= m.limit) continue;
        std::string line = "⚠ " + m.name + ": " + std::to_string(res[i].value) + "（基準 " +
                           std::to_string(m.limit) + " 以下）＝" + m.msg;
        if (!res[i].boxes.empty()) {
            const cv::Rect& b = res[i].boxes[0];
            line += "　位置 x,y,幅,高さ=(" + std::to_string(b.x) + ", " + std::to_string(b.y) +
                    ", " + std::to_string(b.width) + ", " + std::to_string(b.height) + ")";
        }
        lines.push_back(line);
    }
    return lines;
}

// Samples 20-pixel strips along the top, left and right edges; the bottom is left out, and the two
// upper corners count twice because the strips overlap. An empty result means the background
// passes.
std::vector<std::string> check_base_background(const cv::Mat& base) {
    const int H = base.rows, W = base.cols, e = 20;
    std::array<std::array<long, 256>, 3> hist{};
    long total = 0, n = 0;
    auto take = [&](const cv::Rect& r0) {
        // Clipping keeps the strips inside pictures narrower or lower than 20 pixels.
        const cv::Rect r = r0 & cv::Rect(0, 0, W, H);
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                const cv::Vec3b p = base.at<cv::Vec3b>(y, x);
                ++total;
                // Pixels with a channel under 200 are taken for something other than a light
                // background, such as hair reaching the edge, and stay out of the medians.
                if (std::min({p[0], p[1], p[2]}) < 200) continue;
                ++n;
                for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
            }
    };
    take({0, 0, W, e});
    take({0, 0, e, H});
    take({W - e, 0, e, H});
    // For an 800 × 1000 picture the strips hold 56000 samples, so fewer than 11200 light ones end
    // the check here.
    if (n < 0.2 * total)
        return {"⚠ ノーマル画像の端に、背景（明るい所）がほとんど無い＝白背景で作り直すこと"};
    std::array<double, 3> med{};
    for (int c = 0; c < 3; ++c) med[c] = _median(hist[c], n);
    const auto [lo, hi] = std::minmax_element(med.begin(), med.end());
    // Medians of 250, 248, 246 pass with a spread of 4; 255, 255, 247 fail because the spread of 8
    // is a visible tint.
    if (*lo >= 245 && *hi - *lo <= 6) return {};
    return {"⚠ ノーマル画像の背景が白でない（端の背景の中央値 [" +
            std::to_string(static_cast<int>(med[0])) + ", " +
            std::to_string(static_cast<int>(med[1])) + ", " +
            std::to_string(static_cast<int>(med[2])) +
            "]。245以上のほぼ無彩色が必要）＝白背景で作り直すこと"};
}

namespace {

// What the doubled-eye render puts in char.json for a while: the text without 笑い目, so that
// 喜び shows as itself.
std::string _eye_render_text(const ojson& spec) {
    // The render writes this text and restore_char_json compares against it exactly, so the same
    // spec has to give the same text in both places.
    ojson changed = spec;
    changed[character::EXPRESSIONS].erase(character::LAUGH);
    return character::dump(changed);
}

}  // namespace

// Undoes an unfinished swap of char.json. Without a record it does nothing, so it can be called at
// any time before char.json is read.
void restore_char_json(const fs::path& C) {
    const fs::path record = C / RESTORE_RECORD, cj = C / character::CHAR_JSON;
    if (!fs::exists(record)) return;
    // Given back only while char.json still holds what the render wrote: a build since then
    // has written a newer char.json, which stays.
    const std::string original = pelmora::read_file(record);
    bool ours = !fs::exists(cj);
    // A record that cannot be parsed leaves `ours` as it was, so an existing char.json is kept.
    try {
        ours = ours || pelmora::read_file(cj) ==
                           _eye_render_text(pelmora::parse_json(original, record.string()));
    } catch (const Error&) {
    }
    // The text goes back before the record is removed. A stop between the two leaves a record
    // whose next comparison fails against the original text, and then just the record is deleted.
    if (ours) pelmora::write_file_atomic(cj, original);
    fs::remove(record);
}

// Drops the record without giving its text back. The error-code form keeps a missing file or a
// failed removal from throwing.
void forget_restore_record(const fs::path& C) {
    std::error_code ec;
    fs::remove(C / RESTORE_RECORD, ec);
}

namespace {

// The eye check's timeline: each tested expression at 0.3, then each at 0.6, 3 s apiece; with
// the moment to look at in each and the timeline's end.
struct EyeTimeline {
    ojson segments = ojson::array();
    std::vector<std::tuple<std::string, double, double>> samples;  // name, strength, time
    // The first segment starts here, which leaves half a second of neutral face for the comparison
    // frame taken at 0.3 s.
    double end = 0.5;
};
// With two expressions the segments start at 0.5, 3.9, 7.3 and 10.7 and are looked at 2 s in, at
// 2.5, 5.9, 9.3 and 12.7; the end is 14.1. The 0.4 s between segments is a gap with no expression
// set.
EyeTimeline _eye_timeline(const std::vector<std::pair<std::string, std::string>>& tested) {
    EyeTimeline tl;
    for (double v : {0.3, 0.6})
        for (const auto& [key, name] : tested) {
            ojson seg = ojson::object();
            seg["start"] = tl.end;
            seg["end"] = tl.end + 3.0;
            seg["text"] = "";
            // Each segment names all eight keys, with zero for the ones not under test, so a
            // segment asks for a single expression.
            for (const char* k :
                 {"happy", "fun", "angry", "sad", "surprise", "shy", "smile", "jito"})
                seg[k] = k == key ? v : 0;
            tl.segments.push_back(seg);
            tl.samples.emplace_back(name, v, tl.end + 2.0);
            tl.end += 3.4;
        }
    return tl;
}

// Both eyes' box from the character's parts.json.
cv::Rect _eyes_box(const fs::path& C, const ojson& spec) {
    const ojson info = pelmora::read_json(
        character::join(C, spec.at(character::MOUTH_EYES).get<std::string>()) / "parts.json");
    if (!info.contains("eyes")) throw Error("parts.json に目の位置（eyes）が無い");
    // Boxes (100, 200, 40, 30) and (180, 205, 40, 30) join into x 100, y 200, width 120, height
    // 35.
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const auto& e : info["eyes"]) {
        const auto b = e.get<std::array<int, 4>>();
        x0 = std::min(x0, b[0]), y0 = std::min(y0, b[1]), x1 = std::max(x1, b[0] + b[2]),
        y1 = std::max(y1, b[1] + b[3]);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Tests whether a weak expression shows eyes stuck halfway. At strength 0.3 the eyes should look
// like either the neutral face or the face at 0.6, so one of the two distances should be near
// zero; a blend is far from both.
EyeCheck check_double_eyes(const fs::path& C) {
    // Has to come before the read below, or the shortened text of a stopped run would be taken for
    // the original.
    restore_char_json(C);
    const fs::path cj = C / character::CHAR_JSON;
    const std::string text = pelmora::read_file(cj);
    const ojson spec = pelmora::parse_json(text, cj.string());
    std::vector<std::pair<std::string, std::string>> tested;
    for (const auto& kv : EYE_KEYS)
        if (character::kinds(spec, character::EXPRESSIONS).contains(kv.second))
            tested.push_back(kv);
    // With none of the tested expressions present, nothing is rendered and char.json is not
    // touched.
    if (tested.empty()) return {};

    const EyeTimeline tl = _eye_timeline(tested);
    // The video and its frames live here until the function ends, as frames are still taken after
    // the render.
    const pelmora::TempDir td("pelmora_gate_eyes_");
    pelmora::write_file_atomic(td / "emo.json", pelmora::json_ascii(tl.segments));

    // 喜び shows as itself while 笑い目 is out of char.json. A record of the text lies beside it
    // until it is back, so a run stopped in between is mended by the next.
    pelmora::write_file_atomic(C / RESTORE_RECORD, text);
    fs::path mp4;
    try {
        // The record is already on disk at this point; the reverse order would leave a moment in
        // which a stop loses the original text.
        pelmora::write_file_atomic(cj, _eye_render_text(spec));
        mp4 = _render(C, td, tl.end + 1, {"--emotions", (td / "emo.json").string()});
    } catch (...) {
        // A failed render gives char.json back before the error travels on.
        restore_char_json(C);
        throw;
    }
    restore_char_json(C);

    // The eye box, widened by 70 px.
    const cv::Rect eyes = _eyes_box(C, spec);
    int k = 0;
    auto frame = [&](double at) {
        return _read_grey_f(_grab(mp4, at, td / ("f" + std::to_string(k++) + ".png")));
    };
    const cv::Mat neutral = frame(0.3);
    const cv::Rect box = cv::Rect(eyes.x - 70, eyes.y - 70, eyes.width + 140, eyes.height + 140) &
                         cv::Rect(0, 0, neutral.cols, neutral.rows);
    auto dist = [&](const cv::Mat& a, const cv::Mat& b) {
        return cv::mean(cv::abs(a(box) - b(box)))[0];
    };
    // Looking up by double works because the keys come from the same literals 0.3 and 0.6 as in
    // the timeline.
    std::map<std::pair<std::string, double>, cv::Mat> at;
    for (const auto& [name, v, when] : tl.samples) at[{name, v}] = frame(when);
    EyeCheck out;
    for (const auto& [key, name] : tested) {
        const cv::Mat &a = at[{name, 0.3}], &b = at[{name, 0.6}];
        const double far = dist(b, neutral);
        // An expression that hardly changes the eye box says nothing about blending, and dividing
        // by so small a distance would inflate the ratio.
        if (far < 1.0) continue;
        // If the faces at 0 and 0.6 are 10 apart and the one at 0.3 is 4 from the first and 6 from
        // the second, the ratio is 0.4. An even blend comes to about 0.5, a clean switch to about
        // 0.
        const double ratio = std::round(std::min(dist(a, neutral), dist(a, b)) / far * 1000) / 1000;
        out.ratios.emplace_back(name, ratio);
        if (ratio > EYE_RATIO_LIMIT)
            out.problems.push_back(
                "⚠ 表情「" + name + "」の途中（強さ0.3）で、目が途中の形に混ざっている（比 " +
                pelmora::real_text(ratio) + "・基準 " + pelmora::real_text(EYE_RATIO_LIMIT) +
                " 以下）＝目が二重に見えるおそれ。rig の SNAP_EXPR か、char.json "
                "の「切り替えで表す表情」に入れる");
    }
    return out;
}

// A missing base or a failed still render throws, since nothing can be measured then. A failure in
// the parts check or the eye check becomes a problem line instead, so the other results are still
// reported.
Checked check(const fs::path& C, bool save_image, bool save_json, bool eyes) {
    // Comes before the loader so that it sees the original char.json.
    restore_char_json(C);
    const character::Character ch = character::load(C);
    if (!ch.base)
        throw Error("char.json に「基準」（元の絵）が無い: " + (C / character::CHAR_JSON).string());
    const double chin = rig::chin_line(pelmora::read_json(ch.parts / "parts.json"));
    const cv::Mat base = pelmora::read_rgb(*ch.base);

    cv::Mat out;
    {
        // The still is in memory once render_still returns, so the temporary folder can go at the
        // end of this block.
        const pelmora::TempDir td("pelmora_gate_");
        out = render_still(C, td);
    }
    // Sizes must match before align, which returns its input unchanged when it finds no solution;
    // the masks subtract the two pictures pixel by pixel. The extra Mat header keeps the source
    // alive while out is written.
    if (out.size() != base.size())
        cv::resize(cv::Mat(out), out, base.size(), 0, 0, cv::INTER_CUBIC);
    out = align(base, out);
    const Masks m = masks(base, out, chin);
    const Measurement res = _measure(m);

    Checked r;
    r.problems = check_base_background(base);
    for (auto& l : judge(res)) r.problems.push_back(l);
    try {
        for (auto& l : check_expr_parts::check(C)) r.problems.push_back(l);
    } catch (const std::exception& e) {
        r.problems.push_back(std::string("⚠ 部品チェックができなかった: ") + e.what());
    }
    r.numbers = ojson::object();
    for (const auto& x : res) r.numbers[x.name] = x.value;
    if (eyes) {
        try {
            EyeCheck ec = check_double_eyes(C);
            for (auto& l : ec.problems) r.problems.push_back(l);
            for (const auto& [name, ratio] : ec.ratios) r.numbers["目の二重(" + name + ")"] = ratio;
        } catch (const std::exception& e) {
            r.problems.push_back(std::string("⚠ 目の二重の確認ができなかった: ") + e.what());
        }
    }
    if (save_image) _save_marked(C / "確認_品質ゲート.jpg", base, out, m);
    if (save_json) {
        ojson j = ojson::object();
        j["日時"] = pelmora::local_time("%Y-%m-%d %H:%M");
        // Any problem line counts against the pass, including one saying that a check could not
        // run.
        j["合格"] = r.problems.empty();
        j["数値"] = r.numbers;
        ojson lim = ojson::object();
        // The limits of the three picture measures are recorded; the eye ratio's limit is not
        // among them.
        for (const auto& x : MEASURES) lim[x.name] = x.limit;
        j["基準"] = lim;
        j["問題"] = r.problems;
        pelmora::write_file_atomic(C / "品質ゲート.json", pelmora::json_indent(j, 1));
    }
    return r;
}

namespace {

// The self-test's names of the measurements above their limits, as a bracketed list.
std::string _names(const std::vector<std::string>& names) {
    if (names.empty()) return "なし";
    std::vector<std::string> s = names;
    std::sort(s.begin(), s.end());
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", '" : "'") + s[i] + "'";
    return out + "]";
}

}  // namespace

// Draws a white picture with a light shirt and two dark strands of hair, changes it in known ways
// and compares the measures over their limits with the expected ones. Returns false on the first
// or any later mismatch, after all cases have run.
bool selftest() {
    const int W = 800, H = 1000;
    cv::Mat img(H, W, CV_8UC3, cv::Scalar::all(255));
    auto fill = [](cv::Mat& m, cv::Point a, cv::Point b, cv::Scalar c) {
        cv::rectangle(m, a, b, c, cv::FILLED);
    };
    fill(img, {150, 500}, {650, 1000}, {245, 240, 235});
    fill(img, {100, 300}, {250, 900}, {40, 30, 30});
    fill(img, {550, 300}, {700, 900}, {40, 30, 30});
    struct Case {
        const char* name;
        std::function<void(cv::Mat&)> change;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"変化なし", [](cv::Mat&) {}, {}},
        {"全体が数pxずれただけ（縁のにじみ）",
         [&](cv::Mat& m) {
             // Shifts the picture 4 pixels to the right, with the last 4 columns wrapped to the
             // left edge. Erosion by TOL has to absorb this.
             cv::Mat s(m.size(), m.type());
             m.colRange(0, W - 4).copyTo(s.colRange(4, W));
             m.colRange(W - 4, W).copyTo(s.colRange(0, 4));
             m = s;
         },
         {}},
        {"白いシャツに黒い染み",
         [&](cv::Mat& m) {
             // Covers 101 × 161 pixels, well over 1500. Its upper and lower edges lie in columns
             // 300 to 400, inside the unexamined middle, so no stripe is expected.
             fill(m, {300, 600}, {400, 760}, {40, 30, 30});
         },
         {"染み"}},
        {"髪に白い穴（穴の上下の縁も横線として出る）",
         [&](cv::Mat& m) {
             // Columns 560 to 660 lie right of the middle, so the upper and lower edges give about
             // 200 stripe pixels, over the limit of 60.
             fill(m, {560, 500}, {660, 640}, {255, 255, 255});
         },
         {"髪の欠け", "横筋"}},
        {"髪の上の横線（首・肩のつなぎ目）",
         [](cv::Mat& m) {
             // The line is lighter than the hair but 3 rows thick, so the 5 × 5 opening removes it
             // as a blob and the stripe measure alone reports it.
             cv::line(m, {100, 600}, {250, 600}, {200, 195, 190}, 3);
         },
         {"横筋"}},
        {"小さなゴミ（面積が小さい）",
         [](cv::Mat& m) {
             // A radius of 8 gives about 200 pixels, far below the stain limit.
             cv::circle(m, {400, 700}, 8, {30, 30, 30}, cv::FILLED);
         },
         {}},
    };
    bool ok = true;
    for (const Case& c : cases) {
        cv::Mat m = img.clone();
        c.change(m);
        std::vector<std::string> found;
        const Measurement res = measure(img, m, 350);
        for (size_t i = 0; i < res.size(); ++i)
            if (res[i].value > MEASURES[i].limit) found.push_back(res[i].name);
        std::vector<std::string> want = c.expected;
        std::sort(found.begin(), found.end());
        std::sort(want.begin(), want.end());
        // The sets must be equal: an extra finding fails a case just as a missing one does.
        const bool good = found == want;
        ok &= good;
        pelmora::say(std::string(good ? "✅" : "❌") + " " + c.name +
                     ": 見つかった=" + _names(found) + "（期待=" + _names(want) + "）");
    }
    cv::Mat grey = img.clone();
    // 225 is still above 200, so these pixels count as background, but the median then falls short
    // of 245.
    grey.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
        if (std::min({p[0], p[1], p[2]}) >= 250) p = cv::Vec3b(225, 225, 225);
    });
    for (const auto& [name, pic, fails] :
         {std::tuple{"背景が白（問題なし）", img, false}, std::tuple{"背景が灰青", grey, true}}) {
        const bool failed = !check_base_background(pic).empty();
        ok &= failed == fails;
        pelmora::say(std::string(failed == fails ? "✅" : "❌") + " ノーマル画像の背景「" + name +
                     "」: " + (failed ? "NG" : "合格") + "（期待=" + (fails ? "NG" : "合格") +
                     "）");
    }
    pelmora::say(std::string("検出器の自己テスト: ") + (ok ? "合格" : "不合格"));
    return ok;
}

// --selftest anywhere in the arguments runs the self-test alone and ignores folders. Otherwise
// each folder is checked in turn, and the exit code is 1 when at least one had a problem.
int quality_gate_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::find(args.begin(), args.end(), "--selftest") != args.end()) return selftest() ? 0 : 1;
    return pelmora::guarded([&] {
        bool bad = false;
        for (const auto& a : args) {
            // Other words starting with -- are passed over, not taken for folders.
            if (a.rfind("--", 0) == 0) continue;
            const fs::path C = a;
            const Checked r = check(C);
            std::string line = std::string(r.problems.empty() ? "✅" : "❌") + " " +
                               character::folder_name(C) + "　";
            bool first = true;
            for (const auto& [k, v] : r.numbers.items()) {
                line += (first ? "" : "　") + k + " " + number_text(v);
                first = false;
            }
            pelmora::say(line);
            for (const auto& p : r.problems) pelmora::say("   " + p);
            bad |= !r.problems.empty();
        }
        return bad ? 1 : 0;
    });
}

}  // namespace quality_gate
