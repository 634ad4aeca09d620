#include "anim/rig.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <future>
#include <numbers>


#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/parallel.hpp"
#include "imaging/remap.hpp"
#include "imaging/blend.hpp"
#include "imaging/rows.hpp"
#include "anim/morph.hpp"
#include "lipsync/parts.hpp"

namespace rig {


using pelmora::Error;

cv::Rect Box::rect(cv::Size s) const {
    const int a = std::clamp(y0, 0, s.height), b = std::clamp(y1, 0, s.height);
    const int c = std::clamp(x0, 0, s.width), d = std::clamp(x1, 0, s.width);
    return cv::Rect(c, a, std::max(0, d - c), std::max(0, b - a));
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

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

Box _bbox(const cv::Mat& m) {
    cv::Mat first = m;
    if (m.channels() > 1) cv::extractChannel(m, first, 0);
    cv::Mat nz = first != 0;
    if (cv::countNonZero(nz) == 0) return Box{0, 0, 0, 0};
    const cv::Rect r = cv::boundingRect(nz);
    return Box{r.y, r.y + r.height, r.x, r.x + r.width};
}

cv::Mat Patched::u8() const {
    if (r.empty()) return img;
    cv::Mat out = img.clone();
    pelmora::to_u8(patch).copyTo(out(r));
    return out;
}

void _nonzero_runs(const float* p, int x0, int x1, Runs& out, int join) {
    for (int x = x0; x < x1;) {
        while (x < x1 && p[x] == 0) ++x;
        if (x == x1) break;
        int end = x + 1;
        while (end < x1 && p[end] != 0) ++end;
        if (!out.empty() && x - out.back().second <= join) {
            out.back().second = end;
        } else {
            out.emplace_back(x, end);
        }
        x = end;
    }
}

Spans _row_spans(const cv::Mat& w) {
    CV_Assert(w.type() == CV_32FC1);
    Spans out(w.rows);
    for (int y = 0; y < w.rows; ++y) _nonzero_runs(w.ptr<float>(y), 0, w.cols, out[y], 8);
    return out;
}

cv::Rect _grow(const cv::Rect& r, int g, cv::Size size) {
    return cv::Rect(r.x - g, r.y - g, r.width + 2 * g, r.height + 2 * g) & cv::Rect(cv::Point(), size);
}

namespace {

// Appends to out the ranges of two sorted lists of column ranges together, each range first
// passed through f (which must keep their order); overlapping or touching ranges are joined
// (but not with what out held before).
template <class F>
void _merge(const Runs& a, const Runs& b, Runs& out, F&& f) {
    const size_t first = out.size();
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const std::pair<int, int> r = f(j == b.size() || (i < a.size() && a[i] < b[j]) ? a[i++] : b[j++]);
        if (out.size() > first && r.first <= out.back().second) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
}
constexpr auto _as_is = [](const std::pair<int, int>& r) { return r; };

// Two sorted lists of column ranges as one, with overlapping or touching ranges joined.
Runs _union(const Runs& a, const Runs& b) {
    Runs out;
    out.reserve(a.size() + b.size());
    _merge(a, b, out, _as_is);
    return out;
}

// 1 where codes (of _block_codes) are BLOCK_MIXED, else 0, as floats.
cv::Mat _mixed_blocks(const cv::Mat& codes) {
    cv::Mat out;
    cv::Mat(codes == BLOCK_MIXED).convertTo(out, CV_32F, 1.0 / 255);
    return out;
}

cv::Mat _as_float(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_MAKETYPE(CV_32F, m.channels()));
    return f;
}

// out = base × (1 − a) + top × a inside r, on float pictures of 3 channels.
void _blend_into(cv::Mat& out, const cv::Mat& top, const cv::Mat& a, const cv::Rect& r) {
    const int ch = out.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        float* o = out.ptr<float>(y);
        const float* w = a.ptr<float>(y);
        if (top.depth() == CV_8U) {
            const uchar* t = top.ptr<uchar>(y);
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < ch; ++c) o[x * ch + c] = o[x * ch + c] * (1 - w[x]) + t[x * ch + c] * w[x];
        } else {
            const float* t = top.ptr<float>(y);
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < ch; ++c) o[x * ch + c] = o[x * ch + c] * (1 - w[x]) + t[x * ch + c] * w[x];
        }
    }
}

// The numbers 0 … n − 1 as floats: a row (1 × n) or a column (n × 1).
cv::Mat _numbers(int n, bool column) {
    cv::Mat g(column ? n : 1, column ? 1 : n, CV_32F);
    for (int i = 0; i < n; ++i) g.ptr<float>()[i] = static_cast<float>(i);
    return g;
}

// A full-size weight that is the same along each row: the column's values W times over.
cv::Mat _along_rows(const cv::Mat& column, int W) {
    cv::Mat out;
    cv::repeat(column, 1, W, out);
    return out;
}

}  // namespace

cv::Mat _row_power(int W, int H, double y0, double span, double p) {
    cv::Mat t = (_numbers(H, true) - y0) / span, w;
    t = cv::max(cv::min(t, 1.0), 0.0);
    cv::pow(t, p, w);
    return _along_rows(w, W);
}

cv::Mat _block_codes(const cv::Mat& w) {
    cv::Mat out(w.size(), CV_8U);
    for (int y = 0; y < w.rows; ++y) {
        const float* r0 = w.ptr<float>(y);
        const float* r1 = w.ptr<float>(std::min(y + 1, w.rows - 1));
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < w.cols; ++x) {
            const int x1 = std::min(x + 1, w.cols - 1);
            const float v = r0[x];
            const bool same = (v == 0.0f || v == 1.0f) && r0[x1] == v && r1[x] == v && r1[x1] == v;
            o[x] = same ? static_cast<uchar>(v) : BLOCK_MIXED;
        }
    }
    return out;
}

Band::Band(const cv::Mat& w) {
    levels.push_back(_row_spans(w));
    const int H = w.rows;
    for (int len = 2; len / 2 < H; len *= 2) {
        const Spans& prev = levels.back();
        Spans next(H);
        for (int y = 0; y < H; ++y) next[y] = y + len / 2 < H ? _union(prev[y], prev[y + len / 2]) : prev[y];
        levels.push_back(std::move(next));
    }
}

