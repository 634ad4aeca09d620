#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "builder/parts_lib.hpp"
#include "common/image.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using namespace parts_lib;

TEST(PartsLib, HueMaskKeepsOnlyNewRegionsLargerThanTheLeast) {
    cv::Mat base(80, 120, CV_8UC3, cv::Scalar(200, 180, 170));
    base(cv::Rect(90, 5, 20, 20)).setTo(cv::Scalar(0, 255, 0));  // green already in the base
    EXPECT_EQ(cv::countNonZero(hue_mask(base, base, 60)), 0);
    cv::Mat tinted = base.clone();
    tinted(cv::Rect(10, 10, 6, 10)).setTo(cv::Scalar(0, 255, 0));   // 60 pixels: too small
    tinted(cv::Rect(40, 40, 8, 8)).setTo(cv::Scalar(0, 255, 0));    // 64 pixels
    tinted(cv::Rect(60, 10, 10, 10)).setTo(cv::Scalar(0, 0, 255));  // blue, another hue
    const cv::Mat m = hue_mask(base, tinted, 60);
    EXPECT_EQ(cv::countNonZero(m), 64);
    EXPECT_EQ(m.at<uchar>(44, 44), 1);
    EXPECT_EQ(cv::countNonZero(hue_mask(base, tinted, 120)), 100);
}

TEST(PartsLib, BodyShapeIsEverythingButTheWhiteThatReachesTheBorder) {
    // A white frame (near-white, 240) around a white panel, and a figure on it with a white
    // collar inside.
    cv::Mat img(60, 60, CV_8UC3, cv::Scalar::all(240));
    img(cv::Rect(4, 4, 52, 52)).setTo(cv::Scalar::all(255));
    cv::circle(img, {30, 30}, 15, cv::Scalar(200, 120, 100), -1);
    cv::circle(img, {30, 30}, 5, cv::Scalar::all(250), -1);
    const cv::Mat s = body_shape(img);
    EXPECT_EQ(s.at<uchar>(0, 0), 0);    // the frame
    EXPECT_EQ(s.at<uchar>(8, 8), 0);    // the white around the figure
    EXPECT_EQ(s.at<uchar>(30, 30), 1);  // the enclosed collar
    EXPECT_EQ(s.at<uchar>(30, 20), 1);  // the figure
}

TEST(PartsLib, OverPremulAndPercentiles) {
    const cv::Mat dst(2, 2, CV_32FC3, cv::Scalar(10, 20, 30));
    cv::Mat layer(2, 2, CV_32FC4, cv::Scalar(200, 100, 50, 0));
    layer.at<cv::Vec4f>(1, 1) = {200, 100, 50, 255};
    const cv::Mat o = over(dst, layer);
    EXPECT_EQ(o.at<cv::Vec3f>(0, 0), cv::Vec3f(10, 20, 30));
    EXPECT_EQ(o.at<cv::Vec3f>(1, 1), cv::Vec3f(200, 100, 50));
    cv::Mat half(1, 1, CV_8UC4, cv::Scalar(200, 100, 50, 51));
    const cv::Mat p = premul(half);
    EXPECT_NEAR(p.at<cv::Vec4f>(0, 0)[0], 40.0f, 1e-4);
    EXPECT_NEAR(unpremul(p).at<cv::Vec4f>(0, 0)[0], 200.0f, 1e-3);
    EXPECT_EQ(unpremul(cv::Mat(1, 1, CV_32FC4, cv::Scalar(5, 5, 5, 0))).at<cv::Vec4f>(0, 0)[0],
              0.0f);

    const auto q = percentiles({4, 0, 2, 1, 3});
    EXPECT_DOUBLE_EQ(q[0], 0);
    EXPECT_DOUBLE_EQ(q[50], 2);
    EXPECT_DOUBLE_EQ(q[10], 0.4);
    EXPECT_DOUBLE_EQ(q[100], 4);
    const auto to = percentiles({10, 20, 30, 40, 50});
    EXPECT_FLOAT_EQ(map_through(-1, q, to), 10);
    EXPECT_FLOAT_EQ(map_through(2.5f, q, to), 35);
    EXPECT_FLOAT_EQ(map_through(9, q, to), 50);
    // A flat colour: every source percentile is 7, so 7 lands on the middle target.
    const auto flat = percentiles(std::vector<float>(50, 7.0f));
    EXPECT_FLOAT_EQ(map_through(7, flat, to), 30);
    EXPECT_FLOAT_EQ(map_through(6, flat, to), 10);
    // A flat strand among other values: the run's value and values a hair beside it land
    // together, on the target at the middle of the run (percentiles 25 … 75 here), never at its
    // ends (which left a flat area speckled in two colours).
    std::vector<float> strand(20, 54.0f);
    for (int i = 0; i < 10; ++i) strand.push_back(40.0f + i), strand.push_back(60.0f + i);
    const auto sq = percentiles(strand);
    const auto wide = percentiles({0, 100});
    for (const float v : {54.0f, 53.999f, 54.001f})
        EXPECT_NEAR(map_through(v, sq, wide), 50.0f, 0.1f) << v;
}

