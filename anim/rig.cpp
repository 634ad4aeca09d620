#include "anim/rig.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"

namespace rig {

using pelmora::Error;

cv::Rect Box::rect(cv::Size s) const {
    const int a = std::clamp(y0, 0, s.height), b = std::clamp(y1, 0, s.height);
    const int c = std::clamp(x0, 0, s.width), d = std::clamp(x1, 0, s.width);
    return cv::Rect(c, a, std::max(0, d - c), std::max(0, b - a));
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

cv::Mat smoothstep(double e0, double e1, const cv::Mat& x) {
    cv::Mat out(x.size(), CV_32F);
    const float a = static_cast<float>(e0), inv = static_cast<float>(1.0 / (e1 - e0));
    for (int r = 0; r < x.rows; ++r) {
        const float* p = x.ptr<float>(r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < x.cols; ++c) {
            const float t = std::clamp((p[c] - a) * inv, 0.0f, 1.0f);
            o[c] = t * t * (3 - 2 * t);
        }
    }
    return out;
}

Box _bbox(const cv::Mat& m) {
    cv::Mat first = m;
    if (m.channels() > 1) cv::extractChannel(m, first, 0);
    cv::Mat nz = first != 0;
    if (cv::countNonZero(nz) == 0) return Box{0, 0, 0, 0};
    const cv::Rect r = cv::boundingRect(nz);
    return Box{r.y, r.y + r.height, r.x, r.x + r.width};
}

namespace {

cv::Mat _as_float(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_MAKETYPE(CV_32F, m.channels()));
    return f;
}

// out = base × (1 − a) + top × a inside r, on float pictures of 3 channels.
void _blend_into(cv::Mat& out, const cv::Mat& top, const cv::Mat& a, const cv::Rect& r) {
    const int ch = out.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        float* o = out.ptr<float>(y);
        const float* w = a.ptr<float>(y);
        if (top.depth() == CV_8U) {
            const uchar* t = top.ptr<uchar>(y);
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < ch; ++c) o[x * ch + c] = o[x * ch + c] * (1 - w[x]) + t[x * ch + c] * w[x];
        } else {
            const float* t = top.ptr<float>(y);
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < ch; ++c) o[x * ch + c] = o[x * ch + c] * (1 - w[x]) + t[x * ch + c] * w[x];
        }
    }
}

cv::Mat _grid(int W, int H, bool rows) {
    cv::Mat g(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float* p = g.ptr<float>(y);
        for (int x = 0; x < W; ++x) p[x] = static_cast<float>(rows ? y : x);
    }
    return g;
}

}  // namespace

cv::Mat _mix(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, const Box& box) {
    cv::Mat out = _as_float(base);
    _blend_into(out, top, a, box.rect(base.size()));
    return out;
}

namespace {

// out = trunc(b × (1 − a) + t × a) over a rectangle of 8-bit pictures (t = min(b, t) when dark).
void _blend8(const cv::Mat& b8, const cv::Mat& t8, const cv::Mat& a, const cv::Rect& r, bool dark, cv::Mat& out) {
    const int ch = b8.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        const uchar* b = b8.ptr<uchar>(y);
        const uchar* t = t8.ptr<uchar>(y);
        const float* w = a.ptr<float>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = r.x; x < r.x + r.width; ++x) {
            const float wa = w[x], keep = 1 - wa;
            for (int c = 0; c < ch; ++c) {
                const int i = x * ch + c;
                const float bv = b[i], tv = dark ? std::min(bv, static_cast<float>(t[i])) : t[i];
                o[i] = static_cast<uchar>(std::min(std::max(bv * keep + tv * wa, 0.0f), 255.0f));
            }
        }
    }
}

}  // namespace

cv::Mat _over(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, bool dark) {
    const cv::Mat b8 = base.depth() == CV_8U ? base : pelmora::to_u8(base);
    const cv::Mat t8 = top.depth() == CV_8U ? top : pelmora::to_u8(top);
    cv::Mat out = b8.clone();
    const cv::Rect r = _bbox(a).rect(base.size());
    if (base.depth() == CV_8U && top.depth() == CV_8U) {
        _blend8(b8, t8, a, r, dark, out);
        return out;
    }
    // Float inputs: the blend uses their exact values.
    const cv::Mat bf = _as_float(base), tf = _as_float(top);
    cv::Mat mixed = bf(r).clone();
    if (dark) mixed = cv::min(bf(r), tf(r));
    cv::Mat res = _as_float(base)(r).clone();
    std::vector<cv::Mat> w3(base.channels(), a(r));
    cv::Mat a3;
    cv::merge(w3, a3);
    res = res.mul(cv::Scalar::all(1) - a3) + (dark ? mixed : tf(r)).mul(a3);
    pelmora::to_u8(res).copyTo(out(r));
    return out;
}