void Band::near(int y, int g, int width, Runs& out) const {
    if (levels.empty()) return;
    const int H = static_cast<int>(levels[0].size());
    // Rows y − g to y + g, as the union of two windows of 2^k rows.
    const size_t lvl = std::min<size_t>(std::bit_width(static_cast<unsigned>(2 * g + 1)) - 1, levels.size() - 1);
    const int len = 1 << lvl, top = std::max(y - g, 0), bottom = std::min(y + g, H - 1);
    _merge(levels[lvl][top], levels[lvl][std::max(bottom - len + 1, top)], out, [&](const std::pair<int, int>& r) {
        return std::pair(std::max(r.first - g, 0), std::min(r.second + g, width));
    });
}

cv::Mat _mix(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, const Box& box) {
    cv::Mat out = _as_float(base);
    _blend_into(out, top, a, box.rect(base.size()));
    return out;
}

cv::Mat _over(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, bool dark) {
    cv::Mat out = base.depth() == CV_8U ? base.clone() : pelmora::to_u8(base);
    const cv::Rect r = _bbox(a).rect(base.size());
    if (base.depth() == CV_8U && top.depth() == CV_8U) {
        pelmora::blend_u8(base, top, a, r, out, dark);
        return out;
    }
    // Float inputs (a warped brow layer): the blend uses their exact values inside the box.
    const cv::Mat bf = _as_float(base(r)), tf = _as_float(top(r));
    const cv::Mat t = dark ? cv::Mat(cv::min(bf, tf)) : tf;
    std::vector<cv::Mat> w3(base.channels(), a(r));
    cv::Mat a3;
    cv::merge(w3, a3);
    pelmora::to_u8(cv::Mat(bf.mul(cv::Scalar::all(1) - a3) + t.mul(a3))).copyTo(out(r));
    return out;
}

Rig::Rig(const fs::path& parts_dir_, const fs::path& under_path, const std::string& fill,
         const std::optional<fs::path>& bangs, const std::optional<fs::path>& bangs_tint)
    : parts_dir(parts_dir_) {
    // 1-2. Geometry from parts.json and the base picture.
    const fs::path pj = parts_dir / "parts.json";
    if (!fs::is_regular_file(pj)) throw Error("部品フォルダに parts.json がない: " + parts_dir.string());
    info = pelmora::read_json(pj);
    if (!info.contains("mouth") || !info.contains("eyes") || info["eyes"].size() != 2)
        throw Error("parts.json に口の範囲と 2 つの目の範囲がない（瞬きの絵から作る）: " + pj.string());
    if (!fs::is_regular_file(parts_dir / "closed.png")) throw Error("部品フォルダに closed.png がない: " + parts_dir.string());
    base = pelmora::read_rgb(parts_dir / "closed.png");
    W = base.cols;
    H = base.rows;
    const auto mb = info["mouth"].get<std::array<double, 4>>();
    for (int i = 0; i < 2; ++i) {
        const auto e = info["eyes"][i].get<std::array<double, 4>>();
        eye_centres[i] = {e[0] + e[2] / 2, e[1] + e[3] / 2};
    }
    eye_mean = (eye_centres[0] + eye_centres[1]) * 0.5;
    d = cv::norm(eye_centres[0] - eye_centres[1]);
    const cv::Point2d mouth_c(mb[0] + mb[2] / 2, mb[1] + mb[3] / 2);
    cx = (mouth_c.x + eye_mean.x) / 2;
    chin = mouth_c.y + 0.45 * d;
    pivot = {cx, chin + 0.35 * d};
    shoulder = pivot.y + 0.25 * d;
    hip = {cx, 1.05 * H};

    // 3. The head weight: a product of a row factor and a column factor.
    const cv::Mat rows = _numbers(H, true), dx = cv::abs(_numbers(W, false) - cx);
    const cv::Mat fy = 1 - smoothstep(chin, pivot.y + 0.5 * d, rows), fx = 1 - smoothstep(1.5 * d, 2.4 * d, dx);
    w_head.create(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        const float a = fy.at<float>(y);
        const float* b = fx.ptr<float>();
        float* o = w_head.ptr<float>(y);
        for (int x = 0; x < W; ++x) o[x] = a * b[x];
    }
    w_head_box_ = _bbox(w_head);

    // 8. Bangs, on a thread of their own: they need only the base picture.
    std::future<void> bangs_built;
    if (bangs)
        bangs_built = std::async(std::launch::async, [&] {
            if (!bangs_tint) throw Error("前髪の無い絵には前髪を緑に塗った絵も要る");
            std::array<std::array<int, 4>, 2> eb{};
            for (int i = 0; i < 2; ++i) eb[i] = info["eyes"][i].get<std::array<int, 4>>();
            build_bangs(*bangs, *bangs_tint, eb);
        });

    // 4-5. The picture behind the hair, and the swinging hair it reveals.
    if (!fs::is_regular_file(under_path)) throw Error("髪の後ろの絵が見つからない: " + under_path.string());
    under = lipsync::align(base, pelmora::read_rgb(under_path));
    cv::Mat m = shift_tolerant_diff(base, under) > 22;
    m /= 255;
    m.rowRange(0, std::clamp(static_cast<int>(eye_mean.y), 0, H)).setTo(0);
    m &= hair_color_mask(m);
    cv::morphologyEx(m, m, cv::MORPH_CLOSE, _ones(7));
    cv::morphologyEx(m, m, cv::MORPH_OPEN, _ones(3));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    std::vector<uchar> keep(n, 0);
    for (int i = 1; i < n; ++i) keep[i] = stats.at<int>(i, cv::CC_STAT_AREA) > 0.002 * H * W;
    for (int y = 0; y < H; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* p = m.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) p[x] = keep[l[x]];
    }
    hair_a = layer_alpha(m);
    if (fill == "inpaint") {
        cv::Mat fm;
        cv::dilate(m, fm, _ones(9));
        cv::inpaint(base, fm, under, 9, cv::INPAINT_TELEA);
    }
    cv::Mat mf;
    m.convertTo(mf, CV_32F);
    hair_fill = mf.mul(_along_rows(smoothstep(chin, chin + 0.5 * d, rows), W));

    // 6-7. Hair sway weight and the eye mask.
    w_sway = _row_power(W, H, chin, H - chin, 1.4);
    if (fs::is_regular_file(parts_dir / "eyes_mask.png"))
        pelmora::read_grey(parts_dir / "eyes_mask.png").convertTo(eyes_mask, CV_32F, 1.0 / 255);

    if (bangs_built.valid()) bangs_built.get();
    // 10. Face field.
    build_face_field(info, mb[0], mb[1], mb[2], mb[3], eye_centres);
}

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

