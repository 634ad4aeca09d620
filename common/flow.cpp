#include "common/flow.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <immintrin.h>

#include <opencv2/imgproc.hpp>

#include "common/cpu.hpp"

// The row loops below are written so that the compiler turns them into vector code (this file
// is built with -O3); the matrices' update, which reads the second picture where the flow
// points, has an AVX2 kernel of its own. Each value is still computed by the same operations in
// the same order as in the scalar form, so the flow does not depend on the path: every vector
// runs across pixels, never along a sum.

namespace pelmora {
namespace {

// The Gaussian weights of the polynomial fit at offsets 0 … n (g and xxg are even in the
// offset, xg odd), and the entries of the inverse normal matrix the fit needs.
struct PolyBasis {
    int n = 0;
    std::vector<float> g, xg, xxg;
    double ig11 = 0, ig03 = 0, ig33 = 0, ig55 = 0;
};

PolyBasis _poly_basis(int n, double sigma) {
    if (sigma < FLT_EPSILON) sigma = n * 0.3;
    std::vector<float> g(2 * n + 1), xg(2 * n + 1), xxg(2 * n + 1);  // by offset + n
    double s = 0;
    for (int x = -n; x <= n; ++x) {
        g[x + n] = static_cast<float>(std::exp(-x * x / (2 * sigma * sigma)));
        s += g[x + n];
    }
    s = 1. / s;
    for (int x = -n; x <= n; ++x) {
        g[x + n] = static_cast<float>(g[x + n] * s);
        xg[x + n] = static_cast<float>(x * g[x + n]);
        xxg[x + n] = static_cast<float>(x * x * g[x + n]);
    }
    // The normal matrix of the fit to 1, x, y, x², y², xy; its inverse by Cholesky.
    cv::Mat_<double> G = cv::Mat_<double>::zeros(6, 6);
    for (int y = -n; y <= n; ++y)
        for (int x = -n; x <= n; ++x) {
            const float w = g[y + n] * g[x + n];
            G(0, 0) += w;
            G(1, 1) += w * x * x;
            G(3, 3) += w * x * x * x * x;
            G(5, 5) += w * x * x * y * y;
        }
    G(2, 2) = G(0, 3) = G(0, 4) = G(3, 0) = G(4, 0) = G(1, 1);
    G(4, 4) = G(3, 3);
    G(3, 4) = G(4, 3) = G(5, 5);
    const cv::Mat_<double> inv = G.inv(cv::DECOMP_CHOLESKY);
    PolyBasis b;
    b.n = n;
    b.g.assign(g.begin() + n, g.end());
    b.xg.assign(xg.begin() + n, xg.end());
    b.xxg.assign(xxg.begin() + n, xxg.end());
    b.ig11 = inv(1, 1), b.ig03 = inv(0, 3), b.ig33 = inv(3, 3), b.ig55 = inv(5, 5);
    return b;
}

// Working rows, reused from row to row.
struct PolyRows {
    std::vector<float> c, cx, cxx;  // the column sums, n cells of border either side
    std::vector<double> b[6];       // the six moments, by pixel
};

// The moments' terms of offset k along a row of column sums.
[[gnu::always_inline]] inline void _row_moments(
    const float* __restrict c, const float* __restrict cx, const float* __restrict cxx, int W,
    int k, float gk, float xgk, float xxgk, double* __restrict b1, double* __restrict b2,
    double* __restrict b3, double* __restrict b4, double* __restrict b5, double* __restrict b6) {
    for (int x = 0; x < W; ++x) {
        const double t = c[x + k] + c[x - k];
        b1[x] += t * gk;
        b4[x] += t * xxgk;
        b2[x] += (c[x + k] - c[x - k]) * xgk;
        b3[x] += (cx[x + k] + cx[x - k]) * gk;
        b6[x] += (cx[x + k] - cx[x - k]) * xgk;
        b5[x] += (cxx[x + k] + cxx[x - k]) * gk;
    }
}

// Five coefficients per pixel kept as five planes of H rows one under the other (one
// CV_32F matrix of 5H rows), so that rows of one coefficient can be read and written whole.
struct Planes {
    float* p;
    size_t plane, step;  // in floats
    int W, H;
    explicit Planes(cv::Mat& m)
        : p(m.ptr<float>()),
          plane(m.step1() * (m.rows / 5)),
          step(m.step1()),
          W(m.cols),
          H(m.rows / 5) {}
    float* row(int c, int y) const { return p + c * plane + y * step; }
};

// One row of the polynomial expansion: the x, y, x², y² and xy coefficients of each pixel (the
// constant is not needed).
[[gnu::always_inline]] inline void _poly_row(const cv::Mat& src, int y, const PolyBasis& pb,
                                             PolyRows& w, const Planes& out) {
    const int W = src.cols, H = src.rows, n = pb.n;
    float* __restrict c = w.c.data() + n;
    float* __restrict cx = w.cx.data() + n;
    float* __restrict cxx = w.cxx.data() + n;
    // Down the columns: the even sum, the odd sum and the second moment.
    {
        const float* s = src.ptr<float>(y);
        const float g0 = pb.g[0];
        for (int x = 0; x < W; ++x) c[x] = s[x] * g0, cx[x] = 0.f, cxx[x] = 0.f;
    }
    for (int k = 1; k <= n; ++k) {
        const float* __restrict up = src.ptr<float>(std::max(y - k, 0));
        const float* __restrict dn = src.ptr<float>(std::min(y + k, H - 1));
        const float gk = pb.g[k], xgk = pb.xg[k], xxgk = pb.xxg[k];
        for (int x = 0; x < W; ++x) {
            const float p = up[x] + dn[x];
            c[x] = c[x] + gk * p;
            cx[x] = cx[x] + xgk * (dn[x] - up[x]);
            cxx[x] = cxx[x] + xxgk * p;
        }
    }
    for (int k = 1; k <= n; ++k) {
        c[-k] = c[0], cx[-k] = cx[0], cxx[-k] = cxx[0];
        c[W - 1 + k] = c[W - 1], cx[W - 1 + k] = cx[W - 1], cxx[W - 1 + k] = cxx[W - 1];
    }
    // Along the row, in double.
    double* __restrict b1 = w.b[0].data();
    double* __restrict b2 = w.b[1].data();
    double* __restrict b3 = w.b[2].data();
    double* __restrict b4 = w.b[3].data();
    double* __restrict b5 = w.b[4].data();
    double* __restrict b6 = w.b[5].data();
    {
        const float g0 = pb.g[0];
        for (int x = 0; x < W; ++x) {
            b1[x] = c[x] * g0, b3[x] = cx[x] * g0, b5[x] = cxx[x] * g0;
            b2[x] = b4[x] = b6[x] = 0;
        }
    }
    for (int k = 1; k <= n; ++k)
        _row_moments(c, cx, cxx, W, k, pb.g[k], pb.xg[k], pb.xxg[k], b1, b2, b3, b4, b5, b6);
    float* __restrict o0 = out.row(0, y);
    float* __restrict o1 = out.row(1, y);
    float* __restrict o2 = out.row(2, y);
    float* __restrict o3 = out.row(3, y);
    float* __restrict o4 = out.row(4, y);
    for (int x = 0; x < W; ++x) {
        o0[x] = static_cast<float>(b3[x] * pb.ig11);
        o1[x] = static_cast<float>(b2[x] * pb.ig11);
        o2[x] = static_cast<float>(b1[x] * pb.ig03 + b5[x] * pb.ig33);
        o3[x] = static_cast<float>(b1[x] * pb.ig03 + b4[x] * pb.ig33);
        o4[x] = static_cast<float>(b6[x] * pb.ig55);
    }
}

[[gnu::always_inline]] inline void _poly_exp_rows(const cv::Mat& src, const PolyBasis& pb,
                                                  cv::Mat& dst) {
    PolyRows w;
    const int W = src.cols, n = pb.n;
    for (auto* v : {&w.c, &w.cx, &w.cxx}) v->assign(W + 2 * n, 0.f);
    for (auto& v : w.b) v.assign(W, 0.0);
    const Planes out(dst);
    for (int y = 0; y < src.rows; ++y) _poly_row(src, y, pb, w, out);
}

__attribute__((target("avx2"))) void _poly_exp_avx2(const cv::Mat& src, const PolyBasis& pb,
                                                    cv::Mat& dst) {
    _poly_exp_rows(src, pb, dst);
}
void _poly_exp_plain(const cv::Mat& src, const PolyBasis& pb, cv::Mat& dst) {
    _poly_exp_rows(src, pb, dst);
}

// The polynomial expansion of a picture (CV_32F), as five planes.
cv::Mat _poly_exp(const cv::Mat& src, const PolyBasis& pb) {
    cv::Mat dst(src.rows * 5, src.cols, CV_32F);
    (cpu::avx2 ? _poly_exp_avx2 : _poly_exp_plain)(src, pb, dst);
    return dst;
}

// Near the picture's edge the fit is trusted less.
constexpr int EDGE = 5;
constexpr float EDGE_WEIGHT[EDGE] = {0.14f, 0.14f, 0.4472f, 0.4472f, 0.4472f};

// For one pixel: the normal equations' terms (G11, G12, G22, h1, h2) from the expansions of
// both pictures, the second one read where the flow points.
[[gnu::always_inline]] inline void _matrix_at(const Planes& R0, const Planes& R1, const Planes& M,
                                              int x, int y, float dx, float dy) {
    const int W = R0.W, H = R0.H;
    const auto r0 = [&](int c) { return R0.row(c, y)[x]; };
    float fx = x + dx, fy = y + dy;
    const int x1 = static_cast<int>(std::floor(fx)), y1 = static_cast<int>(std::floor(fy));
    float r2, r3, r4, r5, r6;
    fx -= x1;
    fy -= y1;
    if (static_cast<unsigned>(x1) < static_cast<unsigned>(W - 1) &&
        static_cast<unsigned>(y1) < static_cast<unsigned>(H - 1)) {
        const float a00 = (1.f - fx) * (1.f - fy), a01 = fx * (1.f - fy), a10 = (1.f - fx) * fy,
                    a11 = fx * fy;
        const auto at = [&](int c) {
            const float* p = R1.row(c, y1) + x1;
            return a00 * p[0] + a01 * p[1] + a10 * p[R1.step] + a11 * p[R1.step + 1];
        };
        r2 = at(0), r3 = at(1), r4 = at(2), r5 = at(3), r6 = at(4);
        r4 = (r0(2) + r4) * 0.5f;
        r5 = (r0(3) + r5) * 0.5f;
        r6 = (r0(4) + r6) * 0.25f;
    } else {
        r2 = r3 = 0.f;
        r4 = r0(2);
        r5 = r0(3);
        r6 = r0(4) * 0.5f;
    }
    r2 = (r0(0) - r2) * 0.5f;
    r3 = (r0(1) - r3) * 0.5f;
    r2 += r4 * dy + r6 * dx;
    r3 += r6 * dy + r5 * dx;
    if (static_cast<unsigned>(x - EDGE) >= static_cast<unsigned>(W - EDGE * 2) ||
        static_cast<unsigned>(y - EDGE) >= static_cast<unsigned>(H - EDGE * 2)) {
        const float scale =
            (x < EDGE ? EDGE_WEIGHT[x] : 1.f) * (x >= W - EDGE ? EDGE_WEIGHT[W - x - 1] : 1.f) *
            (y < EDGE ? EDGE_WEIGHT[y] : 1.f) * (y >= H - EDGE ? EDGE_WEIGHT[H - y - 1] : 1.f);
        r2 *= scale, r3 *= scale, r4 *= scale, r5 *= scale, r6 *= scale;
    }
    M.row(0, y)[x] = r4 * r4 + r6 * r6;
    M.row(1, y)[x] = (r4 + r5) * r6;
    M.row(2, y)[x] = r5 * r5 + r6 * r6;
    M.row(3, y)[x] = r4 * r2 + r6 * r3;
    M.row(4, y)[x] = r6 * r2 + r5 * r3;
}

// Eight bilinear samples of a plane at the cells idx (row-major, `step` floats a row), with
// the four corners' weights; summed in the order _matrix_at sums them. When the eight cells
// lie side by side in one row (run: the first is at `first`), they are read as rows instead.
__attribute__((target("avx2"), always_inline)) inline __m256 _bilinear8(const float* p, size_t step,
                                                                        __m256i idx, bool run,
                                                                        int first, __m256 a00,
                                                                        __m256 a01, __m256 a10,
                                                                        __m256 a11) {
    __m256 v00, v01, v10, v11;
    if (run) {
        const float* q = p + first;
        v00 = _mm256_loadu_ps(q), v01 = _mm256_loadu_ps(q + 1);
        v10 = _mm256_loadu_ps(q + step), v11 = _mm256_loadu_ps(q + step + 1);
    } else {
        v00 = _mm256_i32gather_ps(p, idx, 4), v01 = _mm256_i32gather_ps(p + 1, idx, 4);
        v10 = _mm256_i32gather_ps(p + step, idx, 4),
        v11 = _mm256_i32gather_ps(p + step + 1, idx, 4);
    }
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a00, v00), _mm256_mul_ps(a01, v01)),
                      _mm256_mul_ps(a10, v10)),
        _mm256_mul_ps(a11, v11));
}

