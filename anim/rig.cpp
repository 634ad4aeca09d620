/*
 * Turns a parts folder into the layers and weight maps of one character, then works out once what
 * every frame needs. The constructor loads the base picture and takes the feature positions from
 * parts.json; the head weight, the swinging hair, the sway weight and the face field are then
 * built from those positions, so base_ must be filled first. Further layers are added next. freeze
 * comes last, because it measures the finished weights as boxes, column runs, bands and row peaks,
 * and makes the expression morphs. The free functions at the top are the shared tools for weights
 * and regions, mostly on one-channel float maps.
 */
#include "anim/rig.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <future>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "anim/morph.hpp"
#include "anim/rig_steps.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/parallel.hpp"
#include "imaging/blend.hpp"
#include "imaging/remap.hpp"
#include "imaging/rows.hpp"
#include "lipsync/parts.hpp"

namespace rig {

using pelmora::Error;

// Both ends are clamped before subtracting, so the INT_MAX ends of a default Box become the
// picture's own size, and a reversed box gives a zero width or height instead of a negative one.
cv::Rect Box::rect(cv::Size s) const {
    const int a = std::clamp(y0, 0, s.height), b = std::clamp(y1, 0, s.height);
    const int c = std::clamp(x0, 0, s.width), d = std::clamp(x1, 0, s.width);
    return cv::Rect(c, a, std::max(0, d - c), std::max(0, b - a));
}

// The cubic has zero slope at both ends, so weights built from it start and stop without a visible
// edge. For e0 = 2, e1 = 6 and x = 3, t is 0.25 and the result 0.15625. The two edges must differ,
// since their difference is the divisor.
double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// x must be one-channel CV_32F, as its rows are read as floats without a check. The scale is
// inverted once and applied in float, so the last digits can differ from the scalar version.
cv::Mat smoothstep(double e0, double e1, const cv::Mat& x) {
    cv::Mat out(x.size(), CV_32F);
    const float a = static_cast<float>(e0), inv = static_cast<float>(1.0 / (e1 - e0));
    for (int r = 0; r < x.rows; ++r) {
        const float* p = x.ptr<float>(r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < x.cols; ++c) {
            const float t = std::clamp((p[c] - a) * inv, 0.0f, 1.0f);
            o[c] = t * t * (3 - 2 * t);
        }
    }
    return out;
}

// Negative values count as non-zero too. An all-zero map must return explicit zeros, because a
// default Box stands for the whole picture.
Box bounding_box(const cv::Mat& m) {
    cv::Mat first = m;
    if (m.channels() > 1) cv::extractChannel(m, first, 0);
    cv::Mat nz = first != 0;
    if (cv::countNonZero(nz) == 0) return Box{0, 0, 0, 0};
    const cv::Rect r = cv::boundingRect(nz);
    return Box{r.y, r.y + r.height, r.x, r.x + r.width};
}

cv::Mat Patched::u8() const {
    // Without a patch the result shares its pixels with img, so writing into it would change img
    // as well; with a patch it is a separate copy.
    if (r.empty()) return img;
    cv::Mat out = img.clone();
    pelmora::to_u8(patch).copyTo(out(r));
    return out;
}

// Alternates between looking for the next non-zero value and the next zero after it; a search that
// finds nothing ends at x1, which closes a run reaching the end of the range.
void nonzero_runs(const float* p, int x0, int x1, Runs& out, int join) {
    for (int x = x0; x < x1;) {
        x = imaging::find_float(p, true, x, x1);
        if (x == x1) break;
        const int end = imaging::find_float(p, false, x + 1, x1);
        // Compares with the last range already in out, even one from an earlier call, so calls
        // must go from left to right. With join = 8, a range (3, 10) followed by values at 15 to
        // 19 becomes (3, 20); the zeros in between are then inside the range.
        if (!out.empty() && x - out.back().second <= join) {
            out.back().second = end;
        } else {
            out.emplace_back(x, end);
        }
        x = end;
    }
}

Spans row_spans(const cv::Mat& w) {
    CV_Assert(w.type() == CV_32FC1);
    Spans out(w.rows);
    for (int y = 0; y < w.rows; ++y) nonzero_runs(w.ptr<float>(y), 0, w.cols, out[y], 8);
    return out;
}

cv::Rect grow_rect(const cv::Rect& r, int g, cv::Size size) {
    // The intersection cuts off what lies outside. In a 100 × 100 picture, (2, 5, 10, 10) grown by
    // 4 is (−2, 1, 18, 18) and is cut to (0, 1, 16, 18).
    return cv::Rect(r.x - g, r.y - g, r.width + 2 * g, r.height + 2 * g) &
           cv::Rect(cv::Point(), size);
}

// Two sorted lists of column ranges as one, with overlapping or touching ranges joined.
Runs runs_union(const Runs& a, const Runs& b) {
    Runs out;
    // Joining can only lower the number of ranges, so the two sizes together are the upper limit.
    out.reserve(a.size() + b.size());
    merge_runs(a, b, out, as_is);
    return out;
}

// 1 where codes (of block_codes) are BLOCK_MIXED, else 0, as floats.
cv::Mat mixed_blocks(const cv::Mat& codes) {
    cv::Mat out;
    // An OpenCV comparison gives 255 for true, hence the scale; the result is float because
    // row_spans, through which Band reads it, accepts nothing else.
    cv::Mat(codes == BLOCK_MIXED).convertTo(out, CV_32F, 1.0 / 255);
    return out;
}

// The numbers 0 … n − 1 as floats: a row (1 × n) or a column (n × 1).
cv::Mat index_line(int n, bool column) {
    cv::Mat g(column ? n : 1, column ? 1 : n, CV_32F);
    // Plain indexing works for the column form too, because a newly created matrix has no gaps
    // between its rows.
    for (int i = 0; i < n; ++i) g.ptr<float>()[i] = static_cast<float>(i);
    return g;
}

// A full-size weight that is the same along each row: the column's values W times over.
cv::Mat along_rows(const cv::Mat& column, int W) {
    cv::Mat out;
    cv::repeat(column, 1, W, out);
    return out;
}

cv::Mat row_power(int W, int H, double y0, double span, double p) {
    cv::Mat t = (index_line(H, true) - y0) / span, w;
    // The clip has to come before the power: for a fractional exponent cv::pow uses the absolute
    // value, so rows above y0 would otherwise get a positive weight.
    t = cv::max(cv::min(t, 1.0), 0.0);
    cv::pow(t, p, w);
    return along_rows(w, W);
}

cv::Mat block_codes(const cv::Mat& w) {
    cv::Mat out(w.size(), CV_8U);
    for (int y = 0; y < w.rows; ++y) {
        const float* r0 = w.ptr<float>(y);
        const float* r1 = w.ptr<float>(std::min(y + 1, w.rows - 1));
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < w.cols; ++x) {
            const int x1 = std::min(x + 1, w.cols - 1);
            const float v = r0[x];
            // Equal neighbours are not enough: four values of 0.5 are still BLOCK_MIXED, as only
            // exact 0 and 1 have a code of their own. In the last row and column the neighbour
            // index is clamped, so a pixel is compared with itself.
            const bool same = (v == 0.0f || v == 1.0f) && r0[x1] == v && r1[x] == v && r1[x1] == v;
            o[x] = same ? static_cast<uchar>(v) : BLOCK_MIXED;
        }
    }
    return out;
}

