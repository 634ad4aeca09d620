#pragma once
// The pixel-by-pixel rules of the bilinear remaps, shared by their vector kernels (which work
// on whole groups of pixels that need no border rule) and by everything else: positions in
// 1/32 pixel rounded as OpenCV rounds them, and OpenCV's own float weights.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>

namespace pelmora::remap_detail {

inline constexpr int BITS = 5, TAB = 1 << BITS;

// OpenCV's float bilinear weights: for fractions (fy, fx) in 1/32 steps, the products
// (1 − fy)(1 − fx), (1 − fy)fx, fy(1 − fx), fy·fx, each exact in float.
struct Weights {
    std::array<std::array<float, 4>, TAB * TAB> w;
    Weights() {
        const float scale = 1.0f / TAB;
        for (int i = 0; i < TAB; ++i)
            for (int j = 0; j < TAB; ++j) {
                const float vy[2] = {1.0f - i * scale, i * scale},
                            vx[2] = {1.0f - j * scale, j * scale};
                w[i * TAB + j] = {vy[0] * vx[0], vy[0] * vx[1], vy[1] * vx[0], vy[1] * vx[1]};
            }
    }
};
inline const Weights& weights() {
    static const Weights table;
    return table;
}

inline int to_short(int v) {
    return std::clamp(v, -32768, 32767);
}
// cvRound of a float: to nearest, ties to even; INT_MIN when out of range or not a number.
inline int round_int(float v) {
    const float a = std::fabs(v);
    if (!(a < 2147483648.0f)) return INT_MIN;
    // Below 2^22, adding and taking away 1.5 × 2^23 rounds to an integer, ties to even, without
    // a call into the maths library.
    if (a < 4194304.0f) return static_cast<int>((v + 12582912.0f) - 12582912.0f);
    return static_cast<int>(std::nearbyint(v));
}

// One output pixel sampled at (mx, my); at(yy, xx) gives a source value inside the picture.
template <class At>
float one_pixel(float mx, float my, int W, int H, bool zero, At&& at) {
    const int X = round_int(mx * TAB), Y = round_int(my * TAB);
    const int sx = to_short(X >> BITS), sy = to_short(Y >> BITS);
    const float* w = weights().w[(Y & (TAB - 1)) * TAB + (X & (TAB - 1))].data();
    if (static_cast<unsigned>(sx) < static_cast<unsigned>(W - 1) &&
        static_cast<unsigned>(sy) < static_cast<unsigned>(H - 1))
        return at(sy, sx) * w[0] + at(sy, sx + 1) * w[1] + at(sy + 1, sx) * w[2] +
               at(sy + 1, sx + 1) * w[3];
    if (zero && (sx >= W || sx + 1 < 0 || sy >= H || sy + 1 < 0)) return 0.0f;
    // Outside the inner area: corners are replicated from the edge, or are zero.
    auto corner = [&](int yy, int xx) -> float {
        if (zero) return xx >= 0 && xx < W && yy >= 0 && yy < H ? at(yy, xx) : 0.0f;
        return at(std::clamp(yy, 0, H - 1), std::clamp(xx, 0, W - 1));
    };
    return corner(sy, sx) * w[0] + corner(sy, sx + 1) * w[1] + corner(sy + 1, sx) * w[2] +
           corner(sy + 1, sx + 1) * w[3];
}

// One pixel of an 8-bit picture of CN channels (step bytes a row) sampled at (mx, my) with
// replicated borders, as cv::remap computes it: weights in 1/1024 steps, rounded.
template <int CN>
inline void u8_pixel(const unsigned char* src, size_t step, int W, int H, float mx, float my,
                     unsigned char* o) {
    const int X = round_int(mx * TAB), Y = round_int(my * TAB);
    const int sx = to_short(X >> BITS), sy = to_short(Y >> BITS), fx = X & (TAB - 1),
              fy = Y & (TAB - 1);
    const int c0 = (TAB - fy) * (TAB - fx), c1 = (TAB - fy) * fx, c2 = fy * (TAB - fx),
              c3 = fy * fx;
    const unsigned char *p0, *p1, *p2, *p3;
    if (static_cast<unsigned>(sx) < static_cast<unsigned>(W - 1) &&
        static_cast<unsigned>(sy) < static_cast<unsigned>(H - 1)) {
        p0 = src + sy * step + sx * CN, p1 = p0 + CN;
        p2 = p0 + step, p3 = p2 + CN;
    } else {
        const int x0 = std::clamp(sx, 0, W - 1), x1 = std::clamp(sx + 1, 0, W - 1);
        const int y0 = std::clamp(sy, 0, H - 1), y1 = std::clamp(sy + 1, 0, H - 1);
        p0 = src + y0 * step + x0 * CN, p1 = src + y0 * step + x1 * CN;
        p2 = src + y1 * step + x0 * CN, p3 = src + y1 * step + x1 * CN;
    }
    for (int c = 0; c < CN; ++c)
        o[c] = static_cast<unsigned char>(
            (p0[c] * c0 + p1[c] * c1 + p2[c] * c2 + p3[c] * c3 + TAB * TAB / 2) >> (2 * BITS));
}

}  // namespace pelmora::remap_detail
