// One frame of the rig: its maps, the filled picture under the hair, every layer in its
// order, and the debug sheet.
#include <opencv2/imgproc.hpp>

#include "anim/rig_steps.hpp"
#include "common/image.hpp"
#include "imaging/blend.hpp"

namespace rig {

namespace {
constexpr int BRIDGE = 16;
}  // namespace

LayerStep layer_on(const cv::Mat& img, const cv::Mat& alpha_src, const Spans& runs,
                   const cv::Mat& mx, const cv::Mat& my, const cv::Mat* img2) {
    CV_Assert(img.depth() == CV_8U);
    LayerStep l{cv::Mat(mx.size(), CV_32F), cv::Mat(mx.size(), img.type()),
                img2 ? cv::Mat(mx.size(), img2->type()) : cv::Mat(), Spans(runs.size())};
    remap_runs(alpha_src, mx, my, runs, l.alpha, pelmora::Border::zero);
    for (int y = 0; y < static_cast<int>(runs.size()); ++y) {
        for (const auto& [x0, x1] : runs[y])
            nonzero_runs(l.alpha.ptr<float>(y), x0, x1, l.shown[y]);
        // The colour is made over the shown ranges with gaps of up to BRIDGE columns inside one
        // of the runs (where the maps are set) bridged: fewer, longer runs for the vector path.
        // What is bridged is never drawn.
        const Runs& shown = l.shown[y];
        size_t k = 0;
        for (size_t i = 0; i < shown.size();) {
            const int x0 = shown[i].first;
            int x1 = shown[i].second;
            for (++i; i < shown.size() && shown[i].first - x1 <= BRIDGE; ++i) {
                while (runs[y][k].second < x1) ++k;  // the run that holds x1 − 1
                if (shown[i].first >= runs[y][k].second) break;
                x1 = shown[i].second;
            }
            const cv::Rect run(x0, y, x1 - x0, 1);
            cv::Mat seg = l.colour(run);
            pelmora::remap_linear_u8(img, mx, my, run, seg);
            if (!img2) continue;
            cv::Mat seg2 = l.colour2(run);
            pelmora::remap_linear_u8(*img2, mx, my, run, seg2);
        }
    }
    return l;
}

namespace {

// A float layer drawn over out inside roi through roi-sized maps.
void _draw_layer(cv::Mat& out, const cv::Mat& img, const cv::Mat& alpha_src, const cv::Rect& roi,
                 const cv::Mat& mx, const cv::Mat& my, bool dark) {
    cv::Mat alpha, layer;
    pelmora::remap_linear(std::span(&alpha_src, 1), mx, my, cv::Rect(0, 0, mx.cols, mx.rows),
                          std::span(&alpha, 1), pelmora::Border::zero);
    cv::remap(img, layer, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    over_layer(out(roi), layer, alpha, dark).copyTo(out(roi));
}

// An 8-bit layer blended over out where its alpha, through maps set on runs, is not 0 (and its
// second picture over the second frame).
void _draw_runs(cv::Mat& out, const cv::Mat& img, const cv::Mat& alpha_src, const Spans& runs,
                const cv::Mat& mx, const cv::Mat& my, Also also) {
    const LayerStep l = layer_on(img, alpha_src, runs, mx, my, also.img);
    for (int y = 0; y < static_cast<int>(runs.size()); ++y)
        for (const auto& [x0, x1] : l.shown[y]) {
            const cv::Rect r(x0, y, x1 - x0, 1);
            pelmora::blend_u8(out, l.colour, l.alpha, r, out);
            if (also) pelmora::blend_u8(*also.out, l.colour2, l.alpha, r, *also.out);
        }
}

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
cv::Mat _fill(const cv::Mat& f, const std::vector<_FillStep>& steps,
              const std::optional<_Blush>& blush) {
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
            merge_runs(all, one, both, as_is);
            std::swap(all, both);
        };
        for (size_t i = 0; i < steps.size(); ++i) add(rects[i], *steps[i].spans);
        if (blush) add(blush->r, blush->spans);
        if (all.empty()) continue;

        const uchar* src = f.ptr<uchar>(y);
        for (const auto& [x0, x1] : all)
            imaging::bytes_to_floats(src + 3 * x0, rp + 3 * x0, 3 * (x1 - x0));
        for (size_t i = 0; i < steps.size(); ++i) {
            const _FillStep& st = steps[i];
            // The weight's rows cover its box only: a row is taken only where a run lies.
            auto blend = [&](int x0, int x1, const auto* t) {
                if (x0 >= x1) return;
                const float* w = st.w.ptr<float>(y - st.w_at.y) - st.w_at.x;
                imaging::mix_rgb(rp + 3 * x0, w + x0, t + 3 * x0, x1 - x0);
            };
            const cv::Rect& pr = st.top.r;
            const bool in_patch = !pr.empty() && y >= pr.y && y < pr.br().y;
            each_run(y, rects[i], *st.spans, [&](int x0, int x1) {
                if (!st.top_f.empty()) return blend(x0, x1, st.top_f.ptr<float>(y));
                // The 8-bit top, with its patch over [p0, p1).
                const int p0 = in_patch ? std::clamp(pr.x, x0, x1) : x1,
                          p1 = in_patch ? std::clamp(pr.br().x, p0, x1) : x1;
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
                    for (int c = 0; c < 3; ++c)
                        rp[3 * x + c] *=
                            1 - ch[x] * blush->k * (1 - static_cast<float>(BLUSH_COLOR[c]));
            });
        }
        uchar* o = out.ptr<uchar>(y);
        for (const auto& [x0, x1] : all)
            imaging::floats_to_bytes(rp + 3 * x0, o + 3 * x0, 3 * (x1 - x0));
    }
    return out;
}

}  // namespace

