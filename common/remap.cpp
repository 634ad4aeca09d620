#include "common/remap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "common/cpu.hpp"

namespace pelmora {

namespace {

constexpr int BITS = 5, TAB = 1 << BITS;
// OpenCV's float bilinear weights: for fractions (fy, fx) in 1/32 steps, the products
// (1 − fy)(1 − fx), (1 − fy)fx, fy(1 − fx), fy·fx, each exact in float.
struct Weights {
    std::array<std::array<float, 4>, TAB * TAB> w;
    Weights() {
        const float scale = 1.0f / TAB;
        for (int i = 0; i < TAB; ++i)
            for (int j = 0; j < TAB; ++j) {
                const float vy[2] = {1.0f - i * scale, i * scale}, vx[2] = {1.0f - j * scale, j * scale};
                w[i * TAB + j] = {vy[0] * vx[0], vy[0] * vx[1], vy[1] * vx[0], vy[1] * vx[1]};
            }
    }
};
const Weights& weights() {
    static const Weights table;
    return table;
}

inline int to_short(int v) { return std::clamp(v, -32768, 32767); }
// cvRound of a float: to nearest, ties to even (INT_MIN when out of range).
inline int round_int(float v) { return _mm_cvtss_si32(_mm_set_ss(v)); }

// Four neighbouring output pixels' source positions in 1/32 steps (rounded as OpenCV rounds
// them), their fractions and the top-left neighbours of their 2 × 2 blocks.
struct Cells {
    __m128i fx, fy, sx, sy;
};

inline Cells cells(const float* mx, const float* my) {
    const __m128 k_tab = _mm_set1_ps(static_cast<float>(TAB));
    const __m128i k_frac = _mm_set1_epi32(TAB - 1);
    const __m128i X = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(mx), k_tab));
    const __m128i Y = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(my), k_tab));
    return {_mm_and_si128(X, k_frac), _mm_and_si128(Y, k_frac), _mm_srai_epi32(X, BITS), _mm_srai_epi32(Y, BITS)};
}

// Whether all four top-left neighbours lie in [0, w) × [0, h).
inline bool cells_within(const Cells& c, int w, int h) {
    const __m128i minus1 = _mm_set1_epi32(-1);
    const __m128i in = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(c.sx, minus1), _mm_cmplt_epi32(c.sx, _mm_set1_epi32(w))),
                                     _mm_and_si128(_mm_cmpgt_epi32(c.sy, minus1), _mm_cmplt_epi32(c.sy, _mm_set1_epi32(h))));
    return _mm_movemask_epi8(in) == 0xFFFF;
}

// Four neighbouring output pixels: their sources' top-left neighbours and weights, and
// whether all four sample inside the picture (no border rule needed).
struct Quad {
    __m128i sx, sy;
    __m128 c0, c1, c2, c3;
    bool inside;
};

inline Quad quad(const float* mx, const float* my, int W, int H) {
    const __m128 k_inv = _mm_set1_ps(1.0f / TAB), unit = _mm_set1_ps(1.0f);
    const Cells c = cells(mx, my);
    Quad q;
    q.sx = c.sx;
    q.sy = c.sy;
    q.inside = cells_within(c, W - 1, H - 1);
    const __m128 fx = _mm_mul_ps(_mm_cvtepi32_ps(c.fx), k_inv);
    const __m128 fy = _mm_mul_ps(_mm_cvtepi32_ps(c.fy), k_inv);
    const __m128 gx = _mm_sub_ps(unit, fx), gy = _mm_sub_ps(unit, fy);
    q.c0 = _mm_mul_ps(gy, gx), q.c1 = _mm_mul_ps(gy, fx), q.c2 = _mm_mul_ps(fy, gx), q.c3 = _mm_mul_ps(fy, fx);
    return q;
}

// v0·c0 + v1·c1 + v2·c2 + v3·c3, summed from the left as OpenCV does.
inline __m128 weigh(const Quad& q, __m128 v0, __m128 v1, __m128 v2, __m128 v3) {
    __m128 r = _mm_add_ps(_mm_mul_ps(v0, q.c0), _mm_mul_ps(v1, q.c1));
    r = _mm_add_ps(r, _mm_mul_ps(v2, q.c2));
    return _mm_add_ps(r, _mm_mul_ps(v3, q.c3));
}

// The four neighbours of each lane from a float picture (byte offsets of the top-left ones).
inline void gather(const char* s, size_t step, const int* ix, const int* iy, __m128& v0, __m128& v1, __m128& v2,
                   __m128& v3) {
    const char* p[4];
    for (int l = 0; l < 4; ++l) p[l] = s + iy[l] * step + ix[l] * sizeof(float);
    // Each lane's two neighbours in a row are one 8-byte load.
    auto pairs = [&](size_t dy, __m128& a, __m128& b) {
        auto at = [&](int l) { return reinterpret_cast<const __m64*>(p[l] + dy); };
        const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(0)), at(1));
        const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), at(2)), at(3));
        a = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
        b = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
    };
    pairs(0, v0, v1);
    pairs(step, v2, v3);
}

// One output pixel sampled at (mx, my); at(yy, xx) gives a source value inside the picture.
template <class At>
float one_pixel(float mx, float my, int W, int H, bool zero, At&& at) {
    const int X = round_int(mx * TAB), Y = round_int(my * TAB);
    const int sx = to_short(X >> BITS), sy = to_short(Y >> BITS);
    const float* w = weights().w[(Y & (TAB - 1)) * TAB + (X & (TAB - 1))].data();
    if (static_cast<unsigned>(sx) < static_cast<unsigned>(W - 1) && static_cast<unsigned>(sy) < static_cast<unsigned>(H - 1))
        return at(sy, sx) * w[0] + at(sy, sx + 1) * w[1] + at(sy + 1, sx) * w[2] + at(sy + 1, sx + 1) * w[3];
    if (zero && (sx >= W || sx + 1 < 0 || sy >= H || sy + 1 < 0)) return 0.0f;
    // Outside the inner area: corners are replicated from the edge, or are zero.
    auto corner = [&](int yy, int xx) -> float {
        if (zero) return xx >= 0 && xx < W && yy >= 0 && yy < H ? at(yy, xx) : 0.0f;
        return at(std::clamp(yy, 0, H - 1), std::clamp(xx, 0, W - 1));
    };
    return corner(sy, sx) * w[0] + corner(sy, sx + 1) * w[1] + corner(sy + 1, sx) * w[2] + corner(sy + 1, sx + 1) * w[3];
}