Rig::Rig(const fs::path& parts_dir_, const fs::path& under_path, const std::string& fill,
         const std::optional<fs::path>& bangs, const std::optional<fs::path>& bangs_tint)
    : parts_dir(parts_dir_) {
    // 1-2. Geometry from parts.json and the base picture.
    const fs::path pj = parts_dir / "parts.json";
    if (!fs::is_regular_file(pj)) throw Error("部品フォルダに parts.json がない: " + parts_dir.string());
    info = pelmora::parse_json(pelmora::read_file(pj), pj.string());
    if (!info.contains("mouth") || !info.contains("eyes") || info["eyes"].size() != 2)
        throw Error("parts.json に口の範囲と 2 つの目の範囲がない（瞬きの絵から作る）: " + pj.string());
    if (!fs::is_regular_file(parts_dir / "closed.png")) throw Error("部品フォルダに closed.png がない: " + parts_dir.string());
    base = pelmora::read_rgb(parts_dir / "closed.png");
    W = base.cols;
    H = base.rows;
    const auto mb = info["mouth"].get<std::array<double, 4>>();
    for (int i = 0; i < 2; ++i) {
        const auto e = info["eyes"][i].get<std::array<double, 4>>();
        eye_centres[i] = {e[0] + e[2] / 2, e[1] + e[3] / 2};
    }
    eye_mean = (eye_centres[0] + eye_centres[1]) * 0.5;
    d = cv::norm(eye_centres[0] - eye_centres[1]);
    const cv::Point2d mouth_c(mb[0] + mb[2] / 2, mb[1] + mb[3] / 2);
    cx = (mouth_c.x + eye_mean.x) / 2;
    chin = mouth_c.y + 0.45 * d;
    pivot = {cx, chin + 0.35 * d};
    shoulder = pivot.y + 0.25 * d;
    hip = {cx, 1.05 * H};

    // 3. Pixel grid and the head weight.
    xx = _grid(W, H, false);
    yy = _grid(W, H, true);
    cv::Mat dx = cv::abs(xx - cx);
    w_head = (1 - smoothstep(chin, pivot.y + 0.5 * d, yy)).mul(1 - smoothstep(1.5 * d, 2.4 * d, dx));
    w_head_box_ = _bbox(w_head);

    // 4-5. The picture behind the hair, and the swinging hair it reveals.
    if (!fs::is_regular_file(under_path)) throw Error("髪の後ろの絵が見つからない: " + under_path.string());
    under = lipsync::align(base, pelmora::read_rgb(under_path));
    cv::Mat m = shift_tolerant_diff(base, under) > 22;
    m /= 255;
    m.rowRange(0, std::clamp(static_cast<int>(eye_mean.y), 0, H)).setTo(0);
    m &= hair_color_mask(m);
    const auto ones = [](int n) { return cv::Mat::ones(n, n, CV_8U); };
    cv::morphologyEx(m, m, cv::MORPH_CLOSE, ones(7));
    cv::morphologyEx(m, m, cv::MORPH_OPEN, ones(3));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    std::vector<uchar> keep(n, 0);
    for (int i = 1; i < n; ++i) keep[i] = stats.at<int>(i, cv::CC_STAT_AREA) > 0.002 * H * W;
    for (int y = 0; y < H; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* p = m.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) p[x] = keep[l[x]];
    }
    hair_a = layer_alpha(m);
    if (fill == "inpaint") {
        cv::Mat fm;
        cv::dilate(m, fm, ones(9));
        cv::inpaint(base, fm, under, 9, cv::INPAINT_TELEA);
    }
    cv::Mat mf;
    m.convertTo(mf, CV_32F);
    hair_fill = mf.mul(smoothstep(chin, chin + 0.5 * d, yy));

    // 6-7. Hair sway weight and the eye mask.
    cv::Mat t = (yy - chin) / (H - chin);
    t = cv::max(cv::min(t, 1.0), 0.0);
    cv::pow(t, 1.4, w_sway);
    if (fs::is_regular_file(parts_dir / "eyes_mask.png"))
        pelmora::read_grey(parts_dir / "eyes_mask.png").convertTo(eyes_mask, CV_32F, 1.0 / 255);

    // 8. Bangs arrive with the hair layers.
    if (bangs || bangs_tint) throw Error("前髪の層はこの版ではまだ使えない");

    // 10. Face field.
    build_face_field(info, mb[0], mb[1], mb[2], mb[3], eye_centres);
    body_map = [this](const BodyPose& b) { return default_body_map(b); };
}

