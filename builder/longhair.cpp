#include "builder/longhair.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "builder/bangs.hpp"
#include "builder/pictures.hpp"
#include "builder/prompts.hpp"
#include "common/cli.hpp"
#include "common/drawings.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"

namespace longhair {

using namespace builder;

namespace {

// The mean of the three channels, as floats.
cv::Mat _lum(const cv::Mat& rgb) {
    std::vector<cv::Mat> p;
    cv::split(to_float(rgb), p);
    return (p[0] + p[1] + p[2]) / 3.0f;
}

// High only when all three channels are high, so it tells near-white from bright but coloured:
// (255, 250, 190) gives 190.
cv::Mat _min_channel(const cv::Mat& rgb) {
    std::vector<cv::Mat> p;
    cv::split(rgb, p);
    return cv::min(cv::min(p[0], p[1]), p[2]);
}

// Clipped to 0..255 and truncated, kept as floats.
cv::Mat _trunc(const cv::Mat& f) {
    return to_float(pelmora::to_u8(f));
}

// clip(GaussianBlur(m, sized from sigma) × k, 0, 1)
cv::Mat _soft(const cv::Mat& m, double sigma, double k) {
    // Size (0, 0) lets OpenCV choose the kernel from sigma. A k above 1 widens the full part after
    // the blur: with 1.6, a blurred weight of 0.625 already counts as 1.
    cv::Mat out;
    cv::GaussianBlur(weight(m), out, cv::Size(0, 0), sigma);
    return cv::min(cv::max(out * k, 0.0), 1.0);
}

// Only rows [y0, y1] of m kept (others 0).
cv::Mat _rows(const cv::Mat& m, int y0, int y1) {
    cv::Mat out = cv::Mat::zeros(m.size(), m.type());
    // Both ends are inclusive and cut to the picture; a band wholly outside it gives an empty mask
    // instead of an invalid row range.
    y0 = std::max(0, y0), y1 = std::min(m.rows - 1, y1);
    if (y0 <= y1) m.rowRange(y0, y1 + 1).copyTo(out.rowRange(y0, y1 + 1));
    return out;
}

// Each row y of a weight multiplied by f(y).
template <class F>
void _scale_rows(cv::Mat& w, F&& f) {
    for (int y = 0; y < w.rows; ++y) {
        // row() shares the pixels of w, so multiplying r changes w itself.
        cv::Mat r = w.row(y);
        r *= f(y);
    }
}

double _clip01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// The 8-connected components of a mask with at least `least` pixels.
cv::Mat _big_parts(const cv::Mat& m, int least) {
    // Returns 0/1, not 0/255. The background, label 0, is left out.
    cv::Mat labels, stats, cents;
    const int n = cv::connectedComponentsWithStats(m != 0, labels, stats, cents, 8);
    cv::Mat out = cv::Mat::zeros(m.size(), CV_8U);
    for (int i = 1; i < n; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) >= least) out.setTo(1, labels == i);
    return out;
}

struct Layer {
    cv::Mat colour;  // float RGB (straight)
    cv::Mat alpha;   // float 0..255
    cv::Rect at;     // where it can show (a layer of the whole picture: nothing shows outside)
};

// Expects a four-channel float picture; _join is its inverse. The pair converts between this form
// and the RGBA pictures that the parts_lib calls take and return.
Layer _split(const cv::Mat& rgba) {
    std::vector<cv::Mat> p;
    cv::split(rgba, p);
    Layer l;
    cv::merge(std::vector<cv::Mat>{p[0], p[1], p[2]}, l.colour);
    l.alpha = p[3];
    return l;
}

cv::Mat _join(const Layer& l) {
    std::vector<cv::Mat> p;
    cv::split(l.colour, p);
    p.push_back(l.alpha);
    cv::Mat out;
    cv::merge(p, out);
    return out;
}

cv::Mat over_layer(const cv::Mat& dst, const Layer& l) {
    return mix(dst, l.colour, l.alpha / 255.0f);
}

}  // namespace