// The same for pixels x … x + 7 of a row away from the picture's edge (EDGE ≤ x, x + 8 ≤
// W − EDGE, EDGE ≤ y < H − EDGE), each lane computed as _matrix_at computes it.
__attribute__((target("avx2"))) inline void _matrices8(const Planes& R0, const Planes& R1,
                                                       const Planes& M, int x, int y,
                                                       const float* f) {
    const int W = R0.W, H = R0.H;
    // The flow's x and y parts of the eight pixels.
    const __m256 f0 = _mm256_loadu_ps(f + 2 * x), f1 = _mm256_loadu_ps(f + 2 * x + 8);
    const __m256 dx = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(f0, f1, 0x88)), 0xD8));
    const __m256 dy = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(f0, f1, 0xDD)), 0xD8));
    const __m256i xs =
        _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 fx = _mm256_add_ps(_mm256_cvtepi32_ps(xs), dx);
    __m256 fy = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(y)), dy);
    const __m256 flx = _mm256_floor_ps(fx), fly = _mm256_floor_ps(fy);
    const __m256i x1 = _mm256_cvttps_epi32(flx), y1 = _mm256_cvttps_epi32(fly);
    fx = _mm256_sub_ps(fx, _mm256_cvtepi32_ps(x1));
    fy = _mm256_sub_ps(fy, _mm256_cvtepi32_ps(y1));
    const __m256i inside =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(x1, _mm256_set1_epi32(-1)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(W - 1), x1)),
                         _mm256_and_si256(_mm256_cmpgt_epi32(y1, _mm256_set1_epi32(-1)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(H - 1), y1)));
    const __m256 in = _mm256_castsi256_ps(inside);
    // Lanes outside read the plane's first cell and are not used.
    const __m256i idx = _mm256_and_si256(
        inside,
        _mm256_add_epi32(_mm256_mullo_epi32(y1, _mm256_set1_epi32(static_cast<int>(R1.step))), x1));
    const __m256 one = _mm256_set1_ps(1.f), half = _mm256_set1_ps(0.5f);
    const __m256 ax = _mm256_sub_ps(one, fx), ay = _mm256_sub_ps(one, fy);
    const __m256 a00 = _mm256_mul_ps(ax, ay), a01 = _mm256_mul_ps(fx, ay),
                 a10 = _mm256_mul_ps(ax, fy), a11 = _mm256_mul_ps(fx, fy);
    // Mostly the flow moves neighbours alike: the eight cells are then one run of a row.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i shift = _mm256_sub_epi32(x1, xs);
    const __m256i alike = _mm256_and_si256(
        inside,
        _mm256_and_si256(_mm256_cmpeq_epi32(shift, _mm256_permutevar8x32_epi32(shift, zero)),
                         _mm256_cmpeq_epi32(y1, _mm256_permutevar8x32_epi32(y1, zero))));
    const bool run = _mm256_movemask_ps(_mm256_castsi256_ps(alike)) == 0xFF;
    const int first = _mm256_cvtsi256_si32(idx);