cv::Mat Rig::hair_color_mask(const cv::Mat& m) const {
    cv::Mat lab;
    cv::cvtColor(base, lab, cv::COLOR_RGB2Lab);
    std::vector<cv::Vec3b> vals;
    for (int y = 0; y < H; ++y) {
        const uchar* p = m.ptr<uchar>(y);
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        for (int x = 0; x < W; ++x)
            if (p[x]) vals.push_back(l[x]);
    }
    if (vals.size() < 100) return cv::Mat::ones(H, W, CV_8U);
    std::vector<int> count(4096, 0);
    auto key = [](const cv::Vec3b& v) { return 256 * (v[0] / 16) + 16 * (v[1] / 16) + v[2] / 16; };
    for (const auto& v : vals) ++count[key(v)];
    const int best = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
    cv::Vec3d ref(0, 0, 0);
    for (const auto& v : vals)
        if (key(v) == best) ref += cv::Vec3d(v[0], v[1], v[2]);
    ref /= count[best];
    cv::Mat keep(H, W, CV_8U);
    for (int y = 0; y < H; ++y) {
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        uchar* o = keep.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) {
            const double da = l[x][1] - ref[1], db = l[x][2] - ref[2];
            o[x] = std::sqrt(da * da + db * db) < 6 && l[x][0] < ref[0] + 90;
        }
    }
    cv::dilate(keep, keep, cv::Mat::ones(5, 5, CV_8U));
    return keep;
}

cv::Mat Rig::layer_alpha(const cv::Mat& m) {
    cv::Mat dil, soft, mf;
    cv::dilate(m, dil, cv::Mat::ones(3, 3, CV_8U));
    dil.convertTo(soft, CV_32F);
    cv::GaussianBlur(soft, soft, cv::Size(5, 5), 0);
    m.convertTo(mf, CV_32F);
    return cv::max(mf, soft);
}

void Rig::build_face_field(const pelmora::ojson&, double mx, double my, double mw, double mh,
                           const std::array<cv::Point2d, 2>& eyes, double ax, double ay, double fall) {
    const cv::Point2d em = (eyes[0] + eyes[1]) * 0.5, mc(mx + mw / 2, my + mh / 2);
    const cv::Point2d c0 = (em + mc) * 0.5;
    cv::Point2d u = mc - em;
    u *= 1.0 / cv::norm(u);
    const cv::Point2d v(-u.y, u.x);
    cv::Mat r(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float* p = r.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const cv::Point2d q(x - c0.x, y - c0.y);
            const double su = q.dot(u) / (ay * d), sv = q.dot(v) / (ax * d);
            p[x] = static_cast<float>(std::sqrt(su * su + sv * sv));
        }
    }
    w_face = 1 - smoothstep(1.0, fall, r);
    cheek = cv::Mat::zeros(H, W, CV_32F);
    for (const auto& e : eyes) {
        double side = (e - em).dot(v);
        side = side == 0 ? 1 : (side > 0 ? 1 : -1);
        const cv::Point2d p = e + 0.4 * d * u - 0.02 * d * side * v;
        cv::ellipse(cheek, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)),
                    cv::Size(static_cast<int>(0.27 * d), static_cast<int>(0.13 * d)),
                    std::atan2(v.y, v.x) * 180 / std::numbers::pi, 0, 360, cv::Scalar(1.0), -1);
    }
    const int k = static_cast<int>(0.3 * d) | 1;
    cv::GaussianBlur(cheek, cheek, cv::Size(k, k), 0);
}

Map Rig::head_patch(const HeadPose& h) const {
    // Outside the head weight's box nothing moves.
    const cv::Rect r = w_head_box_.rect(base.size());
    Map out{cv::Mat(r.size(), CV_32F), cv::Mat(r.size(), CV_32F)};
    out.row_reach.assign(H, 0.0f);
    const double a = -h.ang * std::numbers::pi / 180, ca = std::cos(a), sa = std::sin(a);
    for (int y = r.y; y < r.y + r.height; ++y) {
        const float* w = w_head.ptr<float>(y);
        float* ox = out.x.ptr<float>(y - r.y) - r.x;
        float* oy = out.y.ptr<float>(y - r.y) - r.x;
        imaging::turn_row({ca, sa, pivot.x, pivot.y, h.tx, h.ty}, w, r.x, r.x + r.width, y, ox, oy);
        out.row_reach[y] = imaging::run_reach(ox, oy, r.x, r.x + r.width, y);
    }
    return out;
}

TrunkRows Rig::trunk_rows(const BodyPose& b) const {
    if (!body_map) return _default_trunk(b);
    TrunkRows t;
    t.full = body_map(*this, b);
    return t;
}

TrunkRows Rig::_default_trunk(const BodyPose& b) const {
    TrunkRows t;
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(hip.x), static_cast<float>(hip.y)), b.ang, 1.015);
    M.at<double>(0, 2) += b.tx;
    cv::Mat Mi;
    cv::invertAffineTransform(M, Mi);
    std::copy(Mi.ptr<double>(), Mi.ptr<double>() + 6, t.m);
    t.inv = static_cast<float>(1.0 / (H - shoulder));
    t.sh = static_cast<float>(shoulder);
    t.breath = static_cast<float>(b.breath);
    t.m0 = static_cast<float>(t.m[0]);
    t.m3 = static_cast<float>(t.m[3]);
    return t;
}

void TrunkRows::operator()(int y, int x0, int x1, float* qx, float* qy) const {
    if (!full.x.empty()) {
        std::copy(full.x.ptr<float>(y) + x0, full.x.ptr<float>(y) + x1, qx);
        std::copy(full.y.ptr<float>(y) + x0, full.y.ptr<float>(y) + x1, qy);
        return;
    }
    const float bx = static_cast<float>(m[1] * y + m[2]), by = static_cast<float>(m[4] * y + m[5]);
    imaging::lift_row({m0, m3, bx, by, sh, inv, breath}, x0, x1, qx, qy);
}

Map Rig::default_body_map(const BodyPose& b) const {
    Map out{cv::Mat(H, W, CV_32F), cv::Mat(H, W, CV_32F)};
    const TrunkRows rows = _default_trunk(b);
    for (int y = 0; y < H; ++y) rows(y, 0, W, out.x.ptr<float>(y), out.y.ptr<float>(y));
    return out;
}

