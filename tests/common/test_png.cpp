/*
 * Tests png::decode, and the read functions beside it, against OpenCV's general reader. png_file
 * assembles files chunk by chunk, so that each scanline filter and unusual chunk can be had at
 * will. For kinds it does not take and for damaged data, decode must give an empty result;
 * read_rgb must then match OpenCV, or throw Error where OpenCV gives no picture.
 */
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/png.hpp"
#include "tests/doubles/testlib.hpp"

using namespace pelmora;

namespace {

// Pictures as the general reader gives them, in RGB order.
cv::Mat general_rgb(const fs::path& p) {
    cv::Mat m = cv::imread(p.string(), cv::IMREAD_COLOR);
    cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
    return m;
}
cv::Mat general_rgba(const fs::path& p) {
    cv::Mat m = cv::imread(p.string(), cv::IMREAD_UNCHANGED), out;
    cv::cvtColor(m, out, m.channels() == 1 ? cv::COLOR_GRAY2RGBA : m.channels() == 3 ? cv::COLOR_BGR2RGBA : cv::COLOR_BGRA2RGBA);
    return out;
}
cv::Mat general_grey(const fs::path& p) { return cv::imread(p.string(), cv::IMREAD_GRAYSCALE); }

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Noise with flat patches, as drawings have.
cv::Mat picture(int w, int h, int channels, int seed) {
    cv::Mat m(h, w, CV_8UC(channels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    // The flat part is the upper left quarter, rounded up so that it is never empty; a 1 by 1
    // picture is flat as a whole.
    m(cv::Rect(0, 0, (w + 1) / 2, (h + 1) / 2)).setTo(cv::Scalar::all(200));
    return m;
}

// Big-endian bytes, as PNG stores lengths, sizes and checksums: 37 becomes 00 00 00 25 in
// hexadecimal.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length counts the data alone, while the checksum covers type and data, which is why the two
// are joined first.
std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<uint32_t>(data.size())) + body + be32(libdeflate_crc32(0, body.data(), body.size()));
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c, ties going
// to a, then b, as PNG requires. For 10, 20 and 15 the estimate is 15, the distances are 5, 5 and
// 0, and c is chosen.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A PNG file of an 8-bit grey, RGB or RGBA picture (in that channel order) whose row y uses
// filter y mod 5, with `extra` chunks before the image data.
std::string png_file(const cv::Mat& m, const std::string& extra = "") {
    const int bpp = m.channels(), n = m.cols * bpp;
    std::string raw;
    for (int y = 0; y < m.rows; ++y) {
        const int f = y % 5;
        raw += static_cast<char>(f);
        const uchar* cur = m.ptr<uchar>(y);
        for (int i = 0; i < n; ++i) {
            // Neighbours come from the unfiltered picture and count as 0 outside it. The left one
            // is a whole pixel back, not a byte: in RGB, byte 4 is predicted from byte 1.
            const int a = i >= bpp ? cur[i - bpp] : 0, b = y > 0 ? m.ptr<uchar>(y - 1)[i] : 0;
            const int c = y > 0 && i >= bpp ? m.ptr<uchar>(y - 1)[i - bpp] : 0;
            const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
            // Differences are kept modulo 256: 5 - 200 = -195 is stored as 61, and 61 + 200 = 261
            // wraps back to 5.
            raw += static_cast<char>(cur[i] - pred);
        }
    }
    libdeflate_compressor* z = libdeflate_alloc_compressor(6);
    // The bound is the worst-case size, so compression cannot run out of room; the string is then
    // cut to the length really written.
    std::string packed(libdeflate_zlib_compress_bound(z, raw.size()), '\0');
    packed.resize(libdeflate_zlib_compress(z, raw.data(), raw.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(z);
    // PNG colour types: 0 for grey, 2 for RGB, 6 for RGBA.
    const char kind = bpp == 1 ? 0 : bpp == 3 ? 2 : 6;
    const std::string ihdr = be32(m.cols) + be32(m.rows) + std::string{8, kind, 0, 0, 0};
    // The picture data in two chunks, as writers split it.
    const size_t half = packed.size() / 2;
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra + chunk("IDAT", packed.substr(0, half)) +
           chunk("IDAT", packed.substr(half)) + chunk("IEND", "");
}

}  // namespace

TEST(Png, EveryFilterAndKindReadAsTheGeneralReaderReadsIt) {
    testlib::TempDir tmp;
    for (const int channels : {1, 3, 4})
        for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 7), cv::Size(13, 11), cv::Size(64, 10)}) {
            // Pictures of five rows or more go through all five filters; the 1 by 1 one has filter
            // 0 alone.
            const cv::Mat m = picture(size.width, size.height, channels, channels * 100 + size.width);
            const std::string bytes = png_file(m);
            const auto got = png::decode(bytes);
            ASSERT_TRUE(got) << channels << " channels, " << size;
            EXPECT_TRUE(same(*got, m)) << channels << " channels, " << size;
            const fs::path p = tmp / "crafted.png";
            write_file_atomic(p, bytes);
            EXPECT_TRUE(same(read_rgb(p), general_rgb(p))) << channels << " channels, " << size;
            EXPECT_TRUE(same(read_rgba(p), general_rgba(p))) << channels << " channels, " << size;
            EXPECT_TRUE(same(read_grey(p), general_grey(p))) << channels << " channels, " << size;
        }
}