// Each level doubles the window by joining two windows of the level before, half a length apart; a
// window that would pass the last row keeps just its upper half. For H = 5 the lengths are 1, 2, 4
// and 8, so the top level reaches the last row from any start.
Band::Band(const cv::Mat& w) {
    levels.push_back(row_spans(w));
    const int H = w.rows;
    for (int len = 2; len / 2 < H; len *= 2) {
        const Spans& prev = levels.back();
        Spans next(H);
        for (int y = 0; y < H; ++y)
            next[y] = y + len / 2 < H ? runs_union(prev[y], prev[y + len / 2]) : prev[y];
        // Pushed only after the whole level is made, since growing the vector may move its
        // elements and leave prev dangling.
        levels.push_back(std::move(next));
    }
}

void Band::near(int y, int g, int width, Runs& out) const {
    if (levels.empty()) return;
    const int H = static_cast<int>(levels[0].size());
    // Rows y − g to y + g, as the union of two windows of 2^k rows.
    const size_t lvl =
        std::min<size_t>(std::bit_width(static_cast<unsigned>(2 * g + 1)) - 1, levels.size() - 1);
    // Two overlapping windows cover the rows without a loop over them. For g = 3 there are 7 rows
    // and len is 4, so y − 3 to y and y to y + 3 are joined. Near the picture's edge the row range
    // is cut, and the second window starts no higher than top.
    const int len = 1 << lvl, top = std::max(y - g, 0), bottom = std::min(y + g, H - 1);
    merge_runs(levels[lvl][top], levels[lvl][std::max(bottom - len + 1, top)], out,
               [&](const std::pair<int, int>& r) {
                   // The rows are already covered, so only the columns are widened here: (10, 12)
                   // with g = 3 becomes (7, 15). The distance is thus counted separately along
                   // rows and columns, as a square and not a circle.
                   return std::pair(std::max(r.first - g, 0), std::min(r.second + g, width));
               });
}

