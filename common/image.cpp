#include "common/image.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

#include "common/codecs.hpp"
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

// decode_8bit, throwing an error that names the file when the bytes are no picture.
cv::Mat _decode(const std::string& bytes, const fs::path& path, int flags) {
    cv::Mat img = decode_8bit(bytes, flags);
    if (img.empty()) throw Error("絵を読めない: " + path.string());
    return img;
}

// What a picture is read as, and the channel order it is returned in.
enum class Want { rgb, rgba, grey };

// The common 8-bit PNGs, decoded by libspng straight into the order wanted: the same pixels as
// OpenCV's reader, in under half its time. Nothing when the file is anything else, or has a
// form where the two readers part (an orientation tag, tRNS on grey, sizes OpenCV refuses):
// those go to OpenCV.
// A libspng reader over a PNG's bytes. Every chunk's CRC is checked, the image data's included;
// the zlib stream's own checksum over the same bytes is not recomputed.
struct Png {
    spng_ctx* p = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    spng_ihdr ih{};
    explicit Png(std::string_view bytes) {
        if (p && (spng_set_png_buffer(p, bytes.data(), bytes.size()) != 0 ||
                  spng_get_ihdr(p, &ih) != 0)) {
            spng_ctx_free(p);
            p = nullptr;
        }
    }
    Png(const Png&) = delete;
    Png& operator=(const Png&) = delete;
    ~Png() { spng_ctx_free(p); }
    // A header was read.
    explicit operator bool() const { return p != nullptr; }
};

std::optional<cv::Mat> _png_fast(const std::string& bytes, Want want) {
    Png ctx(bytes);
    if (!ctx) return std::nullopt;
    const spng_ihdr& ih = ctx.ih;
    if (ih.bit_depth != 8 || ih.width > (1u << 20) || ih.height > (1u << 20) ||
        uint64_t(ih.width) * ih.height > (uint64_t(1) << 30))
        return std::nullopt;
    int fmt = 0, flags = 0, type = 0;
    switch (want) {
        case Want::rgb:
            fmt = SPNG_FMT_RGB8, type = CV_8UC3;
            break;
        case Want::rgba:
            if (ih.color_type != SPNG_COLOR_TYPE_TRUECOLOR &&
                ih.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
                return std::nullopt;
            fmt = SPNG_FMT_RGBA8, flags = SPNG_DECODE_TRNS, type = CV_8UC4;
            break;
        case Want::grey:
            if (ih.color_type != SPNG_COLOR_TYPE_GRAYSCALE) return std::nullopt;
            fmt = SPNG_FMT_G8, type = CV_8UC1;
            break;
    }
    cv::Mat img(static_cast<int>(ih.height), static_cast<int>(ih.width), type);
    if (spng_decode_image(ctx.p, img.data, img.total() * img.elemSize(), fmt, flags) != 0)
        return std::nullopt;
    spng_exif exif{};
    if (spng_get_exif(ctx.p, &exif) == 0) return std::nullopt;
    return img;
}

}  // namespace

