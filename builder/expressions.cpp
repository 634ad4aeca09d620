/*
 * Takes the eyes and the brows out of whole face drawings and stores them as separate parts. Both
 * finish functions start from the pair of pictures that face_images picks. finish_expressions
 * keeps the painted brows out of the changes it looks for around the eyes, while finish_brows
 * lifts the brows into transparent layers through blue_tint and layer. finish_brows has to clean
 * the face without brows first, because the opacity of its layers is measured against that face.
 */
#include "builder/expressions.hpp"

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "builder/parts_lib.hpp"
#include "builder/pictures.hpp"
#include "common/character.hpp"
#include "common/drawings.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/timing.hpp"

namespace expressions {

using namespace builder;

namespace {

using Eye = std::array<double, 4>;  // x, y, width, height

// The weights assume RGB channel order, not OpenCV's usual BGR.
cv::Mat _grey(const cv::Mat& rgb) {
    cv::Mat g;
    cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
    return g;
}

// k must be odd, or GaussianBlur throws; callers with a computed size set its lowest bit. The
// sigma of 0 lets OpenCV derive it from k.
cv::Mat _blur(const cv::Mat& m, int k) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(k, k), 0);
    return out;
}

// The sum over the channels of |a − b|.
cv::Mat _diff_sum(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat d;
    // In float the sum can reach 765 instead of saturating at 255.
    cv::absdiff(to_float(a), to_float(b), d);
    std::vector<cv::Mat> p;
    cv::split(d, p);
    return p[0] + p[1] + p[2];
}

// Where a picture is painted blue: blue > red + 60 and blue > green + 30.
cv::Mat _painted_blue(const cv::Mat& t) {
    std::vector<cv::Mat> p;
    cv::split(to_float(t), p);
    // The result is a 0/255 mask: (40, 90, 200) passes, while (100, 150, 170) fails because 170 is
    // not above 150 + 30.
    return (p[2] > p[0] + 60) & (p[2] > p[1] + 30);
}

std::vector<Eye> _eyes(const ojson& info) {
    std::vector<Eye> out;
    for (const auto& e : info["eyes"]) out.push_back(e.get<Eye>());
    return out;
}

// The components (8-connected) of a 0/255 mask that pass keep(label, area).
template <class Keep>
cv::Mat _components(const cv::Mat& m, Keep&& keep) {
    cv::Mat labels, stats, cents;
    const int n = cv::connectedComponentsWithStats(m != 0, labels, stats, cents, 8);
    cv::Mat out = cv::Mat::zeros(m.size(), CV_8U);
    std::vector<int> area(n);
    // Label 0 is the background and is skipped. The areas are all filled in before the first call
    // of keep.
    for (int i = 1; i < n; ++i) area[i] = stats.at<int>(i, cv::CC_STAT_AREA);
    for (int i = 1; i < n; ++i)
        if (keep(labels, i, area)) out.setTo(255, labels == i);
    return out;
}

cv::Mat _aligned(const cv::Mat& to, const fs::path& p) {
    return lipsync::align(to, pelmora::read_rgb(p));
}

}  // namespace

// Without a drawing of the face without brows, both results are the same cv::Mat data, so a caller
// must not paint into one of them in place.
std::pair<cv::Mat, cv::Mat> face_images(const fs::path& C, const cv::Mat& base,
                                        const std::optional<fs::path>& face_raw) {
    const cv::Mat src = face_raw ? _aligned(base, *face_raw) : base;
    const fs::path no_brows = C / "codex" / drawings::no_brows(face_raw.has_value());
    const cv::Mat nob = fs::is_regular_file(no_brows) ? _aligned(src, no_brows) : src;
    return {src, nob};
}

