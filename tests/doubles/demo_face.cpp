/*
 * Draws a face from filled ellipses, rectangles and lines and turns it into the pictures of a
 * parts folder. The head is painted once, then copied for each variant, and eyes and a mouth are
 * added at fixed points, so the variants differ only there and can be swapped without a jump. A
 * soft mask over both eyes goes into the same map, and each map entry is finally saved under its
 * key.
 */
#include "tests/doubles/demo_face.hpp"

#include <opencv2/imgproc.hpp>

#include "common/image.hpp"

namespace testlib {
namespace {

// Colours are in red, green, blue order, which is the order the returned pictures have.
const cv::Scalar SKIN(250, 224, 205), HAIR(70, 50, 60), LINE(60, 40, 40), MOUTH(150, 50, 60),
    IRIS(70, 110, 190), WHITE(255, 255, 255), CLOTH(80, 100, 170);

// Paints back to front, since later shapes cover earlier ones: the hair goes under the face, and
// the fringe goes over the forehead. Positions are in face units around c, with y growing
// downwards; at scale 215, y = 1.2 lies 258 pixels below c.
cv::Mat _base(int w, int h, double s, cv::Point c) {
    cv::Mat img(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
    auto P = [&](double x, double y) { return cv::Point(int(c.x + x * s), int(c.y + y * s)); };
    auto S = [&](double a, double b) { return cv::Size(int(a * s), int(b * s)); };
    cv::ellipse(img, P(0, 1.2), S(1.2, 0.7), 0, 180, 360, CLOTH, -1, cv::LINE_AA);
    cv::rectangle(img, P(-1.2, 1.2), P(1.2, 2.0), CLOTH, -1);
    cv::ellipse(img, P(0, -0.1), S(0.92, 0.98), 0, 0, 360, HAIR, -1, cv::LINE_AA);
    cv::rectangle(img, P(-0.18, 0.4), P(0.18, 0.75), SKIN, -1);
    cv::ellipse(img, P(0, 0.05), S(0.72, 0.8), 0, 0, 360, SKIN, -1, cv::LINE_AA);
    cv::ellipse(img, P(0, -0.45), S(0.8, 0.42), 0, 180, 360, HAIR, -1, cv::LINE_AA);
    cv::line(img, P(-0.02, 0.15), P(0.02, 0.22), LINE, std::max(1, int(0.015 * s)), cv::LINE_AA);
    return img;
}

// Below the threshold the eyeball is left out and a straight line closes the lid. The upper lid
// arc keeps at least 0.08 of its height, so it is still drawn at open = 0.
void _eye(cv::Mat& img, cv::Point p, double s, double open) {
    const int t = std::max(1, int(0.03 * s));
    if (open > 0.05) {
        cv::ellipse(img, p, cv::Size(int(0.14 * s), int(0.12 * s * open)), 0, 0, 360, WHITE, -1,
                    cv::LINE_AA);
        cv::ellipse(img, p, cv::Size(int(0.08 * s), int(0.1 * s * open)), 0, 0, 360, IRIS, -1,
                    cv::LINE_AA);
        cv::circle(img, p + cv::Point(int(0.03 * s), -int(0.04 * s * open)),
                   std::max(1, int(0.025 * s)), WHITE, -1, cv::LINE_AA);
    }
    cv::ellipse(img, p, cv::Size(int(0.15 * s), int(0.12 * s * std::max(open, 0.08))), 0, 180, 360,
                LINE, t, cv::LINE_AA);
    if (open <= 0.05)
        cv::line(img, p - cv::Point(int(0.15 * s), 0), p + cv::Point(int(0.15 * s), 0), LINE, t);
}

}  // namespace

std::map<std::string, cv::Mat> demo_face(int w, int h) {
    // The shorter side sets the scale, so the face keeps its proportions: 512x768 gives s = 215.04
    // and a centre at (256, 322).
    const double s = std::min(w, h) * 0.42;
    const cv::Point c(w / 2, int(h * 0.42));
    const cv::Mat base = _base(w, h, s, c);
    const cv::Point le(c.x - int(0.3 * s), c.y - int(0.05 * s)),
        re(c.x + int(0.3 * s), c.y - int(0.05 * s));
    const cv::Point mc(c.x, c.y + int(0.42 * s));
    std::map<std::string, cv::Mat> out;

    auto face = [&](double open) {
        // Copying a cv::Mat shares its pixels, so without clone() every variant would be drawn
        // onto base.
        cv::Mat img = base.clone();
        _eye(img, le, s, open);
        _eye(img, re, s, open);
        return img;
    };
    // Mouth sizes (half width, half height) in face units.
    const std::map<std::string, std::pair<double, double>> mouths = {{"a", {0.14, 0.13}},
                                                                     {"i", {0.16, 0.04}},
                                                                     {"u", {0.06, 0.06}},
                                                                     {"e", {0.13, 0.08}},
                                                                     {"o", {0.09, 0.11}}};
    cv::Mat closed = face(1.0);
    cv::line(closed, mc - cv::Point(int(0.1 * s), 0), mc + cv::Point(int(0.1 * s), 0), LINE,
             std::max(1, int(0.02 * s)), cv::LINE_AA);
    out["closed"] = closed;
    for (const auto& [name, size] : mouths) {
        cv::Mat img = face(1.0);
        cv::ellipse(img, mc, cv::Size(int(size.first * s), int(size.second * s)), 0, 0, 360, MOUTH,
                    -1, cv::LINE_AA);
        out[name] = img;
    }
    out["blink_half"] = face(0.45);
    out["blink_closed"] = face(0.0);
    // face() draws no mouth, so both blink pictures get the closed mouth line here.
    cv::line(out["blink_half"], mc - cv::Point(int(0.1 * s), 0), mc + cv::Point(int(0.1 * s), 0),
             LINE, std::max(1, int(0.02 * s)), cv::LINE_AA);
    out["blink_closed"] = out["blink_closed"].clone();
    cv::line(out["blink_closed"], mc - cv::Point(int(0.1 * s), 0), mc + cv::Point(int(0.1 * s), 0),
             LINE, std::max(1, int(0.02 * s)), cv::LINE_AA);

    cv::Mat mask(h, w, CV_8UC1, cv::Scalar(0));
    for (const cv::Point& e : {le, re})
        cv::ellipse(mask, e, cv::Size(int(0.22 * s), int(0.2 * s)), 0, 0, 360, cv::Scalar(255), -1);
    // GaussianBlur needs an odd kernel size, and setting the lowest bit ensures it: 24 becomes 25,
    // and 0 on a tiny picture becomes 1.
    const int k = (int(0.12 * s) | 1);
    cv::GaussianBlur(mask, mask, cv::Size(k, k), 0);
    out["eyes_mask"] = mask;
    return out;
}

void write_demo_parts(const std::filesystem::path& dir, int w, int h) {
    std::filesystem::create_directories(dir);
    for (const auto& [name, img] : demo_face(w, h))
        pelmora::write_image(dir / (name + ".png"), img);
}

}  // namespace testlib