Map Rig::plain_grid() const {
    Map m;
    cv::repeat(_numbers(W, false), H, 1, m.x);
    m.y = _along_rows(_numbers(H, true), W);
    return m;
}

void Rig::freeze(const std::set<std::string>* shown) {
    spans.clear();
    under_mixes_ = std::make_shared<pelmora::Recent<ExprKey, Patched>>(4);
    boxes["hair_fill"] = _bbox(hair_fill);
    spans["hair_fill"] = _row_spans(hair_fill);
    spans["cheek"] = _row_spans(cheek);
    boxes["cheek"] = _bbox(cheek);
    boxes["face"] = _bbox(w_face);
    shape_codes = body_shape.empty() ? cv::Mat() : _block_codes(body_shape);
    shape_band = body_shape.empty() ? Band() : Band(_mixed_blocks(shape_codes));
    back_band = back_a.empty() ? Band() : Band(back_a);
    hair_band = Band(hair_a);
    auto peaks = [](const cv::Mat& w) {
        std::vector<float> out(w.rows);
        for (int y = 0; y < w.rows; ++y) {
            const float* p = w.ptr<float>(y);
            for (int x = 0; x < w.cols; ++x) out[y] = std::max(out[y], std::abs(p[x]));
        }
        return out;
    };
    sway_peak = peaks(w_sway);
    face_peak = peaks(w_face);
    if (!w_bang.empty()) bang_peak = peaks(w_bang);
    if (has_bangs()) {
        boxes["bang_fill"] = _bbox(bang_fill);
        spans["bang_fill"] = _row_spans(bang_fill);
        bang_band = Band(bang_a);
    }
    // Expressions: boxes, morphs from the brow-less face, and fills with the bangs region.
    const cv::Mat ref = has_brows() ? brow_nob : base;
    expr_morph.clear();
    expr_fill.clear();
    std::vector<std::optional<ExprMorph>> morphs(expr.size());
    for (size_t i = 0; i < expr.size(); ++i) {
        if (shown && !shown->count(expr[i].first)) continue;
        const cv::Mat on = expr[i].second.mask > 0.02f;
        if (cv::countNonZero(on) == 0) continue;
        ExprMorph& m = morphs[i].emplace();
        m.box = morph::_morph_box(cv::boundingRect(on), 10, base.size());
        m.E = expr[i].second.img(m.box).clone();
        if (has_brows()) {
            cv::merge(std::vector<cv::Mat>(3, brow_zone(m.box)), m.zone3);
            m.keep3 = cv::Scalar::all(1) - m.zone3;
            brow_nob(m.box).convertTo(m.nob, CV_32FC3);
        }
    }
    // The flows both ways of every expression, side by side.
    const std::vector<cv::Mat> flows = pelmora::parallel_map(2 * static_cast<int>(expr.size()), [&](int j) {
        const std::optional<ExprMorph>& m = morphs[j / 2];
        if (!m) return cv::Mat();
        return j % 2 == 0 ? morph::_mouth_flow(ref(m->box), m->E) : morph::_mouth_flow(m->E, ref(m->box));
    });
    for (size_t i = 0; i < expr.size(); ++i)
        if (morphs[i]) morphs[i]->fab = flows[2 * i], morphs[i]->fba = flows[2 * i + 1];
    for (size_t i = 0; i < expr.size(); ++i) {
        const auto& [name, ex] = expr[i];
        boxes["expr:" + name] = _bbox(ex.mask);
        if (morphs[i]) expr_morph[name] = *morphs[i];
        if (has_bangs()) {
            cv::Mat fill = cv::max(bang_fill, ex.mask);
            expr_fill[name] = {fill, _bbox(fill)};
            spans["expr_fill:" + name] = _row_spans(fill);
        }
    }
    if (has_brows()) {
        boxes["brow_zone"] = _bbox(brow_zone);
        spans["brow_zone"] = _row_spans(brow_zone);
        boxes["brows"] = Box{brow_box.y, brow_box.br().y, brow_box.x, brow_box.br().x};
    }
    frozen = true;
}

namespace {

// o[x] = x for x0 <= x < x1.
void _iota(float* o, int x0, int x1) {
    for (int x = x0; x < x1; ++x) o[x] = static_cast<float>(x);
}

// o[x] −= w[x] × s for x0 <= x < x1.
void _minus_scaled(float* o, const float* w, float s, int x0, int x1) {
    for (int x = x0; x < x1; ++x) o[x] -= w[x] * s;
}

// src sampled through the full-size maps (mx, my) on runs, written to the same places of the
// full-size dst.
void _remap_runs(const cv::Mat& src, const cv::Mat& mx, const cv::Mat& my, const Spans& runs, cv::Mat& dst,
                 pelmora::Border border) {
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : runs[y]) {
            const cv::Rect run(x0, y, x1 - x0, 1);
            cv::Mat d = dst(run);
            pelmora::remap_linear(std::span(&src, 1), mx, my, run, std::span(&d, 1), border);
        }
}

// The pictures srcs sampled through the trunk map on runs, written to the same places of the
// full-size dsts.
void _carry_runs(std::span<const cv::Mat> srcs, const TrunkRows& q, const Spans& runs, std::span<cv::Mat> dsts) {
    const int W = dsts[0].cols;
    cv::Mat qx(1, W, CV_32F), qy(1, W, CV_32F);
    std::vector<cv::Mat> d(dsts.size());
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : runs[y]) {
            q(y, x0, x1, qx.ptr<float>(), qy.ptr<float>());
            for (size_t i = 0; i < d.size(); ++i) d[i] = dsts[i](cv::Rect(x0, y, x1 - x0, 1));
            pelmora::remap_linear(srcs, qx, qy, cv::Rect(0, 0, x1 - x0, 1), d);
        }
}

// A layer through full-size maps set on runs (outside them its alpha is known to be 0): its
// alpha on runs, the ranges where that alpha is not 0, and its 8-bit colour on those only.
struct _Layer {
    cv::Mat alpha, colour;
    Spans shown;
};
_Layer _layer_on(const cv::Mat& img, const cv::Mat& alpha_src, const Spans& runs, const cv::Mat& mx, const cv::Mat& my) {
    CV_Assert(img.depth() == CV_8U);
    _Layer l{cv::Mat(mx.size(), CV_32F), cv::Mat(mx.size(), img.type()), Spans(runs.size())};
    _remap_runs(alpha_src, mx, my, runs, l.alpha, pelmora::Border::zero);
    for (int y = 0; y < static_cast<int>(runs.size()); ++y) {
        for (const auto& [x0, x1] : runs[y]) _nonzero_runs(l.alpha.ptr<float>(y), x0, x1, l.shown[y]);
        for (const auto& [x0, x1] : l.shown[y]) {
            const cv::Rect run(x0, y, x1 - x0, 1);
            cv::Mat seg = l.colour(run);
            pelmora::remap_linear_u8(img, mx, my, run, seg);
        }
    }
    return l;
}

