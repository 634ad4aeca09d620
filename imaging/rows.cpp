/*
 * Loops over one row of pixels, compiled once per instruction set by Highway, which includes this
 * source again for each target. The kernels in the per-target namespace walk the columns x0 to x1
 * − 1 a whole vector at a time, then finish the leftover columns with scalar code doing the same
 * arithmetic. The part under HWY_ONCE is built a single time: it exports the kernels and wraps
 * them in plain functions that choose the build suited to the running processor. The kernels share
 * no state between calls, and their loads and stores are unaligned, so a row may start at any
 * address.
 */
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/rows.cpp"
#include "imaging/rows.hpp"

#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

// Code from here to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set
// enabled; a kernel placed outside would miss it.
HWY_BEFORE_NAMESPACE();
namespace imaging::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Keeps one running maximum per lane and folds the lanes into r only after the vector loop; the
// tail then goes on from r. With 8 lanes and columns 0 to 9, one vector step covers 0 to 7 and the
// tail takes 8 and 9.
float RunReach(const float* qx, const float* qy, int x0, int x1, int y) {
    const hn::ScalableTag<float> df;
    const int N = static_cast<int>(hn::Lanes(df));
    const auto yf = hn::Set(df, static_cast<float>(y)), step = hn::Set(df, static_cast<float>(N));
    auto m = hn::Zero(df);
    // Lane i holds the column number x0 + i. Adding N per step stays exact while columns are below
    // 2^24, where float still holds every integer.
    auto xf = hn::Iota(df, static_cast<float>(x0));
    int x = x0;
    for (; x + N <= x1; x += N, xf = hn::Add(xf, step))
        m = hn::Max(m, hn::Max(hn::Abs(hn::Sub(hn::LoadU(df, qx + x), xf)),
                               hn::Abs(hn::Sub(hn::LoadU(df, qy + x), yf))));
    float r = hn::GetLane(hn::MaxOfLanes(df, m));
    for (; x < x1; ++x)
        r = std::max(
            {r, std::abs(qx[x] - static_cast<float>(x)), std::abs(qy[x] - static_cast<float>(y))});
    return r;
}

void TurnRow(const Turn& t, const float* w, int x0, int x1, int y, float* ox, float* oy) {
    const hn::ScalableTag<double> dd;
    // A float vector with as many lanes as the double one, so N weights load at once and promote
    // to exactly N doubles.
    const hn::Rebind<float, decltype(dd)> df;
    const int N = static_cast<int>(hn::Lanes(dd));
    // The row is fixed, so the products with dy are computed once and only dx changes along it.
    const double dy = y - t.py;
    const auto ca = hn::Set(dd, t.ca), sa = hn::Set(dd, t.sa), px = hn::Set(dd, t.px),
               py = hn::Set(dd, t.py);
    const auto tx = hn::Set(dd, t.tx), ty = hn::Set(dd, t.ty), sdy = hn::Set(dd, t.sa * dy),
               cdy = hn::Set(dd, t.ca * dy);
    const auto yd = hn::Set(dd, static_cast<double>(y)), step = hn::Set(dd, static_cast<double>(N));
    auto xd = hn::Iota(dd, static_cast<double>(x0));
    int x = x0;
    for (; x + N <= x1; x += N, xd = hn::Add(xd, step)) {
        const auto dx = hn::Sub(xd, px);
        // The additions run in the same order as in the scalar tail. Rounding depends on that
        // order, so regrouping here alone could make a pixel's value depend on whether it falls in
        // a vector or in the tail.
        const auto rx = hn::Sub(hn::Add(hn::Sub(hn::Mul(ca, dx), sdy), px), tx);
        const auto ry = hn::Sub(hn::Add(hn::Add(hn::Mul(sa, dx), cdy), py), ty);
        const auto wd = hn::PromoteTo(dd, hn::LoadU(df, w + x));
        hn::StoreU(hn::DemoteTo(df, hn::Add(xd, hn::Mul(wd, hn::Sub(rx, xd)))), df, ox + x);
        hn::StoreU(hn::DemoteTo(df, hn::Add(yd, hn::Mul(wd, hn::Sub(ry, yd)))), df, oy + x);
    }
    // For example ca = 0, sa = 1, zero pivot and shift, x = 3, y = 2 give rx = −2 and ry = 3; with
    // weight 0.5 the outputs are 0.5 and 2.5.
    for (; x < x1; ++x) {
        const double rx = t.ca * (x - t.px) - t.sa * dy + t.px - t.tx;
        const double ry = t.sa * (x - t.px) + t.ca * dy + t.py - t.ty;
        ox[x] = static_cast<float>(x + w[x] * (rx - x));
        oy[x] = static_cast<float>(y + w[x] * (ry - y));
    }
}

