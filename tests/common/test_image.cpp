/*
 * Checks the picture helpers against independent references: plain per-pixel loops for conversion,
 * blending and channel difference, and OpenCV's decoder for reading files. PNG cases are built in
 * memory by png_of, written to a temporary directory and read both ways. Pictures are RGB in
 * memory, so OpenCV's BGR results are reordered before they are compared. Comparisons are exact
 * except for the shrunk decode, which may be one level off the true block mean.
 */
#include <gtest/gtest.h>
#include <spng.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error.hpp"
#include "common/image.hpp"
#include "tests/doubles/testlib.hpp"

using namespace pelmora;

TEST(Image, FloatToEightBitsTruncates) {
    // 254.99 gives 254 where rounding would give 255; -3 and 300 test the clamps at both ends.
    cv::Mat f = (cv::Mat_<float>(1, 5) << 254.99f, 0.7f, -3.f, 300.f, 12.5f);
    EXPECT_EQ(to_u8(cv::Mat(1, 1, CV_32FC3, cv::Scalar(10.7, 20.2, 300))).at<cv::Vec3b>(0),
              cv::Vec3b(10, 20, 255));
    EXPECT_EQ(to_u8(cv::Mat(1, 1, CV_64FC1, cv::Scalar(7.99))).at<uchar>(0), 7);
    cv::Mat u = to_u8(f);
    EXPECT_EQ(u.at<uchar>(0), 254);
    EXPECT_EQ(u.at<uchar>(1), 0);
    EXPECT_EQ(u.at<uchar>(2), 0);
    EXPECT_EQ(u.at<uchar>(3), 255);
    EXPECT_EQ(u.at<uchar>(4), 12);
}

TEST(Image, WideRowsStoreAndBlendAsEachPixelAlone) {
    // Rows long enough for the four- and sixteen-value steps, and parts that start and end
    // between them.
    cv::RNG rng(5);
    cv::Mat f(3, 37, CV_32FC3), base(3, 37, CV_8UC3), top(3, 37, CV_8UC3), w(3, 37, CV_32F);
    rng.fill(f, cv::RNG::UNIFORM, -50.0, 300.0);
    rng.fill(base, cv::RNG::UNIFORM, 0, 256);
    rng.fill(top, cv::RNG::UNIFORM, 0, 256);
    rng.fill(w, cv::RNG::UNIFORM, 0.0, 1.0);
    // The clamp comes before the cast because casting a float outside the range of uchar is
    // undefined; the cast then drops the fraction.
    auto u8 = [](float v) { return static_cast<uchar>(std::clamp(v, 0.0f, 255.0f)); };
    const cv::Mat u = to_u8(f);
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(u.at<cv::Vec3b>(y, x)[c], u8(f.at<cv::Vec3f>(y, x)[c]));
    for (const bool dark : {false, true})
        for (const cv::Rect r :
             {cv::Rect(0, 0, 37, 3), cv::Rect(3, 1, 29, 2), cv::Rect(5, 2, 3, 1)}) {
            // The blend overwrites its own first source, so the expected values below must come
            // from the untouched base.
            cv::Mat out = base.clone();
            blend_u8(out, top, w, r, out, dark);  // in place, as layers are drawn
            for (int y = 0; y < f.rows; ++y)
                for (int x = 0; x < f.cols; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const float b = base.at<cv::Vec3b>(y, x)[c], t = top.at<cv::Vec3b>(y, x)[c],
                                    k = w.at<float>(y, x);
                        // With dark set the top layer can only darken: b = 100, t = 180, k = 0.5
                        // gives 100, and without it 140. Pixels outside r must keep their base
                        // value.
                        const uchar want = r.contains({x, y})
                                               ? u8(b * (1 - k) + (dark ? std::min(b, t) : t) * k)
                                               : base.at<cv::Vec3b>(y, x)[c];
                        ASSERT_EQ(out.at<cv::Vec3b>(y, x)[c], want)
                            << x << "," << y << " dark " << dark;
                    }
        }
}

TEST(Image, LargestChannelDifference) {
    cv::RNG rng(7);
    for (const int ch : {1, 3, 4}) {
        // Rows of 41, 123 or 164 bytes are no multiple of 16, so block-wise code must also finish
        // a remainder.
        cv::Mat a(5, 41, CV_8UC(ch)), b(5, 41, CV_8UC(ch));
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat d = max_channel_diff(a, b);
        ASSERT_EQ(d.type(), CV_8UC1);
        for (int y = 0; y < a.rows; ++y)
            for (int x = 0; x < a.cols; ++x) {
                // The largest difference counts, not the sum: (10, 200, 30) against (12, 190, 30)
                // gives 10.
                int want = 0;
                for (int c = 0; c < ch; ++c)
                    want = std::max(want, std::abs(a.ptr(y)[x * ch + c] - b.ptr(y)[x * ch + c]));
                ASSERT_EQ(d.at<uchar>(y, x), want) << ch << " channels at " << x << "," << y;
            }
    }
}