// Eight output pixels' sources with AVX2, each lane computed exactly as quad() computes it.
struct Quad8 {
    __m256i sx, sy;
    __m256 c0, c1, c2, c3;
    bool inside;
};

// Eight source positions in 1/32 steps, rounded as cells() rounds them.
__attribute__((target("avx2"))) inline __m256i steps8(const float* m) {
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(m), _mm256_set1_ps(static_cast<float>(TAB))));
}

__attribute__((target("avx2"))) inline void quad8(const float* mx, const float* my, int W, int H, Quad8& q) {
    const __m256 k_inv = _mm256_set1_ps(1.0f / TAB), unit = _mm256_set1_ps(1.0f);
    const __m256i k_frac = _mm256_set1_epi32(TAB - 1), minus1 = _mm256_set1_epi32(-1);
    const __m256i X = steps8(mx), Y = steps8(my);
    q.sx = _mm256_srai_epi32(X, BITS);
    q.sy = _mm256_srai_epi32(Y, BITS);
    const __m256i in = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(q.sx, minus1), _mm256_cmpgt_epi32(_mm256_set1_epi32(W - 1), q.sx)),
        _mm256_and_si256(_mm256_cmpgt_epi32(q.sy, minus1), _mm256_cmpgt_epi32(_mm256_set1_epi32(H - 1), q.sy)));
    q.inside = _mm256_movemask_epi8(in) == -1;
    const __m256 fx = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(X, k_frac)), k_inv);
    const __m256 fy = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(Y, k_frac)), k_inv);
    const __m256 gx = _mm256_sub_ps(unit, fx), gy = _mm256_sub_ps(unit, fy);
    q.c0 = _mm256_mul_ps(gy, gx), q.c1 = _mm256_mul_ps(gy, fx), q.c2 = _mm256_mul_ps(fy, gx), q.c3 = _mm256_mul_ps(fy, fx);
}

// v0·c0 + v1·c1 + v2·c2 + v3·c3 of eight lanes, summed as weigh() sums them.
__attribute__((target("avx2"))) inline __m256 weigh8(const Quad8& q, __m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    __m256 r = _mm256_add_ps(_mm256_mul_ps(v0, q.c0), _mm256_mul_ps(v1, q.c1));
    r = _mm256_add_ps(r, _mm256_mul_ps(v2, q.c2));
    return _mm256_add_ps(r, _mm256_mul_ps(v3, q.c3));
}

// The byte offsets of eight lanes' top-left neighbours in a float picture with rows `step`
// bytes apart.
inline void offsets8(size_t step, const int* ix, const int* iy, size_t* off) {
    for (int l = 0; l < 8; ++l) off[l] = iy[l] * step + ix[l] * sizeof(float);
}

// A float picture (its data at s, rows step bytes apart) sampled at eight lanes into out:
// the four neighbours found as gather() finds them, and weighed as weigh() weighs them.
__attribute__((target("avx2"))) inline void sample8(const char* s, size_t step, const Quad8& q, const size_t* off,
                                                    float* out) {
    const char* p[8];
    for (int l = 0; l < 8; ++l) p[l] = s + off[l];
    __m256 v[4];
    for (int row = 0; row < 2; ++row) {
        const size_t dy = row * step;
        // Each lane's two neighbours in this row are one 8-byte load; lanes l and l + 1 share
        // a 128-bit register, and each half of a, b shuffles as gather() does.
        auto two = [&](int l) {
            return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p[l] + dy)),
                                reinterpret_cast<const __m64*>(p[l + 1] + dy));
        };
        const __m256 a = _mm256_set_m128(two(4), two(0)), b = _mm256_set_m128(two(6), two(2));
        v[2 * row] = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        v[2 * row + 1] = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    _mm256_storeu_ps(out, weigh8(q, v[0], v[1], v[2], v[3]));
}

// GCC 12's AVX-512 headers leave the unused lanes of some intrinsics "uninitialized" and then
// warn about it (fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen output pixels whose 2 × 2 blocks lie on two neighbouring rows and within a few
// columns of the first pixel's block, as a gentle map has them, can take their neighbours
// out of windows of those rows with permutes instead of loading them pixel by pixel.
struct Blocks16 {
    __m512i X, Y;     // the source positions in 1/32 steps, rounded as cells() rounds them
    int sx0, sy0;     // the first pixel's block
    __m512i dx, dy;   // every block's place from it
};

// The blocks of mx[0 … 15], my[0 … 15] when every top-left neighbour lies in [x_lo, x_hi] ×
// [y_lo, y_hi], at most `span` columns right of the first one and on its row or the next;
// false otherwise.
__attribute__((target("avx512f"))) inline bool blocks16(const float* mx, const float* my, int x_lo, int x_hi, int y_lo,
                                                       int y_hi, int span, Blocks16& b) {
    const __m512 k_tab = _mm512_set1_ps(static_cast<float>(TAB));
    b.X = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(mx), k_tab));
    b.Y = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(my), k_tab));
    const __m512i sx = _mm512_srai_epi32(b.X, BITS), sy = _mm512_srai_epi32(b.Y, BITS);
    b.sx0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(sx));
    b.sy0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(sy));
    b.dx = _mm512_sub_epi32(sx, _mm512_set1_epi32(b.sx0));
    b.dy = _mm512_sub_epi32(sy, _mm512_set1_epi32(b.sy0));
    // Unsigned, so that a block left of or above the first one fails too.
    return b.sx0 >= x_lo && b.sy0 >= y_lo && !_mm512_cmpgt_epu32_mask(b.dx, _mm512_set1_epi32(span)) &&
           !_mm512_cmpgt_epu32_mask(b.dy, _mm512_set1_epi32(1)) && !_mm512_cmpgt_epi32_mask(sx, _mm512_set1_epi32(x_hi)) &&
           !_mm512_cmpgt_epi32_mask(sy, _mm512_set1_epi32(y_hi));
}