cv::Mat Rig::shift_tolerant_diff(const cv::Mat& a, const cv::Mat& b, int r, int step) {
    cv::Mat ab, bb;
    cv::GaussianBlur(a, ab, cv::Size(3, 3), 0);
    cv::GaussianBlur(b, bb, cv::Size(3, 3), 0);
    // Shifting with replicated borders is taking a window of the border-padded picture.
    cv::Mat padded;
    cv::copyMakeBorder(bb, padded, r, r, r, r, cv::BORDER_REPLICATE);
    const int Hh = a.rows, Ww = a.cols, ch = a.channels();
    cv::Mat best(Hh, Ww, CV_16U, cv::Scalar(USHRT_MAX));
    for (int dy = -r; dy <= r; dy += step) {
        for (int dx = -r; dx <= r; dx += step) {
            // warpAffine by (dx, dy) samples b at (x − dx, y − dy).
            const cv::Mat sb = padded(cv::Rect(r - dx, r - dy, Ww, Hh));
            for (int y = 0; y < Hh; ++y) {
                const uchar* pa = ab.ptr<uchar>(y);
                const uchar* pb = sb.ptr<uchar>(y);
                ushort* o = best.ptr<ushort>(y);
                for (int x = 0; x < Ww; ++x) {
                    int m = 0;
                    for (int c = 0; c < ch; ++c) m = std::max(m, std::abs(pa[x * ch + c] - pb[x * ch + c]));
                    o[x] = std::min<ushort>(o[x], static_cast<ushort>(m));
                }
            }
        }
    }
    return best;
}

cv::Mat Rig::hair_color_mask(const cv::Mat& m) const {
    cv::Mat lab;
    cv::cvtColor(base, lab, cv::COLOR_RGB2Lab);
    std::vector<cv::Vec3b> vals;
    for (int y = 0; y < H; ++y) {
        const uchar* p = m.ptr<uchar>(y);
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        for (int x = 0; x < W; ++x)
            if (p[x]) vals.push_back(l[x]);
    }
    if (vals.size() < 100) return cv::Mat::ones(H, W, CV_8U);
    std::vector<int> count(4096, 0);
    auto key = [](const cv::Vec3b& v) { return 256 * (v[0] / 16) + 16 * (v[1] / 16) + v[2] / 16; };
    for (const auto& v : vals) ++count[key(v)];
    const int best = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
    cv::Vec3d ref(0, 0, 0);
    for (const auto& v : vals)
        if (key(v) == best) ref += cv::Vec3d(v[0], v[1], v[2]);
    ref /= count[best];
    cv::Mat keep(H, W, CV_8U);
    for (int y = 0; y < H; ++y) {
        const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
        uchar* o = keep.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) {
            const double da = l[x][1] - ref[1], db = l[x][2] - ref[2];
            o[x] = std::sqrt(da * da + db * db) < 6 && l[x][0] < ref[0] + 90;
        }
    }
    cv::dilate(keep, keep, cv::Mat::ones(5, 5, CV_8U));
    return keep;
}

cv::Mat Rig::layer_alpha(const cv::Mat& m) {
    cv::Mat dil, soft, mf;
    cv::dilate(m, dil, cv::Mat::ones(3, 3, CV_8U));
    dil.convertTo(soft, CV_32F);
    cv::GaussianBlur(soft, soft, cv::Size(5, 5), 0);
    m.convertTo(mf, CV_32F);
    return cv::max(mf, soft);
}

