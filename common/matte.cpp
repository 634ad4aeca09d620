#include "common/matte.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/image.hpp"

namespace matte {

namespace {

// How far a pixel is from bg: the largest difference of a channel.
cv::Mat _distance(const cv::Mat& rgb, cv::Vec3b bg) {
    cv::Mat d(rgb.size(), CV_8U);
    for (int y = 0; y < rgb.rows; ++y) {
        const cv::Vec3b* p = rgb.ptr<cv::Vec3b>(y);
        uchar* o = d.ptr<uchar>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            int m = 0;
            for (int c = 0; c < 3; ++c) m = std::max(m, std::abs(p[x][c] - bg[c]));
            o[x] = static_cast<uchar>(m);
        }
    }
    return d;
}

// The border pixels a background is read from: the top row, the left and the right column.
template <class T>
std::vector<T> _borders(const cv::Mat& m) {
    std::vector<T> v;
    for (int x = 0; x < m.cols; ++x) v.push_back(m.at<T>(0, x));
    for (int y = 1; y < m.rows; ++y)
        v.push_back(m.at<T>(y, 0)), v.push_back(m.at<T>(y, m.cols - 1));
    return v;
}

// The tolerance of "the background's colour": a few levels above the noise of the borders'
// background pixels (a JPEG's or a scan's), within 4 to 20.
int _tolerance(const cv::Mat& d) {
    std::vector<uchar> v;
    for (uchar x : _borders<uchar>(d))
        if (x < 40) v.push_back(x);
    if (v.empty()) return 4;
    std::nth_element(v.begin(), v.begin() + v.size() * 9 / 10, v.end());
    return std::clamp(2 * v[v.size() * 9 / 10] + 2, 4, 20);
}

// 255 where the figure is, 0 on the background (joined to the top, left or right border) and
// in its enclosed holes.
cv::Mat _figure(const cv::Mat& d, int tol, const std::vector<cv::Rect>& keep) {
    const int W = d.cols, H = d.rows;
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(d <= tol, labels, stats, centroids, 8, CV_32S);
    std::vector<uchar> background(n, 0);
    for (int l : _borders<int>(labels)) background[l] = l != 0;
    // A hole: not reaching the bottom (a light shirt cut off there is the figure), not in the
    // face (the whites of the eyes, the teeth), and more than a speck.
    const double min_hole = std::max(16.0, 0.00001 * W * H);
    for (int i = 1; i < n; ++i) {
        const bool bottom =
            stats.at<int>(i, cv::CC_STAT_TOP) + stats.at<int>(i, cv::CC_STAT_HEIGHT) == H;
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH),
                           stats.at<int>(i, cv::CC_STAT_HEIGHT));
        const bool kept = std::any_of(keep.begin(), keep.end(),
                                      [&](const cv::Rect& k) { return (k & box).area() > 0; });
        if (!bottom && !kept && stats.at<int>(i, cv::CC_STAT_AREA) >= min_hole) background[i] = 1;
    }
    cv::Mat fig(d.size(), CV_8U);
    for (int y = 0; y < H; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = fig.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) o[x] = background[l[x]] ? 0 : 255;
    }
    return fig;
}

}  // namespace

cv::Vec3b background(const cv::Mat& rgb) {
    CV_Assert(rgb.type() == CV_8UC3);
    std::vector<cv::Vec3b> v = _borders<cv::Vec3b>(rgb);
    cv::Vec3b bg;
    std::vector<uchar> ch(v.size());
    for (int c = 0; c < 3; ++c) {
        for (size_t i = 0; i < v.size(); ++i) ch[i] = v[i][c];
        std::nth_element(ch.begin(), ch.begin() + ch.size() / 2, ch.end());
        bg[c] = ch[ch.size() / 2];
    }
    return bg;
}

cv::Mat alpha(const cv::Mat& rgb, cv::Vec3b bg, const std::vector<cv::Rect>& keep) {
    CV_Assert(rgb.type() == CV_8UC3);
    const cv::Mat d = _distance(rgb, bg);
    const cv::Mat fig = _figure(d, _tolerance(d), keep);
    cv::Mat out;
    fig.convertTo(out, CV_32F, 1.0 / 255);

    // The outline: within 2 px of the figure's edge on either side. A pixel there is taken as
    // a mix of bg and the colour that differs most from bg within 2 px (the figure's own colour
    // next to it, a thin strand's middle); its share of that colour is its alpha.
    cv::Mat grown, shrunk;
    const cv::Mat k5 = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    cv::dilate(fig, grown, k5);
    cv::erode(fig, shrunk, k5);
    const cv::Vec3f b(bg[0], bg[1], bg[2]);
    const int W = rgb.cols, H = rgb.rows;
    for (int y = 0; y < H; ++y) {
        const uchar* g = grown.ptr<uchar>(y);
        const uchar* s = shrunk.ptr<uchar>(y);
        const cv::Vec3b* p = rgb.ptr<cv::Vec3b>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            if (g[x] == s[x]) continue;  // wholly inside or outside
            int best = -1;
            cv::Vec3b f;
            for (int v = std::max(0, y - 2); v <= std::min(H - 1, y + 2); ++v)
                for (int u = std::max(0, x - 2); u <= std::min(W - 1, x + 2); ++u)
                    if (d.at<uchar>(v, u) > best)
                        best = d.at<uchar>(v, u), f = rgb.at<cv::Vec3b>(v, u);
            const cv::Vec3f fv = cv::Vec3f(f[0], f[1], f[2]) - b;
            const float n2 = fv.dot(fv);
            if (n2 < 24.0f * 24.0f) continue;  // too close to bg to tell: the plain cut
            const cv::Vec3f i = cv::Vec3f(p[x][0], p[x][1], p[x][2]) - b;
            const float a = std::clamp(i.dot(fv) / n2, 0.0f, 1.0f);
            o[x] = a < 0.02f ? 0.0f : a;
        }
    }
    return out;
}

std::vector<cv::Rect> face_boxes(const pelmora::ojson& info) {
    std::vector<cv::Rect> r;
    for (const auto& b : {info.at("mouth"), info.at("eyes").at(0), info.at("eyes").at(1)}) {
        const auto v = b.get<std::array<double, 4>>();
        r.emplace_back(
            cv::Point(static_cast<int>(v[0]), static_cast<int>(v[1])),
            cv::Size(static_cast<int>(std::ceil(v[2])), static_cast<int>(std::ceil(v[3]))));
    }
    return r;
}

cv::Mat to_grey(const cv::Mat& alpha) {
    return pelmora::to_u8(alpha * 255);
}

cv::Mat of_picture(const cv::Mat& rgb, const std::vector<cv::Rect>& keep) {
    return to_grey(alpha(rgb, background(rgb), keep));
}

void unmix(cv::Mat& rgb, const cv::Mat& a, cv::Vec3b bg) {
    CV_Assert(rgb.type() == CV_8UC3 && a.type() == CV_8UC1 && a.size() == rgb.size());
    for (int y = 0; y < rgb.rows; ++y) {
        cv::Vec3b* p = rgb.ptr<cv::Vec3b>(y);
        const uchar* al = a.ptr<uchar>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            const int A = al[x];
            if (A == 0 || A == 255) continue;
            for (int c = 0; c < 3; ++c) {
                // (I − (1 − α) B) ÷ α with α = A ÷ 255, rounded.
                const int v = (255 * p[x][c] - (255 - A) * bg[c] + A / 2) / A;
                p[x][c] = static_cast<uchar>(std::clamp(v, 0, 255));
            }
        }
    }
}

}  // namespace matte
