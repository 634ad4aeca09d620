// The bilinear remaps. The row kernels are written once with Highway and compiled for every
// instruction set it knows; the processor's best is picked when the program runs. Groups of
// pixels whose 2 × 2 blocks need no border rule take the vector path, every other pixel the
// scalar rules of remap_scalar.hpp, which give the same values.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/remap.cpp"
#include "imaging/remap.hpp"

#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "imaging/remap_scalar.hpp"

HWY_BEFORE_NAMESPACE();
namespace pelmora::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace remap_detail;
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// cvRound(v): to nearest, ties to even; INT_MIN out of range, as round_int().
HWY_INLINE VI _round(VF v) {
    const DF df;
    const DI di;
    const auto huge = hn::RebindMask(di, hn::Not(hn::Lt(hn::Abs(v), hn::Set(df, 2147483648.0f))));
    return hn::IfThenElse(huge, hn::Set(di, INT_MIN), hn::NearestInt(v));
}

HWY_INLINE void _positions(const float* mx, const float* my, VI& X, VI& Y) {
    const DF df;
    const VF tab = hn::Set(df, static_cast<float>(TAB));
    X = _round(hn::Mul(hn::LoadU(df, mx), tab));
    Y = _round(hn::Mul(hn::LoadU(df, my), tab));
}

// A group of output pixels: the top-left neighbours (sx, sy) of their blocks and their
// weights c0 … c3. (Vectors of scalable length cannot be members, so they travel apart.)
HWY_INLINE void _quad(const float* mx, const float* my, VI& sx, VI& sy, VF& c0, VF& c1, VF& c2,
                      VF& c3) {
    const DF df;
    const DI di;
    VI X, Y;
    _positions(mx, my, X, Y);
    const VF inv = hn::Set(df, 1.0f / TAB), unit = hn::Set(df, 1.0f);
    const VI frac = hn::Set(di, TAB - 1);
    const VF fx = hn::Mul(hn::ConvertTo(df, hn::And(X, frac)), inv);
    const VF fy = hn::Mul(hn::ConvertTo(df, hn::And(Y, frac)), inv);
    const VF gx = hn::Sub(unit, fx), gy = hn::Sub(unit, fy);
    sx = hn::ShiftRight<BITS>(X);
    sy = hn::ShiftRight<BITS>(Y);
    c0 = hn::Mul(gy, gx), c1 = hn::Mul(gy, fx), c2 = hn::Mul(fy, gx), c3 = hn::Mul(fy, fx);
}

// Whether every lane's block starts in [x0, x1) × [y0, y1).
HWY_INLINE bool _within(VI sx, VI sy, int x0, int x1, int y0, int y1) {
    const DI di;
    const auto in = hn::And(hn::And(hn::Gt(sx, hn::Set(di, x0 - 1)), hn::Lt(sx, hn::Set(di, x1))),
                            hn::And(hn::Gt(sy, hn::Set(di, y0 - 1)), hn::Lt(sy, hn::Set(di, y1))));
    return hn::AllTrue(di, in);
}

// v0·c0 + v1·c1 + v2·c2 + v3·c3, summed from the left as OpenCV does.
HWY_INLINE VF _weigh(VF c0, VF c1, VF c2, VF c3, VF v0, VF v1, VF v2, VF v3) {
    return hn::Add(hn::Add(hn::Add(hn::Mul(v0, c0), hn::Mul(v1, c1)), hn::Mul(v2, c2)),
                   hn::Mul(v3, c3));
}

// The blocks of each lane from a float picture with `stride` floats a row whose pixel (0, 0)
// is the picture's (ox, oy), weighted.
HWY_INLINE VF _sample(VI sx, VI sy, VF c0, VF c1, VF c2, VF c3, const float* src, int stride,
                      int ox = 0, int oy = 0) {
    const DF df;
    const DI di;
    const VI idx = hn::Add(hn::Mul(hn::Sub(sy, hn::Set(di, oy)), hn::Set(di, stride)),
                           hn::Sub(sx, hn::Set(di, ox)));
    return _weigh(c0, c1, c2, c3, hn::GatherIndex(df, src, idx), hn::GatherIndex(df, src + 1, idx),
                  hn::GatherIndex(df, src + stride, idx),
                  hn::GatherIndex(df, src + stride + 1, idx));
}

// group(x) for the first pixel x of each group of as many pixels as a vector holds in a row of
// width, or one(x) for each pixel of a row shorter than that. A row's last group overlaps the
// one before when the row is not a whole number of groups: its pixels are worked out again, to
// the same values.
template <class One, class Group>
HWY_INLINE void _each_group(int width, One&& one, Group&& group) {
    const int N = static_cast<int>(hn::Lanes(DI()));
    if (width < N) {
        for (int x = 0; x < width; ++x) one(x);
        return;
    }
    for (int x = 0, next = 0; x < width; x = next) {
        next = x + N;
        group(next > width ? width - N : x);
    }
}

