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
