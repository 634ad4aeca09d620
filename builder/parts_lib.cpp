#include "builder/parts_lib.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>

#include "anim/rig.hpp"
#include "common/cli.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/text.hpp"

namespace parts_lib {

namespace {

std::vector<cv::Mat> _planes(const cv::Mat& m) {
    std::vector<cv::Mat> p;
    cv::split(m, p);
    return p;
}

// The layer's colour stored to 8 bits (clipped, truncated).
cv::Mat _colour8(const cv::Mat& layer) {
    auto p = _planes(layer);
    p.resize(3);
    cv::Mat rgb;
    cv::merge(p, rgb);
    return pelmora::to_u8(rgb);
}

// The layer's colour replaced, in place, by an 8-bit RGB picture; alpha kept.
void _recolour(cv::Mat& layer, const cv::Mat& rgb8) {
    cv::Mat f;
    rgb8.convertTo(f, CV_32FC3);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&f, 1, &layer, 1, from_to, 3);
}

// A copy of the layer with its colour replaced by an 8-bit RGB picture; alpha kept.
cv::Mat _with_colour(const cv::Mat& layer, const cv::Mat& rgb8) {
    cv::Mat out = layer.clone();
    _recolour(out, rgb8);
    return out;
}

cv::Mat _lab(const cv::Mat& rgb8) {
    cv::Mat lab;
    cv::cvtColor(rgb8, lab, cv::COLOR_RGB2Lab);
    return lab;
}

// Lab planes (float) back to 8-bit RGB, each clipped to 0..255 and truncated first.
cv::Mat _rgb_from_lab(const std::vector<cv::Mat>& lab) {
    cv::Mat f, rgb;
    cv::merge(lab, f);
    cv::cvtColor(pelmora::to_u8(f), rgb, cv::COLOR_Lab2RGB);
    return rgb;
}

// The values of a one-channel picture where mask (0/1) is set, as floats.
std::vector<float> _values(const cv::Mat& m, const cv::Mat& mask) {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    std::vector<float> out;
    for (int y = 0; y < f.rows; ++y) {
        const float* p = f.ptr<float>(y);
        const uchar* k = mask.ptr<uchar>(y);
        for (int x = 0; x < f.cols; ++x)
            if (k[x]) out.push_back(p[x]);
    }
    return out;
}

// Every value of m (one channel) mapped from the distribution `from` onto `to`.
cv::Mat _mapped(const cv::Mat& m, const std::vector<float>& from, const std::vector<float>& to) {
    const auto pf = percentiles(from), pt = percentiles(to);
    cv::Mat f;
    m.convertTo(f, CV_32F);
    for (auto it = f.begin<float>(); it != f.end<float>(); ++it) *it = map_through(*it, pf, pt);
    return f;
}

std::pair<double, double> _mean_sd(const std::vector<float>& v) {
    double s = 0, ss = 0;
    for (float x : v) s += x;
    const double mean = s / v.size();
    for (float x : v) ss += (x - mean) * (x - mean);
    return {mean, std::sqrt(ss / v.size())};
}

cv::Mat _mask(const cv::Mat& m) {
    return m != 0;
}

std::string _matrix_text(const cv::Matx23d& M) {
    std::string out = "[";
    for (int r = 0; r < 2; ++r) {
        out += r ? ", [" : "[";
        for (int c = 0; c < 3; ++c)
            out +=
                (c ? ", " : "") + pelmora::real_text(std::nearbyint(M(r, c) * 1000) / 1000 + 0.0);
        out += "]";
    }
    return out + "]";
}

}  // namespace

cv::Mat premul(const cv::Mat& rgba) {
    CV_Assert(rgba.channels() == 4);
    cv::Mat f;
    rgba.convertTo(f, CV_32FC4);
    auto p = _planes(f);
    for (int c = 0; c < 3; ++c) p[c] = p[c].mul(p[3]) / 255.0f;
    cv::merge(p, f);
    return f;
}

cv::Mat unpremul(const cv::Mat& pm) {
    auto p = _planes(pm);
    const cv::Mat a = p[3] / 255.0f, shown = a > 0.001f;
    const cv::Mat div = cv::max(a, 0.001f);
    for (int c = 0; c < 3; ++c) {
        cv::Mat v = p[c] / div;
        p[c] = cv::Mat::zeros(v.size(), CV_32F);
        v.copyTo(p[c], shown);
    }
    cv::Mat out;
    cv::merge(p, out);
    return out;
}