// A row of width output pixels in groups: body(x, sx, sy, c0 … c3) for each group whose blocks
// all lie inside the W × H picture (it returns false to leave the group to one()), one(x) for
// every other pixel.
template <class One, class Body>
HWY_INLINE void _groups(const float* mx, const float* my, int W, int H, int width, One&& one,
                        Body&& body) {
    const int N = static_cast<int>(hn::Lanes(DF()));
    _each_group(width, one, [&](int x) {
        VI sx, sy;
        VF c0, c1, c2, c3;
        _quad(mx + x, my + x, sx, sy, c0, c1, c2, c3);
        if (_within(sx, sy, 0, W - 1, 0, H - 1) && body(x, sx, sy, c0, c1, c2, c3)) return;
        for (int l = 0; l < N; ++l) one(x + l);
    });
}

// The smaller and the larger of v's first and last lanes, and whether every lane lies between
// them (as it does where a map runs steadily one way along the row): the range of v without a
// reduction over all its lanes.
HWY_INLINE bool _ends(VI v, int& lo, int& hi) {
    const DI di;
    const int first = hn::GetLane(v), last = hn::GetLane(hn::Reverse(di, v));
    lo = std::min(first, last), hi = std::max(first, last);
    return hn::AllTrue(di, hn::And(hn::Gt(v, hn::Set(di, lo - 1)), hn::Lt(v, hn::Set(di, hi + 1))));
}

// Whether a group's blocks start in one source row or two neighbouring ones (row and last),
// within two vectors' width of each other from column `left`, and the `reads` pixels (or bytes)
// read from `left` on stay inside a row W wide: the groups the window paths below take.
HWY_INLINE bool _gentle(VI sx, VI sy, int W, int reads, int& left, int& row, int& last) {
    const int N = static_cast<int>(hn::Lanes(DI()));
    int right;
    return _ends(sx, left, right) && _ends(sy, row, last) && right + 1 - left < 2 * N &&
           left + reads <= W && last - row <= 1;
}

// Lane i of the 2N lanes of a window held as a and b: a[idx_i], or b[idx_i] where `far` is set.
template <class V, class Idx, class Far>
HWY_INLINE V _pick(V a, V b, Idx idx, Far far) {
    return hn::IfThenElse(far, hn::TableLookupLanes(b, idx), hn::TableLookupLanes(a, idx));
}

// A group whose blocks start in one source row or two neighbouring ones, within two vectors'
// width of each other (a gentle map: the head turn, the trunk rows), reads that window of the
// rows with plain loads and picks its neighbours by lane shuffles instead of four gathers.
// With block starts (sx, sy) relative to a picture W pixels wide whose blocks start at most two
// rows above its last, _windowed calls fn(sample), where sample(src, stride) gives the weighted
// blocks of one picture, and answers true; it answers false, calling nothing, for any other
// group.
template <class Fn>
HWY_INLINE bool _windowed(VI sx, VI sy, int W, VF c0, VF c1, VF c2, VF c3, Fn&& fn) {
    const DF df;
    const DI di;
    const int N = static_cast<int>(hn::Lanes(di));
    if (N < 4) return false;
    int left, row, last;
    if (!_gentle(sx, sy, W, 2 * N, left, row, last)) return false;
    const VI at0 = hn::Sub(sx, hn::Set(di, left)), at1 = hn::Add(at0, hn::Set(di, 1)),
             low = hn::Set(di, N - 1);
    const auto idx0 = hn::IndicesFromVec(df, hn::And(at0, low)),
               idx1 = hn::IndicesFromVec(df, hn::And(at1, low));
    const auto far0 = hn::RebindMask(df, hn::Gt(at0, low)),
               far1 = hn::RebindMask(df, hn::Gt(at1, low));
    const auto lower = hn::RebindMask(df, hn::Eq(sy, hn::Set(di, last)));
    fn([&](const float* src, int stride) {
        const float* top = src + static_cast<ptrdiff_t>(row) * stride + left;
        const VF t0 = hn::LoadU(df, top), t1 = hn::LoadU(df, top + N);
        const VF b0 = hn::LoadU(df, top + stride), b1 = hn::LoadU(df, top + stride + N);
        VF v0 = _pick(t0, t1, idx0, far0), v1 = _pick(t0, t1, idx1, far1);
        VF v2 = _pick(b0, b1, idx0, far0), v3 = _pick(b0, b1, idx1, far1);
        if (last != row) {  // lanes whose block starts a row lower take their rows one further down
            const VF u0 = hn::LoadU(df, top + 2 * stride), u1 = hn::LoadU(df, top + 2 * stride + N);
            v0 = hn::IfThenElse(lower, v2, v0), v1 = hn::IfThenElse(lower, v3, v1);
            v2 = hn::IfThenElse(lower, _pick(u0, u1, idx0, far0), v2),
            v3 = hn::IfThenElse(lower, _pick(u0, u1, idx1, far1), v3);
        }
        return _weigh(c0, c1, c2, c3, v0, v1, v2, v3);
    });
    return true;
}

}  // namespace