cv::Mat mix_in_box(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, const Box& box) {
    cv::Mat out = pelmora::to_float(base);
    pelmora::blend_into(out, top, a, box.rect(base.size()));
    return out;
}

cv::Mat over_layer(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, bool dark) {
    cv::Mat out = base.depth() == CV_8U ? base.clone() : pelmora::to_u8(base);
    const cv::Rect r = bounding_box(a).rect(base.size());
    // The 8-bit blend needs both pictures in 8 bits; if either is float, the general path below is
    // taken.
    if (base.depth() == CV_8U && top.depth() == CV_8U) {
        pelmora::blend_u8(base, top, a, r, out, dark);
        return out;
    }
    // Float inputs (a warped brow layer): the blend uses their exact values inside the box.
    const cv::Mat bf = pelmora::to_float(base(r)), tf = pelmora::to_float(top(r));
    // The minimum is taken before the blend, so with alpha from 0 to 1 a dark layer can lower a
    // channel but not raise it.
    const cv::Mat t = dark ? cv::Mat(cv::min(bf, tf)) : tf;
    // mul works element by element and needs equal channel counts, so the one-channel alpha is
    // repeated for each channel of base.
    std::vector<cv::Mat> w3(base.channels(), a(r));
    cv::Mat a3;
    cv::merge(w3, a3);
    pelmora::to_u8(cv::Mat(bf.mul(cv::Scalar::all(1) - a3) + t.mul(a3))).copyTo(out(r));
    return out;
}

// Boxes are x, y, width, height. The line lies 0.45 eye distances below the middle of the mouth:
// with eye centres 100 px apart and a mouth box from y = 290 with height 20, it is 300 + 45 = 345.
double chin_line(const pelmora::ojson& info) {
    const auto mb = info.at("mouth").get<std::array<double, 4>>();
    std::array<cv::Point2d, 2> eye;
    for (int i = 0; i < 2; ++i) {
        const auto e = info.at("eyes").at(i).get<std::array<double, 4>>();
        eye[i] = {e[0] + e[2] / 2, e[1] + e[3] / 2};
    }
    return mb[1] + mb[3] / 2 + 0.45 * cv::norm(eye[0] - eye[1]);
}

Layers Layers::of(const character::Character& c) {
    // fill keeps its default here, and expressions and brows stay null unless the character has
    // them, which is what add_layers tests.
    Layers l{.parts = c.parts, .under = c.under, .longhair = c.longhair, .char_dir = c.dir};
    if (c.bangs) {
        l.bangs = c.bangs->no_bangs;
        l.bangs_tint = c.bangs->tint;
        l.bangs_layer = c.bangs->layer;
    }
    if (character::present(c.spec, character::EXPRESSIONS))
        l.expressions = c.spec[character::EXPRESSIONS];
    if (character::present(c.spec, character::BROWS)) l.brows = c.spec[character::BROWS];
    return l;
}

// With long hair the fill is forced to "codex"; as this is not "inpaint", _swinging_hair keeps the
// aligned picture behind the hair instead of painting over it.
Rig::Rig(const Layers& l)
    : Rig(l.parts, l.under, l.longhair ? "codex" : l.fill, l.bangs, l.bangs_tint) {}