namespace {

// The bangs of a small generated character on an enlarged crop, as the drawing tool returns it.
struct BangsScene {
    testlib::TempDir tmp;
    chargen::Character c{{.width = 256, .height = 384}};
    cv::Mat base = c.draw(), target;
    Box crop;
    BangsScene() {
        cv::Mat(c.bangs_mask() > 0.5).convertTo(target, CV_8U, 1.0 / 255);
        const cv::Rect r = cv::boundingRect(target) + cv::Size(16, 16) - cv::Point(8, 8);
        crop = {r.x, r.y, r.br().x, r.br().y};
    }
    fs::path drawn(double dx, double dy, double scale) {
        const cv::Rect r = crop.rect();
        const cv::Mat layer = chargen::as_drawn(c.bangs_layer(), dx, dy, scale, 0, base.size());
        const fs::path p = tmp / "drawn.png";
        pelmora::write_image(p, chargen::crop_enlarged(layer, r, 1024));
        return p;
    }
};

}  // namespace

TEST(PartsLib, AlignPartFitsADrawnLayerBackOntoTheBase) {
    BangsScene sc;
    auto alpha_iou = [&](const cv::Mat& layer) {
        std::vector<cv::Mat> p;
        cv::split(layer, p);
        const cv::Mat got = p[3] > 128, want = sc.target != 0;
        return cv::countNonZero(got & want) / static_cast<double>(cv::countNonZero(got | want));
    };
    // The layer exactly as the crop shows it: the identity, and the layer back in place.
    testing::internal::CaptureStdout();
    const Fitted same = align_part(sc.base, sc.drawn(0, 0, 1.0), sc.crop, sc.target);
    EXPECT_NEAR(cv::norm(cv::Mat(same.M) - cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), cv::NORM_INF),
                0.0, 0.02);
    EXPECT_GT(alpha_iou(same.whole(sc.base.size())), 0.9);
    // Drawn 5 px off: the shift is found and undone.
    const Fitted shifted = align_part(sc.base, sc.drawn(5, -3, 1.0), sc.crop, sc.target);
    EXPECT_NEAR(shifted.M(0, 2), 5.0, 1.0);
    EXPECT_NEAR(shifted.M(1, 2), -3.0, 1.0);
    EXPECT_GT(alpha_iou(shifted.whole(sc.base.size())), 0.9);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    // Drawn 15 % too large: such a fit is refused and the identity used.
    testing::internal::CaptureStdout();
    const Fitted big = align_part(sc.base, sc.drawn(0, 0, 1.15), sc.crop, sc.target);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cv::Mat(big.M).at<double>(0, 0), 1.0);
    EXPECT_NE(said.find("  位置合わせの結果がゆがみすぎ → 使わない [["), std::string::npos) << said;
    // A fade leaves nothing above its first row.
    const int y0 = sc.crop.y0 + 10;
    const Fitted faded = align_part(sc.base, sc.drawn(0, 0, 1.0), sc.crop, sc.target, {}, true,
                                    std::pair(y0, y0 + 5.0));
    std::vector<cv::Mat> p;
    cv::split(faded.whole(sc.base.size()), p);
    EXPECT_EQ(cv::countNonZero(p[3].rowRange(0, y0 + 1) > 0), 0);
}