// Sixteen blocks of a float picture within 31 columns (two 16-value windows a row), with the
// weights of quad8(), summed as weigh8() sums them.
struct Window16 {
    int sx0, sy0;
    __m512i dx;       // columns from sx0
    __mmask16 lower;  // the pixels whose block starts on row sy0 + 1
    __m512 c0, c1, c2, c3;
};

// The window of mx[0 … 15], my[0 … 15] when every block's top-left neighbour lies in
// [x_lo, x_hi] × [y_lo, y_hi] and the blocks are as above; false otherwise.
__attribute__((target("avx512f"))) inline bool window16(const float* mx, const float* my, int x_lo, int x_hi, int y_lo,
                                                       int y_hi, Window16& w) {
    Blocks16 b;
    if (!blocks16(mx, my, x_lo, x_hi, y_lo, y_hi, 30, b)) return false;
    w.sx0 = b.sx0, w.sy0 = b.sy0, w.dx = b.dx;
    w.lower = _mm512_cmpeq_epi32_mask(b.dy, _mm512_set1_epi32(1));
    const __m512i k_frac = _mm512_set1_epi32(TAB - 1);
    const __m512 k_inv = _mm512_set1_ps(1.0f / TAB), unit = _mm512_set1_ps(1.0f);
    const __m512 fx = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(b.X, k_frac)), k_inv);
    const __m512 fy = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(b.Y, k_frac)), k_inv);
    const __m512 gx = _mm512_sub_ps(unit, fx), gy = _mm512_sub_ps(unit, fy);
    w.c0 = _mm512_mul_ps(gy, gx), w.c1 = _mm512_mul_ps(gy, fx), w.c2 = _mm512_mul_ps(fy, gx), w.c3 = _mm512_mul_ps(fy, fx);
    return true;
}

// One row's 32 values from p on (the first `avail` of them read), picked at idx.
__attribute__((target("avx512f"))) inline __m512 _pick(const float* p, int avail, __m512i idx) {
    const __mmask16 lo = avail >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << avail) - 1);
    const __mmask16 hi = avail >= 32 ? __mmask16(0xFFFF) : avail <= 16 ? __mmask16(0) : __mmask16((1u << (avail - 16)) - 1);
    return _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lo, p), idx, _mm512_maskz_loadu_ps(hi, p + 16));
}

// A float picture (p: its value at the window's first block, rows step bytes apart, `avail`
// values to its row's end) sampled at the window's sixteen pixels into out.
__attribute__((target("avx512f"))) inline void sample16(const char* p, size_t step, int avail, const Window16& w,
                                                       float* out) {
    const __m512i right = _mm512_add_epi32(w.dx, _mm512_set1_epi32(1));
    auto row = [&](int r) { return reinterpret_cast<const float*>(p + r * step); };
    __m512 v0 = _pick(row(0), avail, w.dx), v1 = _pick(row(0), avail, right);
    __m512 v2 = _pick(row(1), avail, w.dx), v3 = _pick(row(1), avail, right);
    if (w.lower) {  // those pixels' blocks lie one row lower
        v0 = _mm512_mask_blend_ps(w.lower, v0, v2), v1 = _mm512_mask_blend_ps(w.lower, v1, v3);
        v2 = _mm512_mask_blend_ps(w.lower, v2, _pick(row(2), avail, w.dx));
        v3 = _mm512_mask_blend_ps(w.lower, v3, _pick(row(2), avail, right));
    }
    __m512 r = _mm512_add_ps(_mm512_mul_ps(v0, w.c0), _mm512_mul_ps(v1, w.c1));
    r = _mm512_add_ps(r, _mm512_mul_ps(v2, w.c2));
    _mm512_storeu_ps(out, _mm512_add_ps(r, _mm512_mul_ps(v3, w.c3)));
}

// 64 bytes from p, those outside the mask m left unread (as 0); unmasked, one plain load.
__attribute__((target("avx512f,avx512bw"))) inline __m512i _bytes64(const uchar* p, __mmask64 m) {
    return m == ~__mmask64{0} ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(m, p);
}