fs::path folder(const fs::path& C, bool root) {
    return C / "codex" / drawings::long_hair_folder(root);
}

Plan build_longhair_crops(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info,
                          bool root) {
    const cv::Mat tint =
        lipsync::align(base, pelmora::read_rgb(C / "codex" / drawings::tint_long_hair(root)));
    Plan plan;
    plan.green = parts_lib::hue_mask(base, tint, 60);
    plan.blue = parts_lib::hue_mask(base, tint, 120);
    const fs::path dir = folder(C, root);
    pelmora::make_dirs(dir);
    pelmora::write_image(dir / "範囲_前.png", plan.green * 255);
    pelmora::write_image(dir / "範囲_後ろ.png", plan.blue * 255);
    const auto mouth = info["mouth"].get<std::array<double, 4>>();
    const int W = base.cols, H = base.rows;
    const int cx = static_cast<int>(mouth[0]) + static_cast<int>(mouth[2]) / 2;
    pelmora::ojson boxes = pelmora::ojson::object();
    for (const auto& [side, c0, c1] : {std::tuple("左", 0, cx), std::tuple("右", cx, W)}) {
        if (c1 <= c0) continue;
        const cv::Rect cols(c0, 0, c1 - c0, H);
        const cv::Mat hair = (plan.green(cols) | plan.blue(cols)) != 0;
        if (cv::countNonZero(hair) < 500) continue;
        const cv::Rect r = cv::boundingRect(hair) + cv::Point(c0, 0);
        const parts_lib::Box box = {std::max(0, r.x - 30), std::max(0, r.y - 30),
                                    std::min(W, r.br().x - 1 + 30), std::min(H, r.br().y - 1 + 30)};
        plan.crops.emplace_back(side, box);
        boxes[side] = box;
        const std::string s = side;
        pelmora::write_image(dir / ("切り出し_" + s + ".png"),
                             bangs::upscale_crop(base, box, 1536));
        pelmora::write_image(dir / ("塗り_" + s + ".png"), bangs::upscale_crop(tint, box, 1536));
        for (const auto& [part, prompt, mask] : {std::tuple("前", &prompts::FRONT, &plan.green),
                                                 std::tuple("後ろ", &prompts::BACK, &plan.blue)})
            if (cv::countNonZero((*mask)(cols)) >= 300)
                plan.requests.push_back(
                    {*prompt,
                     dir / (std::string(part) + "_" + s + ".png"),
                     {dir / ("切り出し_" + s + ".png"), dir / ("塗り_" + s + ".png")}});
    }
    pelmora::write_file_atomic(dir / "crops.json", pelmora::json_line(boxes));
    return plan;
}

namespace {

// One assembly of the long-hair parts: the body (the picture with the long hair taken away) and
// its shape, the background, the front and back hair layers fitted from their drawings, then
// the seam and the repairs, each a step over the state they share.
struct Assembly {
    const fs::path& C;
    const cv::Mat& base;
    const cv::Mat &green, &blue;
    const Crops& crops;
    double chin;
    bool root;
    const Seam& seam;
    int W = base.cols, H = base.rows, ic = static_cast<int>(chin);
    cv::Mat lb = _lum(base), hair = (green | blue) != 0;
    cv::Mat R;                  // the hair region (below the seam for the chin cut)
    cv::Mat body;               // float RGB
    cv::Mat figure, shape_raw;  // the base's figure; the body's shape
    cv::Mat shape;              // that shape with the light parts kept
    cv::Mat shape_soft;         // the body's shape as a soft weight
    cv::Vec3f bg;               // the background colour
    Layer front, back;