TEST(PartsLib, ColorMatchMovesTheLayerOntoTheBaseColours) {
    BangsScene sc;
    cv::Mat layer(sc.base.size(), CV_32FC4, cv::Scalar(0, 0, 0, 0));
    // The bangs drawn much too light.
    const cv::Mat light = sc.c.bangs_layer();
    light.convertTo(layer, CV_32FC4);
    std::vector<cv::Mat> p;
    cv::split(layer, p);
    for (int c = 0; c < 3; ++c) p[c] = cv::min(p[c] + 80.0, 255.0);
    cv::merge(p, layer);
    const cv::Mat matched = color_match(layer, sc.base, sc.target);
    auto mean_in = [&](const cv::Mat& l) {
        std::vector<cv::Mat> q;
        cv::split(l, q);
        return (cv::mean(q[0], sc.target)[0] + cv::mean(q[1], sc.target)[0] +
                cv::mean(q[2], sc.target)[0]) /
               3;
    };
    cv::Mat base_f;
    sc.base.convertTo(base_f, CV_32FC3);
    const double base_mean = cv::mean(base_f, sc.target)[0] / 3 +
                             cv::mean(base_f, sc.target)[1] / 3 +
                             cv::mean(base_f, sc.target)[2] / 3;
    EXPECT_GT(mean_in(layer) - base_mean, 60);
    EXPECT_LT(std::abs(mean_in(matched) - base_mean), 8);
    // A faithful layer faded at its top, as the bangs part is, comes out as it went in, its
    // brightest strands included (they were stretched towards the highlight that lies in the
    // faded rows, into light streaks).
    cv::Mat faithful;
    sc.c.bangs_layer().convertTo(faithful, CV_32FC4);
    const cv::Rect r = cv::boundingRect(sc.target);
    cv::split(faithful, p);
    p[3].rowRange(0, r.y + r.height * 3 / 10).setTo(0);
    cv::merge(p, faithful);
    auto colour8 = [](const cv::Mat& layer) {
        std::vector<cv::Mat> q;
        cv::split(layer, q);
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{q[0], q[1], q[2]}, rgb);
        rgb.convertTo(rgb, CV_8UC3);
        return rgb;
    };
    const cv::Mat shown = (p[3] > 128) & (sc.target != 0);
    double worst = 0;
    cv::minMaxLoc(pelmora::max_channel_diff(colour8(color_match(faithful, sc.base, sc.target)),
                                            colour8(faithful)),
                  nullptr, &worst, nullptr, nullptr, shown);
    EXPECT_LT(worst, 12);
    // Too few pixels on either side: unchanged.
    const cv::Mat tiny = cv::Mat::zeros(sc.base.size(), CV_8U);
    tiny(cv::Rect(sc.crop.x0 + 20, sc.crop.y0 + 5, 9, 9)).setTo(1);
    EXPECT_EQ(cv::norm(color_match(layer, sc.base, tiny), layer, cv::NORM_INF), 0);
}

TEST(PartsLib, MatchVisibleOnlyDarkensAndThickensStrands) {
    BangsScene sc;
    cv::Mat layer;
    sc.c.back_hair_layer().convertTo(layer, CV_32FC4);
    cv::Mat vis;
    cv::Mat(sc.c.back_hair_mask() > 0.5).convertTo(vis, CV_8U, 1.0 / 255);
    const cv::Mat out = match_visible(layer, sc.base, vis, cv::Vec3f(255, 255, 255));
    std::vector<cv::Mat> a, b;
    cv::split(layer, a);
    cv::split(out, b);
    // Opacity: 255 × (1 − (1 − a / 255)^1.6), never lower.
    cv::Mat half(1, 1, CV_32FC4, cv::Scalar(10, 10, 10, 127.5));
    EXPECT_NEAR(match_visible(half, sc.base, cv::Mat::zeros(sc.base.size(), CV_8U), {255, 255, 255})
                    .at<cv::Vec4f>(0, 0)[3],
                255 * (1 - std::pow(0.5, 1.6)), 1e-3);
    EXPECT_EQ(cv::countNonZero(b[3] < a[3]), 0);
}