// Sixteen output pixels of a three-channel 8-bit picture (into o) whose blocks lie inside the
// picture and within 20 columns (a 64-byte window a row), with cv::remap's integer weights;
// the bytes are picked with byte permutes. Returns false, writing nothing, for any other
// sixteen.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool remap_u8c3_16(const uchar* src, size_t step, int W, int H,
                                                                          const float* mx, const float* my, uchar* o) {
    // Every block inside the picture, within 19 columns of the first: its bytes then lie in
    // the first 64 of the window.
    Blocks16 bl;
    if (!blocks16(mx, my, 0, W - 2, 0, H - 2, 19, bl)) return false;
    const int sx0 = bl.sx0, sy0 = bl.sy0;
    const __m512i X = bl.X, Y = bl.Y, dx = bl.dx, dy = bl.dy;
    // The windows: 64 bytes of each row from the first block on, none past the row's end.
    const int avail = 3 * (W - sx0);
    const __mmask64 m = avail >= 64 ? ~__mmask64{0} : (__mmask64{1} << avail) - 1;
    const uchar* p = src + sy0 * step + 3 * sx0;
    const __m512i r0 = _bytes64(p, m), r1 = _bytes64(p + step, m);
    const __m512i r2 = sy0 + 2 < H ? _bytes64(p + 2 * step, m) : r1;  // read only when sy0 + 1 is
    // Per pixel: its block's first byte in the windows (64 more for the second row), twice,
    // and its weights in pairs: top (w0, w1) and bottom (w2, w3), as cv::remap weighs them.
    const __m512i b = _mm512_add_epi32(_mm512_slli_epi32(dy, 6), _mm512_mullo_epi32(dx, _mm512_set1_epi32(3)));
    const __m512i b2 = _mm512_or_si512(b, _mm512_slli_epi32(b, 16));
    const __m512i frac = _mm512_set1_epi32(TAB - 1), tab = _mm512_set1_epi32(TAB);
    const __m512i fx = _mm512_and_si512(X, frac), fy = _mm512_and_si512(Y, frac);
    const __m512i gx = _mm512_sub_epi32(tab, fx), gy = _mm512_sub_epi32(tab, fy);
    const __m512i w01 = _mm512_or_si512(_mm512_mullo_epi32(gy, gx), _mm512_slli_epi32(_mm512_mullo_epi32(gy, fx), 16));
    const __m512i w23 = _mm512_or_si512(_mm512_mullo_epi32(fy, gx), _mm512_slli_epi32(_mm512_mullo_epi32(fy, fx), 16));
    const __m512i half = _mm512_set1_epi32(TAB * TAB / 2);
    // Output byte j (j = 3 × pixel + channel) of each third: its pixel, and its channel c as
    // c and c + 3 in the two halves (the left and the right neighbour).
    static constexpr auto tables = [] {
        std::array<std::array<int, 16>, 3> pixel{}, chan{};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 16; ++i) {
                const int j = 16 * k + i, c = j % 3;
                pixel[k][i] = j / 3;
                chan[k][i] = c | (c + 3) << 16;
            }
        return std::pair(pixel, chan);
    }();
    for (int k = 0; k < 3; ++k) {
        const __m512i pix = _mm512_loadu_si512(tables.first[k].data());
        const __m512i idx = _mm512_add_epi32(_mm512_permutexvar_epi32(pix, b2), _mm512_loadu_si512(tables.second[k].data()));
        // Words (left, right) of the top and the bottom row of each block.
        constexpr __mmask64 low_bytes = 0x5555555555555555ull;
        const __m512i top = _mm512_maskz_permutex2var_epi8(low_bytes, r0, idx, r1);
        const __m512i bottom = _mm512_maskz_permutex2var_epi8(low_bytes, r1, idx, r2);
        const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(top, _mm512_permutexvar_epi32(pix, w01)),
                                             _mm512_madd_epi16(bottom, _mm512_permutexvar_epi32(pix, w23)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k),
                         _mm512_cvtepi32_epi8(_mm512_srai_epi32(_mm512_add_epi32(sum, half), 2 * BITS)));
    }
    return true;
}

#pragma GCC diagnostic pop

// Row y of every dst from column x on, eight pixels at a time while all eight sample inside
// the picture; returns the column where it stopped.
__attribute__((target("avx2"))) int remap_row_avx2(std::span<const cv::Mat> src, std::span<cv::Mat> dst, int y,
                                                   const float* mx, const float* my, int x, int width) {
    const int W = src[0].cols, H = src[0].rows;
    int narrow_until = cpu::avx512 ? x : width;
    for (; x + 8 <= width; x += 8) {
        if (x >= narrow_until && x + 16 <= width) {
            Window16 w;
            if (window16(mx + x, my + x, 0, W - 2, 0, H - 2, w)) {
                for (size_t i = 0; i < src.size(); ++i)
                    sample16(src[i].ptr<char>(w.sy0) + w.sx0 * sizeof(float), src[i].step, W - w.sx0, w, dst[i].ptr<float>(y) + x);
                x += 8;
                continue;
            }
            narrow_until = x + 16;  // these sixteen eight at a time
        }
        Quad8 q;
        quad8(mx + x, my + x, W, H, q);
        if (!q.inside) break;
        alignas(32) int ix[8], iy[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ix), q.sx);
        _mm256_store_si256(reinterpret_cast<__m256i*>(iy), q.sy);
        size_t off[8];
        for (size_t i = 0; i < src.size(); ++i) {
            if (i == 0 || src[i].step != src[i - 1].step) offsets8(src[i].step, ix, iy, off);
            sample8(src[i].ptr<char>(), src[i].step, q, off, dst[i].ptr<float>(y) + x);
        }
    }
    return x;
}

// Eight lanes clamped to [0, hi].
__attribute__((target("avx2"))) inline __m256i clamp8(__m256i v, __m256i hi) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), hi);
}

// remap_cells of x … x1 − 1 with AVX2, eight a step; returns where it stopped.
__attribute__((target("avx2"))) int remap_cells_avx2(const cv::Mat& table, const float* mx, const float* my, int x, int x1,
                                                     uchar outside, uchar* out) {
    const __m256i w = _mm256_set1_epi32(table.cols), h = _mm256_set1_epi32(table.rows), minus1 = _mm256_set1_epi32(-1);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(table.step));
    const uchar* base = table.ptr<uchar>();
    uchar* o = out - x;
    for (; x + 8 <= x1; x += 8) {
        const __m256i sx = _mm256_srai_epi32(steps8(mx + x), BITS), sy = _mm256_srai_epi32(steps8(my + x), BITS);
        const __m256i in = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(sx, minus1), _mm256_cmpgt_epi32(w, sx)),
                                            _mm256_and_si256(_mm256_cmpgt_epi32(sy, minus1), _mm256_cmpgt_epi32(h, sy)));
        // Outside the table a lane reads its first value, and then takes `outside`.
        alignas(32) int at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_and_si256(in, _mm256_add_epi32(_mm256_mullo_epi32(sy, step), sx)));
        uint64_t got = 0;  // in a register: eight byte stores read back at once would stall
        for (int l = 0; l < 8; ++l) got |= uint64_t{base[at[l]]} << (8 * l);
        const __m128i in16 = _mm_packs_epi32(_mm256_castsi256_si128(in), _mm256_extracti128_si256(in, 1));
        const __m128i v = _mm_blendv_epi8(_mm_set1_epi8(static_cast<char>(outside)), _mm_cvtsi64_si128(static_cast<long long>(got)),
                                          _mm_packs_epi16(in16, in16));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), v);
    }
    return x;
}