// A float layer drawn over out inside roi through roi-sized maps.
void _draw_layer(cv::Mat& out, const cv::Mat& img, const cv::Mat& alpha_src, const cv::Rect& roi, const cv::Mat& mx,
                 const cv::Mat& my, bool dark) {
    cv::Mat alpha, layer;
    pelmora::remap_linear(std::span(&alpha_src, 1), mx, my, cv::Rect(0, 0, mx.cols, mx.rows), std::span(&alpha, 1),
                          pelmora::Border::zero);
    cv::remap(img, layer, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    _over(out(roi), layer, alpha, dark).copyTo(out(roi));
}

// An 8-bit layer blended over out where its alpha, through maps set on runs, is not 0.
void _draw_runs(cv::Mat& out, const cv::Mat& img, const cv::Mat& alpha_src, const Spans& runs, const cv::Mat& mx,
                const cv::Mat& my) {
    const _Layer l = _layer_on(img, alpha_src, runs, mx, my);
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : l.shown[y]) pelmora::blend_u8(out, l.colour, l.alpha, cv::Rect(x0, y, x1 - x0, 1), out);
}

// c[x] = 1 where c[x] is 0 and k[x] is 0, for x0 <= x < x1.
void _one_where_bare(uchar* c, const float* k, int x0, int x1) {
    for (int x = x0; x < x1; ++x)
        if (c[x] == 0 && k[x] == 0.0f) c[x] = 1;
}

// The first x' in [x, x1) where whether c[x'] is v differs from `is`; x1 when none.
int _first_other(const uchar* c, uchar v, bool is, int x, int x1) {
    while (x < x1 && (c[x] == v) == is) ++x;
    return x;
}

}  // namespace

void _behind_body(uchar* o, const uchar* b, const float* k, const float* s, int n) {
    imaging::behind_rgb_bytes(o, b, k, s, n);
}

namespace {

// One blend of steps 5-8: out = out × (1 − w) + top × w inside box.
struct _FillStep {
    Patched top;    // an 8-bit top with its patch, or
    cv::Mat top_f;  // a float top
    cv::Mat w;      // the weight, full size or (when w_at is set) covering the box only
    Box box;
    const Spans* spans;  // where w can be non-zero
    cv::Point w_at{0, 0};
};
// The blush: the cheek weight times k darkens each channel towards BLUSH_COLOR.
struct _Blush {
    float k;
    const cv::Mat& cheek;
    cv::Rect r;
    const Spans& spans;
};

// The face with the fill steps (and the blush) blended in, stored to 8 bits. Per row, only
// the columns where some weight is not 0 are computed, each step over its own ranges; a
// pixel goes through the steps in order, as if each step were blended over the whole face.
cv::Mat _fill(const cv::Mat& f, const std::vector<_FillStep>& steps, const std::optional<_Blush>& blush) {
    const cv::Size size = f.size();
    cv::Mat out = f.clone();
    std::vector<cv::Rect> rects;
    for (const auto& st : steps) rects.push_back(st.box.rect(size));
    std::vector<float> row(3 * size.width);
    float* rp = row.data();
    Runs all, one, both;
    // The ranges of a weight in row y, cut to its box, handed to fn(x0, x1).
    auto each_run = [](int y, const cv::Rect& r, const Spans& sp, auto&& fn) {
        if (y < r.y || y >= r.y + r.height) return;
        for (const auto& [a, b] : sp[y]) {
            const int x0 = std::max(a, r.x), x1 = std::min(b, r.x + r.width);
            if (x0 < x1) fn(x0, x1);
        }
    };
    for (int y = 0; y < size.height; ++y) {
        // Every column some weight reaches in this row.
        all.clear();
        auto add = [&](const cv::Rect& r, const Spans& sp) {
            one.clear();
            each_run(y, r, sp, [&](int x0, int x1) { one.emplace_back(x0, x1); });
            if (one.empty()) return;
            both.clear();
            _merge(all, one, both, _as_is);
            std::swap(all, both);
        };
        for (size_t i = 0; i < steps.size(); ++i) add(rects[i], *steps[i].spans);
        if (blush) add(blush->r, blush->spans);
        if (all.empty()) continue;

        const uchar* src = f.ptr<uchar>(y);
        for (const auto& [x0, x1] : all) imaging::bytes_to_floats(src + 3 * x0, rp + 3 * x0, 3 * (x1 - x0));
        for (size_t i = 0; i < steps.size(); ++i) {
            const _FillStep& st = steps[i];
            const float* w = st.w.ptr<float>(y - st.w_at.y) - st.w_at.x;
            auto blend = [&](int x0, int x1, const auto* t) {
                if (x0 < x1) imaging::mix_rgb(rp + 3 * x0, w + x0, t + 3 * x0, x1 - x0);
            };
            const cv::Rect& pr = st.top.r;
            const bool in_patch = !pr.empty() && y >= pr.y && y < pr.br().y;
            each_run(y, rects[i], *st.spans, [&](int x0, int x1) {
                if (!st.top_f.empty()) return blend(x0, x1, st.top_f.ptr<float>(y));
                // The 8-bit top, with its patch over [p0, p1).
                const int p0 = in_patch ? std::clamp(pr.x, x0, x1) : x1, p1 = in_patch ? std::clamp(pr.br().x, p0, x1) : x1;
                const uchar* t = st.top.img.ptr<uchar>(y);
                blend(x0, p0, t);
                if (p0 < p1) blend(p0, p1, st.top.patch.ptr<float>(y - pr.y) - 3 * pr.x);
                blend(p1, x1, t);
            });
        }
        if (blush) {
            const float* ch = blush->cheek.ptr<float>(y);
            each_run(y, blush->r, blush->spans, [&](int x0, int x1) {
                for (int x = x0; x < x1; ++x)
                    for (int c = 0; c < 3; ++c) rp[3 * x + c] *= 1 - ch[x] * blush->k * (1 - static_cast<float>(BLUSH_COLOR[c]));
            });
        }
        uchar* o = out.ptr<uchar>(y);
        for (const auto& [x0, x1] : all) imaging::floats_to_bytes(rp + 3 * x0, o + 3 * x0, 3 * (x1 - x0));
    }
    return out;
}

}  // namespace

