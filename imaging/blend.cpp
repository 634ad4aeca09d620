/*
 * Blends rows of RGB pixels with vector code that Highway compiles once for each instruction set
 * it targets. Each kernel handles full vectors first and finishes the remaining pixels with a
 * scalar loop of the same formula. Byte inputs are widened to floats, mixed, then clipped and
 * truncated back to bytes. The plain functions at the end are the entry points and pick the kernel
 * for the running processor.
 */
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must keep matching the file's
// own location.
#define HWY_TARGET_INCLUDE "imaging/blend.cpp"
#include "imaging/blend.hpp"

#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace imaging::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DB = hn::Rebind<uint8_t, DF>;  // as many bytes as floats
using VF = hn::Vec<DF>;

// Clips before the cast, because converting a float outside the range of uint8_t is undefined. The
// cast truncates: 254.9 gives 254.
inline uint8_t _byte(float v) {
    return static_cast<uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
}

// Goes through 32-bit integers, whose lanes match the float lanes one to one.
HWY_INLINE VF _floats(hn::Vec<DB> b) {
    const DF df;
    const DI di;
    return hn::ConvertTo(df, hn::PromoteTo(di, b));
}

// The vector twin of _byte: ConvertTo also truncates toward zero, so a pixel gets the same byte
// from either path.
HWY_INLINE hn::Vec<DB> _bytes(VF v) {
    const DF df;
    const DI di;
    const DB db;
    const VF c = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f));
    return hn::DemoteTo(db, hn::ConvertTo(di, c));
}

// a × (1 − w) + b × w
HWY_INLINE VF _mix(VF a, VF b, VF w) {
    const DF df;
    return hn::Add(hn::Mul(a, hn::Sub(hn::Set(df, 1.0f), w)), hn::Mul(b, w));
}

HWY_INLINE void _load3(const float* p, VF& a, VF& b, VF& c) {
    hn::LoadInterleaved3(DF(), p, a, b, c);
}
// Splits interleaved bytes into three float vectors. With the float overload above it lets
// _mix_rgb serve both types of t.
HWY_INLINE void _load3(const uint8_t* p, VF& a, VF& b, VF& c) {
    hn::Vec<DB> x, y, z;
    hn::LoadInterleaved3(DB(), p, x, y, z);
    a = _floats(x), b = _floats(y), c = _floats(z);
}

// i counts pixels, so w is read at i but r and t at 3 * i. With 8 lanes and n = 10, pixels 0 to 7
// go through the vectors and 8 and 9 through the tail; a row shorter than one vector is all tail.
template <class T>
void _mix_rgb(float* r, const float* w, const T* t, int n) {
    const DF df;
    const int N = static_cast<int>(hn::Lanes(df));
    int i = 0;
    for (; i + N <= n; i += N) {
        VF r0, r1, r2, t0, t1, t2;
        _load3(r + 3 * i, r0, r1, r2);
        _load3(t + 3 * i, t0, t1, t2);
        const VF wv = hn::LoadU(df, w + i);
        hn::StoreInterleaved3(_mix(r0, t0, wv), _mix(r1, t1, wv), _mix(r2, t2, wv), df, r + 3 * i);
    }
    for (; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            r[3 * i + c] = r[3 * i + c] * (1 - w[i]) + static_cast<float>(t[3 * i + c]) * w[i];
}

}  // namespace

void MixRgbBytes(float* r, const float* w, const uint8_t* t, int n) {
    _mix_rgb(r, w, t, n);
}
void MixRgbFloats(float* r, const float* w, const float* t, int n) {
    _mix_rgb(r, w, t, n);
}

// Here n counts single values, not pixels: a row of RGB pixels needs three times its width.
void BytesToFloats(const uint8_t* s, float* o, int n) {
    const DF df;
    const DB db;
    const int N = static_cast<int>(hn::Lanes(df));
    int i = 0;
    for (; i + N <= n; i += N) hn::StoreU(_floats(hn::LoadU(db, s + i)), df, o + i);
    for (; i < n; ++i) o[i] = s[i];
}

void FloatsToBytes(const float* s, uint8_t* o, int n) {
    const DF df;
    const DB db;
    const int N = static_cast<int>(hn::Lanes(df));
    int i = 0;
    for (; i + N <= n; i += N) hn::StoreU(_bytes(hn::LoadU(df, s + i)), db, o + i);
    for (; i < n; ++i) o[i] = _byte(s[i]);
}