cv::Mat hue_mask(const cv::Mat& base, const cv::Mat& tinted, int hue, int tol, int min_area) {
    return rig::hue_region(base, tinted, hue, tol, min_area);
}

cv::Mat body_shape(const cv::Mat& img) {
    std::vector<cv::Mat> p = _planes(img);
    const cv::Mat white = (p[0] > 235) & (p[1] > 235) & (p[2] > 235);
    cv::Mat labels;
    const int n = cv::connectedComponents(white, labels, 8);
    std::vector<uchar> background(n, 0);
    const int H = img.rows, W = img.cols;
    auto mark = [&](int y, int x) {
        if (const int l = labels.at<int>(y, x); l > 0) background[l] = 1;
    };
    for (int x = 0; x < W; ++x) mark(0, x), mark(H - 1, x);
    for (int y = 0; y < H; ++y) mark(y, 0), mark(y, W - 1);
    cv::Mat out(img.size(), CV_8U);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out.at<uchar>(y, x) = !background[labels.at<int>(y, x)];
    return out;
}

namespace {

// 64-bit FNV-1a over byte ranges.
struct Digest {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    void add(const cv::Mat& m) {
        for (int y = 0; y < m.rows; ++y) add(m.ptr(y), m.cols * m.elemSize());
    }
};

std::string _fit_key(const fs::path& drawing, const Box& crop, int W, int H, const cv::Mat& target,
                     const cv::Mat& shape) {
    Digest d;
    const std::string bytes = pelmora::read_file(drawing);
    d.add(bytes.data(), bytes.size());
    const int corners[4] = {crop.x0, crop.y0, crop.x1, crop.y1};
    d.add(corners, sizeof corners);
    const int size[2] = {W, H};
    d.add(size, sizeof size);
    d.add(target);
    d.add(shape);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d.h));
    return hex;
}

}  // namespace

FitCache::FitCache(fs::path file) : file_(std::move(file)), entries_(pelmora::ojson::object()) {
    try {
        if (fs::is_regular_file(file_)) entries_ = pelmora::read_json(file_);
    } catch (const std::exception&) {
    }
    if (!entries_.is_object()) entries_ = pelmora::ojson::object();
}

std::optional<pelmora::ojson> FitCache::get(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return *it;
}

void FitCache::put(const std::string& key, pelmora::ojson value) {
    entries_.erase(key);
    entries_[key] = std::move(value);
}

void FitCache::save() const {
    constexpr size_t KEEP = 64;
    pelmora::ojson out = pelmora::ojson::object();
    size_t skip = entries_.size() > KEEP ? entries_.size() - KEEP : 0;
    for (const auto& [k, v] : entries_.items())
        if (skip > 0)
            --skip;
        else
            out[k] = v;
    pelmora::write_file_atomic(file_, pelmora::json_line(out));
}

namespace {

// A motion found on a window whose corner is at o, in whole-picture positions:
// q = A (p − o) + t + o.
cv::Matx23d _from_window(const cv::Matx23d& m, cv::Point o) {
    cv::Matx23d out = m;
    out(0, 2) += o.x - m(0, 0) * o.x - m(0, 1) * o.y;
    out(1, 2) += o.y - m(1, 0) * o.x - m(1, 1) * o.y;
    return out;
}

// An affine fit of the drawing's shape (src) onto the target's (tgt), used only near the
// identity; the identity when the fit fails or strays. The shapes lie on a window of the picture
// whose corner is at `corner`. The fit's result (the matrix in whole-picture positions, or
// OpenCV's message when it did not converge) is kept in the cache under key.
cv::Matx23d _shape_fit(const cv::Mat& tgt, const cv::Mat& src, cv::Point corner,
                       const std::string& key, FitCache* cache) {
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    pelmora::ojson result;
    if (auto known = cache ? cache->get(key) : std::nullopt) {
        result = *known;
    } else {
        try {
            cv::findTransformECC(
                tgt, src, warp, cv::MOTION_AFFINE,
                cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 200, 1e-6),
                cv::noArray(), 5);
            const cv::Matx23d whole = _from_window(cv::Matx23f(warp.ptr<float>()), corner);
            result = std::vector<float>(whole.val, whole.val + 6);
        } catch (const cv::Exception& e) {
            result = e.what();
        }
        if (cache) cache->put(key, result);
    }
    if (result.is_string()) {
        pelmora::say("  位置合わせに失敗: " + result.get<std::string>());
        return cv::Matx23d(1, 0, 0, 0, 1, 0);
    }
    cv::Matx23d fit;
    for (int i = 0; i < 6; ++i) fit(i / 3, i % 3) = result.at(i).get<float>();
    if (std::abs(fit(0, 1)) < 0.06 && std::abs(fit(1, 0)) < 0.06 && fit(0, 0) > 0.9 &&
        fit(0, 0) < 1.1 && fit(1, 1) > 0.9 && fit(1, 1) < 1.1)
        return fit;
    pelmora::say("  位置合わせの結果がゆがみすぎ → 使わない " + _matrix_text(fit));
    return cv::Matx23d(1, 0, 0, 0, 1, 0);
}