namespace {

// A weight times a shift (per row, or constant) taken off a hair layer's map.
struct _Shift {
    const cv::Mat& w;
    const std::vector<float>& peak;  // w's largest value per row
    float k;
    const std::vector<float>* row = nullptr;  // the shift is row[y] × k when given
    float at(int y) const { return row ? (*row)[y] * k : k; }
};

// Per row, how far a hair layer's maps under some shifts sample, and the columns where its
// alpha can therefore be non-zero.
struct _Reach {
    std::vector<int> g;
    Spans runs;
};

// The maps of one frame: the head map (made only inside the head weight's box, the pixel grid
// elsewhere), the trunk map by rows, the face features' shift inside the face box, and, once
// the frame is deformed, the head map carried through the trunk map (hx, hy) and how far the
// maps move the pixels of each row. Layers are made only within reach of where their alphas
// are not 0: farther away they are exactly 0.
class _FrameMaps {
public:
    const int W, H;
    const cv::Rect hr;  // the head weight's box
    const Map hp;       // the head map over hr
    const TrunkRows q;
    cv::Mat hx, hy;  // the carried head map (full size), made by deform
    // q moves no pixel of row y farther than rq[y], and remapping through q reads within
    // qa[y] of it; the head map moves none of row y farther than hp.row_reach[y], so their
    // carried map none farther than base_reach (bar 1/64 of rounding).
    std::vector<float> rq;
    std::vector<int> qa;
    int qa_max = 0;
    double base_reach = 0;

    _FrameMaps(const Rig& r, const FrameArgs& a, cv::Rect head_box, cv::Rect face_box)
        : W(r.W), H(r.H), hr(head_box), hp(r.head_patch(a.head)), q(r.trunk_rows(a.body)), hx(H, W, CV_32F),
          hy(H, W, CV_32F), rq(H), qa(H), w_face_(r.w_face), face_box_(a.face ? face_box : cv::Rect()),
          shift_x_(a.face ? static_cast<float>(a.face->x) : 0.0f), shift_y_(a.face ? static_cast<float>(a.face->y) : 0.0f) {}

    // The head map's row y over [x0, x1) with the face shift (the face weight is 0 outside its
    // box), into ox and oy from their first element on.
    void face_row(int y, int x0, int x1, float* ox, float* oy) const {
        std::copy(hx.ptr<float>(y) + x0, hx.ptr<float>(y) + x1, ox);
        std::copy(hy.ptr<float>(y) + x0, hy.ptr<float>(y) + x1, oy);
        if (y < face_box_.y || y >= face_box_.br().y) return;
        const int f0 = std::max(x0, face_box_.x), f1 = std::min(x1, face_box_.br().x);
        if (f0 >= f1) return;
        _minus_scaled(ox - x0, w_face_.ptr<float>(y), shift_x_, f0, f1);
        _minus_scaled(oy - x0, w_face_.ptr<float>(y), shift_y_, f0, f1);
    }

    // The shifted maps of part.
    Map face_maps(const cv::Rect& part) const {
        Map m{cv::Mat(part.size(), CV_32F), cv::Mat(part.size(), CV_32F)};
        for (int y = 0; y < part.height; ++y) face_row(part.y + y, part.x, part.br().x, m.x.ptr<float>(y), m.y.ptr<float>(y));
        return m;
    }

    // The whole face, head and trunk deformation of the filled face. Row by row: the trunk map
    // (and how far it moves the row's pixels), the head map carried through it, and the
    // filled face through that with the face shift.
    cv::Mat deform(const cv::Mat& filled) {
        cv::Mat out(H, W, CV_8UC3);
        cv::Mat qx(1, W, CV_32F), qy(1, W, CV_32F), fx(1, W, CV_32F), fy(1, W, CV_32F);
        for (int y = 0; y < H; ++y) {
            q(y, 0, W, qx.ptr<float>(), qy.ptr<float>());
            rq[y] = imaging::run_reach(qx.ptr<float>(), qy.ptr<float>(), 0, W, y);
            cv::Mat ox = hx.row(y), oy = hy.row(y), o = out.row(y);
            pelmora::remap_linear_grid(hp.x, hp.y, hr, cv::Size(W, H), qx, qy, cv::Rect(0, 0, W, 1), ox, oy);
            // The face shift moves only the face box's columns.
            const bool shifted = y >= face_box_.y && y < face_box_.br().y;
            const int f0 = shifted ? face_box_.x : W, f1 = shifted ? face_box_.br().x : W;
            auto part = [&](const cv::Mat& mx, const cv::Mat& my, int x0, int x1) {
                if (x0 >= x1) return;
                cv::Mat d = o.colRange(x0, x1);
                pelmora::remap_linear_u8(filled, mx, my, cv::Rect(x0, 0, x1 - x0, 1), d);
            };
            if (shifted) face_row(y, f0, f1, fx.ptr<float>() + f0, fy.ptr<float>() + f0);
            part(ox, oy, 0, f0);
            part(fx, fy, f0, f1);
            part(ox, oy, f1, W);
        }
        for (int y = 0; y < H; ++y) qa[y] = static_cast<int>(std::ceil(rq[y])) + 2;
        qa_max = *std::max_element(qa.begin(), qa.end());
        base_reach = *std::max_element(rq.begin(), rq.end()) + *std::max_element(hp.row_reach.begin(), hp.row_reach.end());
        return out;
    }

    // Per row y, how far from its pixels a map carried through q samples a picture (both
    // bilinear neighbours included) when the map before carrying moves row ys at most d[ys].
    std::vector<int> carried(const std::vector<float>& d) const {
        std::vector<int> g(H);
        for (int y = 0; y < H; ++y) {
            float m = 0;
            for (int ys = std::max(y - qa[y], 0); ys <= std::min(y + qa[y], H - 1); ++ys) m = std::max(m, d[ys]);
            g[y] = static_cast<int>(std::ceil(rq[y] + m)) + 2;
        }
        return g;
    }

