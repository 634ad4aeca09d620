/*
 * Compares pictures a character already has on disk and returns a warning line for each suspicious
 * blob or brow layer. check prepares one picture underneath and one eye band for the whole
 * character, then splits each expression's paste area into connected blobs and measures them
 * against both; brows are judged by blob count alone. The command line lets the loader refuse a
 * folder first, then turns the returned lines into output and exit code.
 */
#include "checks/expr_parts.hpp"

#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"

namespace check_expr_parts {

namespace fs = std::filesystem;
using pelmora::Error;
using pelmora::ojson;

namespace {

// The eye boxes without their top tenth (brows just above the eyes are not eyes), as 0/255.
cv::Mat _eye_band(const ojson& info, cv::Size size) {
    // Boxes are x, y, width, height. A box at y 100 with height 50 is filled from row 105 to row
    // 150, both ends included.
    cv::Mat band = cv::Mat::zeros(size, CV_8U);
    for (const auto& e : info["eyes"]) {
        const auto b = e.get<std::array<double, 4>>();
        cv::rectangle(band, cv::Point(static_cast<int>(b[0]), static_cast<int>(b[1] + 0.1 * b[3])),
                      cv::Point(static_cast<int>(b[0] + b[2]), static_cast<int>(b[1] + b[3])),
                      cv::Scalar(255), cv::FILLED);
    }
    return band;
}

// check reads both pictures row by row as Vec3s, so each has to pass through here first.
cv::Mat _s16(const cv::Mat& rgb) {
    cv::Mat out;
    rgb.convertTo(out, CV_16SC3);
    return out;
}

}  // namespace

std::vector<std::string> check(const fs::path& C) {
    const ojson spec = character::read(C);
    // The message sets `what` between 「 and 」, so callers pass pieces such as name」の「範囲 to close
    // and reopen the brackets. A key missing from an expression arrives as null and is refused
    // here too.
    auto path_of = [&](const ojson& v, const std::string& what) {
        if (!v.is_string()) throw Error("char.json の「" + what + "」がファイルの場所でない");
        return character::join(C, v.get<std::string>());
    };
    using namespace character;
    if (!spec.contains(MOUTH_EYES)) throw Error("char.json に「口目」が無い");
    if (!spec.contains(BASE)) throw Error("char.json に「基準」が無い");
    const ojson info = pelmora::read_json(path_of(spec[MOUTH_EYES], MOUTH_EYES) / "parts.json");
    if (!info.contains("eyes") || !info["eyes"].is_array())
        throw Error("parts.json に目の位置（eyes）が無い");
    const cv::Mat base = pelmora::read_rgb(path_of(spec[BASE], BASE));
    const cv::Mat band = _eye_band(info, base.size());
    // The picture underneath: without bangs when the character has them, lined up with the base
    // as the builder lined it up (a drawing can differ from the base in size and place).
    cv::Mat under = base;
    if (present(spec, BANGS)) {
        if (!spec[BANGS].is_object() || !spec[BANGS].contains(NO_BANGS))
            throw Error("char.json の「前髪」に「前髪なし」が無い");
        under = lipsync::align(base, pelmora::read_rgb(path_of(spec[BANGS][NO_BANGS], NO_BANGS)));
    }
    const cv::Mat under16 = _s16(under);

    std::vector<std::string> lines;
    const ojson &exprs = character::kinds(spec, character::EXPRESSIONS),
                &brows = character::kinds(spec, character::BROWS);
    for (const auto& [name, e] : exprs.items()) {
        cv::Mat region;
        pelmora::read_grey(path_of(e.value(character::AREA, ojson()), name + "」の「範囲"))
            .convertTo(region, CV_32F);
        double hi = 0;
        cv::minMaxLoc(region, nullptr, &hi);
        // A 0–255 mask is scaled to 0–1; one whose maximum is 1 or less stays as it is.
        if (hi > 1) region /= 255.0;
        cv::Mat labels, stats, centroids;
        // On a 0–255 mask the threshold lies at 178.5, so grey 179 and up belongs to the area and
        // soft edges fall away. Label 0 is the background, and n counts it.
        const int n = cv::connectedComponentsWithStats(region > 0.7, labels, stats, centroids, 8);
        const cv::Mat img16 = _s16(
            pelmora::read_rgb(path_of(e.value(character::PICTURE, ojson()), name + "」の「絵")));
        // The loop below walks raw row pointers with one x for all pictures, so a size mismatch
        // would read outside a row.
        if (img16.size() != under16.size() || labels.size() != under16.size())
            throw Error("表情「" + name + "」の絵の大きさが元の絵と違う");
        std::vector<double> sum(n, 0.0);
        std::vector<bool> touches(n, false);
        for (int y = 0; y < labels.rows; ++y) {
            const int* l = labels.ptr<int>(y);
            const uchar* b = band.ptr<uchar>(y);
            const cv::Vec3s* p = img16.ptr<cv::Vec3s>(y);
            const cv::Vec3s* q = under16.ptr<cv::Vec3s>(y);
            for (int x = 0; x < labels.cols; ++x) {
                if (l[x] == 0) continue;
                // One pixel inside the eye band excuses the whole blob.
                touches[l[x]] = touches[l[x]] || b[x];
                sum[l[x]] += (std::abs(p[x][0] - q[x][0]) + std::abs(p[x][1] - q[x][1]) +
                              std::abs(p[x][2] - q[x][2])) /
                             3.0;
            }
        }
        for (int i = 1; i < n; ++i) {
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            if (area < 20 || touches[i]) continue;
            // A 100-pixel blob with a sum of 1800 has a mean of 18, which equals SHOW_DIFF and is
            // reported.
            const double dv = sum[i] / area;
            if (dv < SHOW_DIFF) continue;
            lines.push_back("⚠ 表情「" + name + "」の貼る範囲に、目とつながっていない塊（位置 " +
                            std::to_string(static_cast<int>(centroids.at<double>(i, 0))) + "," +
                            std::to_string(static_cast<int>(centroids.at<double>(i, 1))) +
                            "・面積 " + std::to_string(area) + "・元の絵との色の差 " +
                            std::to_string(static_cast<long>(std::nearbyint(dv))) +
                            "）＝シミになるおそれ");
        }
    }
    for (const auto& [name, file] : brows.items()) {
        std::vector<cv::Mat> ch;
        cv::split(pelmora::read_rgba(path_of(file, "眉」の「" + name)), ch);
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(ch[3] > 40, labels, stats, centroids, 8);
        int big = 0;
        // Two strokes of 600 pixels and a speck of 30 count as 2; a stroke broken into 300 and 260
        // beside a whole one counts as 3.
        for (int i = 1; i < n; ++i) big += stats.at<int>(i, cv::CC_STAT_AREA) >= 250;
        if (big != 2)
            lines.push_back("⚠ 眉「" + name + "」の大きな塊が " + std::to_string(big) +
                            " 個（左右1本ずつなら2個）＝断片・欠けのおそれ");
    }
    return lines;
}

// Returns 1 when at least one folder gave a line. An Error from one folder ends the loop, so the
// folders after it are not looked at.
int check_expr_parts_main(int argc, char** argv) {
    return pelmora::guarded([&] {
        bool bad = false;
        for (int i = 1; i < argc; ++i) {
            const fs::path C = argv[i];
            character::load(C);  // a folder the loader refuses stops here with its message
            const auto lines = check(C);
            pelmora::say(std::string(lines.empty() ? "✅" : "⚠") + " " + character::folder_name(C));
            for (const auto& l : lines) pelmora::say("   " + l);
            bad |= !lines.empty();
        }
        return bad ? 1 : 0;
    });
}

}  // namespace check_expr_parts