// Must run before freeze, which measures the layers as it finds them. The finished bangs layer
// replaces what the constructor built from the bangs pictures, so it can only follow the
// constructor.
void Rig::add_layers(const Layers& l) {
    if (l.longhair) use_longhair(*l.longhair);
    if (!l.expressions.is_null()) use_expressions(l.char_dir, l.expressions);
    if (!l.brows.is_null()) use_brows(l.char_dir, l.brows);
    if (l.bangs_layer) use_bangs_layer(*l.bangs_layer);
}

namespace {

// The base picture of a parts folder and where its features are, from parts.json.
Rig::Base _base_geometry(const fs::path& parts_dir) {
    Rig::Base b;
    b.parts_dir = parts_dir;
    const fs::path pj = parts_dir / "parts.json";
    if (!fs::is_regular_file(pj))
        throw Error("部品フォルダに parts.json がない: " + parts_dir.string());
    b.info = pelmora::read_json(pj);
    if (!b.info.contains("mouth") || !b.info.contains("eyes") || b.info["eyes"].size() != 2)
        throw Error("parts.json に口の範囲と 2 つの目の範囲がない（瞬きの絵から作る）: " +
                    pj.string());
    if (!fs::is_regular_file(parts_dir / "closed.png"))
        throw Error("部品フォルダに closed.png がない: " + parts_dir.string());
    b.picture = pelmora::read_rgb(parts_dir / "closed.png");
    b.W = b.picture.cols;
    b.H = b.picture.rows;
    const auto mb = b.info["mouth"].get<std::array<double, 4>>();
    for (int i = 0; i < 2; ++i) {
        const auto e = b.info["eyes"][i].get<std::array<double, 4>>();
        b.eye_centres[i] = {e[0] + e[2] / 2, e[1] + e[3] / 2};
    }
    b.eye_mean = (b.eye_centres[0] + b.eye_centres[1]) * 0.5;
    b.d = cv::norm(b.eye_centres[0] - b.eye_centres[1]);
    const cv::Point2d mouth_c(mb[0] + mb[2] / 2, mb[1] + mb[3] / 2);
    b.cx = (mouth_c.x + b.eye_mean.x) / 2;
    b.chin = chin_line(b.info);
    // All heights hang on the eye distance d. With d = 100 and the chin at 345, the pivot is at
    // 380 and the shoulder at 405; the hip lies a twentieth of the height below the picture's
    // bottom edge.
    b.pivot = {b.cx, b.chin + 0.35 * b.d};
    b.shoulder = b.pivot.y + 0.25 * b.d;
    b.hip = {b.cx, 1.05 * b.H};
    return b;
}

// The head weight: a product of a row factor and a column factor.
cv::Mat _head_weight(const Rig::Base& b) {
    const cv::Mat rows = index_line(b.H, true), dx = cv::abs(index_line(b.W, false) - b.cx);
    // With d = 100, the chin at 345 and the pivot at 380, the weight falls from 1 at row 345 to 0
    // at row 430, and from 1 at 150 px beside cx to 0 at 240 px.
    const cv::Mat fy = 1 - smoothstep(b.chin, b.pivot.y + 0.5 * b.d, rows),
                  fx = 1 - smoothstep(1.5 * b.d, 2.4 * b.d, dx);
    cv::Mat w(b.H, b.W, CV_32F);
    for (int y = 0; y < b.H; ++y) {
        const float a = fy.at<float>(y);
        const float* c = fx.ptr<float>();
        float* o = w.ptr<float>(y);
        for (int x = 0; x < b.W; ++x) o[x] = a * c[x];
    }
    return w;
}

}  // namespace