    // Where a hair layer whose alpha is not 0 on band can show under these shifts.
    _Reach layer_reach(const Band& band, std::initializer_list<_Shift> shifts) const {
        std::vector<float> d = hp.row_reach;
        for (int y = 0; y < H; ++y)
            for (const _Shift& sh : shifts) d[y] += std::abs(sh.at(y)) * sh.peak[y];
        _Reach r{carried(d), Spans(H)};
        for (int y = 0; y < H; ++y) band.near(y, r.g[y], W, r.runs[y]);
        return r;
    }

    // A hair layer's own maps on its runs: the head map less the shifts across (x) and down
    // (y), carried through q; without a shift down, the y map is hy itself. The maps before
    // carrying are made only where q reads them.
    Map layer_maps(const Band& band, const _Reach& r, std::initializer_list<_Shift> across,
                   const std::optional<_Shift>& down = std::nullopt) const {
        const int n = down ? 2 : 1;
        std::vector<cv::Mat> src(n), out(n);
        for (int i = 0; i < n; ++i) src[i].create(H, W, CV_32F), out[i].create(H, W, CV_32F);
        Runs part;
        for (int y = 0; y < H; ++y) {
            // Rows yd read this row when it lies within qa[yd] of them.
            int g = 0;
            for (int yd = std::max(y - qa_max, 0); yd <= std::min(y + qa_max, H - 1); ++yd)
                if (std::abs(yd - y) <= qa[yd]) g = std::max(g, r.g[yd] + qa[yd]);
            part.clear();
            band.near(y, g, W, part);
            const bool rows = y >= hr.y && y < hr.y + hr.height;
            for (int i = 0; i < n; ++i) {
                float* o = src[i].ptr<float>(y);
                const float* pp = rows ? (i == 0 ? hp.x : hp.y).ptr<float>(y - hr.y) - hr.x : nullptr;
                for (const auto& [x0, x1] : part) {
                    // Inside the head's box the head map, elsewhere the grid.
                    const int h0 = rows ? std::clamp(hr.x, x0, x1) : x1, h1 = rows ? std::clamp(hr.x + hr.width, h0, x1) : x1;
                    if (i == 0) {
                        _iota(o, x0, h0);
                        _iota(o, h1, x1);
                    } else {
                        std::fill(o + x0, o + h0, static_cast<float>(y));
                        std::fill(o + h1, o + x1, static_cast<float>(y));
                    }
                    if (h0 < h1) std::copy(pp + h0, pp + h1, o + h0);
                }
                auto less = [&](const _Shift& sh) {
                    const float s = sh.at(y);
                    if (s == 0) return;
                    const float* wp = sh.w.ptr<float>(y);
                    for (const auto& [x0, x1] : part) _minus_scaled(o, wp, s, x0, x1);
                };
                if (i == 0) std::for_each(across.begin(), across.end(), less);
                else less(*down);
            }
        }
        _carry_runs(src, q, r.runs, out);
        return {out[0], down ? out[1] : hy};
    }

private:
    const cv::Mat& w_face_;
    const cv::Rect face_box_;  // empty without a face shift
    const float shift_x_, shift_y_;
};

// Back hair (swaying by back_row), only outside the body's shape. Where the back hair cannot
// reach (its alpha is exactly 0) only the soft edge of the body shape blends the picture with
// itself, which can still lose a level in floating point; elsewhere nothing changes.
void _back_hair(const Rig& r, const _FrameMaps& m, const std::vector<float>& back_row, cv::Mat& out) {
    const int W = r.W, H = r.H;
    const _Shift sway{r.w_sway, r.sway_peak, 1.0f, &back_row};
    const _Reach reach = m.layer_reach(r.back_band, {sway});
    // The body shape carried by the head map is exactly 0 or 1 wherever it samples a constant
    // 2 × 2 block. Where it is 1 the picture stays; where it is 0 only the back hair (where its
    // alpha is not 0) changes it. So it is looked at only near the shape's edge and where the
    // back hair can reach, and computed only where it samples a mixed block. Its block codes
    // come first, so that the back hair is made only where the shape does not hide it.
    const std::vector<int> g = m.carried(m.hp.row_reach);
    cv::Mat codes(H, W, CV_8U);
    Spans near(H);
    _Reach bare{reach.g, Spans(H)};  // the reach less where the shape is 1
    Runs runs;
    for (int y = 0; y < H; ++y) {
        r.shape_band.near(y, g[y], W, near[y]);
        runs.clear();
        _merge(reach.runs[y], near[y], runs, _as_is);
        uchar* c = codes.ptr(y);
        for (const auto& [x0, x1] : runs)
            pelmora::remap_cells(r.shape_codes, m.hx.ptr<float>(y), m.hy.ptr<float>(y), x0, x1, BLOCK_MIXED, c + x0);
        for (const auto& [x0, x1] : reach.runs[y])
            for (int x = x0, e; x < x1; x = e) {
                const bool hidden = c[x] == 1;
                e = _first_other(c, 1, hidden, x + 1, x1);
                if (!hidden) bare.runs[y].emplace_back(x, e);
            }
    }
    const Map lm = m.layer_maps(r.back_band, bare, {sway});
    const _Layer back = _layer_on(r.back_img, r.back_a, bare.runs, lm.x, lm.y);

    std::vector<float> sbuf(W), kbuf(W);
    for (int y = 0; y < H; ++y) {
        runs.clear();
        _merge(back.shown[y], near[y], runs, _as_is);
        if (runs.empty()) continue;
        // The back hair's alpha in this row: 0 except where it shows.
        for (const auto& [x0, x1] : runs) std::fill(kbuf.begin() + x0, kbuf.begin() + x1, 0.0f);
        const float* ka = back.alpha.ptr<float>(y);
        for (const auto& [x0, x1] : back.shown[y]) std::copy(ka + x0, ka + x1, kbuf.begin() + x0);
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        const cv::Vec3b* b = back.colour.ptr<cv::Vec3b>(y);
        const float *hx = m.hx.ptr<float>(y), *hy = m.hy.ptr<float>(y);
        uchar* c = codes.ptr(y);
        for (const auto& [x0, x1] : runs) {
            // Where the back hair does not show, a 0 shape leaves the picture as a 1 does.
            _one_where_bare(c, kbuf.data(), x0, x1);
            for (int x = x0, e; x < x1; x = e) {
                const bool stays = c[x] == 1;
                e = _first_other(c, 1, stays, x + 1, x1);
                if (stays) continue;
                // The shape over [x, e): sampled where mixed (a few pixels at its edge), else 0.
                for (int i = x; i < e; ++i)
                    sbuf[i] = c[i] == BLOCK_MIXED ? pelmora::remap_linear_at(r.body_shape, hx[i], hy[i]) : 0.0f;
                _behind_body(o[x].val, b[x].val, kbuf.data() + x, sbuf.data() + x, e - x);
            }
        }
    }
}

}  // namespace