#define AT(c) _bilinear8(R1.p + (c)*R1.plane, R1.step, idx, run, first, a00, a01, a10, a11)
#define R0(c) _mm256_loadu_ps(R0.row(c, y) + x)
    const __m256 q2 = R0(2), q3 = R0(3), q4 = R0(4);
    const __m256 r4 = _mm256_blendv_ps(q2, _mm256_mul_ps(_mm256_add_ps(q2, AT(2)), half), in);
    const __m256 r5 = _mm256_blendv_ps(q3, _mm256_mul_ps(_mm256_add_ps(q3, AT(3)), half), in);
    const __m256 r6 =
        _mm256_blendv_ps(_mm256_mul_ps(q4, half),
                         _mm256_mul_ps(_mm256_add_ps(q4, AT(4)), _mm256_set1_ps(0.25f)), in);
    __m256 r2 = _mm256_and_ps(AT(0), in), r3 = _mm256_and_ps(AT(1), in);
    r2 = _mm256_mul_ps(_mm256_sub_ps(R0(0), r2), half);
    r3 = _mm256_mul_ps(_mm256_sub_ps(R0(1), r3), half);
    r2 = _mm256_add_ps(r2, _mm256_add_ps(_mm256_mul_ps(r4, dy), _mm256_mul_ps(r6, dx)));
    r3 = _mm256_add_ps(r3, _mm256_add_ps(_mm256_mul_ps(r6, dy), _mm256_mul_ps(r5, dx)));
    _mm256_storeu_ps(M.row(0, y) + x, _mm256_add_ps(_mm256_mul_ps(r4, r4), _mm256_mul_ps(r6, r6)));
    _mm256_storeu_ps(M.row(1, y) + x, _mm256_mul_ps(_mm256_add_ps(r4, r5), r6));
    _mm256_storeu_ps(M.row(2, y) + x, _mm256_add_ps(_mm256_mul_ps(r5, r5), _mm256_mul_ps(r6, r6)));
    _mm256_storeu_ps(M.row(3, y) + x, _mm256_add_ps(_mm256_mul_ps(r4, r2), _mm256_mul_ps(r6, r3)));
    _mm256_storeu_ps(M.row(4, y) + x, _mm256_add_ps(_mm256_mul_ps(r6, r2), _mm256_mul_ps(r5, r3)));