// Takes no row number, so whatever depends on the row must already be in bx and by. The outputs
// are written from index 0, not from x0.
void LiftRow(const Lift& l, int x0, int x1, float* qx, float* qy) {
    const hn::ScalableTag<float> df;
    const int N = static_cast<int>(hn::Lanes(df));
    const auto m0 = hn::Set(df, l.m0), m3 = hn::Set(df, l.m3), bx = hn::Set(df, l.bx),
               by = hn::Set(df, l.by);
    const auto sh = hn::Set(df, l.sh), inv = hn::Set(df, l.inv), breath = hn::Set(df, l.breath);
    const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), two = hn::Set(df, 2.0f),
               three = hn::Set(df, 3.0f);
    const auto step = hn::Set(df, static_cast<float>(N));
    auto xf = hn::Iota(df, static_cast<float>(x0));
    int x = x0;
    for (; x + N <= x1; x += N, xf = hn::Add(xf, step)) {
        const auto q = hn::Add(hn::Mul(m3, xf), by);
        // The clamp must precede the cubic, which leaves 0..1 outside that range. With sh = 100,
        // inv = 0.1 and breath = 4, q = 105 gives t = 0.5, s = 0.5 and qy = 107; from q = 110 on,
        // the lift is 0.
        const auto t = hn::Min(hn::Max(hn::Mul(hn::Sub(q, sh), inv), zero), one);
        const auto s = hn::Mul(hn::Mul(t, t), hn::Sub(three, hn::Mul(two, t)));
        hn::StoreU(hn::Add(hn::Mul(m0, xf), bx), df, qx + (x - x0));
        hn::StoreU(hn::Add(q, hn::Mul(breath, hn::Sub(one, s))), df, qy + (x - x0));
    }
    for (; x < x1; ++x) {
        qx[x - x0] = l.m0 * x + l.bx;
        const float q = l.m3 * x + l.by;
        const float t = std::min(std::max((q - l.sh) * l.inv, 0.0f), 1.0f);
        qy[x - x0] = q + l.breath * (1 - t * t * (3 - 2 * t));
    }
}

// Each step loads both rows before it stores, so o and w may be the very same row.
void MinusScaled(float* o, const float* w, float s, int x0, int x1) {
    const hn::ScalableTag<float> df;
    const int N = static_cast<int>(hn::Lanes(df));
    const auto vs = hn::Set(df, s);
    int x = x0;
    for (; x + N <= x1; x += N)
        hn::StoreU(hn::Sub(hn::LoadU(df, o + x), hn::Mul(hn::LoadU(df, w + x), vs)), df, o + x);
    for (; x < x1; ++x) o[x] -= w[x] * s;
}

void Iota(float* o, int x0, int x1) {
    const hn::ScalableTag<float> df;
    const int N = static_cast<int>(hn::Lanes(df));
    const auto step = hn::Set(df, static_cast<float>(N));
    auto xf = hn::Iota(df, static_cast<float>(x0));
    int x = x0;
    for (; x + N <= x1; x += N, xf = hn::Add(xf, step)) hn::StoreU(xf, df, o + x);
    for (; x < x1; ++x) o[x] = static_cast<float>(x);
}

// The first x in [x0, x1) whose lane of is(vector at x) is set, or x1; one(x) for the tail.
template <class D, class Is, class One>
HWY_INLINE int _find(D d, int x0, int x1, Is&& is, One&& one) {
    const int N = static_cast<int>(hn::Lanes(d));
    int x = x0;
    // FindFirstTrue gives −1 when no lane is set, hence the test for >= 0. A hit in lane 2 of the
    // vector at x = 8 returns 10.
    for (; x + N <= x1; x += N)
        if (const intptr_t i = hn::FindFirstTrue(d, is(x)); i >= 0) return x + static_cast<int>(i);
    while (x < x1 && !one(x)) ++x;
    return x;
}

