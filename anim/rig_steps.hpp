#pragma once
// What the rig's own files share: column-range helpers, the carried maps of one frame, and
// the layer and back-hair steps. Not for use outside the rig.
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "anim/rig.hpp"
#include "imaging/remap.hpp"
#include "imaging/rows.hpp"

namespace rig {

// Appends to out the ranges of two sorted lists of column ranges together, each range first
// passed through f (which must keep their order); overlapping or touching ranges are joined
// (but not with what out held before).
template <class F>
inline void merge_runs(const Runs& a, const Runs& b, Runs& out, F&& f) {
    const size_t first = out.size();
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const std::pair<int, int> r =
            f(j == b.size() || (i < a.size() && a[i] < b[j]) ? a[i++] : b[j++]);
        if (out.size() > first && r.first <= out.back().second) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
}
inline constexpr auto as_is = [](const std::pair<int, int>& r) { return r; };

// Two sorted lists of column ranges as one, with overlapping or touching ranges joined.
Runs runs_union(const Runs& a, const Runs& b);
// 1 where codes (of block_codes) are BLOCK_MIXED, else 0, as floats.
cv::Mat mixed_blocks(const cv::Mat& codes);
// The numbers 0 … n − 1 as floats: a row (1 × n) or a column (n × 1).
cv::Mat index_line(int n, bool column);
// A full-size weight that is the same along each row: the column's values W times over.
cv::Mat along_rows(const cv::Mat& column, int W);

// src sampled through the full-size maps (mx, my) on runs, written to the same places of the
// full-size dst.
void remap_runs(const cv::Mat& src, const cv::Mat& mx, const cv::Mat& my, const Spans& runs,
                cv::Mat& dst, pelmora::Border border);
// The pictures srcs sampled through the trunk map on runs, written to the same places of the
// full-size dsts.
void carry_runs(std::span<const cv::Mat> srcs, const TrunkRows& q, const Spans& runs,
                std::span<cv::Mat> dsts);

// A second picture of a layer drawn through the same maps into a second frame (the coverage
// of the figure's alpha, beside the colour); null members when there is none.
struct Also {
    const cv::Mat* img = nullptr;
    cv::Mat* out = nullptr;
    explicit operator bool() const { return img != nullptr; }
};

// A layer through full-size maps set on runs (outside them its alpha is known to be 0): its
// alpha on runs, the ranges where that alpha is not 0, and its 8-bit colour on those only (and
// the second picture's, when `img2` is given).
struct LayerStep {
    cv::Mat alpha, colour, colour2;
    Spans shown;
};
LayerStep layer_on(const cv::Mat& img, const cv::Mat& alpha_src, const Spans& runs,
                   const cv::Mat& mx, const cv::Mat& my, const cv::Mat* img2 = nullptr);

// A weight times a shift (per row, or constant) taken off a hair layer's map.
struct ShiftStep {
    const cv::Mat& w;
    const std::vector<float>& peak;  // w's largest value per row
    float k;
    const std::vector<float>* row = nullptr;  // the shift is row[y] × k when given
    float at(int y) const { return row ? (*row)[y] * k : k; }
};

// Per row, how far a hair layer's maps under some shifts sample, and the columns where its
// alpha can therefore be non-zero.
struct ReachStep {
    std::vector<int> g;
    Spans runs;
};

// The maps of one frame: the head map (made only inside the head weight's box, the pixel grid
// elsewhere), the trunk map by rows, the face features' shift inside the face box, and, once
// the frame is deformed, the head map carried through the trunk map (hx, hy) and how far the
// maps move the pixels of each row. Layers are made only within reach of where their alphas
// are not 0: farther away they are exactly 0.
class FrameMaps {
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

    FrameMaps(const Rig& r, const FrameArgs& a, cv::Rect head_box, cv::Rect face_box)
        : W(r.base().W),
          H(r.base().H),
          hr(head_box),
          hp(r.head_patch(a.head)),
          q(r.trunk_rows(a.body)),
          hx(H, W, CV_32F),
          hy(H, W, CV_32F),
          rq(H),
          qa(H),
          w_face_(r.base().w_face),
          face_box_(a.face ? face_box : cv::Rect()),
          shift_x_(a.face ? static_cast<float>(a.face->x) : 0.0f),
          shift_y_(a.face ? static_cast<float>(a.face->y) : 0.0f) {}

    // The head map's row y over [x0, x1) with the face shift (the face weight is 0 outside its
    // box), into ox and oy from their first element on.
    void face_row(int y, int x0, int x1, float* ox, float* oy) const {
        std::copy(hx.ptr<float>(y) + x0, hx.ptr<float>(y) + x1, ox);
        std::copy(hy.ptr<float>(y) + x0, hy.ptr<float>(y) + x1, oy);
        if (y < face_box_.y || y >= face_box_.br().y) return;
        const int f0 = std::max(x0, face_box_.x), f1 = std::min(x1, face_box_.br().x);
        if (f0 >= f1) return;
        imaging::minus_scaled(ox - x0, w_face_.ptr<float>(y), shift_x_, f0, f1);
        imaging::minus_scaled(oy - x0, w_face_.ptr<float>(y), shift_y_, f0, f1);
    }

    // The shifted maps of part.
    Map face_maps(const cv::Rect& part) const {
        Map m{cv::Mat(part.size(), CV_32F), cv::Mat(part.size(), CV_32F)};
        for (int y = 0; y < part.height; ++y)
            face_row(part.y + y, part.x, part.br().x, m.x.ptr<float>(y), m.y.ptr<float>(y));
        return m;
    }