cv::Mat Rig::frame(const FrameArgs& a) const {
    // 1-3. The head map, the trunk map and the face features' shift.
    _FrameMaps maps(*this, a, w_head_box_.rect(base.size()), _box("face").rect(base.size()));
    const bool active = a.expr && !a.expr->empty() && a.eye.empty();
    const auto strongest = active ? _strongest(a.expr) : std::nullopt;

    // 4. The expression into the face.
    cv::Mat f = a.f;
    if (active && !(has_bangs() && expr_under_bangs)) f = mix_expr(f, a.expr).u8();

    // 5-8 blend pictures into the face in floating point. A weight of 0 leaves a pixel as
    // it is, so only the columns of each row where some weight is not 0 are computed.
    std::vector<_FillStep> steps = {{Patched{under}, {}, hair_fill, _box("hair_fill"), &spans.at("hair_fill")}};
    if (has_bangs()) {  // 6. the bangs underlay
        auto it = bang_under.find(a.eye);
        Patched bu{it == bang_under.end() ? bang_under.at("") : it->second};
        cv::Mat fill = bang_fill;
        Box fb = _box("bang_fill");
        const Spans* sp = &spans.at("bang_fill");
        if (active && expr_under_bangs) {
            if (strongest) bu = *under_mixes_->get(*strongest, [&] { return mix_expr(bu.img, a.expr); });
            if (strongest && expr_fill.count(strongest->first)) {
                std::tie(fill, fb) = expr_fill.at(strongest->first);
                sp = &spans.at("expr_fill:" + strongest->first);
            }
        }
        steps.push_back({bu, {}, fill, fb, sp});
    }
    if (has_brows()) {  // 7. brows out of the face
        _FillStep st{Patched{brow_nob}, {}, brow_zone, _box("brow_zone"), &spans.at("brow_zone")};
        if (active && strongest) {
            double wz = std::min(strongest->second, 1.0);
            if (_snaps(strongest->first)) wz = smoothstep(0.38, 0.46, wz);
            if (wz > 0.5) {  // the zone's weights only shrink, so its spans still hold
                const cv::Rect r = st.box.rect(base.size());
                cv::Mat keep = (_expr(strongest->first)->mask(r) - 0.8) / 0.2;
                keep = cv::max(cv::min(keep, 1.0), 0.0);
                st.w = brow_zone(r).mul(1 - keep);
                st.w_at = r.tl();
            }
        }
        steps.push_back(st);
    }
    double blush = 0;  // 8. the blush of 照れ
    if (a.expr)
        for (const auto& [n, v] : *a.expr)
            if (n == "照れ") blush = v;
    std::optional<_Blush> bl;
    if (blush > 0.01)
        bl.emplace(static_cast<float>(std::min(blush, 1.0) * BLUSH), cheek, _box("cheek").rect(base.size()), spans.at("cheek"));

    // 9. The whole face, head and trunk deformation.
    cv::Mat out = maps.deform(_fill(f, steps, bl));

    // The sway of the front and the back hair, per row.
    std::vector<float> sway_row(H, 0.0f), back_row(H, 0.0f);
    for (int y = static_cast<int>(chin); y < H; ++y) {
        if (a.sway) sway_row[y] = static_cast<float>(a.sway(y));
        back_row[y] = a.back_sway ? static_cast<float>(a.back_sway(y)) : sway_row[y];
    }

    // 10. Back hair, only outside the body's shape.
    if (!back_img.empty()) _back_hair(*this, maps, back_row, out);

    // 11. Brows, warped with the face, darkening only.
    if (has_brows()) {
        const Box box = _box("brows");
        const double face_reach = a.face ? std::hypot(a.face->x, a.face->y) : 0.0;
        const int reach = static_cast<int>(std::ceil(maps.base_reach + face_reach));
        const cv::Rect roi = box.empty() ? cv::Rect() : _grow(box.rect(base.size()), reach + 2, base.size());
        if (!roi.empty()) {
            // The layer is read within reach of roi only.
            const BrowLayer bl = brow_layer(a.expr, _grow(roi, reach + 3, base.size()));
            const Map m = maps.face_maps(roi);
            _draw_layer(out, bl.colour, bl.alpha, roi, m.x, m.y, true);
        }
    }

    // 12. Bangs.
    if (has_bangs()) {
        // They sway, and follow the face by face_bang of its shift (no shift: 0, left out).
        const _Shift sway{w_bang, bang_peak, static_cast<float>(a.bsway)};
        const _Shift fx{w_face, face_peak, a.face ? static_cast<float>(a.face_bang * a.face->x) : 0.0f};
        const _Shift fy{w_face, face_peak, a.face ? static_cast<float>(a.face_bang * a.face->y) : 0.0f};
        const _Reach reach = maps.layer_reach(bang_band, {sway, fx, fy});
        const Map lm = maps.layer_maps(bang_band, reach, {sway, fx}, a.face ? std::optional(fy) : std::nullopt);
        _draw_runs(out, bang_img.empty() ? f : bang_img, bang_a, reach.runs, lm.x, lm.y);
    }

    // 13. The long front hair.
    const _Shift sway{w_sway, sway_peak, 1.0f, &sway_row};
    const _Reach reach = maps.layer_reach(hair_band, {sway});
    const Map lm = maps.layer_maps(hair_band, reach, {sway});
    _draw_runs(out, hair_img.empty() ? f : hair_img, hair_a, reach.runs, lm.x, lm.y);
    return out;
}

void Rig::debug(const fs::path& path) const {
    cv::Mat img;
    base.convertTo(img, CV_32FC3, 0.5);
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    ch[0] += 127 * hair_a;
    ch[1] += 127 * w_head;
    cv::merge(ch, img);
    cv::Mat out = pelmora::to_u8(img);
    cv::circle(out, cv::Point(static_cast<int>(pivot.x), static_cast<int>(pivot.y)), 10, cv::Scalar(0, 0, 255), -1);
    cv::Mat both;
    cv::hconcat(out, under, both);
    pelmora::write_image(path, both);
}

}  // namespace rig