void RemapFloatRow(const float* const* src, const int* stride, int n, int W, int H, const float* mx,
                   const float* my, int width, float* const* dst, bool zero) {
    const DF df;
    auto one = [&](int x) {
        for (int i = 0; i < n; ++i)
            dst[i][x] = one_pixel(mx[x], my[x], W, H, zero,
                                  [&](int yy, int xx) { return src[i][yy * stride[i] + xx]; });
    };
    _groups(mx, my, W, H, width, one, [&](int x, VI sx, VI sy, VF c0, VF c1, VF c2, VF c3) {
        if (_windowed(sx, sy, W, c0, c1, c2, c3, [&](auto sample) {
                for (int i = 0; i < n; ++i) hn::StoreU(sample(src[i], stride[i]), df, dst[i] + x);
            }))
            return true;
        for (int i = 0; i < n; ++i)
            hn::StoreU(_sample(sx, sy, c0, c1, c2, c3, src[i], stride[i]), df, dst[i] + x);
        return true;
    });
}

void RemapGridRow(const float* px, const float* py, int stride_x, int stride_y, const int* patch,
                  int W, int H, const float* mx, const float* my, int width, float* ox, float* oy) {
    const DF df;
    const DI di;
    const int x0 = patch[0], y0 = patch[1], x1 = patch[0] + patch[2], y1 = patch[1] + patch[3];
    auto in_patch = [&](int yy, int xx) { return xx >= x0 && xx < x1 && yy >= y0 && yy < y1; };
    auto one = [&](int x) {
        ox[x] = one_pixel(mx[x], my[x], W, H, false, [&](int yy, int xx) {
            return in_patch(yy, xx) ? px[(yy - y0) * stride_x + xx - x0] : static_cast<float>(xx);
        });
        oy[x] = one_pixel(mx[x], my[x], W, H, false, [&](int yy, int xx) {
            return in_patch(yy, xx) ? py[(yy - y0) * stride_y + xx - x0] : static_cast<float>(yy);
        });
    };
    const VI one_i = hn::Set(di, 1);
    _groups(mx, my, W, H, width, one, [&](int x, VI sx, VI sy, VF c0, VF c1, VF c2, VF c3) {
        if (_within(sx, sy, x0, x1 - 1, y0, y1 - 1)) {  // every block inside the patch
            if (_windowed(hn::Sub(sx, hn::Set(di, x0)), hn::Sub(sy, hn::Set(di, y0)), x1 - x0, c0,
                          c1, c2, c3, [&](auto sample) {
                              hn::StoreU(sample(px, stride_x), df, ox + x);
                              hn::StoreU(sample(py, stride_y), df, oy + x);
                          }))
                return true;
            hn::StoreU(_sample(sx, sy, c0, c1, c2, c3, px, stride_x, x0, y0), df, ox + x);
            hn::StoreU(_sample(sx, sy, c0, c1, c2, c3, py, stride_y, x0, y0), df, oy + x);
            return true;
        }
        // Blocks right of, left of, above or below the patch see the grid: their neighbours
        // are the positions themselves.
        const auto clear = hn::Or(
            hn::Or(hn::Lt(hn::Add(sx, one_i), hn::Set(di, x0)), hn::Lt(hn::Set(di, x1 - 1), sx)),
            hn::Or(hn::Lt(hn::Add(sy, one_i), hn::Set(di, y0)), hn::Lt(hn::Set(di, y1 - 1), sy)));
        if (hn::AllTrue(di, clear)) {
            const VF fx0 = hn::ConvertTo(df, sx), fx1 = hn::ConvertTo(df, hn::Add(sx, one_i));
            const VF fy0 = hn::ConvertTo(df, sy), fy1 = hn::ConvertTo(df, hn::Add(sy, one_i));
            hn::StoreU(_weigh(c0, c1, c2, c3, fx0, fx1, fx0, fx1), df, ox + x);
            hn::StoreU(_weigh(c0, c1, c2, c3, fy0, fy0, fy1, fy1), df, oy + x);
            return true;
        }
        // Blocks across the patch's edge: each neighbour from the patch where it lies in it,
        // else the grid's own position.
        auto neighbour = [&](VI xx, VI yy, VF& vx, VF& vy) {
            vx = hn::ConvertTo(df, xx), vy = hn::ConvertTo(df, yy);
            const auto in =
                hn::And(hn::And(hn::Gt(xx, hn::Set(di, x0 - 1)), hn::Lt(xx, hn::Set(di, x1))),
                        hn::And(hn::Gt(yy, hn::Set(di, y0 - 1)), hn::Lt(yy, hn::Set(di, y1))));
            if (hn::AllFalse(di, in)) return;
            const VI rx = hn::Sub(xx, hn::Set(di, x0)), ry = hn::Sub(yy, hn::Set(di, y0));
            const VI ix = hn::IfThenElseZero(in, hn::Add(hn::Mul(ry, hn::Set(di, stride_x)), rx));
            const VI iy = hn::IfThenElseZero(in, hn::Add(hn::Mul(ry, hn::Set(di, stride_y)), rx));
            const auto inf = hn::RebindMask(df, in);
            vx = hn::IfThenElse(inf, hn::GatherIndex(df, px, ix), vx);
            vy = hn::IfThenElse(inf, hn::GatherIndex(df, py, iy), vy);
        };
        const VI sx1 = hn::Add(sx, one_i), sy1 = hn::Add(sy, one_i);
        VF ax, ay, bx, by, cx, cy, dx, dy;
        neighbour(sx, sy, ax, ay);
        neighbour(sx1, sy, bx, by);
        neighbour(sx, sy1, cx, cy);
        neighbour(sx1, sy1, dx, dy);
        hn::StoreU(_weigh(c0, c1, c2, c3, ax, bx, cx, dx), df, ox + x);
        hn::StoreU(_weigh(c0, c1, c2, c3, ay, by, cy, dy), df, oy + x);
        return true;
    });
}