std::optional<cv::Mat> png_shrunk_over_white(std::string_view bytes, int k) {
    Png png(bytes);
    if (!png || png.ih.interlace_method != SPNG_INTERLACE_NONE || k < 1 ||
        spng_decode_image(png.p, nullptr, 0, SPNG_FMT_RGBA8,
                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0)
        return std::nullopt;
    const int w = static_cast<int>(png.ih.width), h = static_cast<int>(png.ih.height);
    const int ow = (w + k - 1) / k, oh = (h + k - 1) / k;
    cv::Mat out(oh, ow, CV_8UC3);
    std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
    std::vector<uint64_t> sums(static_cast<size_t>(ow) * 3);
    for (int y = 0; y < h; ++y) {
        const int r = spng_decode_row(png.p, row.data(), row.size());
        if (r != 0 && !(r == SPNG_EOI && y == h - 1)) return std::nullopt;
        for (int x = 0; x < w; ++x) {
            const unsigned char* px = &row[static_cast<size_t>(x) * 4];
            const int a = px[3];
            uint64_t* sum = &sums[static_cast<size_t>(x / k) * 3];
            for (int c = 0; c < 3; ++c) sum[c] += (px[c] * a + 255 * (255 - a) + 127) / 255;
        }
        if (y % k != k - 1 && y != h - 1) continue;
        const int rows = y % k + 1;
        auto* o = out.ptr<cv::Vec3b>(y / k);
        for (int bx = 0; bx < ow; ++bx) {
            const uint64_t n = static_cast<uint64_t>(rows * (std::min(w, (bx + 1) * k) - bx * k));
            for (int c = 0; c < 3; ++c) {
                uint64_t& sum = sums[static_cast<size_t>(bx) * 3 + c];
                o[bx][c] = static_cast<unsigned char>((sum + n / 2) / n);
                sum = 0;
            }
        }
    }
    return out;
}

// Pictures are decoded by libraries alone: users hand the program files of any origin.

cv::Mat decode_8bit(std::string_view bytes, int flags) {
    cv::Mat img = codecs::decode(bytes, flags);
    if (img.empty() || img.depth() == CV_8U) return img;
    cv::Mat out;
    img.convertTo(out, CV_8U, img.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
    return out;
}

std::optional<cv::Size> png_header_size(const unsigned char* h, size_t n) {
    if (n < 24 || std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0 ||
        std::memcmp(h + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto be32 = [](const unsigned char* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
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
    if (!in.seekg(-static_cast<std::streamoff>(sizeof tail), std::ios::end) ||
        !in.read(reinterpret_cast<char*>(tail), sizeof tail))
        return std::nullopt;
    if (std::memcmp(tail, IEND, sizeof tail) != 0) return std::nullopt;
    return size;
}

// The channels are swapped in place where their number stays: no second picture-sized block.
cv::Mat read_rgb(const fs::path& path) {
    const std::string bytes = _bytes(path);
    if (auto fast = _png_fast(bytes, Want::rgb)) return *fast;
    cv::Mat img = _decode(bytes, path, cv::IMREAD_COLOR);
    cv::cvtColor(img, img, cv::COLOR_BGR2RGB);
    return img;
}

cv::Mat read_rgba(const fs::path& path) {
    const std::string bytes = _bytes(path);
    if (auto fast = _png_fast(bytes, Want::rgba)) return *fast;
    cv::Mat img = _decode(bytes, path, cv::IMREAD_UNCHANGED);
    switch (img.channels()) {
        case 1:
            cv::cvtColor(img, img, cv::COLOR_GRAY2RGBA);
            break;
        case 3:
            cv::cvtColor(img, img, cv::COLOR_BGR2RGBA);
            break;
        default:
            cv::cvtColor(img, img, cv::COLOR_BGRA2RGBA);
            break;
    }
    return img;
}

cv::Mat read_grey(const fs::path& path) {
    const std::string bytes = _bytes(path);
    if (auto fast = _png_fast(bytes, Want::grey)) return *fast;
    return _decode(bytes, path, cv::IMREAD_GRAYSCALE);
}

void write_image(const fs::path& path, const cv::Mat& img, int jpeg_quality) {
    cv::Mat out;
    switch (img.channels()) {
        case 3:
            cv::cvtColor(img, out, cv::COLOR_RGB2BGR);
            break;
        case 4:
            cv::cvtColor(img, out, cv::COLOR_RGBA2BGRA);
            break;
        default:
            out = img;
            break;
    }
    std::string ext = path.extension().string();
    // PNGs at zlib level 3 with its default matching: a third smaller than OpenCV's default
    // (level 1, run-length matches only) and read back in under half the time, at twice the
    // writing time. Characters are written once and read by every render.
    const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY,    jpeg_quality,
                                     cv::IMWRITE_PNG_COMPRESSION, 3,
                                     cv::IMWRITE_PNG_STRATEGY,    cv::IMWRITE_PNG_STRATEGY_DEFAULT};
    std::vector<uchar> bytes;
    if (!codecs::encode(ext.empty() ? ".png" : ext, out, params, bytes))
        throw Error("絵を書けない: " + path.string());
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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

void blend_into(cv::Mat& out, const cv::Mat& top, const cv::Mat& w, const cv::Rect& r) {
    const int ch = out.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        float* o = out.ptr<float>(y);
        const float* wp = w.ptr<float>(y);
        auto blend = [&](const auto* t) {
            for (int x = r.x; x < r.x + r.width; ++x)
                for (int c = 0; c < ch; ++c)
                    o[x * ch + c] = o[x * ch + c] * (1 - wp[x]) + t[x * ch + c] * wp[x];
        };
        if (top.depth() == CV_8U)
            blend(top.ptr<uchar>(y));
        else
            blend(top.ptr<float>(y));
    }
}

cv::Mat to_float(const cv::Mat& m) {
    cv::Mat out;
    m.convertTo(out, CV_MAKETYPE(CV_32F, m.channels()));
    return out;
}

cv::Mat mix(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w) {
    // In bands of rows, so that its steps need no picture-sized temporaries; each value is
    // worked out by the same steps as on the whole picture.
    cv::Mat out(a.size(), CV_MAKETYPE(CV_32F, a.channels()));
    constexpr int band = 64;
    for (int y = 0; y < a.rows; y += band) {
        const cv::Range rows(y, std::min(a.rows, y + band));
        const cv::Mat wr = w.rowRange(rows);
        cv::Mat w3, o = out.rowRange(rows);
        cv::merge(std::vector<cv::Mat>{wr, wr, wr}, w3);
        cv::Mat(to_float(a.rowRange(rows)).mul(cv::Scalar::all(1.0) - w3) +
                to_float(b.rowRange(rows)).mul(w3))
            .copyTo(o);
    }
    return out;
}

void blend_u8(const cv::Mat& base, const cv::Mat& top, const cv::Mat& w, const cv::Rect& r,
              cv::Mat& out, bool dark) {
    CV_Assert(base.type() == top.type() && base.size() == top.size() && base.depth() == CV_8U);
    CV_Assert(w.type() == CV_32FC1 && w.size() == base.size() && out.type() == base.type() &&
              out.size() == base.size());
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

cv::Rect around(const cv::Rect& r, int n, cv::Size picture) {
    return cv::Rect(r.x - n, r.y - n, r.width + 2 * n, r.height + 2 * n) &
           cv::Rect(cv::Point(0, 0), picture);
}

cv::Rect framed_region(cv::Size drawn, cv::Size proportions) {
    const double k = std::min(static_cast<double>(drawn.width) / proportions.width,
                              static_cast<double>(drawn.height) / proportions.height);
    const int w = std::clamp(static_cast<int>(std::lround(proportions.width * k)), 1, drawn.width);
    const int h =
        std::clamp(static_cast<int>(std::lround(proportions.height * k)), 1, drawn.height);
    // Within a pixel of the whole: the same proportions, sides rounded when it was enlarged.
    if (w >= drawn.width - 1 && h >= drawn.height - 1) return {0, 0, drawn.width, drawn.height};
    return {(drawn.width - w) / 2, (drawn.height - h) / 2, w, h};
}

cv::Mat unframed(const cv::Mat& drawn, cv::Size size) {
    cv::Mat out;
    cv::resize(drawn(framed_region(drawn.size(), size)), out, size, 0, 0, cv::INTER_AREA);
    return out;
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