Rig::Rig(const fs::path& parts_dir, const fs::path& under_path, const std::string& fill,
         const std::optional<fs::path>& bangs, const std::optional<fs::path>& bangs_tint)
    : base_(_base_geometry(parts_dir)) {
    base_.w_head = _head_weight(base_);
    w_head_box_ = bounding_box(base_.w_head);

    // Bangs, on a thread of their own: they need only the base picture.
    std::future<void> bangs_built;
    // The lambda captures the arguments and this by reference. If a step below throws, the future
    // from std::async waits for the thread in its destructor, so the thread does not outlive them.
    if (bangs)
        bangs_built = std::async(std::launch::async, [&] {
            if (!bangs_tint) throw Error("前髪の無い絵には前髪を緑に塗った絵も要る");
            build_bangs(*bangs, *bangs_tint);
        });
    _swinging_hair(under_path, fill);

    // Hair sway weight and the eye mask.
    base_.w_sway = row_power(base_.W, base_.H, base_.chin, base_.H - base_.chin, 1.4);
    // The mask is optional: without the file eyes_mask stays empty, and code reading it has to
    // allow for that.
    if (fs::is_regular_file(base_.parts_dir / "eyes_mask.png"))
        pelmora::read_grey(base_.parts_dir / "eyes_mask.png")
            .convertTo(base_.eyes_mask, CV_32F, 1.0 / 255);

    // get waits for the bangs and rethrows an error raised on their thread, such as the missing
    // tint picture.
    if (bangs_built.valid()) bangs_built.get();
    const auto mb = base_.info["mouth"].get<std::array<double, 4>>();
    build_face_field(base_.info, mb[0], mb[1], mb[2], mb[3], base_.eye_centres);
}

// The picture behind the hair, and the swinging hair it reveals: where it differs from the
// base picture below the eyes in the hair's colour, in regions of some size.
void Rig::_swinging_hair(const fs::path& under_path, const std::string& fill) {
    if (!fs::is_regular_file(under_path))
        throw Error("髪の後ろの絵が見つからない: " + under_path.string());
    base_.under = lipsync::align(base_.picture, pelmora::read_rgb(under_path));
    cv::Mat m = shift_tolerant_diff(base_.picture, base_.under) > 22;
    // Brings the comparison's 255 down to 1; the steps below rely on a 0/1 mask, both for the
    // bitwise AND and as a weight.
    m /= 255;
    // Cleared before the colour is looked up, so differences above the eyes have no say in which
    // colour counts as hair. The clamp keeps the row range inside the picture.
    m.rowRange(0, std::clamp(static_cast<int>(base_.eye_mean.y), 0, base_.H)).setTo(0);
    m &= hair_color_mask(m);
    // Closing first bridges small gaps within strands; opening afterwards removes specks too small
    // to hold a 3 × 3 square.
    cv::morphologyEx(m, m, cv::MORPH_CLOSE, square_kernel(7));
    cv::morphologyEx(m, m, cv::MORPH_OPEN, square_kernel(3));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    // Label 0 is the background and stays 0. A region must exceed 0.2 % of the picture: more than
    // 2000 pixels at 1000 × 1000.
    std::vector<uchar> keep(n, 0);
    for (int i = 1; i < n; ++i)
        keep[i] = stats.at<int>(i, cv::CC_STAT_AREA) > 0.002 * base_.H * base_.W;
    for (int y = 0; y < base_.H; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* p = m.ptr<uchar>(y);
        for (int x = 0; x < base_.W; ++x) p[x] = keep[l[x]];
    }
    base_.hair_a = layer_alpha(m);
    // The aligned picture has by now served to find the hair, and under is replaced by the base
    // picture painted over there. The mask is grown by 4 px first, so that the hair's soft edge
    // does not bleed into the fill.
    if (fill == "inpaint") {
        cv::Mat fm;
        cv::dilate(m, fm, square_kernel(9));
        cv::inpaint(base_.picture, fm, base_.under, 9, cv::INPAINT_TELEA);
    }
    cv::Mat mf;
    m.convertTo(mf, CV_32F);
    // Zero down to the chin and in full from half an eye distance below it, so the face itself is
    // not filled.
    base_.hair_fill = mf.mul(along_rows(
        smoothstep(base_.chin, base_.chin + 0.5 * base_.d, index_line(base_.H, true)), base_.W));
}