namespace {

// The four neighbours of each lane's block in an 8-bit three-channel picture, each as the
// 4-byte word at its first byte, for a group of a gentle map (see _windowed): the window's
// pixels become two vectors of such words, pixel j of a vector in lane j, by one load, a lane
// shuffle (lane 4b + i takes the load's word 3b + i, so each 128-bit block holds the 16 bytes
// from its first pixel on) and a byte shuffle in each block; the neighbours are then picked
// by lane shuffles as for float pictures, from one row or two. False (nothing set) for other
// groups.
HWY_INLINE bool _window_words(const unsigned char* src, int step, int W, VI sx, VI sy, VI& q0,
                              VI& q1, VI& q2, VI& q3) {
#if HWY_TARGET == HWY_SCALAR  // one lane: no blocks to shuffle in
    (void)src, (void)step, (void)W, (void)sx, (void)sy, (void)q0, (void)q1, (void)q2, (void)q3;
    return false;
#else
    const DI di;
    const hn::Repartition<uint8_t, DI> d8;
    const int N = static_cast<int>(hn::Lanes(di));
    int left, row, last;
    // The second vector's load reads 4N bytes from pixel left + N: 3N pixels stay inside the row.
    if (!_gentle(sx, sy, W, 3 * N, left, row, last)) return false;
    const VI lane = hn::Iota(di, 0), low2 = hn::Set(di, 3);
    const auto spread = hn::IndicesFromVec(
        di, hn::Add(hn::Mul(hn::ShiftRight<2>(lane), hn::Set(di, 3)), hn::And(lane, low2)));
    const auto bytes = hn::BitCast(
        d8, hn::Add(hn::Mul(hn::Mul(hn::And(lane, low2), hn::Set(di, 3)), hn::Set(di, 0x01010101)),
                    hn::Set(di, 0x03020100)));
    auto words = [&](const unsigned char* p) {
        const VI loaded = hn::LoadU(di, reinterpret_cast<const int32_t*>(p));
        return hn::BitCast(
            di, hn::TableLookupBytes(hn::BitCast(d8, hn::TableLookupLanes(loaded, spread)), bytes));
    };
    const VI at0 = hn::Sub(sx, hn::Set(di, left)), at1 = hn::Add(at0, hn::Set(di, 1)),
             lowN = hn::Set(di, N - 1);
    const auto idx0 = hn::IndicesFromVec(di, hn::And(at0, lowN)),
               idx1 = hn::IndicesFromVec(di, hn::And(at1, lowN));
    const auto far0 = hn::Gt(at0, lowN), far1 = hn::Gt(at1, lowN);
    const unsigned char* top = src + static_cast<ptrdiff_t>(row) * step + 3 * left;
    const VI t0 = words(top), t1 = words(top + 3 * N), b0 = words(top + step),
             b1 = words(top + step + 3 * N);
    q0 = _pick(t0, t1, idx0, far0), q1 = _pick(t0, t1, idx1, far1);
    q2 = _pick(b0, b1, idx0, far0), q3 = _pick(b0, b1, idx1, far1);
    if (last == row) return true;
    // Lanes whose block starts a row lower take their rows one further down (the row below
    // `last` exists: blocks start at H − 2 at most).
    const auto lower = hn::Eq(sy, hn::Set(di, last));
    const VI c0 = words(top + 2 * step), c1 = words(top + 2 * step + 3 * N);
    q0 = hn::IfThenElse(lower, q2, q0), q1 = hn::IfThenElse(lower, q3, q1);
    q2 = hn::IfThenElse(lower, _pick(c0, c1, idx0, far0), q2),
    q3 = hn::IfThenElse(lower, _pick(c0, c1, idx1, far1), q3);
    return true;
#endif
}

// The two rows of each lane's block in an 8-bit one-channel picture, each as a word whose low
// two bytes are the block's left and right pixel, for a group of a gentle map (see _windowed):
// the window's bytes are loaded and widened to a lane each, once from each lane's own byte and
// once from the byte after it, and the blocks picked by lane shuffles, from one row or two.
// False (nothing set) for other groups.
HWY_INLINE bool _window_pairs(const unsigned char* src, int step, int W, VI sx, VI sy, VI& top,
                              VI& bottom) {
#if HWY_TARGET == HWY_SCALAR  // one lane: nothing to shuffle
    (void)src, (void)step, (void)W, (void)sx, (void)sy, (void)top, (void)bottom;
    return false;
#else
    const DI di;
    const hn::Rebind<uint8_t, DI> d8;
    const int N = static_cast<int>(hn::Lanes(di));
    int left, row, last;
    // The loads read 2N + 1 bytes from pixel `left`: they stay inside the row.
    if (!_gentle(sx, sy, W, 2 * N + 1, left, row, last)) return false;
    auto pairs = [&](const unsigned char* p, VI& a, VI& b) {
        auto pair = [&](const unsigned char* q) {
            return hn::Or(hn::PromoteTo(di, hn::LoadU(d8, q)),
                          hn::ShiftLeft<8>(hn::PromoteTo(di, hn::LoadU(d8, q + 1))));
        };
        a = pair(p), b = pair(p + N);
    };
    const VI at = hn::Sub(sx, hn::Set(di, left)), lowN = hn::Set(di, N - 1);
    const auto idx = hn::IndicesFromVec(di, hn::And(at, lowN));
    const auto far = hn::Gt(at, lowN);
    const unsigned char* p = src + static_cast<ptrdiff_t>(row) * step + left;
    VI t0, t1, b0, b1;
    pairs(p, t0, t1);
    pairs(p + step, b0, b1);
    top = _pick(t0, t1, idx, far), bottom = _pick(b0, b1, idx, far);
    if (last == row) return true;
    // Lanes whose block starts a row lower take their rows one further down (that row exists:
    // blocks start at H − 2 at most).
    const auto lower = hn::Eq(sy, hn::Set(di, last));
    VI u0, u1;
    pairs(p + 2 * step, u0, u1);
    top = hn::IfThenElse(lower, bottom, top);
    bottom = hn::IfThenElse(lower, _pick(u0, u1, idx, far), bottom);
    return true;
#endif
}

}  // namespace

