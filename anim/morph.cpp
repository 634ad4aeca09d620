/*
 * Turns per-frame mouth-shape and blink tracks into finished face pictures. prepare_face does the
 * work that needs the whole track once: it shifts the shapes, spreads them into weights and
 * computes optical flows for the picture pairs the frames will show. FacePlan::face then draws one
 * frame from that plan without changing it, mouth first and eyes over it. Both stages choose their
 * pairs through _top_two and _eye_step with the same limits, so each flow that face looks up has
 * been built; a change to one stage's choice must be made in the other too.
 */
#include "anim/morph.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "anim/motion.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "common/parallel.hpp"
#include "lipsync/parts.hpp"

namespace morph {

namespace {

// Where a picture differs from the reference by more than 12 in some channel.
cv::Mat _ink(const cv::Mat& a, const cv::Mat& ref) {
    // The comparison gives a mask of 0 and 255, so inks can be joined with |, subtracted with & ~
    // and counted.
    return pelmora::max_channel_diff(a, ref) > 12;
}

}  // namespace

cv::Rect morph_box(const cv::Rect& r, int pad, cv::Size size) {
    const int x0 = std::max(r.x - pad, 0), y0 = std::max(r.y - pad, 0);
    // x1 and y1 are exclusive. With x = 50, width 10 and pad 24 the box covers columns 26 to 82,
    // while the found columns end at 59.
    const int x1 = std::min(r.x + r.width - 1 + pad, size.width),
              y1 = std::min(r.y + r.height - 1 + pad, size.height);
    return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

// Farneback's flow gives for each pixel of a the offset at which b shows the same thing. It is
// measured on pictures enlarged to double size, so that small lip movements span more pixels.
cv::Mat mouth_flow(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat a2, b2, ga, gb, flow, out;
    cv::resize(a, a2, cv::Size(a.cols * 2, a.rows * 2), 0, 0, cv::INTER_CUBIC);
    cv::resize(b, b2, cv::Size(b.cols * 2, b.rows * 2), 0, 0, cv::INTER_CUBIC);
    cv::cvtColor(a2, ga, cv::COLOR_RGB2GRAY);
    cv::cvtColor(b2, gb, cv::COLOR_RGB2GRAY);
    cv::calcOpticalFlowFarneback(ga, gb, flow, 0.5, 4, 25, 5, 7, 1.5, 0);
    cv::resize(flow, out, a.size());
    // Resizing the field changes its grid but not its vectors, which still count doubled pixels: a
    // shift of 3 is stored as 6 until halved here.
    return out / 2;
}

// Backward warp: each output pixel reads im at its own place plus sc times the flow there. Content
// therefore moves against f for a positive sc and along it for a negative one. f must have the
// size of im.
cv::Mat mouth_warp(const cv::Mat& im, const cv::Mat& f, double sc) {
    cv::Mat mx(im.size(), CV_32F), my(im.size(), CV_32F), out;
    for (int y = 0; y < im.rows; ++y) {
        const cv::Vec2f* p = f.ptr<cv::Vec2f>(y);
        float* ox = mx.ptr<float>(y);
        float* oy = my.ptr<float>(y);
        for (int x = 0; x < im.cols; ++x) {
            ox[x] = static_cast<float>(x + sc * p[x][0]);
            oy[x] = static_cast<float>(y + sc * p[x][1]);
        }
    }
    // Reads that fall outside the crop repeat its edge pixels; a constant border would pull black
    // into the mouth box.
    cv::remap(im, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

std::optional<MorphRecord> build_mouth_morph(const std::map<std::string, cv::Mat>& parts,
                                             const std::vector<std::string>& names, int pad,
                                             const std::string& base, const MorphPairs* wanted) {
    // The base and all names must be keys of parts, since at() throws otherwise.
    const cv::Mat& ref = parts.at(base);
    cv::Mat any = cv::Mat::zeros(ref.size(), CV_8U);
    for (const auto& n : names) any |= _ink(parts.at(n), ref);
    if (cv::countNonZero(any) == 0) return std::nullopt;
    MorphRecord mm;
    mm.box = morph_box(cv::boundingRect(any), pad, ref.size());
    // clone() gives the record its own pixels; a bare crop would share memory with the full
    // picture and keep it alive.
    for (const auto& n : names) mm.crops[n] = parts.at(n)(mm.box).clone();
    // The flows are independent of each other: computed side by side.
    std::vector<std::pair<std::string, std::string>> pairs;
    // Both orders are kept even if wanted holds just one, because morph_between needs the flow
    // each way: a wanted (a, i) yields a→i and i→a.
    for (const auto& a : names)
        for (const auto& b : names)
            if (a != b && (!wanted || wanted->count({a, b}) || wanted->count({b, a})))
                pairs.emplace_back(a, b);
    const std::vector<cv::Mat> flows =
        pelmora::parallel_map(static_cast<int>(pairs.size()), [&](int i) {
            return mouth_flow(mm.crops.at(pairs[i].first), mm.crops.at(pairs[i].second));
        });
    // The map is filled after the parallel part, as inserting into a std::map from several threads
    // at once is a data race.
    for (size_t i = 0; i < pairs.size(); ++i) mm.flows[pairs[i]] = flows[i];
    return mm;
}

cv::Mat morph_between(const cv::Mat& A, const cv::Mat& B, const cv::Mat& fab, const cv::Mat& fba,
                      double t) {
    cv::Mat a1, a2, b1, b2;
    // A flow B→A says where in A a pixel of B is found, so reading A at +t of it moves A toward B;
    // reading at −t along A→B does nearly the same. B is treated in mirror image with 1 − t. At t
    // = 0.25, A has gone a quarter of the way, B three quarters, and they are mixed 0.75 to 0.25.
    mouth_warp(A, fba, t).convertTo(a1, CV_32FC3);
    mouth_warp(A, fab, -t).convertTo(a2, CV_32FC3);
    mouth_warp(B, fba, -(1 - t)).convertTo(b1, CV_32FC3);
    mouth_warp(B, fab, 1 - t).convertTo(b2, CV_32FC3);
    const cv::Mat pa = (a1 + a2) / 2, pb = (b1 + b2) / 2;
    return pa * (1 - t) + pb * t;
}

namespace {

// The strongest mouth shape of a frame, and the next one when it is strong enough to be
// morphed towards (ties: the earlier).
struct TopTwo {
    size_t first;
    std::optional<size_t> second;
};
TopTwo _top_two(const std::vector<float>& w) {
    std::vector<size_t> order(w.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = j;
    // The stable sort leaves equal weights in column order, which is what makes ties go to the
    // earlier shape.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return w[a] > w[b]; });
    if (order.size() > 1 && w[order[1]] > 0.02) return {order[0], order[1]};
    // A row such as 0.99, 0.01 has no second shape and is shown as a plain picture. An empty row
    // gives index 0.
    return {order.empty() ? 0 : order[0], std::nullopt};
}

// The two eye pictures a closure level lies between, and how far it is from the first.
struct EyeStep {
    const char *from, *to;
    double t;
};
// v = 0.3 gives open→half at 0.6, and v = 0.75 gives half→closed at 0.5. At exactly 0.5 the first
// step is taken at t = 1, which is the half picture, so the two steps join without a jump.
EyeStep _eye_step(double v) {
    const bool first = v <= 0.5;
    return {first ? "open" : "half", first ? "half" : "closed",
            std::clamp(first ? 2 * v : 2 * (v - 0.5), 0.0, 1.0)};
}

}  // namespace

cv::Mat morph_mouth(const MorphRecord& mm, const std::string& a, const std::string& b, double t) {
    // at() throws for a pair whose flows were not requested when the record was built.
    return pelmora::to_u8(
        morph_between(mm.crops.at(a), mm.crops.at(b), mm.flows.at({a, b}), mm.flows.at({b, a}), t));
}

// Smooths the levels with weights 1-2-1. The run open, half, closed, half, open becomes 0.125,
// 0.5, 0.75, 0.5, 0.125, so a single closed frame between half ones peaks at 0.75.
std::vector<double> eye_closure(const lipsync::Track& blinks) {
    const size_t n = blinks.size();
    std::vector<double> lv(n);
    for (size_t k = 0; k < n; ++k)
        lv[k] = blinks[k] == "blink_closed" ? 1.0 : blinks[k] == "blink_half" ? 0.5 : 0.0;
    std::vector<double> out(n);
    for (size_t k = 0; k < n; ++k) {
        // The first and last frames use their own level for the neighbour they lack.
        const double prev = lv[k == 0 ? 0 : k - 1], next = lv[k + 1 < n ? k + 1 : n - 1];
        out[k] = std::clamp(0.25 * prev + 0.5 * lv[k] + 0.25 * next, 0.0, 1.0);
    }
    return out;
}

namespace {

// Each shape's weight where another dominates, cut by how much of its ink that one lacks, so
// that a shape does not show as a ghost inside another.
void _fade_ghosts(std::vector<motion::Track>& cols, const std::map<std::string, cv::Mat>& pics,
                  const std::vector<std::string>& names, double ghost) {
    const size_t m = names.size();
    const int n = cols.empty() ? 0 : static_cast<int>(cols[0].size());
    std::vector<cv::Mat> ink(m);
    std::vector<double> size(m);
    for (size_t j = 0; j < m; ++j) {
        ink[j] = _ink(pics.at(names[j]), pics.at("closed"));
        // The closed mouth has no ink against itself; counting at least 1 avoids dividing by zero
        // and gives it an uncovered share of 0, so it is not faded.
        size[j] = std::max(1, cv::countNonZero(ink[j]));
    }
    // unc[j][i] is the share of shape j's ink that lies outside shape i's ink.
    std::vector<std::vector<double>> unc(m, std::vector<double>(m));
    for (size_t j = 0; j < m; ++j)
        for (size_t i = 0; i < m; ++i) unc[j][i] = cv::countNonZero(ink[j] & ~ink[i]) / size[j];
    for (int k = 0; k < n; ++k) {
        size_t dom = 0;
        for (size_t j = 1; j < m; ++j)
            if (cols[j][k] > cols[dom][k]) dom = j;
        // The cut reaches its full size once 30% of the ink is uncovered: with ghost 0.5, a share
        // of 0.15 multiplies the weight by 0.75. The rows then no longer sum to 1, which
        // prepare_face mends later.
        for (size_t j = 0; j < m; ++j)
            if (j != dom) cols[j][k] *= 1 - ghost * std::clamp(unc[j][dom] / 0.3, 0.0, 1.0);
    }
}

// The open shapes' weights follow the voice's loudness (relative to its loud open frames); the
// closed mouth (column 0) takes the rest.
void _follow_loudness(std::vector<motion::Track>& cols, const motion::Track& closed,
                      const std::vector<float>& samples, int sr, double fps, double dyn) {
    const int n = static_cast<int>(closed.size());
    const auto db = lipsync::frame_rms_db(samples, sr, n, fps);
    std::vector<double> open;
    for (int k = 0; k < n; ++k)
        if (closed[k] == 0) open.push_back(db[k]);
    // The loud reference is the 90th percentile, so one stray peak does not set it. percentile
    // needs at least one value, hence the test for a track that is closed throughout.
    const double ref = open.empty() ? 0.0 : motion::percentile(open, 90);
    motion::Track amount(n);
    // 0 at 18 dB or more below the reference, 1 at the reference or above; 9 dB below gives 0.5.
    // With dyn 0.6 that frame's open shapes are then scaled by 0.7.
    for (int k = 0; k < n; ++k) amount[k] = std::clamp((db[k] - (ref - 18)) / 18, 0.0, 1.0);
    amount = motion::soften(amount, fps, 0.06);
    for (int k = 0; k < n; ++k) {
        const double gain = std::clamp(1 - dyn * (1 - amount[k]), 0.0, 1.0);
        double others = 0;
        for (size_t j = 1; j < cols.size(); ++j) others += cols[j][k] *= gain;
        cols[0][k] = 1 - others;
    }
}

// Blinks as a closure level, each frame's eye picture from it, and the eye morph for the
// in-betweens some frame shows.
void _smooth_blinks(FacePlan& fp, const std::map<std::string, cv::Mat>& pics) {
    // The closure must be taken from the raw blinks first, because the loop below overwrites them.
    fp.closure = eye_closure(fp.blinks);
    for (size_t k = 0; k < fp.blinks.size(); ++k)
        fp.blinks[k] = fp.closure[k] > 0.66   ? "blink_closed"
                       : fp.closure[k] > 0.15 ? "blink_half"
                                              : "";
    MorphPairs used;
    for (const double v : fp.closure)
        if (v > 0.02) {
            const EyeStep e = _eye_step(v);
            used.emplace(e.from, e.to);
        }
    // These names belong to the eye morph alone: its "open" is the closed-mouth picture and its
    // "closed" is blink_closed. If the pictures do not differ there is no record, and face falls
    // back to the blink states.
    fp.eye_morph = build_mouth_morph({{"open", pics.at("closed")},
                                      {"half", pics.at("blink_half")},
                                      {"closed", pics.at("blink_closed")}},
                                     {"open", "half", "closed"}, 24, "open", &used);
}

}  // namespace

FacePlan prepare_face(const std::map<std::string, cv::Mat>& pics, const cv::Mat& eyes_mask,
                      lipsync::Track shapes, lipsync::Track blinks,
                      const std::vector<float>& samples, int sr, double fps,
                      const MouthSettings& s) {
    FacePlan fp;
    fp.pics = pics;
    fp.eyes_mask = eyes_mask;
    if (!eyes_mask.empty()) fp.eyes_box = cv::boundingRect(eyes_mask != 0);
    fp.mix = s.mix;
    const int n = static_cast<int>(shapes.size());
    // The mouth moves `lead` frames before the voice.
    if (s.lead > 0 && n > 0) {
        // With lead 2 the track a, i, u, e becomes u, e, e, e. The length stays n, and a lead that
        // uses up the whole track leaves closed mouths.
        const int k = std::min(s.lead, n);
        shapes.erase(shapes.begin(), shapes.begin() + k);
        shapes.insert(shapes.end(), k, shapes.empty() ? std::string("closed") : shapes.back());
    }
    fp.shapes = shapes;

    // Weights.
    if (s.smooth > 0 || s.dyn > 0 || s.ghost > 0) {
        // The order matters: closed comes first because _follow_loudness gives column 0 the rest,
        // and shapes without a picture are counted there as well.
        for (auto nm : {"closed", "a", "i", "u", "e", "o"})
            if (pics.count(nm)) fp.names.push_back(nm);
        const size_t m = fp.names.size();
        std::vector<motion::Track> cols(m, motion::Track(n, 0.0));
        for (int k = 0; k < n; ++k) {
            const auto it = std::find(fp.names.begin(), fp.names.end(), shapes[k]);
            cols[it == fp.names.end() ? 0 : it - fp.names.begin()][k] = 1.0;
        }
        // The loudness step needs this unsmoothed copy: smoothing leaks some closed weight into
        // neighbouring open frames, which would then fail its test for 0.
        const std::vector<motion::Track> onehot = cols;
        // soften takes seconds, so smooth is a width in frames: 0.8 spreads a change over two
        // frames on either side.
        if (s.smooth > 0)
            for (auto& c : cols) c = motion::soften(c, fps, s.smooth / fps);
        if (s.ghost > 0 && s.smooth > 0) _fade_ghosts(cols, pics, fp.names, s.ghost);
        if (s.dyn > 0) _follow_loudness(cols, onehot[0], samples, sr, fps, s.dyn);
        fp.weights.assign(n, std::vector<float>(m));
        for (int k = 0; k < n; ++k) {
            double sum = 0;
            for (size_t j = 0; j < m; ++j) sum += cols[j][k];
            for (size_t j = 0; j < m; ++j)
                fp.weights[k][j] = static_cast<float>(sum > 0 ? cols[j][k] / sum : 0);
        }
        if (s.morph && s.smooth > 0 && pics.count("closed") && m >= 2) {
            // Only the in-betweens some frame shows.
            MorphPairs used;
            // Taken from the final weights, the same rows that face reads; pairs picked before
            // fading or normalising could differ from those it asks for.
            for (int k = 0; k < n; ++k)
                if (const TopTwo two = _top_two(fp.weights[k]); two.second)
                    used.emplace(fp.names[two.first], fp.names[*two.second]);
            fp.mouth_morph = build_mouth_morph(pics, fp.names, 24, "closed", &used);
        }
    }

    fp.blinks = blinks;
    if (s.blink_smooth && !eyes_mask.empty() && pics.count("blink_half") &&
        pics.count("blink_closed"))
        _smooth_blinks(fp, pics);
    return fp;
}

cv::Mat FacePlan::face(int k) const {
    const auto pic = [&](const std::string& nm) -> const cv::Mat& {
        // A shape without a picture is drawn as the closed mouth, which must therefore exist.
        auto it = pics.find(nm);
        return it == pics.end() ? pics.at("closed") : it->second;
    };
    cv::Mat img = pic(shapes[k]);
    if (!weights.empty()) {
        const auto& w = weights[k];
        if (mouth_morph) {
            const TopTwo two = _top_two(w);
            img = pic(names[two.first]);
            if (two.second) {
                const size_t a = two.first, b = *two.second;
                // Weights of 0.6 and 0.3 give t = 1/3; any further shapes are ignored. As b is not
                // the stronger one, t stays at or below 0.5.
                const double t = w[b] / (w[a] + w[b]);
                // img shares its pixels with the stored picture until cloned; without this the
                // morph would be painted into the plan itself.
                img = img.clone();
                morph_mouth(*mouth_morph, names[a], names[b], t).copyTo(img(mouth_morph->box));
            }
        } else {
            cv::Mat acc = cv::Mat::zeros(img.size(), CV_32FC3);
            for (size_t j = 0; j < names.size(); ++j) {
                // Such a weight adds about one level of 255 at most, so the conversion is spared.
                if (w[j] <= 0.004) continue;
                cv::Mat f;
                pic(names[j]).convertTo(f, CV_32FC3);
                acc += f * w[j];
            }
            img = pelmora::to_u8(acc);
        }
    } else if (mix > 0 && k > 0 && shapes[k] != shapes[k - 1]) {
        // Without weights, just the first frame of a new shape is mixed, with the previous shape
        // counting for mix.
        cv::Mat a, b;
        pic(shapes[k - 1]).convertTo(a, CV_32FC3);
        pic(shapes[k]).convertTo(b, CV_32FC3);
        img = pelmora::to_u8(a * mix + b * (1 - mix));
    }
    // Eyes, blended in through the eye mask; outside its box the mask is 0 and img stays, so
    // the eye picture is needed over that box only.
    auto eyes_in = [&](const cv::Mat& eyes) {
        // part is a view into out, so blending into it writes the result in place.
        cv::Mat out = img.clone(), part = out(eyes_box);
        pelmora::blend_u8(img(eyes_box), eyes, eyes_mask(eyes_box),
                          cv::Rect(cv::Point(), eyes_box.size()), part);
        return out;
    };
    if (eye_morph && !closure.empty() && closure[k] > 0.02) {
        const EyeStep e = _eye_step(closure[k]);
        // Starting from the face itself leaves the eye area unchanged wherever the morph box does
        // not reach.
        cv::Mat eyes = img(eyes_box).clone();
        // Both boxes are in picture coordinates; subtracting each one's corner turns the overlap
        // into a place within the morph crop and within eyes.
        const cv::Rect mb = eye_morph->box, both = mb & eyes_box;
        if (!both.empty())
            morph_mouth(*eye_morph, e.from, e.to, e.t)(both - mb.tl())
                .copyTo(eyes(both - eyes_box.tl()));
        img = eyes_in(eyes);
    } else if (!blinks[k].empty() && !eyes_mask.empty() && pics.count(blinks[k])) {
        img = eyes_in(pics.at(blinks[k])(eyes_box));
    }
    return img;
}

}  // namespace morph