    // The body: the picture behind the hair, its colour offset taken out, over the hair region.
    void make_body() {
        const cv::Mat bob =
            lipsync::align(base, pelmora::read_rgb(C / "codex" / drawings::no_long_hair(root)));
        R = dilated(hair, 25);
        if (!root) R.rowRange(0, std::clamp(ic + seam.fade_px, 0, H)).setTo(0);
        const cv::Mat same = (R != 0) & ~hair & (_min_channel(base) < 200) &
                             (pelmora::max_channel_diff(base, bob) < 30);
        cv::Scalar offset(0, 0, 0);
        if (cv::countNonZero(same) > 200) offset = cv::mean(base, same) - cv::mean(bob, same);
        cv::Mat Rf;
        cv::GaussianBlur(weight(R), Rf, cv::Size(seam.blur, seam.blur), 0);
        cv::Mat bobc = cv::min(cv::max(to_float(bob) + offset, 0.0), 255.0);
        body = _trunc(mix(base, bobc, Rf));
    }

    // The body's shape, with light parts of the figure that lost their dark hair kept, and the
    // background colour (the median of the background).
    void make_shape() {
        figure = parts_lib::body_shape(base) != 0;
        shape_raw = parts_lib::body_shape(pelmora::to_u8(body)) != 0;
        cv::Mat holes = figure & ~shape_raw & (_min_channel(base) > 150) & ~dilated(green != 0, 9) &
                        dilated(blue != 0, 31) & eroded(figure, 15);
        const double blue_light = cv::countNonZero(blue) ? cv::mean(lb, blue != 0)[0] : 255.0;
        if (blue_light > 150) holes.setTo(0);
        shape = shape_raw | opened(holes, 5);
        cv::GaussianBlur(weight(eroded(shape, 5)), shape_soft, cv::Size(5, 5), 0);
        bg = parts_lib::median_over(base, ~figure).value_or(cv::Vec3f(255, 255, 255));
    }

    // The background colour as a float RGB picture (made when needed: it is as large as any).
    cv::Mat background() const { return cv::Mat(H, W, CV_32FC3, cv::Scalar(bg[0], bg[1], bg[2])); }

    // One side of one layer fitted from its drawing onto the base, faded in at its top and
    // coloured like the base; none when it was not drawn. Worked out on the side's own window
    // of the picture: nothing of it shows outside.
    std::optional<Layer> fit_side(const std::string& part, const cv::Mat& target, bool clip,
                                  const std::string& side, const parts_lib::Box& box,
                                  parts_lib::FitCache& fits) const {
        const fs::path drawing = folder(C, root) / (part + "_" + side + ".png");
        if (!fs::is_regular_file(drawing)) return std::nullopt;
        cv::Mat fit;  // the back hair is fitted only where it shows beside the figure
        if (part == "後ろ") fit = 1.0f - weight(shape);
        const cv::Rect br = box.rect();
        std::pair<double, double> fade(chin - 45, chin - 5);
        if (root) {
            const cv::Rect first = cv::boundingRect(hair(br));
            const double top = box.y0 + (first.empty() ? 0 : first.y);
            fade = {top - 5, top + 20};
        }
        const parts_lib::Fitted fitted =
            parts_lib::align_part(base, drawing, box, target, fit, clip, fade, &fits);
        Layer l = _split(fitted.layer);
        if (!root) {
            cv::Mat rows;
            cv::reduce(l.alpha, rows, 1, cv::REDUCE_MAX);
            int first = -1;
            for (int y = 0; y < rows.rows && first < 0; ++y)
                if (rows.at<float>(y) > 13) first = y;
            if (first >= 0)
                _scale_rows(l.alpha, [&](int y) { return _clip01((y - first) / 45.0); });
        }
        // The target inside the box only (the window reaches a few pixels beyond it).
        const cv::Rect at = fitted.at;
        cv::Mat in_box = cv::Mat::zeros(at.size(), CV_8U);
        target(br).copyTo(in_box(br - at.tl()));
        Layer out = _split(parts_lib::color_match(_join(l), base(at), in_box, figure(at)));
        out.at = at;  // the layer covers its window only
        return out;
    }