void RemapU8C3Row(const unsigned char* src, int step, int W, int H, const float* mx,
                  const float* my, int width, unsigned char* out) {
    const DI di;
    const int N = static_cast<int>(hn::Lanes(di));
    const VI frac = hn::Set(di, TAB - 1), tab = hn::Set(di, TAB), half = hn::Set(di, TAB * TAB / 2),
             byte = hn::Set(di, 0xFF);
    const VI three = hn::Set(di, 3), stride = hn::Set(di, step), zero = hn::Zero(di),
             unit = hn::Set(di, 1);
    const VI wmax = hn::Set(di, W - 1), hmax = hn::Set(di, H - 1),
             last_word = hn::Set(di, (H - 1) * step + 3 * W - 4);
    const auto* base = reinterpret_cast<const int32_t*>(src);
    auto one = [&](int x) { u8_pixel<3>(src, step, W, H, mx[x], my[x], out + 3 * x); };
    _each_group(width, one, [&](int x) {
        VI X, Y;
        _positions(mx + x, my + x, X, Y);
        const VI sx = hn::ShiftRight<BITS>(X), sy = hn::ShiftRight<BITS>(Y);
        // Each neighbour is one 4-byte load that reaches a byte past it, into the next row (or
        // past the picture's end after its very last pixel).
        VI q0, q1, q2, q3;
        if (!_within(sx, sy, 0, W - 1, 0, H - 2)) {
            // Blocks at or past the picture's edges: each neighbour clamped into the picture, as
            // the replicated border has it.
            auto clamp = [&](VI v, VI hi) { return hn::Min(hn::Max(v, zero), hi); };
            const VI x0 = hn::Mul(clamp(sx, wmax), three),
                     x1 = hn::Mul(clamp(hn::Add(sx, unit), wmax), three);
            const VI y0 = hn::Mul(clamp(sy, hmax), stride),
                     y1 = hn::Mul(clamp(hn::Add(sy, unit), hmax), stride);
            const VI a0 = hn::Add(y0, x0), a1 = hn::Add(y0, x1), a2 = hn::Add(y1, x0),
                     a3 = hn::Add(y1, x1);
            if (!hn::AllFalse(di, hn::Gt(hn::Max(hn::Max(a0, a1), hn::Max(a2, a3)), last_word))) {
                for (int l = 0; l < N; ++l) one(x + l);
                return;
            }
            q0 = hn::GatherOffset(di, base, a0), q1 = hn::GatherOffset(di, base, a1);
            q2 = hn::GatherOffset(di, base, a2), q3 = hn::GatherOffset(di, base, a3);
        } else if (!_window_words(src, step, W, sx, sy, q0, q1, q2, q3)) {
            const VI at = hn::Add(hn::Mul(sy, stride), hn::Mul(sx, three));
            q0 = hn::GatherOffset(di, base, at),
            q1 = hn::GatherOffset(di, base, hn::Add(at, three));
            q2 = hn::GatherOffset(di, base, hn::Add(at, stride));
            q3 = hn::GatherOffset(di, base, hn::Add(hn::Add(at, stride), three));
        }
        const VI fx = hn::And(X, frac), fy = hn::And(Y, frac), gx = hn::Sub(tab, fx),
                 gy = hn::Sub(tab, fy);
        const VI c0 = hn::Mul(gy, gx), c1 = hn::Mul(gy, fx), c2 = hn::Mul(fy, gx),
                 c3 = hn::Mul(fy, fx);
        auto channel = [&](VI a0, VI a1, VI a2, VI a3) {
            const VI sum = hn::Add(
                hn::Add(hn::Add(hn::Mul(hn::And(a0, byte), c0), hn::Mul(hn::And(a1, byte), c1)),
                        hn::Add(hn::Mul(hn::And(a2, byte), c2), hn::Mul(hn::And(a3, byte), c3))),
                half);
            return hn::ShiftRight<2 * BITS>(sum);
        };
        const VI r = channel(q0, q1, q2, q3);
        const VI g = channel(hn::ShiftRight<8>(q0), hn::ShiftRight<8>(q1), hn::ShiftRight<8>(q2),
                             hn::ShiftRight<8>(q3));
        const VI b = channel(hn::ShiftRight<16>(q0), hn::ShiftRight<16>(q1), hn::ShiftRight<16>(q2),
                             hn::ShiftRight<16>(q3));
#if HWY_TARGET == HWY_SCALAR
        HWY_ALIGN int32_t rgb[hn::MaxLanes(di)];
        hn::Store(hn::Or(r, hn::Or(hn::ShiftLeft<8>(g), hn::ShiftLeft<16>(b))), di, rgb);
        for (int l = 0; l < N; ++l) std::memcpy(out + 3 * (x + l), &rgb[l], 3);
#else
        const hn::Rebind<uint8_t, DI> d8;
        hn::StoreInterleaved3(hn::DemoteTo(d8, r), hn::DemoteTo(d8, g), hn::DemoteTo(d8, b), d8, out + 3 * x);
#endif
    });
}