cv::Mat Rig::frame(const FrameArgs& a) const {
    return _frame(a, nullptr);
}

Coverage Rig::coverage(const cv::Mat& figure, cv::Vec3b bg) const {
    FrameArgs a;
    a.f = figure;
    Coverage c;
    cv::extractChannel(alpha_rig(figure, bg)._filled_face(figure, a, false), c.face, 0);
    cv::extractChannel(figure, c.figure, 0);
    return c;
}

std::pair<cv::Mat, cv::Mat> Rig::frame_and_alpha(const FrameArgs& a, const Coverage& cover) const {
    Cover c{cover, {}};
    cv::Mat out = _frame(a, &c);
    return {out, c.out};
}

cv::Mat Rig::_frame(const FrameArgs& a, Cover* cover) const {
    // The head map, the trunk map and the face features' shift.
    FrameMaps maps(*this, a, w_head_box_.rect(base_.picture.size()),
                   frozen_.areas.face.rect(base_.picture.size()));
    const bool active = a.expr && !a.expr->empty() && a.eye.empty();

    // The expression into the face.
    cv::Mat f = a.f;
    if (active && !(has_bangs() && expressions_.expr_under_bangs)) f = mix_expr(f, a.expr).u8();

    // The alpha of every layer over the moved picture: the figure's matte, where its alpha shows.
    const Also layers = cover ? Also{&cover->c.figure, &cover->out} : Also{};

    // The whole face, head and trunk deformation.
    cv::Mat out =
        maps.deform(_filled_face(f, a, active), cover ? Also{&cover->c.face, &cover->out} : Also{});

    // The sway of the front and the back hair, per row.
    std::vector<float> sway_row(base_.H, 0.0f), back_row(base_.H, 0.0f);
    for (int y = static_cast<int>(base_.chin); y < base_.H; ++y) {
        if (a.sway) sway_row[y] = static_cast<float>(a.sway(y));
        back_row[y] = a.back_sway ? static_cast<float>(a.back_sway(y)) : sway_row[y];
    }

    // Back hair, only outside the body's shape.
    if (!long_hair_.back_img.empty()) back_hair_step(*this, maps, back_row, out, layers);
    if (has_brows()) _brows_over(out, maps, a);
    if (has_bangs()) _bangs_over(out, maps, a, f, layers);
    _front_hair_over(out, maps, f, sway_row, layers);
    return out;
}

