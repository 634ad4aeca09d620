#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "common/error.hpp"
#include "common/image.hpp"
#include "tests/doubles/testlib.hpp"

using namespace pelmora;

TEST(Image, FloatToEightBitsTruncates) {
    cv::Mat f = (cv::Mat_<float>(1, 5) << 254.99f, 0.7f, -3.f, 300.f, 12.5f);
    EXPECT_EQ(to_u8(cv::Mat(1, 1, CV_32FC3, cv::Scalar(10.7, 20.2, 300))).at<cv::Vec3b>(0), cv::Vec3b(10, 20, 255));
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
    auto u8 = [](float v) { return static_cast<uchar>(std::clamp(v, 0.0f, 255.0f)); };
    const cv::Mat u = to_u8(f);
    for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.cols; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(u.at<cv::Vec3b>(y, x)[c], u8(f.at<cv::Vec3f>(y, x)[c]));
    for (const bool dark : {false, true})
        for (const cv::Rect r : {cv::Rect(0, 0, 37, 3), cv::Rect(3, 1, 29, 2), cv::Rect(5, 2, 3, 1)}) {
            cv::Mat out = base.clone();
            blend_u8(out, top, w, r, out, dark);  // in place, as layers are drawn
            for (int y = 0; y < f.rows; ++y)
                for (int x = 0; x < f.cols; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const float b = base.at<cv::Vec3b>(y, x)[c], t = top.at<cv::Vec3b>(y, x)[c], k = w.at<float>(y, x);
                        const uchar want = r.contains({x, y}) ? u8(b * (1 - k) + (dark ? std::min(b, t) : t) * k) : base.at<cv::Vec3b>(y, x)[c];
                        ASSERT_EQ(out.at<cv::Vec3b>(y, x)[c], want) << x << "," << y << " dark " << dark;
                    }
        }
}

TEST(Image, LargestChannelDifference) {
    cv::RNG rng(7);
    for (const int ch : {1, 3, 4}) {
        cv::Mat a(5, 41, CV_8UC(ch)), b(5, 41, CV_8UC(ch));
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat d = max_channel_diff(a, b);
        ASSERT_EQ(d.type(), CV_8UC1);
        for (int y = 0; y < a.rows; ++y)
            for (int x = 0; x < a.cols; ++x) {
                int want = 0;
                for (int c = 0; c < ch; ++c) want = std::max(want, std::abs(a.ptr(y)[x * ch + c] - b.ptr(y)[x * ch + c]));
                ASSERT_EQ(d.at<uchar>(y, x), want) << ch << " channels at " << x << "," << y;
            }
    }
}

TEST(Image, PicturesAreRgbInsideAndOnDiskAsUsual) {
    testlib::TempDir tmp;
    cv::Mat red(2, 3, CV_8UC3, cv::Scalar(255, 0, 0));  // RGB
    write_image(tmp / "red.png", red);
    cv::Mat disk = cv::imread((tmp / "red.png").string());  // BGR
    EXPECT_EQ(disk.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(read_rgb(tmp / "red.png").at<cv::Vec3b>(1, 2), cv::Vec3b(255, 0, 0));
    cv::Mat rgba = read_rgba(tmp / "red.png");
    EXPECT_EQ(rgba.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 0, 0, 255));
    try {
        read_rgb(tmp / "none.png");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("none.png"), std::string::npos);
    }
}