// A placed layer's alpha (the layer lies at `at` in the picture) cut to a widened, softened
// target and faded in by rows. The softened target is worked out on a window 16 pixels wider
// than the layer's (the dilation and the blur reach 6 + 10), so it is what it would be on the
// whole picture.
void _cut_alpha(cv::Mat& layer, const cv::Rect& at, const cv::Mat& target, bool clip,
                const std::optional<std::pair<double, double>>& fade) {
    auto p = _planes(layer);
    cv::Mat a = p[3] / 255.0f;
    if (clip) {
        const cv::Rect e = pelmora::around(at, 16, target.size());
        cv::Mat grown, soft;
        cv::dilate(target(e).clone(), grown, cv::Mat::ones(13, 13, CV_8U));
        grown.convertTo(soft, CV_32F);
        cv::GaussianBlur(soft, soft, cv::Size(21, 21), 0);
        soft = cv::min(cv::max(soft * 1.6, 0.0), 1.0);
        a = a.mul(soft(at - e.tl()));
    }
    if (fade)
        for (int y = 0; y < layer.rows; ++y)
            a.row(y) *= rig::smoothstep(fade->first, fade->second, static_cast<double>(y + at.y));
    p[3] = a * 255.0f;
    cv::merge(p, layer);
}

}  // namespace