// For each pixel this is the smallest difference over all tried shifts, where one shift's
// difference is that of its worst channel. Lines that merely moved a few pixels thus come out near
// 0. The defaults try 7 × 7 shifts from −6 to 6; r has to be a multiple of step for the unshifted
// position to be among them.
cv::Mat Rig::shift_tolerant_diff(const cv::Mat& a, const cv::Mat& b, int r, int step) {
    CV_Assert(a.type() == b.type() && a.size() == b.size() && a.depth() == CV_8U);
    cv::Mat ab, bb;
    cv::GaussianBlur(a, ab, cv::Size(3, 3), 0);
    cv::GaussianBlur(b, bb, cv::Size(3, 3), 0);
    // Shifting with replicated borders is taking a window of the border-padded picture; the
    // channels are taken apart so that whole planes are compared at a time.
    cv::Mat padded;
    cv::copyMakeBorder(bb, padded, r, r, r, r, cv::BORDER_REPLICATE);
    std::vector<cv::Mat> pa, pb;
    cv::split(ab, pa);
    cv::split(padded, pb);
    const int Hh = a.rows, Ww = a.cols;
    // Starts at the largest 8-bit value, so the first shift replaces it.
    cv::Mat best(Hh, Ww, CV_8U, cv::Scalar(255)), m, d;
    for (int dy = -r; dy <= r; dy += step) {
        for (int dx = -r; dx <= r; dx += step) {
            // warpAffine by (dx, dy) samples b at (x − dx, y − dy).
            const cv::Rect window(r - dx, r - dy, Ww, Hh);
            cv::absdiff(pa[0], pb[0](window), m);
            for (size_t c = 1; c < pa.size(); ++c) {
                cv::absdiff(pa[c], pb[c](window), d);
                cv::max(m, d, m);
            }
            cv::min(best, m, best);
        }
    }
    cv::Mat out;
    best.convertTo(out, CV_16U);
    return out;
}

// Takes the most common colour cell among the marked pixels, averages the pixels in it, and
// accepts every picture pixel close to that average, marked or not.
cv::Mat Rig::hair_color_mask(const cv::Mat& m) const {
    cv::Mat lab;
    cv::cvtColor(base_.picture, lab, cv::COLOR_RGB2Lab);
    std::vector<cv::Vec3b> vals;
    for (int y = 0; y < base_.H; ++y) {
        const uchar* p = m.ptr<uchar>(y);
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        for (int x = 0; x < base_.W; ++x)
            if (p[x]) vals.push_back(l[x]);
    }
    // Too few samples to name a colour: all ones leaves the caller's mask as it was.
    if (vals.size() < 100) return cv::Mat::ones(base_.H, base_.W, CV_8U);
    std::vector<int> count(4096, 0);
    // Sixteen steps per channel: Lab (100, 140, 150) gives 6 · 256 + 8 · 16 + 9 = 1673. The
    // largest key is 4095, which fits the 4096 counters.
    auto key = [](const cv::Vec3b& v) { return 256 * (v[0] / 16) + 16 * (v[1] / 16) + v[2] / 16; };
    for (const auto& v : vals) ++count[key(v)];
    const int best = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
    cv::Vec3d ref(0, 0, 0);
    for (const auto& v : vals)
        if (key(v) == best) ref += cv::Vec3d(v[0], v[1], v[2]);
    ref /= count[best];
    cv::Mat keep(base_.H, base_.W, CV_8U);
    for (int y = 0; y < base_.H; ++y) {
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        uchar* o = keep.ptr<uchar>(y);
        for (int x = 0; x < base_.W; ++x) {
            const double da = l[x][1] - ref[1], db = l[x][2] - ref[2];
            // Hue and saturation must match closely, but lightness is only limited upwards, so
            // shaded strands of the same colour still pass.
            o[x] = std::sqrt(da * da + db * db) < 6 && l[x][0] < ref[0] + 90;
        }
    }
    cv::dilate(keep, keep, cv::Mat::ones(5, 5, CV_8U));
    return keep;
}