#undef AT
#undef R0
}

void _matrices_plain(const Planes& R0, const Planes& R1, const cv::Mat& flow, const Planes& M) {
    for (int y = 0; y < R0.H; ++y) {
        const float* f = flow.ptr<float>(y);
        for (int x = 0; x < R0.W; ++x) _matrix_at(R0, R1, M, x, y, f[2 * x], f[2 * x + 1]);
    }
}

__attribute__((target("avx2"))) void _matrices_avx2(const Planes& R0, const Planes& R1,
                                                    const cv::Mat& flow, const Planes& M) {
    const int W = R0.W, H = R0.H;
    for (int y = 0; y < H; ++y) {
        const float* f = flow.ptr<float>(y);
        int x = 0;
        if (y >= EDGE && y < H - EDGE)
            for (x = EDGE; x + 8 <= W - EDGE; x += 8) _matrices8(R0, R1, M, x, y, f);
        // The edge columns and rows, and what is left of a row.
        for (int e = 0; e < std::min(EDGE, W); ++e)
            _matrix_at(R0, R1, M, e, y, f[2 * e], f[2 * e + 1]);
        for (x = std::max(x, EDGE); x < W; ++x) _matrix_at(R0, R1, M, x, y, f[2 * x], f[2 * x + 1]);
    }
}