// Row y of the grid remap's outputs from column x on, eight pixels at a time while all eight
// blocks either lie inside the picture and all inside the patch, or all off it (at the
// picture's edge, with their neighbours replicated from the edge); returns the column where
// it stopped.
__attribute__((target("avx2"))) int remap_grid_row_avx2(const cv::Mat& px, const cv::Mat& py, cv::Rect patch, cv::Size size,
                                                        const float* mx, const float* my, float* ox, float* oy, int x,
                                                        int width) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i px0 = _mm256_set1_epi32(patch.x), px1 = _mm256_set1_epi32(patch.x + patch.width);
    const __m256i py0 = _mm256_set1_epi32(patch.y), py1 = _mm256_set1_epi32(patch.y + patch.height);
    const __m256i last_x = _mm256_set1_epi32(size.width - 1), last_y = _mm256_set1_epi32(size.height - 1);
    int narrow_until = cpu::avx512 ? x : width;
    for (; x + 8 <= width; x += 8) {
        if (x >= narrow_until && x + 16 <= width) {
            // Sixteen blocks inside the patch, as a gentle map has them.
            Window16 w;
            if (window16(mx + x, my + x, patch.x, patch.br().x - 2, patch.y, patch.br().y - 2, w)) {
                const size_t at = (w.sx0 - patch.x) * sizeof(float);
                const int avail = patch.br().x - w.sx0;
                sample16(px.ptr<char>(w.sy0 - patch.y) + at, px.step, avail, w, ox + x);
                sample16(py.ptr<char>(w.sy0 - patch.y) + at, py.step, avail, w, oy + x);
                x += 8;
                continue;
            }
            narrow_until = x + 16;  // these sixteen eight at a time
        }
        Quad8 q;
        quad8(mx + x, my + x, size.width, size.height, q);
        if (!q.inside) {
            // The neighbours as the picture's edge replicates them; off the patch they are
            // the positions themselves.
            const __m256i x0 = clamp8(q.sx, last_x), x1 = clamp8(_mm256_add_epi32(q.sx, one), last_x);
            const __m256i y0 = clamp8(q.sy, last_y), y1 = clamp8(_mm256_add_epi32(q.sy, one), last_y);
            const __m256i off = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpgt_epi32(px0, x1), _mm256_cmpgt_epi32(x0, _mm256_sub_epi32(px1, one))),
                _mm256_or_si256(_mm256_cmpgt_epi32(py0, y1), _mm256_cmpgt_epi32(y0, _mm256_sub_epi32(py1, one))));
            if (_mm256_movemask_epi8(off) != -1) break;
            const __m256 fx0 = _mm256_cvtepi32_ps(x0), fx1 = _mm256_cvtepi32_ps(x1);
            const __m256 fy0 = _mm256_cvtepi32_ps(y0), fy1 = _mm256_cvtepi32_ps(y1);
            _mm256_storeu_ps(ox + x, weigh8(q, fx0, fx1, fx0, fx1));
            _mm256_storeu_ps(oy + x, weigh8(q, fy0, fy0, fy1, fy1));
            continue;
        }
        // Blocks right of, left of, above or below the patch; or wholly inside it.
        const __m256i off = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(px0, _mm256_add_epi32(q.sx, one)), _mm256_cmpgt_epi32(q.sx, _mm256_sub_epi32(px1, one))),
            _mm256_or_si256(_mm256_cmpgt_epi32(py0, _mm256_add_epi32(q.sy, one)), _mm256_cmpgt_epi32(q.sy, _mm256_sub_epi32(py1, one))));
        const __m256i within = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(q.sx, _mm256_sub_epi32(px0, one)), _mm256_cmpgt_epi32(px1, _mm256_add_epi32(q.sx, one))),
            _mm256_and_si256(_mm256_cmpgt_epi32(q.sy, _mm256_sub_epi32(py0, one)), _mm256_cmpgt_epi32(py1, _mm256_add_epi32(q.sy, one))));
        if (_mm256_movemask_epi8(within) == -1) {
            alignas(32) int ix[8], iy[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(ix), _mm256_sub_epi32(q.sx, px0));
            _mm256_store_si256(reinterpret_cast<__m256i*>(iy), _mm256_sub_epi32(q.sy, py0));
            // Both maps are read at the same places.
            size_t off[8];
            offsets8(px.step, ix, iy, off);
            sample8(px.ptr<char>(), px.step, q, off, ox + x);
            if (py.step != px.step) offsets8(py.step, ix, iy, off);
            sample8(py.ptr<char>(), py.step, q, off, oy + x);
        } else if (_mm256_movemask_epi8(off) == -1) {
            // Off the patch the maps are the grid: the neighbours are the positions themselves.
            const __m256 x0 = _mm256_cvtepi32_ps(q.sx), x1 = _mm256_cvtepi32_ps(_mm256_add_epi32(q.sx, one));
            const __m256 y0 = _mm256_cvtepi32_ps(q.sy), y1 = _mm256_cvtepi32_ps(_mm256_add_epi32(q.sy, one));
            _mm256_storeu_ps(ox + x, weigh8(q, x0, x1, x0, x1));
            _mm256_storeu_ps(oy + x, weigh8(q, y0, y0, y1, y1));
        } else {
            break;
        }
    }
    return x;
}

}  // namespace

float remap_linear_at(const cv::Mat& src, float mx, float my) {
    CV_DbgAssert(src.type() == CV_32FC1);
    return one_pixel(mx, my, src.cols, src.rows, false, [&](int yy, int xx) { return src.ptr<float>(yy)[xx]; });
}