Fitted align_part(const cv::Mat& base, const fs::path& gen_path, const Box& crop,
                  const cv::Mat& target, const cv::Mat& fit_mask, bool clip,
                  const std::optional<std::pair<double, double>>& fade, FitCache* cache) {
    const auto [x0, y0, x1, y1] = crop;
    const int cw = x1 - x0, ch = y1 - y0, W = base.cols, H = base.rows;
    const cv::Rect cr(x0, y0, cw, ch);
    // The drawing premultiplied, reduced to the crop and placed there.
    // (A drawing at the tool's own size: only the region where it placed the crop counts.)
    const cv::Mat whole = pelmora::read_rgba(gen_path);
    const cv::Mat drawn = premul(whole(pelmora::framed_region(whole.size(), cv::Size(cw, ch))));
    const int gw = drawn.cols, gh = drawn.rows;
    const double Sx = static_cast<double>(gw) / cw, Sy = static_cast<double>(gh) / ch;
    cv::Mat small;
    cv::resize(drawn, small, cv::Size(cw, ch), 0, 0, cv::INTER_AREA);
    // The two shapes, blurred, on a window around the crop: both are zero outside the crop, and
    // the margin leaves room for the blur and for the drawing's misplacement (a tenth of the
    // crop and more), so the fit sees what it would see on the whole picture, at a fraction of
    // the memory and time.
    const int margin = 16 + std::max(cw, ch) / 5;
    const cv::Rect win = pelmora::around(cr, margin, base.size());
    const cv::Rect in_win = cr - win.tl();
    cv::Mat src = cv::Mat::zeros(win.size(), CV_32F), tgt = cv::Mat::zeros(win.size(), CV_32F);
    cv::Mat small_alpha;
    cv::extractChannel(small, small_alpha, 3);
    cv::Mat src_in_crop = src(in_win);
    cv::Mat(small_alpha > 128).convertTo(src_in_crop, CV_32F, 1.0 / 255);
    cv::Mat t8 = cv::Mat::zeros(win.size(), CV_8U);
    target(cr).copyTo(t8(in_win));
    t8.convertTo(tgt, CV_32F);
    // Both shapes are weighed alike: a shape compared where the other one is hidden never fits.
    if (!fit_mask.empty()) {
        cv::Mat fm;
        fit_mask(win).convertTo(fm, CV_32F);
        src = src.mul(fm);
        tgt = tgt.mul(fm);
    }
    // What the fit reads: the drawing, the crop, and both shapes inside the crop.
    const std::string key = cache ? _fit_key(gen_path, crop, W, H, t8(in_win), src(in_win)) : "";
    cv::GaussianBlur(src, src, cv::Size(31, 31), 0);
    cv::GaussianBlur(tgt, tgt, cv::Size(31, 31), 0);
    const cv::Matx23d M = _shape_fit(tgt, src, win.tl(), key, cache);
    // One warp at the drawing's own resolution.
    cv::Mat mx(gh, gw, CV_32F), my(gh, gw, CV_32F);
    for (int j = 0; j < gh; ++j)
        for (int i = 0; i < gw; ++i) {
            const double U = (i + 0.5) / Sx - 0.5 + x0, V = (j + 0.5) / Sy - 0.5 + y0;
            const double qx = M(0, 0) * U + M(0, 1) * V + M(0, 2),
                         qy = M(1, 0) * U + M(1, 1) * V + M(1, 2);
            mx.at<float>(j, i) = static_cast<float>((qx - x0 + 0.5) * Sx - 0.5);
            my.at<float>(j, i) = static_cast<float>((qy - y0 + 0.5) * Sy - 0.5);
        }
    cv::Mat warped;
    cv::remap(drawn, warped, mx, my, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Reduced once to the crop, placed, straight alpha, 0..255. The layer is kept over the crop
    // and a few pixels around it (zero there), so that what looks at its neighbours (an erosion
    // of where it shows) sees it as it lies in the whole picture.
    cv::resize(warped, small, cv::Size(cw, ch), 0, 0, cv::INTER_AREA);
    const cv::Rect at = pelmora::around(cr, 4, base.size());
    cv::Mat layer = cv::Mat::zeros(at.size(), CV_32FC4);
    cv::Mat straight = unpremul(small);
    cv::min(cv::max(straight, 0.0), 255.0, straight);
    straight.copyTo(layer(cr - at.tl()));
    _cut_alpha(layer, at, target, clip, fade);
    return {layer, M, at};
}

cv::Mat Fitted::whole(cv::Size picture) const {
    cv::Mat out = cv::Mat::zeros(picture, layer.type());
    layer.copyTo(out(at));
    return out;
}

cv::Mat color_match(const cv::Mat& part, const cv::Mat& base, const cv::Mat& target) {
    return color_match(part, base, target, body_shape(base));
}

cv::Mat color_match(const cv::Mat& part, const cv::Mat& base, const cv::Mat& target,
                    const cv::Mat& figure) {
    const auto p = _planes(part);
    // The same pixels on both sides: well inside where the layer shows. Base pixels the layer
    // leaves out (a faded top holding the hair's highlight), or its edges, where the base may show
    // skin beside a strand, would stretch the layer's brightest hair into light streaks.
    const cv::Mat layer_px = (p[3] > 128) & _mask(target);
    cv::Mat inner;
    cv::erode(layer_px, inner, cv::Mat::ones(5, 5, CV_8U));
    const cv::Mat base_px = inner & _mask(figure);
    if (cv::countNonZero(layer_px) < 100 || cv::countNonZero(base_px) < 100) return part.clone();
    const auto ll = _planes(_lab(_colour8(part))), lb = _planes(_lab(base));
    std::vector<cv::Mat> out(3);
    out[0] = _mapped(ll[0], _values(ll[0], layer_px), _values(lb[0], base_px));
    for (int c = 1; c < 3; ++c) {
        const auto [ma, sa] = _mean_sd(_values(ll[c], layer_px));
        const auto [mb, sb] = _mean_sd(_values(lb[c], base_px));
        const double k = std::clamp(sb / (sa + 1e-6), 0.7, 1.1);
        ll[c].convertTo(out[c], CV_32F, k, mb - ma * k);
    }
    return _with_colour(part, _rgb_from_lab(out));
}

cv::Mat match_visible(const cv::Mat& part, const cv::Mat& base, const cv::Mat& vis,
                      const cv::Vec3f& bg) {
    return match_visible(part, base, vis, bg, body_shape(base));
}

cv::Mat match_visible(const cv::Mat& part, const cv::Mat& base, const cv::Mat& vis,
                      const cv::Vec3f& bg, const cv::Mat& figure) {
    // Thin strands more opaque.
    cv::Mat layer, src_px;
    {
        auto p = _planes(part);
        cv::Mat a = p[3] / 255.0f;
        cv::pow(1.0f - a, 1.6, a);
        p[3] = 255.0f * (1.0f - a);
        src_px = p[3] > 128;
        cv::merge(p, layer);
    }
    const cv::Mat lb = _planes(_lab(base))[0];
    // Brightness of the whole hair onto the base's visible hair, capped at its 99th percentile.
    const cv::Mat dst_px = _mask(vis) & _mask(figure);
    if (cv::countNonZero(src_px) > 100 && cv::countNonZero(dst_px) > 100) {
        auto lab = _planes(_lab(_colour8(layer)));
        std::vector<cv::Mat> f(3);
        const std::vector<float> target = _values(lb, dst_px);
        f[0] = _mapped(lab[0], _values(lab[0], src_px), target);
        f[0] = cv::min(f[0], percentiles(target)[99]);
        lab[1].convertTo(f[1], CV_32F);
        lab[2].convertTo(f[2], CV_32F);
        _recolour(layer, _rgb_from_lab(f));
    }
    // Three passes that only darken: the layer over the background, as seen where the hair
    // shows, mapped onto the base there.
    const cv::Mat seen = _mask(vis);
    if (cv::countNonZero(seen) == 0) return layer;
    for (int pass = 0; pass < 3; ++pass) {
        cv::Mat lc;
        {
            auto q = _planes(layer);
            const cv::Mat w = q[3] / 255.0f;
            std::vector<cv::Mat> comp(3);
            for (int c = 0; c < 3; ++c) comp[c] = q[c].mul(w) + bg[c] * (1.0f - w);
            cv::Mat comp_rgb;
            cv::merge(comp, comp_rgb);
            lc = _planes(_lab(pelmora::to_u8(comp_rgb)))[0];
        }
        auto lab = _planes(_lab(_colour8(layer)));
        std::vector<cv::Mat> f(3);
        const cv::Mat mapped = _mapped(lab[0], _values(lc, seen), _values(lb, seen));
        lab[0].convertTo(f[0], CV_32F);
        f[0] = cv::min(f[0], mapped);
        lab[1].convertTo(f[1], CV_32F);
        lab[2].convertTo(f[2], CV_32F);
        _recolour(layer, _rgb_from_lab(f));
    }
    return layer;
}

cv::Mat over(const cv::Mat& dst, const cv::Mat& rgba) {
    auto p = _planes(rgba);
    const cv::Mat a = p[3] / 255.0f;
    p.resize(3);
    cv::Mat rgb;
    cv::merge(p, rgb);
    return pelmora::mix(dst, rgb, a);
}

std::optional<cv::Vec3f> median_over(const cv::Mat& rgb, const cv::Mat& mask) {
    if (cv::countNonZero(mask) == 0) return std::nullopt;
    const auto p = _planes(rgb);
    cv::Vec3f out;
    for (int c = 0; c < 3; ++c) {
        std::vector<float> v = _values(p[c], mask);
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        out[c] = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    return out;
}

std::vector<double> percentiles(std::vector<float> values) {
    std::vector<double> out(101, 0.0);
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const double last = static_cast<double>(values.size() - 1);
    for (int q = 0; q <= 100; ++q) {
        const double at = q / 100.0 * last;
        const size_t lo = static_cast<size_t>(std::floor(at)),
                     hi = std::min(lo + 1, values.size() - 1);
        out[q] = values[lo] + (at - lo) * (static_cast<double>(values[hi]) - values[lo]);
    }
    return out;
}

float map_through(float v, const std::vector<double>& from, const std::vector<double>& to) {
    // A run of equal source percentiles (a flat colour has many) is one knot whose target is
    // the one at the middle of the run; values beside it lead up to that knot. Mapping a run to
    // its end instead sends values a hair apart to targets far apart: speckles on flat areas.
    const double x = v;
    auto knot = [&](double at) {
        const size_t a = std::lower_bound(from.begin(), from.end(), at) - from.begin();
        const size_t b = std::upper_bound(from.begin(), from.end(), at) - from.begin();
        const size_t i = (a + b - 1) / 2;  // the middle; between two when the run is even
        return (a + b - 1) % 2 ? (to[i] + to[i + 1]) / 2 : to[i];
    };
    const size_t lo = std::lower_bound(from.begin(), from.end(), x) - from.begin();
    if (lo < from.size() && from[lo] == x) return static_cast<float>(knot(x));
    if (lo == 0) return static_cast<float>(to.front());
    if (lo == from.size()) return static_cast<float>(to.back());
    const double t = (x - from[lo - 1]) / (from[lo] - from[lo - 1]);
    const double left = knot(from[lo - 1]);
    return static_cast<float>(left + t * (knot(from[lo]) - left));
}

}  // namespace parts_lib