// m must be 0/1. The mask is grown by one pixel and blurred, giving a soft rim up to 3 px outside
// it; the maximum with m keeps the alpha at 1 inside, where the blur alone would thin narrow
// strands.
cv::Mat Rig::layer_alpha(const cv::Mat& m) {
    cv::Mat dil, soft, mf;
    cv::dilate(m, dil, cv::Mat::ones(3, 3, CV_8U));
    dil.convertTo(soft, CV_32F);
    cv::GaussianBlur(soft, soft, cv::Size(5, 5), 0);
    m.convertTo(mf, CV_32F);
    return cv::max(mf, soft);
}

void Rig::build_face_field(const pelmora::ojson&, double mx, double my, double mw, double mh,
                           const std::array<cv::Point2d, 2>& eyes, double ax, double ay,
                           double fall) {
    const cv::Point2d em = (eyes[0] + eyes[1]) * 0.5, mc(mx + mw / 2, my + mh / 2);
    const cv::Point2d c0 = (em + mc) * 0.5;
    // u points from the eyes to the mouth and v lies across it, so the field follows a tilted
    // head. The two centres must not coincide, as u is divided by its length.
    cv::Point2d u = mc - em;
    u *= 1.0 / cv::norm(u);
    const cv::Point2d v(-u.y, u.x);
    cv::Mat r(base_.H, base_.W, CV_32F);
    for (int y = 0; y < base_.H; ++y) {
        float* p = r.ptr<float>(y);
        for (int x = 0; x < base_.W; ++x) {
            const cv::Point2d q(x - c0.x, y - c0.y);
            // r is 1 on an ellipse reaching ay · d along the face and ax · d across it. With the
            // defaults and d = 100, the weight is full up to 95 px along the axis and 0 from 161.5
            // px.
            const double su = q.dot(u) / (ay * base_.d), sv = q.dot(v) / (ax * base_.d);
            p[x] = static_cast<float>(std::sqrt(su * su + sv * sv));
        }
    }
    base_.w_face = 1 - smoothstep(1.0, fall, r);
    base_.cheek = cv::Mat::zeros(base_.H, base_.W, CV_32F);
    for (const auto& e : eyes) {
        double side = (e - em).dot(v);
        side = side == 0 ? 1 : (side > 0 ? 1 : -1);
        // For an upright face with d = 100 the cheek lies 40 px below the eye centre and 2 px
        // towards the middle; side flips the shift for the other eye.
        const cv::Point2d p = e + 0.4 * base_.d * u - 0.02 * base_.d * side * v;
        cv::ellipse(base_.cheek, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)),
                    cv::Size(static_cast<int>(0.27 * base_.d), static_cast<int>(0.13 * base_.d)),
                    std::atan2(v.y, v.x) * 180 / std::numbers::pi, 0, 360, cv::Scalar(1.0), -1);
    }
    // GaussianBlur requires an odd kernel size, and setting the lowest bit ensures it: 30 becomes
    // 31.
    const int k = static_cast<int>(0.3 * base_.d) | 1;
    cv::GaussianBlur(base_.cheek, base_.cheek, cv::Size(k, k), 0);
}