void remap_linear(std::span<const cv::Mat> src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi,
                  std::span<cv::Mat> dst, Border border) {
    CV_Assert(!src.empty() && src.size() == dst.size());
    CV_Assert(map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    CV_Assert((roi & cv::Rect(0, 0, map_x.cols, map_x.rows)) == roi);
    const int n = static_cast<int>(src.size()), W = src[0].cols, H = src[0].rows;
    for (int i = 0; i < n; ++i) {
        CV_Assert(src[i].type() == CV_32FC1 && src[i].size() == src[0].size());
        dst[i].create(roi.size(), CV_32FC1);
    }
    const bool zero = border == Border::zero;
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        auto one = [&](int x) {
            for (int i = 0; i < n; ++i)
                dst[i].ptr<float>(y)[x] =
                    one_pixel(mx[x], my[x], W, H, zero, [&](int yy, int xx) { return src[i].ptr<float>(yy)[xx]; });
        };
        int x = 0;
        // Four pixels at a time where all four sample inside the picture; with AVX2, eight at
        // a time until a group reaches outside.
        for (; x + 4 <= roi.width; x += 4) {
            if (cpu::avx2 && (x = remap_row_avx2(src, dst, y, mx, my, x, roi.width)) + 4 > roi.width) break;
            const Quad q = quad(mx + x, my + x, W, H);
            if (!q.inside) {
                for (int l = 0; l < 4; ++l) one(x + l);
                continue;
            }
            alignas(16) int ix[4], iy[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(ix), q.sx);
            _mm_store_si128(reinterpret_cast<__m128i*>(iy), q.sy);
            for (int i = 0; i < n; ++i) {
                __m128 v0, v1, v2, v3;
                gather(src[i].ptr<char>(), src[i].step, ix, iy, v0, v1, v2, v3);
                _mm_storeu_ps(dst[i].ptr<float>(y) + x, weigh(q, v0, v1, v2, v3));
            }
        }
        for (; x < roi.width; ++x) one(x);
    }
}

namespace {

template <int CN>
void remap_u8_rows_plain(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst) {
    const int W = src.cols, H = src.rows;
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        uchar* o = dst.ptr<uchar>(y);
        for (int x = 0; x < roi.width; ++x, o += CN) {
            const int X = round_int(mx[x] * TAB), Y = round_int(my[x] * TAB);
            const int sx = to_short(X >> BITS), sy = to_short(Y >> BITS), fx = X & (TAB - 1), fy = Y & (TAB - 1);
            const int c0 = (TAB - fy) * (TAB - fx), c1 = (TAB - fy) * fx, c2 = fy * (TAB - fx), c3 = fy * fx;
            const uchar *p0, *p1, *p2, *p3;
            if (static_cast<unsigned>(sx) < static_cast<unsigned>(W - 1) && static_cast<unsigned>(sy) < static_cast<unsigned>(H - 1)) {
                p0 = src.ptr<uchar>(sy) + sx * CN, p1 = p0 + CN;
                p2 = p0 + src.step, p3 = p2 + CN;
            } else {
                const int x0 = std::clamp(sx, 0, W - 1), x1 = std::clamp(sx + 1, 0, W - 1);
                const int y0 = std::clamp(sy, 0, H - 1), y1 = std::clamp(sy + 1, 0, H - 1);
                p0 = src.ptr<uchar>(y0) + x0 * CN, p1 = src.ptr<uchar>(y0) + x1 * CN;
                p2 = src.ptr<uchar>(y1) + x0 * CN, p3 = src.ptr<uchar>(y1) + x1 * CN;
            }
            for (int c = 0; c < CN; ++c)
                o[c] = static_cast<uchar>((p0[c] * c0 + p1[c] * c1 + p2[c] * c2 + p3[c] * c3 + TAB * TAB / 2) >> (2 * BITS));
        }
    }
}

// Four cells' top-left neighbours, and their bilinear weights in 1/1024 steps as 16-bit pairs:
// (c0, c1) in w01 and (c2, c3) in w23, one 32-bit lane per pixel.
struct Blocks {
    alignas(16) int ix[4], iy[4];
    __m128i w01, w23;
};

inline Blocks blocks(const Cells& c) {
    const __m128i k_tab = _mm_set1_epi32(TAB);
    const __m128i fx = c.fx, fy = c.fy, gx = _mm_sub_epi32(k_tab, fx), gy = _mm_sub_epi32(k_tab, fy);
    auto mul = [](__m128i a, __m128i b) { return _mm_madd_epi16(a, b); };  // products below 2^15
    const __m128i c0 = mul(gy, gx), c1 = mul(gy, fx), c2 = mul(fy, gx), c3 = mul(fy, fx);
    Blocks b;
    _mm_store_si128(reinterpret_cast<__m128i*>(b.ix), c.sx);
    _mm_store_si128(reinterpret_cast<__m128i*>(b.iy), c.sy);
    b.w01 = _mm_unpacklo_epi16(_mm_packs_epi32(c0, c0), _mm_packs_epi32(c1, c1));
    b.w23 = _mm_unpacklo_epi16(_mm_packs_epi32(c2, c2), _mm_packs_epi32(c3, c3));
    return b;
}

// Pixels x … x + n − 1 of the three-channel output row y by the plain path.
inline void plain_c3(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst, int y,
                     int x, int n) {
    cv::Mat part = dst(cv::Rect(x, y, n, 1));
    remap_u8_rows_plain<3>(src, map_x, map_y, cv::Rect(roi.x + x, roi.y + y, n, 1), part);
}