void BlendRgbBytes(const uint8_t* b, const uint8_t* t, const float* w, uint8_t* o, int n,
                   bool dark) {
    const DF df;
    const DB db;
    const int N = static_cast<int>(hn::Lanes(df));
    int i = 0;
    for (; i + N <= n; i += N) {
        VF b0, b1, b2, t0, t1, t2;
        _load3(b + 3 * i, b0, b1, b2);
        _load3(t + 3 * i, t0, t1, t2);
        // The darker value is chosen per channel and before mixing, so the weight still fades
        // between b and that minimum.
        if (dark) t0 = hn::Min(b0, t0), t1 = hn::Min(b1, t1), t2 = hn::Min(b2, t2);
        const VF wv = hn::LoadU(df, w + i);
        hn::StoreInterleaved3(_bytes(_mix(b0, t0, wv)), _bytes(_mix(b1, t1, wv)),
                              _bytes(_mix(b2, t2, wv)), db, o + 3 * i);
    }
    for (; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const float bv = b[3 * i + c],
                        tv = dark ? std::min(bv, static_cast<float>(t[3 * i + c])) : t[3 * i + c];
            o[3 * i + c] = _byte(bv * (1 - w[i]) + tv * w[i]);
        }
}

// Updates o in place: each group is loaded in full before its result is stored. With u = 200, b =
// 100 and k = 0.5 the canvas is 150; s = 0 stores 150, while s = 1 gives back 200.
void BehindRgbBytes(uint8_t* o, const uint8_t* b, const float* k, const float* s, int n) {
    const DF df;
    const DB db;
    const int N = static_cast<int>(hn::Lanes(df));
    int i = 0;
    for (; i + N <= n; i += N) {
        VF u0, u1, u2, b0, b1, b2;
        _load3(o + 3 * i, u0, u1, u2);
        _load3(b + 3 * i, b0, b1, b2);
        const VF kv = hn::LoadU(df, k + i), sv = hn::LoadU(df, s + i);
        // Where k is 0 the canvas is the picture itself (and b is not used).
        const auto none = hn::Eq(kv, hn::Zero(df));
        // IfThenElse only selects between results; b is loaded for all lanes, so its whole row
        // must be readable even where k is 0.
        auto canvas = [&](VF u, VF bb) { return hn::IfThenElse(none, u, _mix(u, bb, kv)); };
        hn::StoreInterleaved3(_bytes(_mix(canvas(u0, b0), u0, sv)),
                              _bytes(_mix(canvas(u1, b1), u1, sv)),
                              _bytes(_mix(canvas(u2, b2), u2, sv)), db, o + 3 * i);
    }
    for (; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            // u is read before the same byte is written below, and both terms of the final mix
            // need that old value.
            const float u = o[3 * i + c],
                        canvas = k[i] == 0.0f ? u : u * (1 - k[i]) + b[3 * i + c] * k[i];
            o[3 * i + c] = _byte(canvas * (1 - s[i]) + u * s[i]);
        }
}

}  // namespace imaging::HWY_NAMESPACE
// Ends the target-specific compilation that HWY_BEFORE_NAMESPACE started; the two must stay paired
// around the kernels.
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace imaging {

// Each export builds the table of one kernel's compiled versions, which HWY_DYNAMIC_DISPATCH looks
// up by name. It stands under HWY_ONCE because the file's body is compiled several times and a
// second definition would clash.
HWY_EXPORT(MixRgbBytes);
HWY_EXPORT(MixRgbFloats);
HWY_EXPORT(BytesToFloats);
HWY_EXPORT(FloatsToBytes);
HWY_EXPORT(BlendRgbBytes);
HWY_EXPORT(BehindRgbBytes);

// The overloads share one public name, but the dispatch table needs a distinct kernel name for
// each type of t.
void mix_rgb(float* r, const float* w, const uint8_t* t, int n) {
    HWY_DYNAMIC_DISPATCH(MixRgbBytes)(r, w, t, n);
}
void mix_rgb(float* r, const float* w, const float* t, int n) {
    HWY_DYNAMIC_DISPATCH(MixRgbFloats)(r, w, t, n);
}
void bytes_to_floats(const uint8_t* s, float* o, int n) {
    HWY_DYNAMIC_DISPATCH(BytesToFloats)(s, o, n);
}
void floats_to_bytes(const float* s, uint8_t* o, int n) {
    HWY_DYNAMIC_DISPATCH(FloatsToBytes)(s, o, n);
}
void blend_rgb_bytes(const uint8_t* b, const uint8_t* t, const float* w, uint8_t* o, int n,
                     bool dark) {
    HWY_DYNAMIC_DISPATCH(BlendRgbBytes)(b, t, w, o, n, dark);
}
void behind_rgb_bytes(uint8_t* o, const uint8_t* b, const float* k, const float* s, int n) {
    HWY_DYNAMIC_DISPATCH(BehindRgbBytes)(o, b, k, s, n);
}

}  // namespace imaging
#endif  // HWY_ONCE
