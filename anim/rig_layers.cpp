// The rig's hair layers (long-hair parts, bangs) and face layers (brows, expressions).
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "anim/morph.hpp"
#include "anim/rig.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "common/matte.hpp"
#include "common/parallel.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/timing.hpp"

namespace rig {

using pelmora::Error;

// A name listed here acts almost as a switch: mix_expr and _filled_face pass its strength through
// smoothstep(0.38, 0.46), so 0.3 shows nothing and 0.5 shows it in full. Other names fade in
// proportion, unless use_expressions adds them to snap_extra.
const std::vector<std::string> SNAP_EXPR = {"喜び",   "微笑",   "怒り",     "照れ",     "真剣",
                                            "驚き",   "ジト目", "悲しみ",   "視線上",   "視線下",
                                            "視線右", "視線左", "にっこり", "視線右小", "視線左小"};

namespace {

// Byte 0 becomes exactly 0.0, which the tests for a non-zero alpha or weight rely on.
cv::Mat _float01(const cv::Mat& grey) {
    cv::Mat f;
    grey.convertTo(f, CV_32F, 1.0 / 255);
    return f;
}

// Colour (RGB) and alpha ÷ 255 of an RGBA picture.
std::pair<cv::Mat, cv::Mat> _split_rgba(const fs::path& p) {
    // The colour is handed on as stored, not multiplied by the alpha, so whoever blends it must
    // apply the alpha.
    const cv::Mat rgba = pelmora::read_rgba(p);
    cv::Mat rgb, a;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::extractChannel(rgba, a, 3);
    return {rgb, _float01(a)};
}

// Plain mean of the three channels on the 0 to 255 scale, unweighted: (200, 180, 160) gives 180.
// The thresholds in build_bangs are in these levels.
cv::Mat _lum(const cv::Mat& rgb) {
    cv::Mat f;
    rgb.convertTo(f, CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    return (ch[0] + ch[1] + ch[2]) / 3;
}

// The path in v is taken relative to dir; an absolute path in v replaces dir altogether.
fs::path _in(const fs::path& dir, const pelmora::ojson& v) {
    return dir / v.get<std::string>();
}

}  // namespace

// Replaces the picture under the hair, the weight that blends it into the face, and both hair
// layers. All four files are looked for before anything is read, so a missing one throws with the
// rig still unchanged.
void Rig::use_longhair(const fs::path& folder) {
    for (auto f : {"本体.png", "本体の形.png", "前の髪.png", "後ろ髪.png"})
        if (!fs::is_regular_file(folder / f))
            throw Error("長い髪の部品が見つからない: " + (folder / f).string());
    // The index alone decides which picture a task reads, and the assignments below take the
    // results by that same index; change both together.
    auto layers = pelmora::parallel_map(4, [&](int i) -> std::pair<cv::Mat, cv::Mat> {
        switch (i) {
            case 0:
                return {pelmora::read_rgb(folder / "本体.png"), {}};
            case 1:
                return {_float01(pelmora::read_grey(folder / "本体の形.png")), {}};
            case 2:
                return _split_rgba(folder / "前の髪.png");
            default:
                return _split_rgba(folder / "後ろ髪.png");
        }
    });
    base_.under = layers[0].first;
    if (base_.under.size() != base_.picture.size())
        throw Error("長い髪の部品の大きさが基準の絵と違う: " + (folder / "本体.png").string());
    // A pixel counts as changed when a channel differs by 3 or more, so differences of 1 or 2
    // levels are ignored. The comparison gives 0 or 255, hence a hair_fill of exactly 0 or 1,
    // widened a little by the dilation to take in the rim of the change.
    cv::Mat changed = pelmora::max_channel_diff(base_.under, base_.picture) > 2;
    cv::dilate(changed, changed, square_kernel(5));
    base_.hair_fill = _float01(changed);
    long_hair_.body_shape = layers[1].first;
    std::tie(long_hair_.hair_img, base_.hair_a) = layers[2];
    std::tie(long_hair_.back_img, long_hair_.back_a) = layers[3];
}

// Finds where tinted was painted in the given hue and base was not, and returns a mask of 0 and 1.
// Hue is on OpenCV's 8-bit scale of 0 to 179 and is compared by plain difference, without wrapping
// round, so hue should lie at least tol from both ends.
cv::Mat hue_region(const cv::Mat& base, const cv::Mat& tinted, int hue, int tol, int min_area) {
    cv::Mat hb, ht;
    cv::cvtColor(base, hb, cv::COLOR_RGB2HSV);
    cv::cvtColor(tinted, ht, cv::COLOR_RGB2HSV);
    cv::Mat g(base.size(), CV_8U);
    for (int y = 0; y < base.rows; ++y) {
        const cv::Vec3b* pb = hb.ptr<cv::Vec3b>(y);
        const cv::Vec3b* pt = ht.ptr<cv::Vec3b>(y);
        uchar* o = g.ptr<uchar>(y);
        for (int x = 0; x < base.cols; ++x) {
            // The limits are exclusive: hue 60 with tol 22 accepts 39 to 81. The saturation and
            // value floors drop greyish and very dark pixels, whose hue is unreliable.
            const bool painted = std::abs(pt[x][0] - hue) < tol && pt[x][1] > 80 && pt[x][2] > 40;
            // No value floor here, so a dark pixel that already has the hue in base is left out
            // too.
            const bool already = std::abs(pb[x][0] - hue) < tol && pb[x][1] > 80;
            o[x] = painted && !already;
        }
    }
    // Closing comes before the labelling, so that a patch split by a hairline gap is measured as
    // one and not dropped as several small ones.
    cv::morphologyEx(g, g, cv::MORPH_CLOSE, square_kernel(3));
    cv::Mat labels, stats, cents;
    const int n = cv::connectedComponentsWithStats(g, labels, stats, cents, 8);
    // Label 0 is the background. A component needs more than min_area pixels to stay: with 40, one
    // of 40 goes and one of 41 stays.
    for (int y = 0; y < g.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = g.ptr<uchar>(y);
        for (int x = 0; x < g.cols; ++x)
            o[x] = l[x] > 0 && l[x] < n && stats.at<int>(l[x], cv::CC_STAT_AREA) > min_area;
    }
    return g;
}

cv::Mat Rig::green_mask(const cv::Mat& base, const cv::Mat& tinted) {
    return hue_region(base, tinted, 60, 22, 40);
}

// Derives the bangs from two pictures: one without them, which becomes the underlay, and one with
// them tinted green, which tells where they are. Both are first aligned to the base picture, since
// all masks below compare pixels at the same place.
void Rig::build_bangs(const fs::path& bangs, const fs::path& bangs_tint) {
    for (const auto& p : {bangs, bangs_tint})
        if (!fs::is_regular_file(p)) throw Error("前髪の絵が見つからない: " + p.string());
    // The two alignments are independent: side by side.
    const lipsync::Aligner to_base(base_.picture);
    const std::vector<cv::Mat> aligned = pelmora::parallel_map(
        2, [&](int i) { return to_base(pelmora::read_rgb(i == 0 ? bangs : bangs_tint)); });
    const cv::Mat &nb = aligned[0], &tint = aligned[1];
    // The eye area: what the blink pictures change.
    cv::Mat eye = cv::Mat::zeros(base_.picture.size(), CV_8U);
    // A blink picture that does not exist is skipped; with none, the eye area stays empty and
    // takes nothing from the bangs.
    for (const auto& b : lipsync::BLINKS)
        if (fs::is_regular_file(base_.parts_dir / (b + ".png")))
            eye |= lipsync::diff_mask(base_.picture,
                                      pelmora::read_rgb(base_.parts_dir / (b + ".png")), 20);
    cv::morphologyEx(eye, eye, cv::MORPH_CLOSE, square_kernel(9));
    cv::dilate(eye, eye, square_kernel(7));
    cv::Mat m;
    cv::dilate(green_mask(base_.picture, tint), m, square_kernel(5));
    // Leaves the eye area out of the bangs. The & 1 keeps the mask at 0 and 1, as ~ turns a 0 into
    // 255.
    m &= ~eye & 1;
    if (cv::countNonZero(m) == 0) throw Error("前髪の範囲が見つからない（緑に塗った絵を確かめる）");
    cv::Mat region, eye9;
    // The underlay reaches beyond the bangs and also covers the eyes, because the blinks under the
    // bangs come from the underlay pictures.
    cv::dilate(m, region, square_kernel(21));
    cv::dilate(eye, eye9, square_kernel(9));
    region |= eye9;

    // Colour correction from the skin both pictures show.
    const cv::Mat lb = _lum(base_.picture), ln = _lum(nb);
    // Skin is taken as pixels bright in both pictures and, below, less than 25 levels apart, so
    // that hair or a changed part does not pull the means.
    cv::Mat skin = (region > 0) & (lb > 170) & (ln > 170);
    cv::Mat dl;
    cv::absdiff(lb, ln, dl);
    skin &= dl < 25;
    cv::Scalar offset(0, 0, 0);
    // With 200 such pixels or fewer the mean is not relied on and the offset stays 0. Otherwise a
    // red mean of 210 in the base against 204 here adds 6 to red everywhere.
    if (cv::countNonZero(skin) > 200) offset = cv::mean(base_.picture, skin) - cv::mean(nb, skin);
    // The blink pictures get this same offset, so that an eye change brings no shift in colour.
    auto corrected = [&](const cv::Mat& img) {
        cv::Mat f;
        img.convertTo(f, CV_32FC3);
        f += offset;
        return pelmora::to_u8(f);
    };
    const cv::Mat nbc = corrected(nb);

    bangs_.bang_a = layer_alpha(m);
    // An empty bang_img makes _bangs_over take the colours from the frame's own face picture; only
    // the alpha is kept here.
    bangs_.bang_img.release();
    bangs_.bang_fill = _float01(region * 255);
    bangs_.bang_under = {{"", nbc}};
    // Aligned to nb before the correction; the offset is added afterwards. Unless both blinks
    // load, bang_under keeps only the entry that _filled_face falls back to for any eye.
    const lipsync::Aligned blinks = lipsync::load_aligned(nb, bangs.parent_path(), lipsync::BLINKS);
    if (blinks.size() == 2) {
        const auto eb = lipsync::find_boxes(nb, blinks, 2, std::nullopt, 0.05);
        const cv::Mat em = lipsync::region_mask(base_.picture.size(), eb, 0.3, 0.8);
        // The blink is blended into nbc through the eye mask, so that away from the eyes the
        // underlays agree and do not flicker during a blink.
        for (const auto& [name, img] : blinks)
            bangs_.bang_under[name] = lipsync::blend(nbc, corrected(img), em);
    } else {
        pelmora::say(
            "注意: 前髪の無い絵の瞬きの絵が無いので、瞬き中も目が開いたままになる（lumerin "
            "で作る）");
    }
    // Sway weight: 0 at the bangs' top row, 1 at their lowest.
    const cv::Rect r = cv::boundingRect(m);
    // Bangs one row high give tip − top = 0, so the span passed on is held at 1 or more.
    const double top = r.y, tip = r.y + r.height - 1;
    bangs_.w_bang = row_power(base_.W, base_.H, top, std::max(1.0, tip - top), 1.5);
}

// Builds a copy of the rig whose pictures are mattes, so that coverage can run the ordinary face
// fill and read opacity from it. The mattes are grey in three channels because the fill works on
// RGB bytes. Copied cv::Mat members share their pixels with this rig, so they must be replaced in
// r, never written in place.
Rig Rig::alpha_rig(const cv::Mat& figure, cv::Vec3b bg) const {
    CV_Assert(frozen_.ready && figure.type() == CV_8UC3 && figure.size() == base_.picture.size());
    Rig r = *this;
    auto own = [&](const cv::Mat& picture) {
        cv::Mat out;
        cv::cvtColor(matte::to_grey(matte::alpha(picture, bg, matte::face_boxes(base_.info))), out,
                     cv::COLOR_GRAY2RGB);
        return out;
    };
    // The pictures drawn apart from the base (without the long hair, without the bangs) have
    // outlines of their own.
    r.base_.under = own(base_.under);
    // One matte serves every eye state; the keys stay, so the lookup by eye works as before.
    if (has_bangs()) {
        const cv::Mat nb = own(bangs_.bang_under.at(""));
        for (auto& [eye, under] : r.bangs_.bang_under) under = nb;
    }
    // A layer's pixels are the base picture's at the same place, so at the figure's outline they
    // are as mixed with the background as the picture is there: the figure's matte is what
    // they cover.
    for (cv::Mat* m : {&r.long_hair_.hair_img, &r.long_hair_.back_img, &r.bangs_.bang_img})
        if (!m->empty()) *m = figure;
    r.brows_ = {};
    r.expressions_ = {};
    // The cache is held by pointer, so the copy would share it with this rig, and mattes and
    // coloured patches could answer for the same key. Hence a new one.
    r.under_mixes_ = std::make_shared<pelmora::Recent<ExprKey, Patched>>(1);
    return r;
}

// Replaces only the picture and alpha of the bangs; underlay, fill and sway weight stay. Call it
// after build_bangs, which would release this picture and overwrite the alpha.
void Rig::use_bangs_layer(const fs::path& rgba) {
    std::tie(bangs_.bang_img, bangs_.bang_a) = _split_rgba(rgba);
}

// The kind ふつう is required because brow_layer falls back to it and uses its layer without a null
// check.
void Rig::use_brows(const fs::path& c, const pelmora::ojson& spec) {
    if (!spec.is_object() || !spec.contains(character::KINDS) ||
        !spec[character::KINDS].is_object() || !spec[character::KINDS].contains("ふつう"))
        throw Error("char.json の「眉」の「種類」に「ふつう」がない: " +
                    (c / "char.json").string());
    std::vector<std::string> kinds;
    for (auto it = spec[character::KINDS].begin(); it != spec[character::KINDS].end(); ++it)
        kinds.push_back(it.key());
    // Pictures 0 and 1 are the brow-less face and the zone, then one per kind.
    auto pics = pelmora::parallel_map(
        static_cast<int>(kinds.size()) + 2, [&](int i) -> std::pair<cv::Mat, cv::Mat> {
            if (i == 0) return {pelmora::read_rgb(_in(c, spec[character::NO_BROWS])), {}};
            if (i == 1) return {_float01(pelmora::read_grey(_in(c, spec[character::AREA]))), {}};
            return _split_rgba(_in(c, spec[character::KINDS][kinds[i - 2]]));
        });
    brows_.brow_nob = pics[0].first;
    brows_.brow_zone = pics[1].first;
    // The kinds are 0 outside the box of all their alphas, so only that box is kept.
    cv::Mat any = cv::Mat::zeros(pics[2].second.size(), CV_8U);
    // Starts at 2 to pass over the brow-less face and the zone. The |= needs all kinds to have the
    // same size.
    for (size_t i = 2; i < pics.size(); ++i) any |= pics[i].second != 0;
    brows_.brow_box = cv::boundingRect(any);
    brows_.kinds.clear();
    for (size_t i = 0; i < kinds.size(); ++i) {
        BrowLayer& l = brows_.kinds.emplace_back(kinds[i], BrowLayer{}).second;
        pics[i + 2].first(brows_.brow_box).convertTo(l.colour, CV_32FC3);
        // The clone owns just the box; a plain view would keep the whole picture's alpha in
        // memory.
        l.alpha = pics[i + 2].second(brows_.brow_box).clone();
    }
}

void Rig::use_expressions(const fs::path& c, const pelmora::ojson& spec) {
    // Starts afresh on each call. With no kinds in spec the list stays empty, _strongest finds
    // nothing by default, and mix_expr returns its picture unchanged.
    expressions_.expr.clear();
    if (spec.contains(character::KINDS) && spec[character::KINDS].is_object()) {
        std::vector<std::string> names;
        for (auto it = spec[character::KINDS].begin(); it != spec[character::KINDS].end(); ++it)
            names.push_back(it.key());
        auto pics = pelmora::parallel_map(static_cast<int>(names.size()), [&](int i) {
            const pelmora::ojson& v = spec[character::KINDS][names[i]];
            return Expression{pelmora::read_rgb(_in(c, v[character::PICTURE])),
                              _float01(pelmora::read_grey(_in(c, v[character::AREA])))};
        });
        for (size_t i = 0; i < names.size(); ++i) expressions_.expr.emplace_back(names[i], pics[i]);
    }
    // When true and the rig has bangs, _frame leaves the expression out of the face and
    // _filled_face mixes it into the bangs underlay instead.
    expressions_.expr_under_bangs = spec.value(character::UNDER_BANGS, false);
    expressions_.snap_extra.clear();
    if (spec.contains(character::SNAPPED))
        for (const auto& n : spec[character::SNAPPED])
            expressions_.snap_extra.insert(n.get<std::string>());
}

bool Rig::_snaps(const std::string& name) const {
    return std::find(SNAP_EXPR.begin(), SNAP_EXPR.end(), name) != SNAP_EXPR.end() ||
           expressions_.snap_extra.count(name);
}

// Returns null for a name without a picture. The pointer leads into the vector, so it holds only
// until use_expressions refills it.
const Rig::Expression* Rig::_expr(const std::string& name) const {
    for (const auto& [n, e] : expressions_.expr)
        if (n == name) return &e;
    return nullptr;
}

// Picks the one expression to show. Names that has rejects (by default, those without a picture)
// are passed over: with 怒り 0.6 and an unloaded 驚き 0.9 the answer is 怒り 0.6. On a tie the first
// stays. The strength is returned uncapped, so callers limit it to 1.
std::optional<std::pair<std::string, double>> Rig::_strongest(
    const std::optional<Strengths>& s, const std::function<bool(const std::string&)>& has) const {
    std::optional<std::pair<std::string, double>> best;
    if (!s) return best;
    for (const auto& [n, v] : *s)
        if (v > 0.01 && (has ? has(n) : _expr(n) != nullptr) && (!best || v > best->second))
            best = {n, v};
    return best;
}

// Mixes the brow kinds for the current expression into full-size pictures. Only part is
// initialised; pixels outside it are undefined and must not be read, which is why _brows_over asks
// for more than its own region.
Rig::BrowLayer Rig::brow_layer(const std::optional<Strengths>& e,
                               const std::optional<cv::Rect>& part) const {
    BrowLayer out{cv::Mat(base_.picture.size(), CV_32FC3), cv::Mat(base_.picture.size(), CV_32F)};
    const cv::Rect z = part ? *part : cv::Rect(0, 0, base_.W, base_.H);
    out.colour(z).setTo(0);
    out.alpha(z).setTo(0);
    auto layer = [&](const std::string& n) -> const BrowLayer* {
        for (const auto& [bn, l] : brows_.kinds)
            if (bn == n) return &l;
        return nullptr;
    };
    std::vector<std::pair<const BrowLayer*, double>> weights;
    // Judged by brow kinds, not by expression pictures, so the brows may follow another expression
    // than mix_expr does.
    const auto best = _strongest(e, [&](const std::string& n) { return layer(n) != nullptr; });
    if (best) {
        // A short crossfade from ふつう, for every kind: strength 0.40 is a quarter of the way,
        // giving about 0.16 of the kind and 0.84 of ふつう; from 0.46 on only the kind counts.
        const double sw = smoothstep(0.38, 0.46, std::min(best->second, 1.0));
        if (sw > 0.001) weights.emplace_back(layer(best->first), sw);
        weights.emplace_back(layer("ふつう"), 1 - sw);
    } else {
        weights.emplace_back(layer("ふつう"), 1.0);
    }
    // The kinds are stored cropped to brow_box, so lx and ly count from its corner while x and y
    // count in the full picture.
    const cv::Rect r = brows_.brow_box & z;
    for (int y = r.y; y < r.y + r.height; ++y) {
        cv::Vec3f* oc = out.colour.ptr<cv::Vec3f>(y);
        float* oa = out.alpha.ptr<float>(y);
        const int ly = y - brows_.brow_box.y;
        for (int x = r.x; x < r.x + r.width; ++x) {
            const int lx = x - brows_.brow_box.x;
            cv::Vec3f acc(0, 0, 0);
            float a = 0;
            for (const auto& [l, w] : weights) {
                // Colours are summed weighted by alpha and divided by the total, so a transparent
                // pixel lends no colour: alphas 1 and 0 at half weight each give alpha 0.5 with
                // the first colour unchanged.
                const float wa = static_cast<float>(w) * l->alpha.ptr<float>(ly)[lx];
                acc += l->colour.ptr<cv::Vec3f>(ly)[lx] * wa;
                a += wa;
            }
            // The floor of 0.001 avoids dividing by zero where no kind has any alpha.
            oc[x] = acc / std::max(a, 0.001f);
            oa[x] = std::clamp(a, 0.0f, 1.0f);
        }
    }
    return out;
}

// Leaves img as it is and puts the mixed pixels in a float patch over out.r; an empty patch means
// no change. An expression with morph data is warped into place, any other is crossfaded.
Patched Rig::mix_expr(const cv::Mat& img, const std::optional<Strengths>& e) const {
    CV_Assert(img.type() == CV_8UC3);
    Patched out{img};
    const auto best = _strongest(e);
    if (!best) return out;
    double w = std::min(best->second, 1.0);
    if (_snaps(best->first)) {
        w = smoothstep(0.38, 0.46, w);
        // For a snapping expression this ends at a strength of about 0.385, before any patch is
        // made.
        if (w <= 0.01) return out;
    }
    // Cannot be null: _strongest without has returns only names that _expr finds.
    const Expression& ex = *_expr(best->first);
    const auto morph_it = expressions_.expr_morph.find(best->first);
    if (morph_it == expressions_.expr_morph.end()) {
        const auto box = frozen_.areas.expr.find(best->first);
        // Without a frozen box for this expression the patch covers the whole picture: the same
        // blend, only over more pixels.
        out.r = (box == frozen_.areas.expr.end() ? ALL : box->second).rect(base_.picture.size());
        img(out.r).convertTo(out.patch, CV_32FC3);
        for (int y = 0; y < out.r.height; ++y) {
            cv::Vec3f* o = out.patch.ptr<cv::Vec3f>(y);
            const cv::Vec3b* p = ex.img.ptr<cv::Vec3b>(out.r.y + y) + out.r.x;
            const float* m = ex.mask.ptr<float>(out.r.y + y) + out.r.x;
            for (int x = 0; x < out.r.width; ++x) {
                // Mask 0.5 at strength 0.8 gives k = 0.4, so 100 towards 200 becomes 140.
                const float k = m[x] * static_cast<float>(w);
                o[x] = o[x] * (1 - k) + cv::Vec3f(p[x][0], p[x][1], p[x][2]) * k;
            }
        }
        return out;
    }
    const ExprMorph& mm = morph_it->second;
    out.r = mm.box;
    img(out.r).convertTo(out.patch, CV_32FC3);
    // The picture the expression morphs from, with the brows taken out (only read, before the
    // patch is blended below).
    const cv::Mat A =
        has_brows() ? pelmora::to_u8(out.patch.mul(mm.keep3) + mm.nob.mul(mm.zone3)) : out.patch;
    const cv::Mat res = morph::morph_between(A, mm.E, mm.fab, mm.fba, w);
    for (int y = 0; y < mm.box.height; ++y) {
        cv::Vec3f* o = out.patch.ptr<cv::Vec3f>(y);
        const cv::Vec3f* r = res.ptr<cv::Vec3f>(y);
        // The mask is full size while patch and res start at the box corner. Unlike the crossfade
        // above, w is not multiplied in: the morph has already used it.
        const float* m = ex.mask.ptr<float>(mm.box.y + y) + mm.box.x;
        for (int x = 0; x < mm.box.width; ++x) o[x] = o[x] * (1 - m[x]) + r[x] * m[x];
    }
    return out;
}

}  // namespace rig