// Three channels, four pixels at a time where their blocks lie inside the picture: each
// row of a block is one 8-byte load, its two pixels paired per channel and weighted with one
// multiply-add.
void remap_u8c3_rows(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst) {
    const int W = src.cols, H = src.rows;
    const __m128i half = _mm_set1_epi32(TAB * TAB / 2), zero = _mm_setzero_si128();
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        uchar* o = dst.ptr<uchar>(y);
        int x = 0;
        for (; x + 4 <= roi.width; x += 4) {
            const Cells c = cells(mx + x, my + x);
            // The 8-byte loads of a block's lower row end two bytes past its right pixel, so
            // blocks on the picture's last two rows take the plain path.
            if (!cells_within(c, W - 1, H - 2)) {
                plain_c3(src, map_x, map_y, roi, dst, y, x, 4);
                continue;
            }
            const Blocks k = blocks(c);
            alignas(16) int w01[4], w23[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(w01), k.w01);
            _mm_store_si128(reinterpret_cast<__m128i*>(w23), k.w23);
            __m128i px[4];
            for (int l = 0; l < 4; ++l) {
                const uchar* p0 = src.ptr<uchar>(k.iy[l]) + k.ix[l] * 3;
                const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0)), zero);
                const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + src.step)), zero);
                const __m128i top = _mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_srli_si128(a, 6)), _mm_set1_epi32(w01[l]));
                const __m128i bottom = _mm_madd_epi16(_mm_unpacklo_epi16(b, _mm_srli_si128(b, 6)), _mm_set1_epi32(w23[l]));
                px[l] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(top, bottom), half), 2 * BITS);
            }
            const __m128i lo = _mm_packs_epi32(px[0], px[1]), hi = _mm_packs_epi32(px[2], px[3]);
            alignas(16) uchar bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(lo, hi));
            for (int l = 0; l < 4; ++l) std::memcpy(o + (x + l) * 3, bytes + 4 * l, 3);
        }
        if (x < roi.width) plain_c3(src, map_x, map_y, roi, dst, y, x, roi.width - x);
    }
}

// The same with AVX2: two pixels per register, and four pixels stored with one write.
__attribute__((target("avx2"))) inline __m256i _pixel_pair(const uchar* p, const uchar* q, size_t step, __m256i w01,
                                                            __m256i w23) {
    // Each half of a register holds one pixel's block rows (8 bytes each), as in the SSE2 path.
    const __m128i top = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)));
    const __m128i bottom = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + step)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + step)));
    const __m256i a = _mm256_cvtepu8_epi16(top), b = _mm256_cvtepu8_epi16(bottom);
    const __m256i ta = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, _mm256_srli_si256(a, 6)), w01);
    const __m256i tb = _mm256_madd_epi16(_mm256_unpacklo_epi16(b, _mm256_srli_si256(b, 6)), w23);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(ta, tb), _mm256_set1_epi32(TAB * TAB / 2)), 2 * BITS);
}

__attribute__((target("avx2"))) void remap_u8c3_rows_avx2(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y,
                                                          cv::Rect roi, cv::Mat& dst) {
    const int W = src.cols, H = src.rows;
    // Lane selectors: pixels 0 and 1, or 2 and 3, each in one half of a register.
    const __m256i first = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), second = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
    // Packed bytes come as pixels 0, 2, 1, 3 with four channels each; three each, in order.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 8, 9, 10, 4, 5, 6, 12, 13, 14, -1, -1, -1, -1);
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        uchar* o = dst.ptr<uchar>(y);
        int x = 0, narrow_until = cpu::avx512 ? 0 : roi.width;
        for (; x + 4 <= roi.width; x += 4) {
            if (x >= narrow_until && x + 16 <= roi.width) {
                if (remap_u8c3_16(src.data, src.step, W, H, mx + x, my + x, o + 3 * x)) {
                    x += 12;
                    continue;
                }
                narrow_until = x + 16;  // these sixteen four at a time
            }
            const Cells c = cells(mx + x, my + x);
            if (!cells_within(c, W - 1, H - 2)) {
                plain_c3(src, map_x, map_y, roi, dst, y, x, 4);
                continue;
            }
            const Blocks k = blocks(c);
            const __m256i w01 = _mm256_castsi128_si256(k.w01), w23 = _mm256_castsi128_si256(k.w23);
            auto at = [&](int l) { return src.ptr<uchar>(k.iy[l]) + k.ix[l] * 3; };
            const __m256i p01 = _pixel_pair(at(0), at(1), src.step, _mm256_permutevar8x32_epi32(w01, first),
                                            _mm256_permutevar8x32_epi32(w23, first));
            const __m256i p23 = _pixel_pair(at(2), at(3), src.step, _mm256_permutevar8x32_epi32(w01, second),
                                            _mm256_permutevar8x32_epi32(w23, second));
            const __m256i words = _mm256_packs_epi32(p01, p23);
            const __m128i bytes = _mm_shuffle_epi8(
                _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)), order);
            // 16 bytes reach two pixels past these four; later steps of the row write those.
            if (x + 6 <= roi.width) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * x), bytes);
            } else {
                alignas(16) uchar b[16];
                _mm_store_si128(reinterpret_cast<__m128i*>(b), bytes);
                std::memcpy(o + 3 * x, b, 12);
            }
        }
        if (x < roi.width) plain_c3(src, map_x, map_y, roi, dst, y, x, roi.width - x);
    }
}

}  // namespace