void RemapU8C1Row(const unsigned char* src, int step, int W, int H, const float* mx,
                  const float* my, int width, unsigned char* out) {
    const DI di;
    const hn::Rebind<uint8_t, DI> d8;
    const int N = static_cast<int>(hn::Lanes(di));
    const VI frac = hn::Set(di, TAB - 1), tab = hn::Set(di, TAB), half = hn::Set(di, TAB * TAB / 2),
             byte = hn::Set(di, 0xFF), stride = hn::Set(di, step);
    // Each block's row is one 4-byte load from its left pixel, so a group whose loads would reach
    // past the picture's last byte goes pixel by pixel, as do blocks on or past its edges.
    const VI last_word = hn::Set(di, (H - 1) * step + W - 4);
    const auto* base = reinterpret_cast<const int32_t*>(src);
    auto one = [&](int x) { u8_pixel<1>(src, step, W, H, mx[x], my[x], out + x); };
    _each_group(width, one, [&](int x) {
        VI X, Y;
        _positions(mx + x, my + x, X, Y);
        const VI sx = hn::ShiftRight<BITS>(X), sy = hn::ShiftRight<BITS>(Y);
        const VI at = hn::Add(hn::Mul(sy, stride), sx), below = hn::Add(at, stride);
        if (!_within(sx, sy, 0, W - 1, 0, H - 1) || !hn::AllFalse(di, hn::Gt(below, last_word))) {
            for (int l = 0; l < N; ++l) one(x + l);
            return;
        }
        VI top, bottom;
        if (!_window_pairs(src, step, W, sx, sy, top, bottom))
            top = hn::GatherOffset(di, base, at), bottom = hn::GatherOffset(di, base, below);
        const VI fx = hn::And(X, frac), fy = hn::And(Y, frac), gx = hn::Sub(tab, fx),
                 gy = hn::Sub(tab, fy);
        const VI sum = hn::Add(
            hn::Add(hn::Add(hn::Mul(hn::And(top, byte), hn::Mul(gy, gx)),
                            hn::Mul(hn::And(hn::ShiftRight<8>(top), byte), hn::Mul(gy, fx))),
                    hn::Add(hn::Mul(hn::And(bottom, byte), hn::Mul(fy, gx)),
                            hn::Mul(hn::And(hn::ShiftRight<8>(bottom), byte), hn::Mul(fy, fx)))),
            half);
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<2 * BITS>(sum)), d8, out + x);
    });
}

