#include "common/png.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <immintrin.h>
#include <libdeflate.h>

namespace pelmora::png {
namespace {

uint32_t _be32(const uchar* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Chunks that say nothing the general reader would act on when it reads pixels.
bool _harmless(std::string_view type) {
    for (const char* t : {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "pHYs", "tEXt", "zTXt", "iTXt", "tIME", "bKGD"})
        if (type == t) return true;
    return false;
}

int _paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The Sub filter: each byte adds the whole byte a pixel (bpp bytes) before it. The pixel
// before is kept in a register rather than read back from memory.
void _sub(const uchar* raw, uchar* out, size_t n, size_t bpp) {
    if (bpp == 1) {
        uchar left = 0;
        for (size_t i = 0; i < n; ++i) out[i] = left = static_cast<uchar>(left + raw[i]);
        return;
    }
    // Three or four bytes a pixel, added as the lanes of one register; with three, the fourth
    // lane holds the next pixel's first byte, which the next step writes over.
    __m128i left = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= n; i += bpp) {
        uint32_t v;
        std::memcpy(&v, raw + i, 4);
        left = _mm_add_epi8(left, _mm_cvtsi32_si128(static_cast<int>(v)));
        v = static_cast<uint32_t>(_mm_cvtsi128_si32(left));
        std::memcpy(out + i, &v, 4);
    }
    for (; i < n; ++i) out[i] = static_cast<uchar>(raw[i] + out[i - bpp]);
}

// One row of n bytes, filtered with `filter`, made whole into out; prev is the row above
// (whole already; zeros for the first row) and bpp the bytes per pixel. False for an unknown
// filter.
bool _unfilter(int filter, const uchar* raw, const uchar* prev, uchar* out, size_t n, size_t bpp) {
    switch (filter) {
        case 0: std::memcpy(out, raw, n); return true;
        case 1:
            _sub(raw, out, n, bpp);
            return true;
        case 2: {
            size_t i = 0;
            for (; i + 16 <= n; i += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                                 _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i))));
            for (; i < n; ++i) out[i] = static_cast<uchar>(raw[i] + prev[i]);
            return true;
        }
        case 3:
            for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uchar>(raw[i] + (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uchar>(raw[i] + ((out[i - bpp] + prev[i]) >> 1));
            return true;
        case 4:
            for (size_t i = 0; i < bpp; ++i) out[i] = static_cast<uchar>(raw[i] + prev[i]);
            for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uchar>(raw[i] + _paeth(out[i - bpp], prev[i], prev[i - bpp]));
            return true;
        default: return false;
    }
}

}  // namespace

std::optional<cv::Mat> decode(std::string_view bytes) {
    static constexpr uchar SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 || std::memcmp(p, SIGNATURE, 8) != 0) return std::nullopt;
    uint32_t w = 0, h = 0;
    int channels = 0;
    std::string zdata;  // the IDAT chunks' data, joined
    bool ended = false;
    for (size_t at = 8; !ended;) {
        if (size - at < 12) return std::nullopt;
        const uint32_t n = _be32(p + at);
        if (n > size - at - 12) return std::nullopt;
        const std::string_view type(bytes.data() + at + 4, 4);
        const uchar* data = p + at + 8;
        if (libdeflate_crc32(0, p + at + 4, n + 4) != _be32(data + n)) return std::nullopt;
        if (type == "IHDR") {
            // 8 bits; grey, RGB or RGBA; deflate, standard filters, not interlaced.
            if (at != 8 || n != 13 || data[8] != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return std::nullopt;
            w = _be32(data);
            h = _be32(data + 4);
            channels = data[9] == 0 ? 1 : data[9] == 2 ? 3 : data[9] == 6 ? 4 : 0;
            if (channels == 0 || w == 0 || h == 0 || w > (1u << 24) / channels || h > (1u << 24)) return std::nullopt;
        } else if (type == "IDAT") {
            if (channels == 0) return std::nullopt;
            zdata.append(bytes.data() + at + 8, n);
        } else if (type == "IEND") {
            ended = true;
        } else if (channels == 0 || !_harmless(type)) {
            return std::nullopt;
        }
        at += size_t{n} + 12;
    }
    const size_t stride = size_t{w} * channels, rows = h, raw_size = (stride + 1) * rows;
    // Deflate packs at most about 1032 bytes into one: a larger claim is false, and pictures
    // beyond the general reader's own limit are left to it.
    if (channels == 0 || size_t{w} * h > (size_t{1} << 30) || raw_size / 1032 > zdata.size() + 1) return std::nullopt;
    const auto raw = std::make_unique_for_overwrite<uchar[]>(raw_size);
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    const std::unique_ptr<libdeflate_decompressor, Free> inflater(libdeflate_alloc_decompressor());
    if (!inflater || libdeflate_zlib_decompress(inflater.get(), zdata.data(), zdata.size(), raw.get(), raw_size, nullptr) !=
                         LIBDEFLATE_SUCCESS)
        return std::nullopt;
    cv::Mat img(static_cast<int>(h), static_cast<int>(w), CV_8UC(channels));
    const std::string zeros(stride, '\0');
    for (size_t y = 0; y < rows; ++y) {
        const uchar* line = raw.get() + y * (stride + 1);
        const uchar* prev = y == 0 ? reinterpret_cast<const uchar*>(zeros.data()) : img.ptr<uchar>(static_cast<int>(y) - 1);
        if (!_unfilter(line[0], line + 1, prev, img.ptr<uchar>(static_cast<int>(y)), stride, channels)) return std::nullopt;
    }
    return img;
}

}  // namespace pelmora::png