// Call again after changing a layer, since frames would otherwise use the old measurements. Names
// outside shown get no morph, but still get their box and, with bangs, their fill.
void Rig::freeze(const std::set<std::string>* shown) {
    frozen_.areas = {};
    // Old mixes may come from layers that have changed. A copied rig shares this pointer, and a
    // new object also parts it from the copies.
    under_mixes_ = std::make_shared<pelmora::Recent<ExprKey, Patched>>(4);
    frozen_.areas.hair_fill = {bounding_box(base_.hair_fill), row_spans(base_.hair_fill)};
    frozen_.areas.cheek = {bounding_box(base_.cheek), row_spans(base_.cheek)};
    frozen_.areas.face = bounding_box(base_.w_face);
    frozen_.shape_codes =
        long_hair_.body_shape.empty() ? cv::Mat() : block_codes(long_hair_.body_shape);
    frozen_.shape_band =
        long_hair_.body_shape.empty() ? Band() : Band(mixed_blocks(frozen_.shape_codes));
    frozen_.back_band = long_hair_.back_a.empty() ? Band() : Band(long_hair_.back_a);
    frozen_.hair_band = Band(base_.hair_a);
    // The largest absolute weight of each row bounds how strongly that row can be affected; a row
    // of zeros gives 0.
    auto peaks = [](const cv::Mat& w) {
        std::vector<float> out(w.rows);
        for (int y = 0; y < w.rows; ++y) {
            const float* p = w.ptr<float>(y);
            for (int x = 0; x < w.cols; ++x) out[y] = std::max(out[y], std::abs(p[x]));
        }
        return out;
    };
    frozen_.sway_peak = peaks(base_.w_sway);
    frozen_.face_peak = peaks(base_.w_face);
    if (!bangs_.w_bang.empty()) frozen_.bang_peak = peaks(bangs_.w_bang);
    if (has_bangs()) {
        frozen_.areas.bang_fill = {bounding_box(bangs_.bang_fill), row_spans(bangs_.bang_fill)};
        frozen_.bang_band = Band(bangs_.bang_a);
    }
    // Expressions: boxes, morphs from the brow-less face, and fills with the bangs region.
    const cv::Mat ref = has_brows() ? brows_.brow_nob : base_.picture;
    // Without this, a name left out of shown now would keep its morph from an earlier freeze.
    expressions_.expr_morph.clear();
    expressions_.expr_fill.clear();
    std::vector<std::optional<ExprMorph>> morphs(expressions_.expr.size());
    for (size_t i = 0; i < expressions_.expr.size(); ++i) {
        if (shown && !shown->count(expressions_.expr[i].first)) continue;
        // Faint mask edges are ignored, so they do not stretch the morph's box; a mask with
        // nothing above 0.02 gets no morph at all.
        const cv::Mat on = expressions_.expr[i].second.mask > 0.02f;
        if (cv::countNonZero(on) == 0) continue;
        ExprMorph& m = morphs[i].emplace();
        m.box = morph::morph_box(cv::boundingRect(on), 10, base_.picture.size());
        m.E = expressions_.expr[i].second.img(m.box).clone();
        if (has_brows()) {
            cv::merge(std::vector<cv::Mat>(3, brows_.brow_zone(m.box)), m.zone3);
            m.keep3 = cv::Scalar::all(1) - m.zone3;
            brows_.brow_nob(m.box).convertTo(m.nob, CV_32FC3);
        }
    }
    // The flows both ways of every expression, side by side.
    const std::vector<cv::Mat> flows =
        pelmora::parallel_map(2 * static_cast<int>(expressions_.expr.size()), [&](int j) {
            // Even j is the flow from the reference to the expression and odd j the way back, so j
            // = 5 is the return flow of expression 2. The tasks only read morphs; the results are
            // stored after all have finished.
            const std::optional<ExprMorph>& m = morphs[j / 2];
            if (!m) return cv::Mat();
            return j % 2 == 0 ? morph::mouth_flow(ref(m->box), m->E)
                              : morph::mouth_flow(m->E, ref(m->box));
        });
    for (size_t i = 0; i < expressions_.expr.size(); ++i)
        if (morphs[i]) morphs[i]->fab = flows[2 * i], morphs[i]->fba = flows[2 * i + 1];
    for (size_t i = 0; i < expressions_.expr.size(); ++i) {
        const auto& [name, ex] = expressions_.expr[i];
        frozen_.areas.expr[name] = bounding_box(ex.mask);
        if (morphs[i]) expressions_.expr_morph[name] = *morphs[i];
        if (has_bangs()) {
            // The larger of the two weights, so the fill covers the bangs region and the
            // expression's mask together.
            cv::Mat fill = cv::max(bangs_.bang_fill, ex.mask);
            expressions_.expr_fill[name] = {fill, bounding_box(fill), row_spans(fill)};
        }
    }
    if (has_brows()) {
        frozen_.areas.brow_zone = {bounding_box(brows_.brow_zone), row_spans(brows_.brow_zone)};
        // Box takes rows before columns, unlike cv::Rect; br() is the corner just outside the
        // rectangle, which matches the half-open ends.
        frozen_.areas.brows = Box{brows_.brow_box.y, brows_.brow_box.br().y, brows_.brow_box.x,
                                  brows_.brow_box.br().x};
    }
    // Set last, so an exception during a first freeze leaves the rig marked as not ready.
    frozen_.ready = true;
}

}  // namespace rig