cv::Mat Rig::_filled_face(const cv::Mat& f, const FrameArgs& a, bool active) const {
    const auto strongest = active ? _strongest(a.expr) : std::nullopt;
    // Pictures blended into the face in floating point. A weight of 0 leaves a pixel as it is,
    // so only the columns of each row where some weight is not 0 are computed.
    std::vector<_FillStep> steps = {{Patched{base_.under},
                                     {},
                                     base_.hair_fill,
                                     frozen_.areas.hair_fill.box,
                                     &frozen_.areas.hair_fill.spans}};
    if (has_bangs()) {  // the bangs underlay
        auto it = bangs_.bang_under.find(a.eye);
        Patched bu{it == bangs_.bang_under.end() ? bangs_.bang_under.at("") : it->second};
        cv::Mat fill = bangs_.bang_fill;
        Box fb = frozen_.areas.bang_fill.box;
        const Spans* sp = &frozen_.areas.bang_fill.spans;
        if (active && expressions_.expr_under_bangs) {
            if (strongest)
                bu = *under_mixes_->get(*strongest, [&] { return mix_expr(bu.img, a.expr); });
            if (strongest && expressions_.expr_fill.count(strongest->first)) {
                const ExprFill& ef = expressions_.expr_fill.at(strongest->first);
                fill = ef.w, fb = ef.box, sp = &ef.spans;
            }
        }
        steps.push_back({bu, {}, fill, fb, sp});
    }
    if (has_brows()) {  // brows out of the face
        _FillStep st{Patched{brows_.brow_nob},
                     {},
                     brows_.brow_zone,
                     frozen_.areas.brow_zone.box,
                     &frozen_.areas.brow_zone.spans};
        if (active && strongest) {
            double wz = std::min(strongest->second, 1.0);
            if (_snaps(strongest->first)) wz = smoothstep(0.38, 0.46, wz);
            if (wz > 0.5) {  // the zone's weights only shrink, so its spans still hold
                const cv::Rect r = st.box.rect(base_.picture.size());
                cv::Mat keep = (_expr(strongest->first)->mask(r) - 0.8) / 0.2;
                keep = cv::max(cv::min(keep, 1.0), 0.0);
                st.w = brows_.brow_zone(r).mul(1 - keep);
                st.w_at = r.tl();
            }
        }
        steps.push_back(st);
    }
    double blush = 0;  // the blush of 照れ
    if (a.expr)
        for (const auto& [n, v] : *a.expr)
            if (n == "照れ") blush = v;
    std::optional<_Blush> bl;
    if (blush > 0.01)
        bl.emplace(_Blush{static_cast<float>(std::min(blush, 1.0) * BLUSH), base_.cheek,
                          frozen_.areas.cheek.box.rect(base_.picture.size()),
                          frozen_.areas.cheek.spans});
    return _fill(f, steps, bl);
}

// Brows, warped with the face, darkening only.
void Rig::_brows_over(cv::Mat& out, const FrameMaps& maps, const FrameArgs& a) const {
    const Box box = frozen_.areas.brows;
    if (box.empty()) return;
    const double face_reach = a.face ? std::hypot(a.face->x, a.face->y) : 0.0;
    const int reach = static_cast<int>(std::ceil(maps.base_reach + face_reach));
    const cv::Rect roi = grow_rect(box.rect(base_.picture.size()), reach + 2, base_.picture.size());
    if (roi.empty()) return;
    // The layer is read within reach of roi only.
    const BrowLayer bl = brow_layer(a.expr, grow_rect(roi, reach + 3, base_.picture.size()));
    const Map m = maps.face_maps(roi);
    _draw_layer(out, bl.colour, bl.alpha, roi, m.x, m.y, true);
}

// The bangs sway, and follow the face by face_bang of its shift (no shift: 0, left out).
void Rig::_bangs_over(cv::Mat& out, const FrameMaps& maps, const FrameArgs& a, const cv::Mat& f,
                      Also also) const {
    const ShiftStep sway{bangs_.w_bang, frozen_.bang_peak, static_cast<float>(a.bsway)};
    const ShiftStep fx{base_.w_face, frozen_.face_peak,
                       a.face ? static_cast<float>(a.face_bang * a.face->x) : 0.0f};
    const ShiftStep fy{base_.w_face, frozen_.face_peak,
                       a.face ? static_cast<float>(a.face_bang * a.face->y) : 0.0f};
    const ReachStep reach = maps.layer_reach(frozen_.bang_band, {sway, fx, fy});
    const Map lm = maps.layer_maps(frozen_.bang_band, reach, {sway, fx},
                                   a.face ? std::optional(fy) : std::nullopt);
    _draw_runs(out, bangs_.bang_img.empty() ? f : bangs_.bang_img, bangs_.bang_a, reach.runs, lm.x,
               lm.y, also);
}

// The long front hair, swaying per row.
void Rig::_front_hair_over(cv::Mat& out, const FrameMaps& maps, const cv::Mat& f,
                           const std::vector<float>& sway_row, Also also) const {
    const ShiftStep sway{base_.w_sway, frozen_.sway_peak, 1.0f, &sway_row};
    const ReachStep reach = maps.layer_reach(frozen_.hair_band, {sway});
    const Map lm = maps.layer_maps(frozen_.hair_band, reach, {sway});
    _draw_runs(out, long_hair_.hair_img.empty() ? f : long_hair_.hair_img, base_.hair_a, reach.runs,
               lm.x, lm.y, also);
}

void Rig::debug(const fs::path& path) const {
    cv::Mat img;
    base_.picture.convertTo(img, CV_32FC3, 0.5);
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    ch[0] += 127 * base_.hair_a;
    ch[1] += 127 * base_.w_head;
    cv::merge(ch, img);
    cv::Mat out = pelmora::to_u8(img);
    cv::circle(out, cv::Point(static_cast<int>(base_.pivot.x), static_cast<int>(base_.pivot.y)), 10,
               cv::Scalar(0, 0, 255), -1);
    cv::Mat both;
    cv::hconcat(out, base_.under, both);
    pelmora::write_image(path, both);
}

}  // namespace rig
