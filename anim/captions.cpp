#include "anim/captions.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "anim/font.hpp"
#include "common/pelmora_env.hpp"

namespace captions {

fs::path font_path() {
    const fs::path shipped = pelmora_env::SRC() / "fonts" / "ipaexg.ttf";
    if (fs::is_regular_file(shipped)) return shipped;
    return "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";
}

std::optional<cv::Vec3b> parse_colour(const std::string& text) {
    const std::string hex = text.starts_with("#") ? text.substr(1) : text;
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(hex, nullptr, 16);
    return cv::Vec3b(static_cast<uchar>(v >> 16), static_cast<uchar>(v >> 8 & 255),
                     static_cast<uchar>(v & 255));
}

namespace {

// Lays a layer of one colour with coverage a (0–1) over a premultiplied picture and its alpha.
void _over(cv::Mat& colour, cv::Mat& alpha, cv::Vec3f c, const cv::Mat& a) {
    for (int y = 0; y < colour.rows; ++y) {
        auto* pc = colour.ptr<cv::Vec3f>(y);
        auto* pa = alpha.ptr<float>(y);
        const auto* qa = a.ptr<float>(y);
        for (int x = 0; x < colour.cols; ++x) {
            pc[x] = c * qa[x] + pc[x] * (1 - qa[x]);
            pa[x] = qa[x] + pa[x] * (1 - qa[x]);
        }
    }
}

// The room an outline and a shadow take around text of height px.
int _pad(const Style& st, double px) {
    return static_cast<int>(std::ceil(px * (st.outline_width + 0.12)));
}

// The text height for a cue: the style's, shrunk until the widest row, with its outline and
// shadow, fits in `room` pixels (8 at the least).
double _fitted_size(const std::vector<std::string>& rows, const Style& st, double px, double room) {
    px = std::max(8.0, px);
    for (int tries = 0; tries < 4; ++tries) {
        font::Face face(st.font, px, "字幕のフォント");
        double widest = 0;
        for (const auto& r : rows) widest = std::max(widest, face.width(r));
        const double fits = room - 2 * _pad(st, px);
        if (widest <= fits || px <= 8) break;
        px = std::max(8.0, std::floor(px * fits / widest));
    }
    return px;
}

// A cue's rows drawn at text height px, centred, at most max_width wide: the premultiplied
// colour (CV_32FC3) and alpha (CV_32F) of the shadow, then the outline, then the text.
std::pair<cv::Mat, cv::Mat> _picture(const std::vector<std::string>& rows, const Style& st,
                                     double px, int max_width, cv::Vec3b fill) {
    font::Face face(st.font, px, "字幕のフォント");
    const int pad = _pad(st, px);
    const double line = std::round(1.3 * px);
    double widest = 0;
    for (const auto& r : rows) widest = std::max(widest, face.width(r));
    const int w = std::min(max_width, static_cast<int>(std::ceil(widest)) + 2 * pad),
              h = static_cast<int>(line * static_cast<double>(rows.size())) + 2 * pad;
    cv::Mat text(h, w, CV_8U, cv::Scalar(0));
    for (size_t r = 0; r < rows.size(); ++r)
        face.cover(text, rows[r], w / 2.0, pad + line * static_cast<double>(r) + (line - px) / 2);
    // Outline: every pixel within its width of the text, its edge a pixel soft (so thin widths
    // at small sizes stay exact); none at width 0. Shadow: the outline moved down and right,
    // blurred.
    cv::Mat t, o, sh;
    text.convertTo(t, CV_32F, 1 / 255.0);
    o = t;
    if (st.outline_width > 0) {
        cv::Mat dist;
        cv::distanceTransform(text < 128, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
        o = cv::max(cv::min(1.0, cv::max(0.0, st.outline_width * px + 0.5 - dist)), t);
    }
    const double d = std::max(1.0, 0.05 * px);
    cv::warpAffine(o, sh, cv::Matx23d(1, 0, d, 0, 1, d), text.size());
    cv::GaussianBlur(sh, sh, {0, 0}, std::max(0.8, 0.04 * px));
    cv::Mat colour(h, w, CV_32FC3, cv::Scalar::all(0)), alpha(h, w, CV_32F, cv::Scalar(0));
    _over(colour, alpha, {0, 0, 0}, sh * 0.6);
    if (st.outline_width > 0)
        _over(colour, alpha, cv::Vec3f(st.outline[0], st.outline[1], st.outline[2]), o);
    _over(colour, alpha, cv::Vec3f(fill[0], fill[1], fill[2]), t);
    return {colour, alpha};
}

}  // namespace

Burner::Burner(const std::vector<subtitles::Cue>& cues, const Style& style, cv::Size frame,
               double fps, double lead)
    : fade_(std::max(1, static_cast<int>(std::lround(0.12 * fps)))) {
    const int mx = static_cast<int>(std::ceil(SAFE_MARGIN * frame.width)),
              my = static_cast<int>(std::ceil(SAFE_MARGIN * frame.height));
    const int room = frame.width - 2 * mx;
    for (const subtitles::Cue& cue : cues) {
        if (cue.rows.empty()) continue;
        const auto it = style.speaker_fill.find(cue.speaker);
        const double px = _fitted_size(cue.rows, style, style.size * frame.height, room);
        const auto [colour, alpha] = _picture(
            cue.rows, style, px, room, it != style.speaker_fill.end() ? it->second : style.fill);
        // Centred, inside the safe margin at the bottom (or top).
        Sprite sp;
        const int x0 = (frame.width - colour.cols) / 2;
        const int y0 = style.top ? my : frame.height - my - colour.rows;
        sp.box = cv::Rect(x0, y0, colour.cols, colour.rows) & cv::Rect({}, frame);
        const cv::Rect inside = sp.box - cv::Point(x0, y0);
        colour(inside).convertTo(sp.colour, CV_8UC3);
        alpha(inside).convertTo(sp.alpha, CV_8U, 255.0);
        for (int y = 0; y < sp.alpha.rows; ++y) {
            const uchar* a = sp.alpha.ptr(y);
            int from = 0, to = sp.alpha.cols;
            while (from < to && a[from] == 0) ++from;
            while (to > from && a[to - 1] == 0) --to;
            sp.spans.emplace_back(from, to);
        }
        // Shown in the frames whose time (k / fps) lies in [start, end) after the lead-in.
        sp.first = static_cast<int>(std::ceil((cue.start + lead) * fps - 1e-9));
        sp.last = static_cast<int>(std::ceil((cue.end + lead) * fps - 1e-9)) - 1;
        sprites_.push_back(std::move(sp));
    }
}

// A cue's picture at fade f (0..255) over an RGBA frame with straight alpha: the text covers
// what it covers, and the frame becomes opaque there.
void Burner::_draw_over_alpha(cv::Mat& frame, const Sprite& sp, int f) {
    for (int y = 0; y < sp.box.height; ++y) {
        auto* p = frame.ptr<cv::Vec4b>(sp.box.y + y) + sp.box.x;
        const auto* c = sp.colour.ptr<cv::Vec3b>(y);
        const uchar* a = sp.alpha.ptr(y);
        for (int x = sp.spans[y].first; x < sp.spans[y].second; ++x) {
            const double top = a[x] * f / 65025.0, below = p[x][3] / 255.0 * (1 - top),
                         all = top + below;
            if (all <= 0) continue;
            for (int ch = 0; ch < 3; ++ch)
                p[x][ch] = static_cast<uchar>(
                    std::min(255.0, (c[x][ch] * f / 255.0 + p[x][ch] * below) / all + 0.5));
            p[x][3] = static_cast<uchar>(std::lround(255 * all));
        }
    }
}

void Burner::draw(cv::Mat& frame, int k) const {
    for (const Sprite& sp : sprites_) {
        if (k < sp.first || k > sp.last) continue;
        // The fade as 0..255; a pixel becomes colour·f + pixel·(1 − alpha·f), in whole numbers.
        const int f = static_cast<int>(std::lround(
            255 *
            std::clamp(std::min(k - sp.first + 1, sp.last - k + 1) / double(fade_), 0.0, 1.0)));
        if (frame.channels() == 4) {
            _draw_over_alpha(frame, sp, f);
            continue;
        }
        for (int y = 0; y < sp.box.height; ++y) {
            auto* p = frame.ptr<cv::Vec3b>(sp.box.y + y) + sp.box.x;
            const auto* c = sp.colour.ptr<cv::Vec3b>(y);
            const uchar* a = sp.alpha.ptr(y);
            for (int x = sp.spans[y].first; x < sp.spans[y].second; ++x) {
                const int keep = 255 * 255 - a[x] * f;
                for (int ch = 0; ch < 3; ++ch)
                    p[x][ch] = static_cast<uchar>(
                        std::min(255, (c[x][ch] * f * 255 + p[x][ch] * keep + 32512) / 65025));
            }
        }
    }
}

std::vector<cv::Rect> Burner::boxes() const {
    std::vector<cv::Rect> out;
    for (const Sprite& sp : sprites_) out.push_back(sp.box);
    return out;
}

}  // namespace captions