void Rig::build_face_field(const pelmora::ojson&, double mx, double my, double mw, double mh,
                           const std::array<cv::Point2d, 2>& eyes, double ax, double ay, double fall) {
    const cv::Point2d em = (eyes[0] + eyes[1]) * 0.5, mc(mx + mw / 2, my + mh / 2);
    const cv::Point2d c0 = (em + mc) * 0.5;
    cv::Point2d u = mc - em;
    u *= 1.0 / cv::norm(u);
    const cv::Point2d v(-u.y, u.x);
    cv::Mat r(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float* p = r.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const cv::Point2d q(x - c0.x, y - c0.y);
            const double su = q.dot(u) / (ay * d), sv = q.dot(v) / (ax * d);
            p[x] = static_cast<float>(std::sqrt(su * su + sv * sv));
        }
    }
    w_face = 1 - smoothstep(1.0, fall, r);
    cheek = cv::Mat::zeros(H, W, CV_32F);
    for (const auto& e : eyes) {
        double side = (e - em).dot(v);
        side = side == 0 ? 1 : (side > 0 ? 1 : -1);
        const cv::Point2d p = e + 0.4 * d * u - 0.02 * d * side * v;
        cv::ellipse(cheek, cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)),
                    cv::Size(static_cast<int>(0.27 * d), static_cast<int>(0.13 * d)),
                    std::atan2(v.y, v.x) * 180 / std::numbers::pi, 0, 360, cv::Scalar(1.0), -1);
    }
    const int k = static_cast<int>(0.3 * d) | 1;
    cv::GaussianBlur(cheek, cheek, cv::Size(k, k), 0);
}

Map Rig::head_xy(const HeadPose& h) const {
    Map out{xx.clone(), yy.clone()};
    const double a = -h.ang * std::numbers::pi / 180, ca = std::cos(a), sa = std::sin(a);
    // Outside the head weight's box nothing moves.
    const cv::Rect r = w_head_box_.rect(base.size());
    for (int y = r.y; y < r.y + r.height; ++y) {
        const float* w = w_head.ptr<float>(y);
        float* ox = out.x.ptr<float>(y);
        float* oy = out.y.ptr<float>(y);
        for (int x = r.x; x < r.x + r.width; ++x) {
            const double rx = ca * (x - pivot.x) - sa * (y - pivot.y) + pivot.x - h.tx;
            const double ry = sa * (x - pivot.x) + ca * (y - pivot.y) + pivot.y - h.ty;
            ox[x] = static_cast<float>(x + w[x] * (rx - x));
            oy[x] = static_cast<float>(y + w[x] * (ry - y));
        }
    }
    return out;
}

Map Rig::default_body_map(const BodyPose& b) const {
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(hip.x), static_cast<float>(hip.y)), b.ang, 1.015);
    M.at<double>(0, 2) += b.tx;
    cv::Mat Mi;
    cv::invertAffineTransform(M, Mi);
    const double* m = Mi.ptr<double>();
    Map out{cv::Mat(H, W, CV_32F), cv::Mat(H, W, CV_32F)};
    const float inv = static_cast<float>(1.0 / (H - shoulder)), sh = static_cast<float>(shoulder);
    const float breath = static_cast<float>(b.breath), m0 = static_cast<float>(m[0]), m3 = static_cast<float>(m[3]);
    for (int y = 0; y < H; ++y) {
        float* qx = out.x.ptr<float>(y);
        float* qy = out.y.ptr<float>(y);
        const float bx = static_cast<float>(m[1] * y + m[2]), by = static_cast<float>(m[4] * y + m[5]);
        for (int x = 0; x < W; ++x) {
            qx[x] = m0 * x + bx;
            const float q = m3 * x + by;
            const float t = std::min(std::max((q - sh) * inv, 0.0f), 1.0f);
            qy[x] = q + breath * (1 - t * t * (3 - 2 * t));
        }
    }
    return out;
}

Map Rig::plain_grid() const { return Map{xx, yy}; }

void Rig::freeze() {
    boxes["hair_fill"] = _bbox(hair_fill);
    boxes["hair"] = _bbox(hair_a);
    frozen = true;
}

