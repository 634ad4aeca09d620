#include "common/image.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "imaging/blend.hpp"

namespace pelmora {
namespace {

// The bytes of a picture file.
std::string _bytes(const fs::path& path) {
    if (!fs::is_regular_file(path)) throw Error("絵が見つからない: " + path.string());
    return read_file(path);
}

// A picture file's bytes as OpenCV reads them (flags as for cv::imread), in 8 bits.
cv::Mat _decode(const std::string& bytes, const fs::path& path, int flags) {
    cv::Mat img;
    try {
        img = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
    } catch (const cv::Exception&) {  // no bytes, or a picture beyond its limits, say
    }
    if (img.empty()) throw Error("絵を読めない: " + path.string());
    if (img.depth() != CV_8U) {
        cv::Mat tmp;
        double scale = img.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
        img.convertTo(tmp, CV_8U, scale);
        img = tmp;
    }
    return img;
}

}  // namespace

// Pictures are decoded by OpenCV alone: users hand the program files of any origin.

std::optional<cv::Size> png_header_size(const unsigned char* h, size_t n) {
    if (n < 24 || std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    auto be32 = [](const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
    return cv::Size(static_cast<int>(std::min<uint32_t>(be32(h + 16), INT32_MAX)),
                    static_cast<int>(std::min<uint32_t>(be32(h + 20), INT32_MAX)));
}

std::optional<cv::Size> whole_png_size(const fs::path& path) {
    static const unsigned char IEND[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::ifstream in(path, std::ios::binary);
    unsigned char head[24], tail[12];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    const auto size = png_header_size(head, sizeof head);
    if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
    if (!in.seekg(-static_cast<std::streamoff>(sizeof tail), std::ios::end) || !in.read(reinterpret_cast<char*>(tail), sizeof tail))
        return std::nullopt;
    if (std::memcmp(tail, IEND, sizeof tail) != 0) return std::nullopt;
    return size;
}

// The channels are swapped in place where their number stays: no second picture-sized block.
cv::Mat read_rgb(const fs::path& path) {
    cv::Mat img = _decode(_bytes(path), path, cv::IMREAD_COLOR);
    cv::cvtColor(img, img, cv::COLOR_BGR2RGB);
    return img;
}

cv::Mat read_rgba(const fs::path& path) {
    cv::Mat img = _decode(_bytes(path), path, cv::IMREAD_UNCHANGED);
    switch (img.channels()) {
        case 1: cv::cvtColor(img, img, cv::COLOR_GRAY2RGBA); break;
        case 3: cv::cvtColor(img, img, cv::COLOR_BGR2RGBA); break;
        default: cv::cvtColor(img, img, cv::COLOR_BGRA2RGBA); break;
    }
    return img;
}

cv::Mat read_grey(const fs::path& path) { return _decode(_bytes(path), path, cv::IMREAD_GRAYSCALE); }

void write_image(const fs::path& path, const cv::Mat& img, int jpeg_quality) {
    cv::Mat out;
    switch (img.channels()) {
        case 3: cv::cvtColor(img, out, cv::COLOR_RGB2BGR); break;
        case 4: cv::cvtColor(img, out, cv::COLOR_RGBA2BGRA); break;
        default: out = img; break;
    }
    std::string ext = path.extension().string();
    std::vector<uchar> bytes;
    if (!cv::imencode(ext.empty() ? ".png" : ext, out, bytes, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality}))
        throw Error("絵を書けない: " + path.string());
    write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                             bytes.size()));
}

cv::Mat to_u8(const cv::Mat& f) {
    // convertTo rounds; storing must truncate toward zero (after clipping to 0..255).
    cv::Mat src = f;
    if (f.depth() != CV_32F) f.convertTo(src, CV_MAKETYPE(CV_32F, f.channels()));
    cv::Mat out(f.size(), CV_MAKETYPE(CV_8U, f.channels()));
    const int n = f.cols * f.channels();
    for (int y = 0; y < f.rows; ++y) {
        const float* p = src.ptr<float>(y);
        uchar* o = out.ptr<uchar>(y);
        imaging::floats_to_bytes(p, o, n);
    }
    return out;
}

void blend_u8(const cv::Mat& base, const cv::Mat& top, const cv::Mat& w, const cv::Rect& r, cv::Mat& out, bool dark) {
    CV_Assert(base.type() == top.type() && base.size() == top.size() && base.depth() == CV_8U);
    CV_Assert(w.type() == CV_32FC1 && w.size() == base.size() && out.type() == base.type() && out.size() == base.size());
    const int ch = base.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        const uchar* b = base.ptr<uchar>(y);
        const uchar* t = top.ptr<uchar>(y);
        const float* wp = w.ptr<float>(y);
        uchar* o = out.ptr<uchar>(y);
        int x = r.x;
        if (ch == 3) {
            imaging::blend_rgb_bytes(b + 3 * x, t + 3 * x, wp + x, o + 3 * x, r.width, dark);
            continue;
        }
        for (; x < r.x + r.width; ++x) {
            const float wa = wp[x], keep = 1 - wa;
            for (int c = 0; c < ch; ++c) {
                const int i = x * ch + c;
                const float bv = b[i], tv = dark ? std::min(bv, static_cast<float>(t[i])) : t[i];
                o[i] = static_cast<uchar>(std::min(std::max(bv * keep + tv * wa, 0.0f), 255.0f));
            }
        }
    }
}

cv::Mat max_channel_diff(const cv::Mat& a, const cv::Mat& b) {
    CV_Assert(a.size() == b.size() && a.type() == b.type() && a.depth() == CV_8U);
    // Whole planes at a time: the channels apart, then their largest.
    cv::Mat d;
    cv::absdiff(a, b, d);
    if (d.channels() == 1) return d;
    std::vector<cv::Mat> planes;
    cv::split(d, planes);
    for (size_t c = 1; c < planes.size(); ++c) cv::max(planes[0], planes[c], planes[0]);
    return planes[0];
}

}  // namespace pelmora