ojson finish_expressions(const fs::path& C, const cv::Mat& base,
                         const std::optional<fs::path>& face_raw, const ojson& info,
                         const std::vector<std::string>& names) {
    const auto [src, nob] = face_images(C, base, face_raw);
    const auto eyes = _eyes(info);
    // Three areas per eye: m is the ellipse that is pasted in any case, near is where changes are
    // looked for, and core is the eye itself, which a change must touch to count. An eye at (100,
    // 200) sized 50 x 40 gives half axes of 40 and 30, near from (94, 187) to (156, 258), and core
    // from (100, 204) to (150, 240).
    cv::Mat m = cv::Mat::zeros(base.size(), CV_32F), near = cv::Mat::zeros(base.size(), CV_8U),
            core = cv::Mat::zeros(base.size(), CV_8U);
    double tallest = 0;
    for (const auto& [x, y, w, h] : eyes) {
        cv::ellipse(m, cv::Point(static_cast<int>(x + w / 2), static_cast<int>(y + h / 2)),
                    cv::Size(static_cast<int>(0.8 * w), static_cast<int>(0.75 * h)), 0, 0, 360,
                    cv::Scalar(1.0), -1);
        cv::rectangle(near,
                      cv::Point(static_cast<int>(x - 0.12 * w), static_cast<int>(y - 0.32 * h)),
                      cv::Point(static_cast<int>(x + 1.12 * w), static_cast<int>(y + 1.45 * h)),
                      cv::Scalar(255), -1);
        cv::rectangle(core, cv::Point(static_cast<int>(x), static_cast<int>(y + 0.1 * h)),
                      cv::Point(static_cast<int>(x + w), static_cast<int>(y + h)), cv::Scalar(255),
                      -1);
        tallest = std::max(tallest, h);
    }
    // The lowest bit makes the kernel size odd: a tallest eye of 40 gives 16, then 17. Without
    // eyes it is 1, which blurs nothing.
    const int k = static_cast<int>(0.4 * tallest) | 1;
    m = _blur(m, k);
    ojson kinds = ojson::object();
    const fs::path out = C / "部品" / "表情";
    for (const auto& name : names) {
        const fs::path drawing = C / "codex" / drawings::expression(name),
                       tint = C / "codex" / drawings::expression_brows(name);
        // A name without a drawing gets no files and no entry in the result.
        if (!fs::is_regular_file(drawing)) continue;
        const cv::Mat im = _aligned(src, drawing);
        cv::Mat changed = (_diff_sum(im, nob) > 60) & near;
        if (fs::is_regular_file(tint)) {
            const cv::Mat t = _aligned(im, tint);
            // Blue counts as brow paint only where the tint picture also differs from the drawing,
            // so blue that the drawing already has, such as blue eyes, is not cut away.
            const cv::Mat brow = _painted_blue(t) & (_diff_sum(t, im) > 120);
            cv::Mat grown;
            cv::dilate(brow, grown, square(11));
            changed &= ~grown;
        }
        // Closing joins nearby fragments before the components are measured; otherwise thin
        // changes could each fall below the area limit.
        cv::morphologyEx(changed, changed, cv::MORPH_CLOSE, square(5));
        cv::dilate(changed, changed, square(5));
        const cv::Mat kept =
            _components(changed, [&](const cv::Mat& labels, int i, const std::vector<int>& area) {
                // The area is that of the grown mask. A large change that lies near the eye but
                // never reaches core is dropped.
                return area[i] >= 80 && cv::countNonZero((labels == i) & core) > 0;
            });
        // The maximum keeps the ellipse at its full weight even where the drawing changed nothing,
        // and adds the changed pieces with soft edges.
        const cv::Mat me = cv::max(m, _blur(weight(kept), k));
        pelmora::write_image(out / (name + ".png"), pelmora::to_u8(mix(nob, im, me)));
        pelmora::write_image(out / (name + "_範囲.png"), pelmora::to_u8(me * 255.0f));
        kinds[name] = {{character::PICTURE, "部品/表情/" + name + ".png"},
                       {character::AREA, "部品/表情/" + name + "_範囲.png"}};
    }
    return kinds;
}