void remap_linear_u8(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst) {
    CV_Assert(src.depth() == CV_8U && src.channels() <= 4 && !src.empty());
    CV_Assert(map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    CV_Assert((roi & cv::Rect(0, 0, map_x.cols, map_x.rows)) == roi);
    dst.create(roi.size(), src.type());
    switch (src.channels()) {
        case 1: return remap_u8_rows_plain<1>(src, map_x, map_y, roi, dst);
        case 2: return remap_u8_rows_plain<2>(src, map_x, map_y, roi, dst);
        case 3: return cpu::avx2 ? remap_u8c3_rows_avx2(src, map_x, map_y, roi, dst) : remap_u8c3_rows(src, map_x, map_y, roi, dst);
        default: return remap_u8_rows_plain<4>(src, map_x, map_y, roi, dst);
    }
}

void remap_linear_grid(const cv::Mat& px, const cv::Mat& py, cv::Rect patch, cv::Size size, const cv::Mat& map_x,
                       const cv::Mat& map_y, cv::Rect roi, cv::Mat& dst_x, cv::Mat& dst_y) {
    CV_Assert(px.type() == CV_32FC1 && py.type() == CV_32FC1 && px.size() == patch.size() && py.size() == patch.size());
    CV_Assert(map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    CV_Assert((roi & cv::Rect(0, 0, map_x.cols, map_x.rows)) == roi);
    const int W = size.width, H = size.height;
    dst_x.create(roi.size(), CV_32FC1);
    dst_y.create(roi.size(), CV_32FC1);
    auto in_patch = [&](int yy, int xx) { return patch.contains({xx, yy}); };
    const __m128i one_i = _mm_set1_epi32(1);
    const __m128i px0 = _mm_set1_epi32(patch.x), px1 = _mm_set1_epi32(patch.x + patch.width);
    const __m128i py0 = _mm_set1_epi32(patch.y), py1 = _mm_set1_epi32(patch.y + patch.height);
    for (int y = 0; y < roi.height; ++y) {
        const float* mx = map_x.ptr<float>(roi.y + y) + roi.x;
        const float* my = map_y.ptr<float>(roi.y + y) + roi.x;
        float* ox = dst_x.ptr<float>(y);
        float* oy = dst_y.ptr<float>(y);
        auto one = [&](int x) {
            ox[x] = one_pixel(mx[x], my[x], W, H, false, [&](int yy, int xx) {
                return in_patch(yy, xx) ? px.ptr<float>(yy - patch.y)[xx - patch.x] : static_cast<float>(xx);
            });
            oy[x] = one_pixel(mx[x], my[x], W, H, false, [&](int yy, int xx) {
                return in_patch(yy, xx) ? py.ptr<float>(yy - patch.y)[xx - patch.x] : static_cast<float>(yy);
            });
        };
        int x = 0;
        for (; x + 4 <= roi.width; x += 4) {
            if (cpu::avx2 && (x = remap_grid_row_avx2(px, py, patch, size, mx, my, ox, oy, x, roi.width)) + 4 > roi.width)
                break;
            const Quad q = quad(mx + x, my + x, W, H);
            // The 2 × 2 blocks must all lie off the patch: right of, left of, above or below it.
            const __m128i left = _mm_cmplt_epi32(_mm_add_epi32(q.sx, one_i), px0);
            const __m128i right = _mm_cmplt_epi32(_mm_sub_epi32(px1, one_i), q.sx);
            const __m128i above = _mm_cmplt_epi32(_mm_add_epi32(q.sy, one_i), py0);
            const __m128i below = _mm_cmplt_epi32(_mm_sub_epi32(py1, one_i), q.sy);
            const bool clear =
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(left, right), _mm_or_si128(above, below))) == 0xFFFF;
            const __m128i within = _mm_and_si128(
                _mm_and_si128(_mm_cmpgt_epi32(q.sx, _mm_sub_epi32(px0, one_i)), _mm_cmplt_epi32(_mm_add_epi32(q.sx, one_i), px1)),
                _mm_and_si128(_mm_cmpgt_epi32(q.sy, _mm_sub_epi32(py0, one_i)), _mm_cmplt_epi32(_mm_add_epi32(q.sy, one_i), py1)));
            if (q.inside && _mm_movemask_epi8(within) == 0xFFFF) {
                // All four blocks inside the patch.
                alignas(16) int ix[4], iy[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(ix), _mm_sub_epi32(q.sx, px0));
                _mm_store_si128(reinterpret_cast<__m128i*>(iy), _mm_sub_epi32(q.sy, py0));
                __m128 v0, v1, v2, v3;
                gather(px.ptr<char>(), px.step, ix, iy, v0, v1, v2, v3);
                _mm_storeu_ps(ox + x, weigh(q, v0, v1, v2, v3));
                gather(py.ptr<char>(), py.step, ix, iy, v0, v1, v2, v3);
                _mm_storeu_ps(oy + x, weigh(q, v0, v1, v2, v3));
                continue;
            }
            if (!q.inside || !clear) {
                for (int l = 0; l < 4; ++l) one(x + l);
                continue;
            }
            // Off the patch the maps are the grid: the neighbours are the positions themselves.
            const __m128 x0 = _mm_cvtepi32_ps(q.sx), x1 = _mm_cvtepi32_ps(_mm_add_epi32(q.sx, one_i));
            const __m128 y0 = _mm_cvtepi32_ps(q.sy), y1 = _mm_cvtepi32_ps(_mm_add_epi32(q.sy, one_i));
            _mm_storeu_ps(ox + x, weigh(q, x0, x1, x0, x1));
            _mm_storeu_ps(oy + x, weigh(q, y0, y0, y1, y1));
        }
        for (; x < roi.width; ++x) one(x);
    }
}

void remap_cells(const cv::Mat& table, const float* mx, const float* my, int x0, int x1, uchar outside, uchar* out) {
    CV_Assert(table.type() == CV_8UC1);
    const int W = table.cols, H = table.rows;
    auto at = [&](int sx, int sy) {
        return static_cast<unsigned>(sx) < static_cast<unsigned>(W) && static_cast<unsigned>(sy) < static_cast<unsigned>(H)
                   ? table.ptr<uchar>(sy)[sx]
                   : outside;
    };
    int x = cpu::avx2 ? remap_cells_avx2(table, mx, my, x0, x1, outside, out) : x0;
    for (; x + 4 <= x1; x += 4) {
        const Cells c = cells(mx + x, my + x);
        alignas(16) int ix[4], iy[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(ix), c.sx);
        _mm_store_si128(reinterpret_cast<__m128i*>(iy), c.sy);
        for (int l = 0; l < 4; ++l) out[x - x0 + l] = at(ix[l], iy[l]);
    }
    for (; x < x1; ++x) out[x - x0] = at(round_int(mx[x] * TAB) >> BITS, round_int(my[x] * TAB) >> BITS);
}

}  // namespace pelmora