TEST(Png, PicturesThisProgramWritesReadBackExactly) {
    testlib::TempDir tmp;
    for (const int channels : {1, 3, 4}) {
        const cv::Mat m = picture(37, 29, channels, channels);
        write_image(tmp / "w.png", m);
        // Without this check the comparisons below could pass through the general reader alone.
        EXPECT_TRUE(png::decode(read_file(tmp / "w.png")));
        EXPECT_TRUE(same(read_rgb(tmp / "w.png"), general_rgb(tmp / "w.png"))) << channels;
        EXPECT_TRUE(same(read_rgba(tmp / "w.png"), general_rgba(tmp / "w.png"))) << channels;
    }
}

TEST(Png, OtherKindsAndDamageAreLeftToTheGeneralReader) {
    testlib::TempDir tmp;
    const cv::Mat m = picture(9, 6, 3, 7);
    cv::Mat wide;
    // The factor 257 spreads 0..255 over exactly 0..65535; 200 becomes 51400.
    m.convertTo(wide, CV_16UC3, 257);
    std::vector<uchar> bytes16;
    cv::imencode(".png", wide, bytes16);
    std::string damaged = png_file(m);
    // IEND takes the last 12 bytes and the IDAT checksum the 4 before them, so this is the
    // fourth-last byte of data.
    damaged[damaged.size() - 20] ^= 1;  // inside the picture data: its checksum no longer holds
    // Labels with bytes that decode must refuse. The picture larger than its data claims 50000 by
    // 50000 RGB pixels, 7.5 billion bytes, backed by an 8-byte stream.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"16 bits", std::string(bytes16.begin(), bytes16.end())},
        {"transparency chunk", png_file(m, chunk("tRNS", std::string(6, '\0')))},
        {"unknown chunk", png_file(m, chunk("abCd", "x"))},
        {"damaged", damaged},
        {"larger than its data", std::string("\x89PNG\r\n\x1a\n", 8) +
                                     chunk("IHDR", be32(50000) + be32(50000) + std::string{8, 2, 0, 0, 0}) +
                                     chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "")},
        {"not a PNG", "GIF89a"},
    };
    for (const auto& [what, bytes] : cases) {
        EXPECT_FALSE(png::decode(bytes)) << what;
        const fs::path p = tmp / "other.png";
        write_file_atomic(p, bytes);
        // Stays empty both when imread returns nothing and when it throws; either way read_rgb has
        // to throw.
        cv::Mat want;
        try {
            want = cv::imread(p.string(), cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
        }
        if (want.empty()) {
            EXPECT_THROW(read_rgb(p), Error) << what;
        } else {
            EXPECT_TRUE(same(read_rgb(p), general_rgb(p))) << what;
        }
    }
    // A harmless chunk does not stop the direct reading.
    EXPECT_TRUE(png::decode(png_file(m, chunk("gAMA", be32(45455)))));
}
