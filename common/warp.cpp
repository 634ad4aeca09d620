/*
 * Computes an affine warp of 8-bit pictures in fixed-point arithmetic, tile by tile. The public
 * function inverts the matrix, so that each output pixel maps back to a source position, and hands
 * it to a loop compiled for the channel count. For each tile that loop bounds the source area its
 * pixels read; if the area has one colour the tile is filled with it, otherwise each pixel is
 * summed from 4 × 4 taps with weights from a shared table. The integer steps follow OpenCV's, so a
 * change to a shift, a rounding or their order can change output values.
 */
#include "common/warp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "imaging/remap.hpp"

namespace pelmora {
namespace {

// OpenCV's fixed-point layout for warps: 5 bits of sub-pixel position, positions carried
// with 10 fractional bits, interpolation weights with 15.
constexpr int INTER_BITS = 5, INTER_TAB = 1 << INTER_BITS, AB_BITS = 10, AB_SCALE = 1 << AB_BITS;
// Half a sub-pixel step: 1/32 of a pixel is 32 units of 1/1024, so adding 16 before the shift
// rounds to the nearest step.
constexpr int ROUND_DELTA = AB_SCALE / INTER_TAB / 2;
constexpr int COEF_BITS = 15, COEF_SCALE = 1 << COEF_BITS;
constexpr int TILE_W = 32, TILE_H = 16;

using Weights = std::array<short, 16>;  // row-major 4 × 4 taps

// Weights of the taps at offsets -1, 0, 1 and 2 for a position x past tap 0, with x from 0 up to
// but not including 1. x = 0.5 gives -0.09375, 0.59375, 0.59375 and -0.09375. The last weight is
// whatever remains to 1, not a polynomial of its own.
void _cubic_1d(float x, float* c) {
    const float A = -0.75f;
    c[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
    c[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
    c[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// The 32 × 32 tables of bicubic weights in fixed point, built as OpenCV builds them: rounded
// products of the 1-D weights, with the rounding error of each table put on its largest (or
// smallest) central weight so that every table sums to exactly COEF_SCALE.
const std::vector<Weights>& _tables() {
    // Built on the first call and kept; if several threads arrive together, C++ lets one build it
    // while the others wait.
    static const std::vector<Weights> tabs = [] {
        float one_d[INTER_TAB][4];
        for (int i = 0; i < INTER_TAB; ++i) _cubic_1d(i * (1.f / INTER_TAB), one_d[i]);
        std::vector<Weights> t(INTER_TAB * INTER_TAB);
        for (int i = 0; i < INTER_TAB; ++i) {
            for (int j = 0; j < INTER_TAB; ++j) {
                // i is the sub-pixel step down the rows and j the one along a row; _warp forms its
                // index from Y and X in the same order.
                Weights& w = t[i * INTER_TAB + j];
                int sum = 0;
                for (int k1 = 0; k1 < 4; ++k1)
                    for (int k2 = 0; k2 < 4; ++k2)
                        sum += w[k1 * 4 + k2] =
                            cv::saturate_cast<short>(one_d[i][k1] * one_d[j][k2] * COEF_SCALE);
                if (sum != COEF_SCALE) {
                    // A sum that is too small raises the largest scanned weight, one too large
                    // lowers the smallest. At i = j = 0 the weight 1.0 becomes 32768, saturates to
                    // 32767 in a short and leaves diff = -1; the scanned weights are all 0 there,
                    // so tap (2, 2) receives the missing 1.
                    const int diff = sum - COEF_SCALE;
                    int M1 = 2, M2 = 2, m1 = 2, m2 = 2;
                    // The scan covers rows and columns 2 and 3 of the taps. Correcting another tap
                    // would keep the sum but give weights that differ from OpenCV's.
                    for (int k1 = 2; k1 < 4; ++k1)
                        for (int k2 = 2; k2 < 4; ++k2) {
                            if (w[k1 * 4 + k2] < w[m1 * 4 + m2])
                                m1 = k1, m2 = k2;
                            else if (w[k1 * 4 + k2] > w[M1 * 4 + M2])
                                M1 = k1, M2 = k2;
                        }
                    if (diff < 0)
                        w[M1 * 4 + M2] = static_cast<short>(w[M1 * 4 + M2] - diff);
                    else
                        w[m1 * 4 + m2] = static_cast<short>(w[m1 * 4 + m2] - diff);
                }
            }
        }
        return t;
    }();
    return tabs;
}

inline uchar _cast(int sum) {
    // Adding half of COEF_SCALE rounds to nearest. Cubic weights can be negative, so the sum may
    // leave 0 to 255 and needs the saturating cast.
    return cv::saturate_cast<uchar>((sum + (1 << (COEF_BITS - 1))) >> COEF_BITS);
}

// One output pixel from the 4 × 4 taps at (sx - 1 .. sx + 2, sy - 1 .. sy + 2).
template <int CN>
inline void _pixel(const cv::Mat& src, int sx, int sy, const Weights& w, uchar* out) {
    const int W = src.cols, H = src.rows;
    sx -= 1;
    sy -= 1;
    int acc[CN] = {};
    // One unsigned comparison tests both ends, since a negative sx turns into a huge value. With W
    // = 10 the first tap may be 0 to 6, so the last is at most 9. A picture under 4 pixels wide or
    // high takes the clamped path throughout.
    if (static_cast<unsigned>(sx) < static_cast<unsigned>(std::max(W - 3, 0)) &&
        static_cast<unsigned>(sy) < static_cast<unsigned>(std::max(H - 3, 0))) {
        for (int r = 0; r < 4; ++r) {
            const uchar* s = src.ptr<uchar>(sy + r) + sx * CN;
            const short* wr = &w[r * 4];
            for (int c = 0; c < CN; ++c)
                acc[c] += s[c] * wr[0] + s[CN + c] * wr[1] + s[2 * CN + c] * wr[2] +
                          s[3 * CN + c] * wr[3];
        }
    } else {
        int xs[4];
        // Taps outside the picture repeat its edge pixel, which is what makes the border
        // replicated.
        for (int i = 0; i < 4; ++i) xs[i] = std::clamp(sx + i, 0, W - 1) * CN;
        for (int r = 0; r < 4; ++r) {
            const uchar* s = src.ptr<uchar>(std::clamp(sy + r, 0, H - 1));
            const short* wr = &w[r * 4];
            for (int c = 0; c < CN; ++c)
                acc[c] += s[xs[0] + c] * wr[0] + s[xs[1] + c] * wr[1] + s[xs[2] + c] * wr[2] +
                          s[xs[3] + c] * wr[3];
        }
    }
    for (int c = 0; c < CN; ++c) out[c] = _cast(acc[c]);
}

// True when every pixel of the rectangle has the colour of `pattern` (a row of that colour).
bool _flat(const cv::Mat& src, int x0, int y0, int x1, int y1, const std::vector<uchar>& pattern) {
    // x1 and y1 are exclusive, and `pattern` must hold at least x1 - x0 pixels.
    const size_t es = src.elemSize(), n = static_cast<size_t>(x1 - x0) * es;
    for (int y = y0; y < y1; ++y)
        if (std::memcmp(src.ptr<uchar>(y) + x0 * es, pattern.data(), n) != 0) return false;
    return true;
}

template <int CN>
void _warp(const cv::Mat& src, const double* M, cv::Size size, cv::Mat& dst) {
    const auto& tabs = _tables();
    const int W = size.width, H = size.height;
    std::vector<int> adelta(W), bdelta(W), X0(H), Y0(H);
    // Splitting a position into an x part and a y part leaves one addition per pixel. Each part is
    // rounded on its own, so rounding the full sum instead could shift a result by a unit.
    for (int x = 0; x < W; ++x) {
        adelta[x] = cv::saturate_cast<int>(M[0] * x * AB_SCALE);
        bdelta[x] = cv::saturate_cast<int>(M[3] * x * AB_SCALE);
    }
    for (int y = 0; y < H; ++y) {
        X0[y] = cv::saturate_cast<int>((M[1] * y + M[2]) * AB_SCALE) + ROUND_DELTA;
        Y0[y] = cv::saturate_cast<int>((M[4] * y + M[5]) * AB_SCALE) + ROUND_DELTA;
    }
    // Fixed-point source position of output pixel (x, y), as warpAffine computes it.
    auto pos_x = [&](int x, int y) { return (X0[y] + adelta[x]) >> (AB_BITS - INTER_BITS); };
    // The result keeps 5 fractional bits. Source y = 10.5 is 10752 units; with 16 added and
    // shifted right by 5 it is 336, which means row 10 and sub-pixel step 16.
    auto pos_y = [&](int x, int y) { return (Y0[y] + bdelta[x]) >> (AB_BITS - INTER_BITS); };

    dst.create(size, src.type());
    const int last_x = src.cols - 1, last_y = src.rows - 1;
    // Sized for both uses: the clamped area is at most src.cols pixels wide and a tile at most
    // TILE_W.
    std::vector<uchar> pattern(static_cast<size_t>(std::max(src.cols, TILE_W)) * CN);
    for (int ty = 0; ty < H; ty += TILE_H) {
        const int y1 = std::min(H, ty + TILE_H);
        for (int tx = 0; tx < W; tx += TILE_W) {
            const int x1 = std::min(W, tx + TILE_W);
            // Each coordinate is a sum of a function of x and one of y, both monotone, so
            // its extremes over the tile lie at the corners.
            int sx0 = INT32_MAX, sx1 = INT32_MIN, sy0 = INT32_MAX, sy1 = INT32_MIN;
            for (int cy : {ty, y1 - 1})
                for (int cx : {tx, x1 - 1}) {
                    const int sx = pos_x(cx, cy) >> INTER_BITS, sy = pos_y(cx, cy) >> INTER_BITS;
                    sx0 = std::min(sx0, sx), sx1 = std::max(sx1, sx);
                    sy0 = std::min(sy0, sy), sy1 = std::max(sy1, sy);
                }
            // The taps reach one pixel before a position and two after it, so the area grows by
            // that much before it is clamped to the picture.
            const int ax0 = std::clamp(sx0 - 1, 0, last_x), ax1 = std::clamp(sx1 + 2, 0, last_x);
            const int ay0 = std::clamp(sy0 - 1, 0, last_y), ay1 = std::clamp(sy1 + 2, 0, last_y);
            const uchar* colour = src.ptr<uchar>(ay0) + ax0 * CN;
            // The colour repeated over the wider of the area and the tile.
            const int reps = std::max(ax1 - ax0 + 1, x1 - tx);
            for (int x = 0; x < reps; ++x) std::memcpy(&pattern[x * CN], colour, CN);
            // The weights sum to exactly COEF_SCALE, so a single colour comes out unchanged: 200 ×
            // 32768, rounded and shifted back, is 200.
            if (_flat(src, ax0, ay0, ax1 + 1, ay1 + 1, pattern)) {
                for (int y = ty; y < y1; ++y)
                    std::memcpy(dst.ptr<uchar>(y) + tx * CN, pattern.data(),
                                static_cast<size_t>(x1 - tx) * CN);
                continue;
            }
            for (int y = ty; y < y1; ++y) {
                uchar* d = dst.ptr<uchar>(y) + tx * CN;
                for (int x = tx; x < x1; ++x, d += CN) {
                    const int X = pos_x(x, y), Y = pos_y(x, y);
                    // The mask and the shift also agree below zero: X = -1 gives pixel -1 and step
                    // 31, together -1/32.
                    const int t = (Y & (INTER_TAB - 1)) * INTER_TAB + (X & (INTER_TAB - 1));
                    const int sx = cv::saturate_cast<short>(X >> INTER_BITS);
                    const int sy = cv::saturate_cast<short>(Y >> INTER_BITS);
                    _pixel<CN>(src, sx, sy, tabs[t], d);
                }
            }
        }
    }
}

}  // namespace

cv::Mat warp_affine_cubic(const cv::Mat& src, const cv::Matx23d& M, cv::Size size) {
    cv::Mat dst;
    warp_affine_cubic(src, M, size, dst);
    return dst;
}

void warp_affine_cubic(const cv::Mat& src, const cv::Matx23d& fwd, cv::Size size, cv::Mat& dst) {
    // Warping in place is refused because finished output rows would overwrite source pixels still
    // to be read.
    CV_Assert(src.depth() == CV_8U && !src.empty() && dst.data != src.data);
    if (library_kernels())
        return cv::warpAffine(src, dst, cv::Mat(fwd), size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    // The inverse, computed exactly as warpAffine does.
    double M[6] = {fwd(0, 0), fwd(0, 1), fwd(0, 2), fwd(1, 0), fwd(1, 1), fwd(1, 2)};
    double D = M[0] * M[4] - M[1] * M[3];
    // A matrix without an inverse gives D = 0, which zeroes all six terms, so every output pixel
    // samples source position (0, 0).
    D = D != 0 ? 1. / D : 0;
    // The diagonal entries swap places, so both are worked out before M[0] and M[4] are
    // overwritten.
    const double A11 = M[4] * D, A22 = M[0] * D;
    M[0] = A11;
    M[1] *= -D;
    M[3] *= -D;
    M[4] = A22;
    // Needs the inverted 2 × 2 part together with the forward shift still held in M[2] and M[5].
    // Scale 2 with shift 10 becomes 0.5 and -5, so output x = 10 reads source x = 0.
    const double b1 = -M[0] * M[2] - M[1] * M[5], b2 = -M[3] * M[2] - M[4] * M[5];
    M[2] = b1;
    M[5] = b2;
    switch (src.channels()) {
        case 1:
            return _warp<1>(src, M, size, dst);
        case 3:
            return _warp<3>(src, M, size, dst);
        case 4:
            return _warp<4>(src, M, size, dst);
        default:
            CV_Error(cv::Error::StsBadArg, "warp_affine_cubic: 1, 3 or 4 channels");
    }
}

}  // namespace pelmora