TEST(Image, PicturesAreRgbInsideAndOnDiskAsUsual) {
    testlib::TempDir tmp;
    cv::Mat red(2, 3, CV_8UC3, cv::Scalar(255, 0, 0));  // RGB
    write_image(tmp / "red.png", red);
    // OpenCV returns BGR, so a red pixel must come back as (0, 0, 255); a missed channel swap in
    // write_image would give (255, 0, 0).
    cv::Mat disk = cv::imread((tmp / "red.png").string());  // BGR
    EXPECT_EQ(disk.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(read_rgb(tmp / "red.png").at<cv::Vec3b>(1, 2), cv::Vec3b(255, 0, 0));
    cv::Mat rgba = read_rgba(tmp / "red.png");
    // The file has no alpha channel, so read_rgba has to supply 255.
    EXPECT_EQ(rgba.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 0, 0, 255));
    try {
        read_rgb(tmp / "none.png");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("none.png"), std::string::npos);
    }
}

namespace {

// A small PNG of one form, written by libspng so that every colour type and chunk can be had.
struct PngForm {
    const char* name;
    // A PNG colour type (0, 2, 3, 4 or 6), which also indexes the channel table in png_of.
    int colour_type;
    bool trns = false, exif = false, interlaced = false;
};

// Encodes a w by h picture with 8 bits a sample into memory: header first, then the optional
// chunks the form asks for, then the pixels, and the buffer is fetched only once the encode is
// finalised.
std::string png_of(const PngForm& f, int w, int h) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ih{};
    ih.width = w, ih.height = h, ih.bit_depth = 8,
    ih.color_type = static_cast<uint8_t>(f.colour_type);
    ih.interlace_method = f.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ih);
    // Samples per pixel by colour type: 1 for grey and palette, 3 for RGB, 2 for grey with alpha,
    // 4 for RGBA. PNG has no types 1 and 5, so their slots hold 0.
    const int ch = std::array{1, 0, 3, 1, 2, 0, 4}[f.colour_type];
    std::vector<unsigned char> px(size_t(w) * h * ch);
    // A fixed pattern: i = 14 gives (518 + 2) % 251 = 18. For palette pictures these values are
    // indices, and the 256 entries cover them all.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>((i * 37 + i / 7) % 251);
    spng_trns trns{};
    if (f.colour_type == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 256;
        // Each channel has its own ramp, the blue one wrapping (i = 100 gives 300 - 256 = 44), so
        // swapped channels show up.
        for (int i = 0; i < 256; ++i)
            plte.entries[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0};
        spng_set_plte(ctx, &plte);
        // Only the first 10 entries get an alpha, 0 to 180 in steps of 20; by the PNG rules the
        // rest are opaque.
        trns.n_type3_entries = 10;
        for (int i = 0; i < 10; ++i) trns.type3_alpha[i] = uint8_t(i * 20);
    }
    // For grey and RGB the chunk names one colour that turns transparent. Taking it from the first
    // pixel ensures that at least one pixel matches.
    trns.gray = px[0], trns.red = px[0], trns.green = px[1], trns.blue = px[2];
    if (f.trns) spng_set_trns(ctx, &trns);
    // Orientation 6: the picture is shown turned a quarter clockwise.
    static const char ORIENT[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0,
                                  3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0, 0,    0};
    spng_exif exif{sizeof ORIENT, const_cast<char*>(ORIENT)};
    if (f.exif) spng_set_exif(ctx, &exif);
    EXPECT_EQ(spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0)
        << f.name;
    size_t n = 0;
    int err = 0;
    // The caller owns this buffer and must release it with free, after the bytes are copied into
    // the string.
    void* buf = spng_get_png_buffer(ctx, &n, &err);
    std::string out(static_cast<const char*>(buf), n);
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

// OpenCV's reading of the same file, in this program's channel order.
cv::Mat opencv_reads(const fs::path& p, int flags) {
    cv::Mat m = cv::imread(p.string(), flags);
    if (flags == cv::IMREAD_COLOR) cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
    // An unchanged read may hold one, three or four channels; those without alpha get a full one.
    if (flags == cv::IMREAD_UNCHANGED)
        cv::cvtColor(m, m,
                     m.channels() == 1   ? cv::COLOR_GRAY2RGBA
                     : m.channels() == 3 ? cv::COLOR_BGR2RGBA
                                         : cv::COLOR_BGRA2RGBA);
    return m;
}

// Size and type come first because cv::norm raises an error when they differ; && stops before
// that.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