void RemapCellsRow(const unsigned char* table, int stride, int W, int H, const float* mx,
                   const float* my, int n, unsigned char outside, unsigned char* out) {
    const DI di;
    const hn::Rebind<uint8_t, DI> d8;
    const int N = static_cast<int>(hn::Lanes(di));
    auto at = [&](int sx, int sy) {
        return static_cast<unsigned>(sx) < static_cast<unsigned>(W) &&
                       static_cast<unsigned>(sy) < static_cast<unsigned>(H)
                   ? table[sy * stride + sx]
                   : outside;
    };
    // Each cell is read as the 4-byte word at its byte, so a group whose words would reach past
    // the table's last byte goes cell by cell.
    const VI last_word = hn::Set(di, (H - 1) * stride + W - 4), vstride = hn::Set(di, stride),
             byte = hn::Set(di, 0xFF);
    const VI vout = hn::Set(di, outside);
    const auto* base = reinterpret_cast<const int32_t*>(table);
    auto one = [&](int x) {
        out[x] = at(round_int(mx[x] * TAB) >> BITS, round_int(my[x] * TAB) >> BITS);
    };
    _each_group(n, one, [&](int x) {
        VI X, Y;
        _positions(mx + x, my + x, X, Y);
        const VI sx = hn::ShiftRight<BITS>(X), sy = hn::ShiftRight<BITS>(Y);
        const auto inside =
            hn::And(hn::And(hn::Gt(sx, hn::Set(di, -1)), hn::Lt(sx, hn::Set(di, W))),
                    hn::And(hn::Gt(sy, hn::Set(di, -1)), hn::Lt(sy, hn::Set(di, H))));
        const VI off = hn::IfThenElseZero(inside, hn::Add(hn::Mul(sy, vstride), sx));
        if (hn::AllFalse(di, hn::Gt(off, last_word))) {
            const VI cells =
                hn::IfThenElse(inside, hn::And(hn::GatherOffset(di, base, off), byte), vout);
            hn::StoreU(hn::DemoteTo(d8, cells), d8, out + x);
            return;
        }
        for (int l = 0; l < N; ++l) one(x + l);
    });
}

}  // namespace pelmora::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <string>