// The normal equations of every pixel for the current flow (CV_32FC2), as five planes.
void _matrices(cv::Mat& R0, cv::Mat& R1, const cv::Mat& flow, cv::Mat& M) {
    M.create(flow.rows * 5, flow.cols, CV_32F);
    const Planes r0(R0), r1(R1), m(M);
    (cpu::avx2 ? _matrices_avx2 : _matrices_plain)(r0, r1, flow, m);
}

// The flow that solves the normal equations summed over a block × block window around each
// pixel (the picture's edge rows and columns repeated outward). The window sums slide down the
// rows and along each row in double.
[[gnu::always_inline]] inline void _solve_rows(const Planes& M, cv::Mat& flow, int block) {
    const int W = M.W, H = M.H, m = block / 2, pad = m + 1;
    const double scale = 1. / (block * block);
    // For each of the five terms: the column sums of the window (pad cells either side), then
    // the window sums along the row.
    std::vector<double> buf(5 * static_cast<size_t>(W + 2 * pad) + 5 * static_cast<size_t>(W));
    double* col[5];
    double* sum[5];
    for (int c = 0; c < 5; ++c) {
        col[c] = buf.data() + c * (W + 2 * pad) + pad;
        sum[c] = buf.data() + 5 * (W + 2 * pad) + c * W;
    }
    for (int c = 0; c < 5; ++c) {
        double* __restrict s = col[c];
        const float* __restrict r = M.row(c, 0);
        for (int x = 0; x < W; ++x) s[x] = r[x] * (m + 2);
        for (int y = 1; y < m; ++y) {
            const float* __restrict r = M.row(c, std::min(y, H - 1));
            for (int x = 0; x < W; ++x) s[x] += r[x];
        }
    }
    for (int y = 0; y < H; ++y) {
        for (int c = 0; c < 5; ++c) {
            double* __restrict s = col[c];
            const float* __restrict out = M.row(c, std::max(y - m - 1, 0));
            const float* __restrict in = M.row(c, std::min(y + m, H - 1));
            for (int x = 0; x < W; ++x) s[x] += in[x] - out[x];
            for (int i = 1; i <= pad; ++i) s[-i] = s[0], s[W - 1 + i] = s[W - 1];
        }
        // The five sums side by side: each is a chain of dependent additions.
        double g[5];
        for (int c = 0; c < 5; ++c) {
            g[c] = col[c][0] * (m + 2);
            for (int x = 1; x < m; ++x) g[c] += col[c][x];
        }
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 5; ++c) sum[c][x] = g[c] += col[c][x + m] - col[c][x - m - 1];
        const double* __restrict s11 = sum[0];
        const double* __restrict s12 = sum[1];
        const double* __restrict s22 = sum[2];
        const double* __restrict sh1 = sum[3];
        const double* __restrict sh2 = sum[4];
        float* __restrict f = flow.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const double a = s11[x] * scale, b = s12[x] * scale, d = s22[x] * scale,
                         e = sh1[x] * scale, k = sh2[x] * scale;
            const double idet = 1. / (a * d - b * b + 1e-3);
            f[2 * x] = static_cast<float>((a * k - b * e) * idet);
            f[2 * x + 1] = static_cast<float>((d * e - b * k) * idet);
        }
    }
}