    // A layer from its sides, fitted one after the other (two fits side by side would hold twice
    // the memory for little time), laid over each other in order.
    Layer hair_layer(const std::string& part, const cv::Mat& target, bool clip,
                     parts_lib::FitCache& fits) const {
        cv::Mat acc = cv::Mat::zeros(H, W, CV_32FC3), acc_a = cv::Mat::zeros(H, W, CV_32F);
        cv::Rect at;
        for (const auto& [side, box] : crops) {
            const std::optional<Layer> s = fit_side(part, target, clip, side, box, fits);
            if (!s) continue;
            at |= s->at;
            cv::Mat acc_at = acc(s->at), acc_a_at = acc_a(s->at);
            const cv::Mat a_new = s->alpha / 255.0f, a_old = acc_a_at / 255.0f;
            mix(acc_at, s->colour, a_new).copyTo(acc_at);
            cv::Mat((a_old + a_new.mul(1.0f - a_old)) * 255.0f).copyTo(acc_a_at);
        }
        cv::Mat div = cv::max(acc_a / 255.0f, 0.001f), div3;
        cv::merge(std::vector<cv::Mat>{div, div, div}, div3);
        return Layer{acc / div3, acc_a, at};
    }

    // The front and back hair. The back hair then takes the base's brightness and opacity where
    // it shows beside the figure.
    void make_layers() {
        parts_lib::FitCache fits(folder(C, root) / "合わせた位置.json");
        front = hair_layer("前", green, true, fits);
        back = hair_layer("後ろ", blue, false, fits);
        fits.save();
        // On the window that holds the back hair and where it shows beside the figure (outside
        // it the layer stays empty).
        const cv::Mat vis = blue & ~shape_raw & 1;
        if (const cv::Rect at = back.at | cv::boundingRect(vis); !at.empty()) {
            const Layer seen = _split(parts_lib::match_visible(
                _join({back.colour(at), back.alpha(at)}), base(at), vis(at), bg, figure(at)));
            seen.colour.copyTo(back.colour(at));
            seen.alpha.copyTo(back.alpha(at));
        }
        cv::Mat near;
        cv::GaussianBlur(weight(dilated(hair, 15) | figure), near, cv::Size(9, 9), 0);
        back.alpha = back.alpha.mul(near);
        if (!root)
            _scale_rows(back.alpha, [&](int y) { return _clip01((y - (chin - 10)) / 30.0); });
    }

    cv::Mat compose(const cv::Mat& b) const {
        return over_layer(mix(over_layer(background(), back), b, shape_soft), front);
    }

    // The seam of a chin cut: beside the figure the body fades into the back hair over the
    // rows below the cut, and light lines left there (and, with the patch, at the cut itself)
    // take the base picture back.
    void mend_seam() {
        const cv::Mat backcomp = over_layer(background(), back);
        const int probe = std::min(H - 1, ic + 97);  // a row well below the chin
        const int y0 = ic + seam.fade_px - 31;
        for (int y = std::max(0, y0); y < std::min(H, y0 + 49); ++y) {
            const float t = static_cast<float>(_clip01((y - y0) / 20.0));
            for (int x = 0; x < W; ++x)
                if (shape_soft.at<float>(probe, x) < 0.04f)
                    body.at<cv::Vec3f>(y, x) =
                        body.at<cv::Vec3f>(y, x) * (1 - t) + backcomp.at<cv::Vec3f>(y, x) * t;
        }
        body = _trunc(body);
        const cv::Mat lc = _lum(mix(backcomp, body, shape_soft));
        cv::Mat bad = _rows((lb < 80) & (lc > lb + 60), ic + 37, ic + 88);
        bad = _rows(dilated(bad, 7), ic + 37, ic + 88) & (lb < 120);
        cv::Mat w = _soft(bad, 2.0, 1.6);
        body = _trunc(mix(body, base, w));
        shape_soft = cv::max(shape_soft, w);
        if (seam.patch) {
            const cv::Mat comp2 = over_layer(mix(backcomp, body, shape_soft), front);
            const int ys = ic + seam.fade_px;
            cv::Mat bad2 = _rows((lb < 130) & (_lum(comp2) > lb + 25), ys - 18, ys + 18);
            bad2 = _rows(dilated(bad2, 9), ys - 18, ys + 18) & (lb < 150);
            const cv::Mat w2 = _soft(bad2, 2.0, 1.6);
            body = mix(body, base, w2);
            shape_soft = cv::max(shape_soft, w2);
        }
    }