cv::Mat blue_tint(const cv::Mat& img, const cv::Mat& tinted) {
    const cv::Mat t = lipsync::align(img, tinted);
    cv::Mat hsv;
    cv::cvtColor(t, hsv, cv::COLOR_RGB2HSV);
    std::vector<cv::Mat> h;
    cv::split(hsv, h);
    const cv::Mat diff = _diff_sum(t, img);
    const cv::Mat big = (diff > 150) & (h[1] > 150);
    const cv::Mat blue = _painted_blue(t) & (diff > 120);
    // Either test is enough: the hue test, backed by a strong difference and high saturation, or
    // plain blue with a smaller difference. The masks are 0/255 here, and the division makes the
    // result 0/1.
    const cv::Mat out = ((parts_lib::hue_mask(img, t, 120, 22, 30) != 0) & big) | blue;
    return out / 255;
}

namespace {

// The brows layer on a window that holds every pixel of the mask with room around it.
cv::Mat _layer_on(const cv::Mat& img, const cv::Mat& mask_in, const cv::Mat& lnob,
                  const cv::Mat& src) {
    // Small pieces (bits of eyelash painted too) dropped.
    cv::Mat mask;
    // Comparing with 0 lets callers pass a 0/1 mask from blue_tint or a 0/255 one.
    cv::morphologyEx(mask_in != 0, mask, cv::MORPH_CLOSE, square(7));
    int largest = 0;
    {
        cv::Mat labels, stats, cents;
        const int n = cv::connectedComponentsWithStats(mask, labels, stats, cents, 8);
        for (int i = 1; i < n; ++i) largest = std::max(largest, stats.at<int>(i, cv::CC_STAT_AREA));
    }
    if (largest > 0)
        mask = _components(mask, [&](const cv::Mat&, int i, const std::vector<int>& area) {
            // With a largest piece of 500 pixels, pieces under 100 are dropped.
            return area[i] >= 0.2 * largest;
        });
    // Opacity where the picture is darker than the face without brows.
    cv::Mat grown, eroded;
    cv::dilate(mask, grown, square(5));
    const cv::Mat m = _blur(weight(grown), 5);
    // Opacity begins 6 grey levels below the face and is full at 36: a face of 200 and a picture
    // of 179 give (21 - 6) / 30 = 0.5.
    cv::Mat a = cv::min(cv::max((lnob - to_float(_grey(img)) - 6) / 30, 0.0), 1.0);
    a = a.mul(m);
    // The brow's core filled evenly where that opacity is weak.
    cv::Mat colour = to_float(img);
    // The count also guarantees samples for what follows: each strong pixel is above 0.15 as well,
    // so av is not empty, and median_over has pixels to work on.
    if (const cv::Mat strong = a > 0.3; cv::countNonZero(strong) > 30) {
        std::vector<float> av;
        for (int y = 0; y < a.rows; ++y)
            for (int x = 0; x < a.cols; ++x)
                if (a.at<float>(y, x) > 0.15f) av.push_back(a.at<float>(y, x));
        const double ref_a = parts_lib::percentiles(av)[70];
        const cv::Vec3f ref = *parts_lib::median_over(img, strong);
        cv::erode(mask, eroded, square(3));
        const cv::Mat fill = _blur(weight(eroded), 5) * ref_a;
        // t is the share of the fill that the measured opacity lacks: a = 0.2 under a fill of 0.5
        // gives 0.6, and a at or above the fill gives 0. It must be taken before a is raised to
        // the fill below, or it would be 0 everywhere.
        cv::Mat t = cv::min(cv::max((fill - a) / cv::max(fill, 0.001), 0.0), 1.0);
        t.setTo(0, fill <= 0.02);
        a = cv::max(a, fill);
        // The reference colour may be fractional: it is mixed in float.
        cv::Mat t3, ref_img(img.size(), CV_32FC3, cv::Scalar(ref[0], ref[1], ref[2]));
        cv::merge(std::vector<cv::Mat>{t, t, t}, t3);
        // The more opacity had to be filled in, the more the pixel takes the reference colour, so
        // skin showing through a thin brow is not made opaque.
        colour = to_float(img).mul(cv::Scalar::all(1.0) - t3) + ref_img.mul(t3);
    }
    // Strands of hair in front of the brow.
    const cv::Mat strand = cv::min(cv::max((to_float(_grey(src)) - lnob - 8) / 18, 0.0), 1.0);
    // Where src is 17 levels brighter than the face without brows, strand is (17 - 8) / 18 = 0.5,
    // and an even area of it scales the opacity by 0.54. A full strand leaves 8 percent.
    a = a.mul(1.0f - 0.92f * _blur(strand, 3));
    // RGBA, clipped and truncated.
    std::vector<cv::Mat> p;
    cv::split(colour, p);
    p.push_back(a * 255.0f);
    cv::Mat out;
    cv::merge(p, out);
    return pelmora::to_u8(out);
}

}  // namespace