__attribute__((target("avx2"))) void _solve_avx2(const Planes& M, cv::Mat& flow, int block) {
    _solve_rows(M, flow, block);
}
void _solve_plain(const Planes& M, cv::Mat& flow, int block) {
    _solve_rows(M, flow, block);
}

void _solve(cv::Mat& M, cv::Mat& flow, int block) {
    const Planes m(M);
    (cpu::avx2 ? _solve_avx2 : _solve_plain)(m, flow, block);
}

}  // namespace

cv::Mat farneback_flow(const cv::Mat& prev, const cv::Mat& next, const FlowParams& p) {
    CV_Assert(prev.size() == next.size() && prev.channels() == 1 && next.channels() == 1 &&
              p.pyr_scale < 1);
    constexpr int min_size = 32;
    int levels = 0;
    for (double scale = 1; levels < p.levels; ++levels) {
        scale *= p.pyr_scale;
        if (prev.cols * scale < min_size || prev.rows * scale < min_size) break;
    }
    const PolyBasis basis = _poly_basis(p.poly_n, p.poly_sigma);
    // Both pictures in float, once: every level blurs and shrinks them anew.
    cv::Mat img[2];
    prev.convertTo(img[0], CV_32F);
    next.convertTo(img[1], CV_32F);
    cv::Mat flow, M;
    // From the coarsest level to the picture itself, each level starting from the last one's
    // flow, enlarged.
    for (int k = levels; k >= 0; --k) {
        double scale = 1;
        for (int i = 0; i < k; ++i) scale *= p.pyr_scale;
        const double sigma = (1. / scale - 1) * 0.5;
        const int smooth = std::max(cvRound(sigma * 5) | 1, 3);
        const cv::Size size(cvRound(prev.cols * scale), cvRound(prev.rows * scale));
        if (flow.empty()) {
            flow = cv::Mat::zeros(size, CV_32FC2);
        } else {
            cv::Mat up;
            cv::resize(flow, up, size, 0, 0, cv::INTER_LINEAR);
            flow = up;
            flow *= 1. / p.pyr_scale;
        }
        cv::Mat R[2];
        for (int i = 0; i < 2; ++i) {
            cv::Mat blurred, level;
            cv::GaussianBlur(img[i], blurred, cv::Size(smooth, smooth), sigma, sigma);
            cv::resize(blurred, level, size, 0, 0, cv::INTER_LINEAR);
            R[i] = _poly_exp(level, basis);
        }
        _matrices(R[0], R[1], flow, M);
        for (int i = 0; i < p.iterations; ++i) {
            _solve(M, flow, p.winsize);
            if (i < p.iterations - 1) _matrices(R[0], R[1], flow, M);
        }
    }
    return flow;
}

}  // namespace pelmora