namespace pelmora {

// PELMORA_SIMD=portable limits every kernel to Highway's portable C++ target (EMU128, or SCALAR
// where the compiler has EMU128 switched off), so that a whole run can show that no result
// depends on the processor's instruction set.
[[maybe_unused]] const bool SIMD_FROM_ENV = [] {
    if (const char* v = std::getenv("PELMORA_SIMD"); v && std::string(v) == "portable")
        hwy::SetSupportedTargetsForTest(HWY_EMU128 | HWY_SCALAR);
    return true;
}();

HWY_EXPORT(RemapFloatRow);
HWY_EXPORT(RemapGridRow);
HWY_EXPORT(RemapCellsRow);
HWY_EXPORT(RemapU8C3Row);
HWY_EXPORT(RemapU8C1Row);

using namespace remap_detail;

bool library_kernels() {
    static const bool on = [] {
        const char* v = std::getenv("PELMORA_KERNELS");
        return v && std::string(v) == "library";
    }();
    return on;
}

namespace {

int _stride(const cv::Mat& m) {
    return static_cast<int>(m.step / m.elemSize());
}

void _check_maps(const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi) {
    CV_Assert(map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    CV_Assert((roi & cv::Rect(0, 0, map_x.cols, map_x.rows)) == roi);
}

template <int CN>
void _remap_u8_rows(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi,
                    cv::Mat& dst) {
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        uchar* o = dst.ptr<uchar>(y);
        if (CN == 3) {
            HWY_DYNAMIC_DISPATCH(RemapU8C3Row)
            (src.data, static_cast<int>(src.step), src.cols, src.rows, mx, my, roi.width, o);
            continue;
        }
        if (CN == 1) {
            HWY_DYNAMIC_DISPATCH(RemapU8C1Row)
            (src.data, static_cast<int>(src.step), src.cols, src.rows, mx, my, roi.width, o);
            continue;
        }
        for (int x = 0; x < roi.width; ++x)
            u8_pixel<CN>(src.data, src.step, src.cols, src.rows, mx[x], my[x], o + CN * x);
    }
}

}  // namespace

float remap_linear_at(const cv::Mat& src, float mx, float my) {
    CV_DbgAssert(src.type() == CV_32FC1);
    return one_pixel(mx, my, src.cols, src.rows, false,
                     [&](int yy, int xx) { return src.ptr<float>(yy)[xx]; });
}

void remap_linear(std::span<const cv::Mat> src, const cv::Mat& map_x, const cv::Mat& map_y,
                  cv::Rect roi, std::span<cv::Mat> dst, Border border) {
    CV_Assert(!src.empty() && src.size() == dst.size());
    _check_maps(map_x, map_y, roi);
    const int n = static_cast<int>(src.size());
    if (library_kernels()) {
        for (int i = 0; i < n; ++i)
            cv::remap(src[i], dst[i], map_x(roi), map_y(roi), cv::INTER_LINEAR,
                      border == Border::zero ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE);
        return;
    }
    // On the stack for the usual one or two pictures: this runs for every short run of a layer.
    cv::AutoBuffer<const float*, 4> s(n);
    cv::AutoBuffer<int, 4> stride(n);
    cv::AutoBuffer<float*, 4> d(n);
    for (int i = 0; i < n; ++i) {
        CV_Assert(src[i].type() == CV_32FC1 && src[i].size() == src[0].size());
        dst[i].create(roi.size(), CV_32FC1);
        s[i] = src[i].ptr<float>();
        stride[i] = _stride(src[i]);
    }
    for (int y = 0; y < roi.height; ++y) {
        for (int i = 0; i < n; ++i) d[i] = dst[i].ptr<float>(y);
        HWY_DYNAMIC_DISPATCH(RemapFloatRow)
        (s.data(), stride.data(), n, src[0].cols, src[0].rows, map_x.ptr<float>(roi.y + y) + roi.x,
         map_y.ptr<float>(roi.y + y) + roi.x, roi.width, d.data(), border == Border::zero);
    }
}

void remap_linear_u8(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi,
                     cv::Mat& dst) {
    CV_Assert(src.depth() == CV_8U && src.channels() <= 4 && !src.empty());
    _check_maps(map_x, map_y, roi);
    dst.create(roi.size(), src.type());
    if (library_kernels())
        return cv::remap(src, dst, map_x(roi), map_y(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    switch (src.channels()) {
        case 1:
            return _remap_u8_rows<1>(src, map_x, map_y, roi, dst);
        case 2:
            return _remap_u8_rows<2>(src, map_x, map_y, roi, dst);
        case 3:
            return _remap_u8_rows<3>(src, map_x, map_y, roi, dst);
        default:
            return _remap_u8_rows<4>(src, map_x, map_y, roi, dst);
    }
}

void remap_linear_grid(const cv::Mat& px, const cv::Mat& py, cv::Rect patch, cv::Size size,
                       const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst_x,
                       cv::Mat& dst_y) {
    CV_Assert(px.type() == CV_32FC1 && py.type() == CV_32FC1 && px.size() == patch.size() &&
              py.size() == patch.size());
    _check_maps(map_x, map_y, roi);
    dst_x.create(roi.size(), CV_32FC1);
    dst_y.create(roi.size(), CV_32FC1);
    const int p[4] = {patch.x, patch.y, patch.width, patch.height};
    for (int y = 0; y < roi.height; ++y) {
        HWY_DYNAMIC_DISPATCH(RemapGridRow)
        (px.ptr<float>(), py.ptr<float>(), _stride(px), _stride(py), p, size.width, size.height,
         map_x.ptr<float>(roi.y + y) + roi.x, map_y.ptr<float>(roi.y + y) + roi.x, roi.width,
         dst_x.ptr<float>(y), dst_y.ptr<float>(y));
    }
}

void remap_cells(const cv::Mat& table, const float* mx, const float* my, int x0, int x1,
                 uchar outside, uchar* out) {
    CV_Assert(table.type() == CV_8UC1);
    HWY_DYNAMIC_DISPATCH(RemapCellsRow)
    (table.ptr<uchar>(), static_cast<int>(table.step), table.cols, table.rows, mx + x0, my + x0,
     x1 - x0, outside, out);
}

}  // namespace pelmora
#endif  // HWY_ONCE