    // The whole face, head and trunk deformation of the filled face. Row by row: the trunk map
    // (and how far it moves the row's pixels), the head map carried through it, and the
    // filled face through that with the face shift (and the second face into also.out).
    cv::Mat deform(const cv::Mat& filled, Also also = {}) {
        cv::Mat out(H, W, CV_8UC3);
        if (also) also.out->create(H, W, also.img->type());
        cv::Mat qx(1, W, CV_32F), qy(1, W, CV_32F), fx(1, W, CV_32F), fy(1, W, CV_32F);
        for (int y = 0; y < H; ++y) {
            q(y, 0, W, qx.ptr<float>(), qy.ptr<float>());
            rq[y] = imaging::run_reach(qx.ptr<float>(), qy.ptr<float>(), 0, W, y);
            cv::Mat ox = hx.row(y), oy = hy.row(y), o = out.row(y);
            pelmora::remap_linear_grid(hp.x, hp.y, hr, cv::Size(W, H), qx, qy, cv::Rect(0, 0, W, 1),
                                       ox, oy);
            // The face shift moves only the face box's columns.
            const bool shifted = y >= face_box_.y && y < face_box_.br().y;
            const int f0 = shifted ? face_box_.x : W, f1 = shifted ? face_box_.br().x : W;
            auto part = [&](const cv::Mat& mx, const cv::Mat& my, int x0, int x1) {
                if (x0 >= x1) return;
                cv::Mat d = o.colRange(x0, x1);
                pelmora::remap_linear_u8(filled, mx, my, cv::Rect(x0, 0, x1 - x0, 1), d);
                if (!also) return;
                cv::Mat d2 = also.out->row(y).colRange(x0, x1);
                pelmora::remap_linear_u8(*also.img, mx, my, cv::Rect(x0, 0, x1 - x0, 1), d2);
            };
            if (shifted) face_row(y, f0, f1, fx.ptr<float>() + f0, fy.ptr<float>() + f0);
            part(ox, oy, 0, f0);
            part(fx, fy, f0, f1);
            part(ox, oy, f1, W);
        }
        for (int y = 0; y < H; ++y) qa[y] = static_cast<int>(std::ceil(rq[y])) + 2;
        qa_max = *std::max_element(qa.begin(), qa.end());
        base_reach = *std::max_element(rq.begin(), rq.end()) +
                     *std::max_element(hp.row_reach.begin(), hp.row_reach.end());
        return out;
    }

    // Per row y, how far from its pixels a map carried through q samples a picture (both
    // bilinear neighbours included) when the map before carrying moves row ys at most d[ys].
    std::vector<int> carried(const std::vector<float>& d) const {
        std::vector<int> g(H);
        for (int y = 0; y < H; ++y) {
            float m = 0;
            for (int ys = std::max(y - qa[y], 0); ys <= std::min(y + qa[y], H - 1); ++ys)
                m = std::max(m, d[ys]);
            g[y] = static_cast<int>(std::ceil(rq[y] + m)) + 2;
        }
        return g;
    }

    // Where a hair layer whose alpha is not 0 on band can show under these shifts.
    ReachStep layer_reach(const Band& band, std::initializer_list<ShiftStep> shifts) const {
        std::vector<float> d = hp.row_reach;
        for (int y = 0; y < H; ++y)
            for (const ShiftStep& sh : shifts) d[y] += std::abs(sh.at(y)) * sh.peak[y];
        ReachStep r{carried(d), Spans(H)};
        for (int y = 0; y < H; ++y) band.near(y, r.g[y], W, r.runs[y]);
        return r;
    }

    // A hair layer's own maps on its runs: the head map less the shifts across (x) and down
    // (y), carried through q; without a shift down, the y map is hy itself. The maps before
    // carrying are made only where q reads them.
    Map layer_maps(const Band& band, const ReachStep& r, std::initializer_list<ShiftStep> across,
                   const std::optional<ShiftStep>& down = std::nullopt) const {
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
                const float* pp =
                    rows ? (i == 0 ? hp.x : hp.y).ptr<float>(y - hr.y) - hr.x : nullptr;
                for (const auto& [x0, x1] : part) {
                    // Inside the head's box the head map, elsewhere the grid.
                    const int h0 = rows ? std::clamp(hr.x, x0, x1) : x1,
                              h1 = rows ? std::clamp(hr.x + hr.width, h0, x1) : x1;
                    if (i == 0) {
                        imaging::iota(o, x0, h0);
                        imaging::iota(o, h1, x1);
                    } else {
                        std::fill(o + x0, o + h0, static_cast<float>(y));
                        std::fill(o + h1, o + x1, static_cast<float>(y));
                    }
                    if (h0 < h1) std::copy(pp + h0, pp + h1, o + h0);
                }
                auto less = [&](const ShiftStep& sh) {
                    const float s = sh.at(y);
                    if (s == 0) return;
                    const float* wp = sh.w.ptr<float>(y);
                    for (const auto& [x0, x1] : part) imaging::minus_scaled(o, wp, s, x0, x1);
                };
                if (i == 0)
                    std::for_each(across.begin(), across.end(), less);
                else
                    less(*down);
            }
        }
        carry_runs(src, q, r.runs, out);
        return {out[0], down ? out[1] : hy};
    }

  private:
    const cv::Mat& w_face_;
    const cv::Rect face_box_;  // empty without a face shift
    const float shift_x_, shift_y_;
};

// Back hair (swaying by back_row), only outside the body's shape.
void back_hair_step(const Rig& r, const FrameMaps& m, const std::vector<float>& back_row,
                    cv::Mat& out, Also also = {});

}  // namespace rig