// Both lambdas must agree on odd values: −0.0 counts as zero and NaN as nonzero in the vector form
// and in the scalar one.
int FindFloat(const float* p, bool nonzero, int x0, int x1) {
    const hn::ScalableTag<float> df;
    const auto zero = hn::Zero(df);
    auto is = [&](int x) {
        const auto z = hn::Eq(hn::LoadU(df, p + x), zero);
        return nonzero ? hn::Not(z) : z;
    };
    return _find(df, x0, x1, is, [&](int x) { return (p[x] != 0) == nonzero; });
}

// Works on byte lanes, so one step covers four times as many columns as the float search.
int FindByte(const unsigned char* c, unsigned char v, bool equal, int x0, int x1) {
    const hn::ScalableTag<uint8_t> d8;
    const auto vv = hn::Set(d8, v);
    auto is = [&](int x) {
        const auto e = hn::Eq(hn::LoadU(d8, c + x), vv);
        return equal ? e : hn::Not(e);
    };
    return _find(d8, x0, x1, is, [&](int x) { return (c[x] == v) == equal; });
}

void OneWhereBothZero(unsigned char* c, const float* k, int x0, int x1) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> d8;
    const int N = static_cast<int>(hn::Lanes(df));
    const auto zf = hn::Zero(df);
    const auto zi = hn::Zero(di), one = hn::Set(di, 1);
    int x = x0;
    for (; x + N <= x1; x += N) {
        // Bytes are widened to 32 bits so that their lanes line up with the float lanes of k.
        const auto cv = hn::PromoteTo(di, hn::LoadU(d8, c + x));
        // RebindMask turns the float comparison's mask into an integer one; And needs both masks
        // of the same lane type.
        const auto both =
            hn::And(hn::Eq(cv, zi), hn::RebindMask(di, hn::Eq(hn::LoadU(df, k + x), zf)));
        // Lanes hold 0 to 255, so narrowing back loses nothing, and bytes that were not 0 are
        // stored unchanged.
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElse(both, one, cv)), d8, c + x);
    }
    for (; x < x1; ++x)
        if (c[x] == 0 && k[x] == 0.0f) c[x] = 1;
}

}  // namespace imaging::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace imaging {

// Each export builds a table of the kernel's per-target versions, and must stand in the namespace
// that encloses the per-target ones.
HWY_EXPORT(RunReach);
HWY_EXPORT(TurnRow);
HWY_EXPORT(LiftRow);
HWY_EXPORT(MinusScaled);
HWY_EXPORT(Iota);
HWY_EXPORT(FindFloat);
HWY_EXPORT(FindByte);
HWY_EXPORT(OneWhereBothZero);

float run_reach(const float* qx, const float* qy, int x0, int x1, int y) {
    // The table lookup happens at run time, so a call costs one indirect jump for a whole row
    // rather than one per pixel.
    return HWY_DYNAMIC_DISPATCH(RunReach)(qx, qy, x0, x1, y);
}

void turn_row(const Turn& t, const float* w, int x0, int x1, int y, float* ox, float* oy) {
    HWY_DYNAMIC_DISPATCH(TurnRow)(t, w, x0, x1, y, ox, oy);
}

void lift_row(const Lift& l, int x0, int x1, float* qx, float* qy) {
    HWY_DYNAMIC_DISPATCH(LiftRow)(l, x0, x1, qx, qy);
}

void minus_scaled(float* o, const float* w, float s, int x0, int x1) {
    HWY_DYNAMIC_DISPATCH(MinusScaled)(o, w, s, x0, x1);
}

void iota(float* o, int x0, int x1) {
    HWY_DYNAMIC_DISPATCH(Iota)(o, x0, x1);
}

int find_float(const float* p, bool nonzero, int x0, int x1) {
    return HWY_DYNAMIC_DISPATCH(FindFloat)(p, nonzero, x0, x1);
}

int find_byte(const unsigned char* c, unsigned char v, bool equal, int x0, int x1) {
    return HWY_DYNAMIC_DISPATCH(FindByte)(c, v, equal, x0, x1);
}

void one_where_both_zero(unsigned char* c, const float* k, int x0, int x1) {
    HWY_DYNAMIC_DISPATCH(OneWhereBothZero)(c, k, x0, x1);
}

}  // namespace imaging
#endif  // HWY_ONCE