// Whichever library decodes a picture, the pixels are OpenCV's, for every PNG form.
TEST(Image, EveryPngFormReadsAsOpenCvReadsIt) {
    testlib::TempDir tmp;
    const PngForm forms[] = {
        {"grey", SPNG_COLOR_TYPE_GRAYSCALE},
        {"grey, tRNS", SPNG_COLOR_TYPE_GRAYSCALE, true},
        {"grey and alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA},
        {"rgb", SPNG_COLOR_TYPE_TRUECOLOR},
        {"rgb, tRNS", SPNG_COLOR_TYPE_TRUECOLOR, true},
        {"rgb, interlaced", SPNG_COLOR_TYPE_TRUECOLOR, false, false, true},
        {"rgb, turned by its orientation tag", SPNG_COLOR_TYPE_TRUECOLOR, false, true},
        {"palette", SPNG_COLOR_TYPE_INDEXED},
        {"palette, tRNS", SPNG_COLOR_TYPE_INDEXED, true},
        {"rgba", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
        {"rgba, turned by its orientation tag", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, false, true},
    };
    for (const auto& f : forms) {
        const fs::path p = tmp / "form.png";
        testlib::write_text(p, png_of(f, 37, 11));
        EXPECT_TRUE(same(read_rgb(p), opencv_reads(p, cv::IMREAD_COLOR))) << f.name;
        EXPECT_TRUE(same(read_rgba(p), opencv_reads(p, cv::IMREAD_UNCHANGED))) << f.name;
        EXPECT_TRUE(same(read_grey(p), cv::imread(p.string(), cv::IMREAD_GRAYSCALE))) << f.name;
    }
    // Sixteen bits a channel, and a file cut short.
    cv::Mat deep(5, 7, CV_16UC3);
    cv::randu(deep, 0, 65535);
    cv::imwrite((tmp / "deep.png").string(), deep);
    // IMREAD_COLOR brings 16-bit samples down to 8, and same() compares types, so read_rgb must
    // reduce them to the same values.
    EXPECT_TRUE(same(read_rgb(tmp / "deep.png"), opencv_reads(tmp / "deep.png", cv::IMREAD_COLOR)));
    const std::string whole = png_of(forms[3], 37, 11);
    // Half the file still has its header but not all its pixels; a partly filled picture must not
    // be returned.
    testlib::write_text(tmp / "cut.png", whole.substr(0, whole.size() / 2));
    EXPECT_THROW(read_rgb(tmp / "cut.png"), Error);
    EXPECT_THROW(read_rgba(tmp / "cut.png"), Error);
}

// A PNG shrunk while it is decoded holds the average of each block of the picture put over
// white (blocks cut short at the right and bottom edges); forms it cannot read in row order
// and broken files give nothing, so that the caller decodes them whole.
TEST(Image, PngShrunkWhileDecodedAveragesBlocksOverWhite) {
    testlib::TempDir tmp;
    const PngForm forms[] = {
        {"rgba", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
        {"palette, tRNS", SPNG_COLOR_TYPE_INDEXED, true},
        {"grey", SPNG_COLOR_TYPE_GRAYSCALE},
    };
    for (const auto& f : forms) {
        const std::string bytes = png_of(f, 37, 11);
        testlib::write_text(tmp / "form.png", bytes);
        // The full-size decode is the reference here; the test above compares read_rgba with
        // OpenCV for these same forms.
        const cv::Mat rgba = read_rgba(tmp / "form.png");
        for (const int k : {1, 4}) {
            const auto small = png_shrunk_over_white(bytes, k);
            ASSERT_TRUE(small) << f.name;
            // Sizes round up: k = 4 turns 37 by 11 into 40 / 4 = 10 by 14 / 4 = 3.
            ASSERT_EQ(small->size(), cv::Size((37 + k - 1) / k, (11 + k - 1) / k)) << f.name;
            double worst = 0;
            for (int by = 0; by < small->rows; ++by)
                for (int bx = 0; bx < small->cols; ++bx)
                    for (int c = 0; c < 3; ++c) {
                        double sum = 0;
                        int n = 0;
                        // Edge blocks are clipped and n counts what is left: for k = 4 the bottom
                        // right block covers x = 36 and y = 8 to 10, so n is 3, not 16.
                        for (int y = by * k; y < std::min(11, (by + 1) * k); ++y)
                            for (int x = bx * k; x < std::min(37, (bx + 1) * k); ++x, ++n) {
                                const auto px = rgba.at<cv::Vec4b>(y, x);
                                // Colour 100 with alpha 51 over white gives 20 + 204 = 224.
                                sum += px[c] * px[3] / 255.0 + 255 - px[3];
                            }
                        worst =
                            std::max(worst, std::abs(small->at<cv::Vec3b>(by, bx)[c] - sum / n));
                    }
            // The reference mean has a fraction while the result holds whole levels, so equality
            // cannot be asked for.
            EXPECT_LE(worst, 1.0) << f.name << ", k " << k;
        }
    }
    EXPECT_FALSE(png_shrunk_over_white(
        png_of({"interlaced", SPNG_COLOR_TYPE_TRUECOLOR, false, false, true}, 37, 11), 4));
    const std::string whole = png_of(forms[0], 37, 11);
    EXPECT_FALSE(png_shrunk_over_white(whole.substr(0, whole.size() / 2), 4));
    EXPECT_FALSE(png_shrunk_over_white("not a picture", 4));
}