cv::Mat Rig::_carry(const cv::Mat& m, const Map& q) const {
    cv::Mat out;
    cv::remap(m, out, q.x, q.y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

namespace {

// The largest distance between a map's source positions and the pixel grid.
double _reach(const Map& m) {
    double d = 0;
    for (int y = 0; y < m.x.rows; ++y) {
        const float* px = m.x.ptr<float>(y);
        const float* py = m.y.ptr<float>(y);
        for (int x = 0; x < m.x.cols; ++x)
            d = std::max(d, static_cast<double>(std::max(std::abs(px[x] - x), std::abs(py[x] - y))));
    }
    return d;
}

}  // namespace

cv::Mat Rig::frame(const FrameArgs& a) const {
    auto box = [&](const char* k) {
        auto it = boxes.find(k);
        return it == boxes.end() ? ALL : it->second;
    };
    // 1-2. The head map, carried through the trunk map.
    const Map h0 = head_xy(a.head);
    const Map q = body_map(a.body);
    const cv::Mat hx = _carry(h0.x, q), hy = _carry(h0.y, q);

    // 3. Face features shifted inside the head.
    cv::Mat fx = hx, fy = hy;
    if (a.face) {
        fx = hx - w_face * a.face->x;
        fy = hy - w_face * a.face->y;
    }

    // 5. The frame with the hair's place filled. The blend is zero outside its box, so the
    // float picture stored to 8 bits is the 8-bit frame with the box blended and truncated.
    cv::Mat filled = a.f.clone();
    _blend8(a.f, under, hair_fill, box("hair_fill").rect(base.size()), false, filled);

    // 9. The whole face, head and trunk deformation.
    cv::Mat out;
    cv::remap(filled, out, fx, fy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    // 13. The swinging hair on top. Its alpha is zero wherever the long-hair map samples
    // farther than a pixel from the layer's box, so only the pixels within reach are remapped:
    // the box grown by the largest displacement the maps can have this frame.
    const Box hair = box("hair");
    if (hair.empty()) return out;
    double sway_max = 0;
    std::vector<float> sway_row(H, 0.0f);
    if (a.sway)
        for (int y = static_cast<int>(chin); y < H; ++y) {
            sway_row[y] = static_cast<float>(a.sway(y));
            sway_max = std::max(sway_max, std::abs(static_cast<double>(sway_row[y])));
        }
    const double pa = std::abs(a.head.ang) * std::numbers::pi / 180;
    const cv::Rect hb = w_head_box_.rect(base.size());
    double rmax = 0;
    for (const cv::Point2d c : {cv::Point2d(hb.x, hb.y), cv::Point2d(hb.br().x, hb.y), cv::Point2d(hb.x, hb.br().y),
                                cv::Point2d(hb.br().x, hb.br().y)})
        rmax = std::max(rmax, cv::norm(c - pivot));
    const double head_reach = pa * rmax + std::hypot(a.head.tx, a.head.ty);
    const int grow = static_cast<int>(std::ceil(_reach(q) + head_reach + sway_max)) + 2;
    const cv::Rect roi = Box{hair.y0 - grow, hair.y1 + grow, hair.x0 - grow, hair.x1 + grow}.rect(base.size());
    if (roi.empty()) return out;

    cv::Mat swayed = h0.x.clone();
    for (int y = 0; y < H; ++y) {
        if (sway_row[y] == 0) continue;
        float* p = swayed.ptr<float>(y);
        const float* w = w_sway.ptr<float>(y);
        for (int x = 0; x < W; ++x) p[x] -= w[x] * sway_row[y];
    }
    cv::Mat sx, layer, alpha;
    cv::remap(swayed, sx, q.x(roi), q.y(roi), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const cv::Mat sy = hy(roi);
    cv::remap(hair_img.empty() ? a.f : hair_img, layer, sx, sy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(hair_a, alpha, sx, sy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    _over(out(roi), layer, alpha).copyTo(out(roi));
    return out;
}

void Rig::debug(const fs::path& path) const {
    cv::Mat img;
    base.convertTo(img, CV_32FC3, 0.5);
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    ch[0] += 127 * hair_a;
    ch[1] += 127 * w_head;
    cv::merge(ch, img);
    cv::Mat out = pelmora::to_u8(img);
    cv::circle(out, cv::Point(static_cast<int>(pivot.x), static_cast<int>(pivot.y)), 10, cv::Scalar(0, 0, 255), -1);
    cv::Mat both;
    cv::hconcat(out, under, both);
    pelmora::write_image(path, both);
}

}  // namespace rig
