// The back hair, made only where the body's shape does not hide it.
#include <algorithm>

#include "anim/rig_steps.hpp"
#include "imaging/blend.hpp"
#include "imaging/rows.hpp"

namespace rig {

void behind_body(uchar* o, const uchar* b, const float* k, const float* s, int n) {
    imaging::behind_rgb_bytes(o, b, k, s, n);
}

namespace {

// behind_body over one channel (the figure's alpha), pixels x0 … x1 − 1: the same values as
// its first channel would get.
void _behind_grey(uchar* o, const uchar* b, const float* k, const float* s, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
        const float u = o[x], canvas = k[x] == 0.0f ? u : u * (1 - k[x]) + b[x] * k[x];
        o[x] = static_cast<uchar>(std::min(std::max(canvas * (1 - s[x]) + u * s[x], 0.0f), 255.0f));
    }
}

}  // namespace

// Back hair (swaying by back_row), only outside the body's shape. Where the back hair cannot
// reach (its alpha is exactly 0) only the soft edge of the body shape blends the picture with
// itself, which can still lose a level in floating point; elsewhere nothing changes.
void back_hair_step(const Rig& r, const FrameMaps& m, const std::vector<float>& back_row,
                    cv::Mat& out, Also also) {
    const int W = r.base().W, H = r.base().H;
    const ShiftStep sway{r.base().w_sway, r.frozen().sway_peak, 1.0f, &back_row};
    const ReachStep reach = m.layer_reach(r.frozen().back_band, {sway});
    // The body shape carried by the head map is exactly 0 or 1 wherever it samples a constant
    // 2 × 2 block. Where it is 1 the picture stays; where it is 0 only the back hair (where its
    // alpha is not 0) changes it. So it is looked at only near the shape's edge and where the
    // back hair can reach, and computed only where it samples a mixed block. Its block codes
    // come first, so that the back hair is made only where the shape does not hide it.
    const std::vector<int> g = m.carried(m.hp.row_reach);
    cv::Mat codes(H, W, CV_8U);
    Spans near(H);
    ReachStep bare{reach.g, Spans(H)};  // the reach less where the shape is 1
    Runs runs;
    for (int y = 0; y < H; ++y) {
        r.frozen().shape_band.near(y, g[y], W, near[y]);
        runs.clear();
        merge_runs(reach.runs[y], near[y], runs, as_is);
        uchar* c = codes.ptr(y);
        for (const auto& [x0, x1] : runs)
            pelmora::remap_cells(r.frozen().shape_codes, m.hx.ptr<float>(y), m.hy.ptr<float>(y), x0,
                                 x1, BLOCK_MIXED, c + x0);
        for (const auto& [x0, x1] : reach.runs[y])
            for (int x = x0, e; x < x1; x = e) {
                const bool hidden = c[x] == 1;
                e = imaging::find_byte(c, 1, !hidden, x + 1, x1);
                if (!hidden) bare.runs[y].emplace_back(x, e);
            }
    }
    const Map lm = m.layer_maps(r.frozen().back_band, bare, {sway});
    const LayerStep back =
        layer_on(r.long_hair().back_img, r.long_hair().back_a, bare.runs, lm.x, lm.y, also.img);

    std::vector<float> sbuf(W), kbuf(W);
    for (int y = 0; y < H; ++y) {
        runs.clear();
        merge_runs(back.shown[y], near[y], runs, as_is);
        if (runs.empty()) continue;
        // The back hair's alpha in this row: 0 except where it shows.
        for (const auto& [x0, x1] : runs) std::fill(kbuf.begin() + x0, kbuf.begin() + x1, 0.0f);
        const float* ka = back.alpha.ptr<float>(y);
        for (const auto& [x0, x1] : back.shown[y]) std::copy(ka + x0, ka + x1, kbuf.begin() + x0);
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        const cv::Vec3b* b = back.colour.ptr<cv::Vec3b>(y);
        uchar* o2 = also ? also.out->ptr<uchar>(y) : nullptr;
        const uchar* b2 = also ? back.colour2.ptr<uchar>(y) : nullptr;
        const float *hx = m.hx.ptr<float>(y), *hy = m.hy.ptr<float>(y);
        uchar* c = codes.ptr(y);
        for (const auto& [x0, x1] : runs) {
            // Where the back hair does not show, a 0 shape leaves the picture as a 1 does.
            imaging::one_where_both_zero(c, kbuf.data(), x0, x1);
            for (int x = x0, e; x < x1; x = e) {
                const bool stays = c[x] == 1;
                e = imaging::find_byte(c, 1, !stays, x + 1, x1);
                if (stays) continue;
                // The shape over [x, e): sampled where mixed (a few pixels at its edge), else 0.
                for (int i = x; i < e; ++i)
                    sbuf[i] = c[i] == BLOCK_MIXED
                                  ? pelmora::remap_linear_at(r.long_hair().body_shape, hx[i], hy[i])
                                  : 0.0f;
                behind_body(o[x].val, b[x].val, kbuf.data() + x, sbuf.data() + x, e - x);
                if (o2) _behind_grey(o2, b2, kbuf.data(), sbuf.data(), x, e);
            }
        }
    }
}

}  // namespace rig