    // Stains (the body much darker than a light picture outside the hair region), and light or
    // dark areas of the picture the parts lost, given back from the base picture.
    void repair() {
        if (const cv::Mat stain = opened((_lum(body) < lb - 60) & (lb > 150) & (R == 0), 3);
            cv::countNonZero(stain) > 0)
            body = mix(body, base, _soft(dilated(stain, 7), 2.0, 1.5));
        const cv::Mat below = _rows(cv::Mat(H, W, CV_8U, cv::Scalar(255)), ic - 20, H - 1);
        {
            const cv::Mat kept = _big_parts(
                opened(eroded(lb > 140, 9) & (lb - _lum(compose(body)) > 70) & below, 5), 400);
            if (const int n = cv::countNonZero(kept); n > 0) {
                const cv::Mat fw = _soft(dilated(kept, 13), 2.0, 1.5);
                body = mix(body, base, fw);
                shape_soft = cv::max(shape_soft, fw);
                front.alpha = front.alpha.mul(1.0f - fw);
                back.alpha = back.alpha.mul(1.0f - fw);
                pelmora::say("\u3000自動修復: 元の絵は明るいのに髪の部品が暗く写る所 " +
                             std::to_string(n) + "px を、元の絵に戻した");
            }
        }
        {
            const cv::Mat kept = _big_parts(
                opened(eroded(lb < 110, 5) & (_lum(compose(body)) - lb > 70) & below, 3), 150);
            if (const int n = cv::countNonZero(kept); n > 0) {
                const cv::Mat fw2 = _soft(dilated(kept, 9), 1.5, 1.5);
                body = mix(body, base, fw2);
                shape_soft = cv::max(shape_soft, fw2);
                pelmora::say("\u3000自動修復: 元の絵は暗い（髪・ベルト）のに明るく消えている所 " +
                             std::to_string(n) + "px を、元の絵に戻した");
            }
        }
    }

    void write() const {
        const fs::path out = C / "部品" / "長い髪";
        pelmora::make_dirs(out);
        pelmora::write_image(out / "本体.png", pelmora::to_u8(body));
        pelmora::write_image(out / "本体の形.png", pelmora::to_u8(shape_soft * 255.0f));
        pelmora::write_image(out / "前の髪.png", pelmora::to_u8(_join(front)));
        pelmora::write_image(out / "後ろ髪.png", pelmora::to_u8(_join(back)));
        pelmora::write_file_atomic(
            out / "背景色.json",
            pelmora::json_line(pelmora::ojson{static_cast<int>(bg[0]), static_cast<int>(bg[1]),
                                              static_cast<int>(bg[2])}));
        pelmora::write_image(out / "重ねた結果.png", pelmora::to_u8(compose(body)));
    }
};

}  // namespace

void finish_longhair(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info,
                     const cv::Mat& green, const cv::Mat& blue, const Crops& crops, double chin,
                     bool root, const Seam& seam) {
    (void)info;
    Assembly a{C, base, green, blue, crops, chin, root, seam};
    a.make_body();
    a.make_shape();
    a.make_layers();
    if (!root) a.mend_seam();
    a.repair();
    a.write();
}

}  // namespace longhair