// All four pictures must have the same size, since one window is cut from each of them.
cv::Mat layer(const cv::Mat& img, const cv::Mat& mask_in, const cv::Mat& lnob, const cv::Mat& src) {
    // Away from the mask the layer is the picture, fully transparent: it is worked out only
    // around the mask (16 pixels reach further than any of its steps).
    std::vector<cv::Mat> p;
    cv::split(img, p);
    p.push_back(cv::Mat::zeros(img.size(), CV_8U));
    cv::Mat out;
    cv::merge(p, out);
    const cv::Rect win = pelmora::around(cv::boundingRect(mask_in), 16, img.size());
    // With an empty window the transparent copy of the picture is returned as it is.
    if (!win.empty()) _layer_on(img(win), mask_in(win), lnob(win), src(win)).copyTo(out(win));
    return out;
}

// Both ways of returning none come before the first write, so a face without usable brows leaves
// the brow folder untouched.
std::optional<ojson> finish_brows(const fs::path& C, const cv::Mat& base,
                                  const std::optional<fs::path>& face_raw, const ojson& info,
                                  const std::vector<std::string>& names) {
    auto [src, nob] = face_images(C, base, face_raw);
    const fs::path tint = C / "codex" / drawings::tint_brows(face_raw.has_value());
    if (!fs::is_regular_file(tint)) return std::nullopt;
    // The calm brows: the two largest blue regions.
    cv::Mat bm = blue_tint(src, pelmora::read_rgb(tint)) * 255;
    {
        cv::Mat labels, stats, cents;
        const int n = cv::connectedComponentsWithStats(bm, labels, stats, cents, 8);
        // n includes the background, so n - 1 is the number of regions; one or two are kept as
        // they are.
        if (n - 1 > 2) {
            std::vector<std::pair<int, int>> by_area;
            for (int i = 1; i < n; ++i) by_area.emplace_back(stats.at<int>(i, cv::CC_STAT_AREA), i);
            std::sort(by_area.begin(), by_area.end(), std::greater<>());
            cv::Mat keep = cv::Mat::zeros(bm.size(), CV_8U);
            for (int j = 0; j < 2; ++j) keep.setTo(255, labels == by_area[j].second);
            bm = keep;
        }
    }
    if (cv::countNonZero(bm) < 100) return std::nullopt;
    // The brow radius and where the eyes move.
    const auto eyes = _eyes(info);
    double mean_h = 0;
    for (const auto& e : eyes) mean_h += e[3] / eyes.size();
    // A mean eye height of 40 gives r = 13, an ellipse 27 pixels across that widens the brows by
    // 13 on each side. Without eyes r is 1.
    const int r = static_cast<int>(0.3 * mean_h) | 1;
    cv::Mat motion = cv::Mat::zeros(base.size(), CV_8U);
    // The union of what each blink picture changes against the base; blinks without a file are
    // skipped.
    for (const auto& b : lipsync::BLINKS)
        if (const fs::path p = C / "部品" / "口目" / (b + ".png"); fs::is_regular_file(p))
            motion |= cv::Mat(lipsync::diff_mask(base, pelmora::read_rgb(p), 20) * 255);
    cv::morphologyEx(motion, motion, cv::MORPH_CLOSE, square(9));
    cv::dilate(motion, motion, square(5));
    // The brow zone, off the moving eyes (a brow close to the eye stays brow).
    cv::Mat zone_m, near_brow;
    cv::dilate(bm, zone_m,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
    cv::dilate(bm, near_brow, square(7));
    // This has to come before the zone is built and before still is taken, because both treat the
    // remaining motion as off limits.
    motion &= ~near_brow;
    const cv::Mat zone = _blur(weight(zone_m).mul(1.0f - weight(motion)), 9);
    // Brow remnants painted out of the face without brows.
    const cv::Mat g = to_float(_grey(nob));
    cv::Mat around;
    // The wide median removes thin lines, so comparing the face with it shows brow remnants as
    // darker than their surroundings.
    cv::medianBlur(nob, around, 21);
    const cv::Mat still = motion == 0;
    // The usual skin colour of the brow zone; when no still pixel lies in the zone, the mean of
    // the whole smoothed face stands in.
    const cv::Vec3f skin = parts_lib::median_over(nob, (zone > 0.5) & still).value_or([&] {
        const cv::Scalar s = cv::mean(around);
        return cv::Vec3f(static_cast<float>(s[0]), static_cast<float>(s[1]),
                         static_cast<float>(s[2]));
    }());
    std::vector<cv::Mat> ap;
    cv::split(to_float(around), ap);
    cv::Mat on_skin = cv::Mat(base.size(), CV_8U, cv::Scalar(255));
    // All three channels must be within 25 of the skin colour, which keeps the repair off places
    // surrounded by hair or other colours.
    for (int c = 0; c < 3; ++c) on_skin &= cv::abs(ap[c] - skin[c]) < 25;
    const cv::Mat line = ((ap[0] + ap[1] + ap[2]) / 3 - g > 8) & (zone > 0.3) & still & on_skin;
    if (cv::countNonZero(line) > 0) {
        cv::Mat grown;
        // Grown so that the soft rim of a remnant is replaced too and does not bleed into the
        // inpainted skin.
        cv::dilate(line, grown, square(5));
        cv::Mat cleaned;
        cv::inpaint(nob, grown, cleaned, 5, cv::INPAINT_TELEA);
        // nob is pointed at the new picture, not painted over, because it may share its pixels
        // with src.
        nob = cleaned;
    }
    // Taken after the cleaning: a remnant left in this grey would lower the opacity of each brow
    // layer at that spot.
    const cv::Mat lnob = to_float(_grey(nob));
    // The parts.
    const fs::path out = C / "部品" / "眉";
    pelmora::write_image(out / "眉なし.png", nob);
    pelmora::write_image(out / "範囲.png", pelmora::to_u8(zone * 255.0f));
    pelmora::write_image(out / "ふつう.png", layer(src, bm, lnob, src));
    ojson kinds = {{"ふつう", "部品/眉/ふつう.png"}};
    for (const auto& name : names) {
        const fs::path drawing = C / "codex" / drawings::expression(name),
                       tint = C / "codex" / drawings::expression_brows(name);
        // An expression needs both its drawing and its brow tint; otherwise it gets no entry here.
        if (!fs::is_regular_file(drawing) || !fs::is_regular_file(tint)) continue;
        const cv::Mat e = _aligned(src, drawing);
        // The tint is lined up with the already aligned drawing, so mask and drawing match.
        // Opacity is measured against the same cleaned face as for the calm brows, so the layers
        // all fit that one picture.
        pelmora::write_image(out / (name + ".png"),
                             layer(e, blue_tint(e, pelmora::read_rgb(tint)), lnob, src));
        kinds[name] = "部品/眉/" + name + ".png";
    }
    ojson j = ojson::object();
    j[character::NO_BROWS] = "部品/眉/眉なし.png";
    j[character::AREA] = "部品/眉/範囲.png";
    j[character::KINDS] = kinds;
    return j;
}

}  // namespace expressions
