/*
 * Turns one Character's drawings, masks and layers into the files of a finished character folder.
 * The small helpers convert between float masks in 0..1 and 8-bit pictures, and measure crop
 * boxes. The writer runs in a fixed order: drawings first, then the mouth and eye parts built from
 * them, whose measured boxes steer the bangs crop, the left/right hair split and the expression
 * and brow areas. char.json comes last and ties the pieces together with paths relative to the
 * folder.
 */
#include <opencv2/imgproc.hpp>

#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "lipsync/parts.hpp"
#include "tests/doubles/chargen.hpp"

namespace chargen {
namespace {

namespace fs = std::filesystem;
using pelmora::ojson;

// Also accepts the 0/255 result of a comparison such as `front > 0.5`: multiplying 8-bit 255 by
// 255 saturates at 255, so the mask is unchanged.
cv::Mat _grey(const cv::Mat& f) {
    return pelmora::to_u8(f * 255.0);
}

// The colours are not multiplied by alpha. The mask goes through _grey because cv::merge needs all
// channels at the same depth.
cv::Mat _rgba(const cv::Mat& rgb, const cv::Mat& alpha) {
    std::vector<cv::Mat> ch;
    cv::split(rgb, ch);
    ch.push_back(_grey(alpha));
    cv::Mat out;
    cv::merge(ch, out);
    return out;
}

cv::Mat _alpha(const cv::Mat& rgba) {
    cv::Mat a;
    cv::extractChannel(rgba, a, 3);
    a.convertTo(a, CV_32F, 1.0 / 255);
    return a;
}

// The box around a mask's pixels grown by `grow`, clamped to the picture.
cv::Rect _grown(const cv::Mat& mask, int grow) {
    // An empty mask gives an empty rectangle at the origin, which growing by 40 and clamping turns
    // into a 40 × 40 corner box. Callers therefore have to make sure the mask holds something.
    cv::Mat bin = mask > 0.5;
    const cv::Rect r = cv::boundingRect(bin);
    return cv::Rect(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow) &
           cv::Rect(0, 0, mask.cols, mask.rows);
}

// Stores corners, not a size, with right and bottom exclusive: x 10, y 20, width 30, height 40
// becomes [10, 20, 40, 60].
ojson _box(const cv::Rect& r) {
    return ojson::array({r.x, r.y, r.x + r.width, r.y + r.height});
}

}  // namespace

void write_character_folder(const Character& c, const fs::path& dir, const FolderOptions& opt) {
    using pelmora::write_image;
    const Params& p = c.params();
    const bool bangs = p.bangs, long_hair = c.has_long_hair(), tied = p.hair == Hair::tied;
    // Tied hair is cut at the roots, and this suffix marks its file and folder names. The path
    // under 髪の後ろ in char.json uses it too, so both must change together.
    const std::string root = tied ? "_根本" : "";
    const fs::path codex = dir / "codex", parts = dir / "部品";
    // Brows and expressions are drawn on a face that no bangs cover. A character without bangs
    // already has one, so its files go straight into codex.
    const fs::path face_dir = bangs ? codex / "前髪なし" : codex;
    fs::create_directories(codex / "表情");

    const cv::Mat base = c.draw();
    write_image(dir / "基準.png", base);
    pelmora::write_file_atomic(codex / "髪型.txt", hair_text(p.hair) + "\n");

    // The drawings, as the drawing tool would have made them.
    for (auto m : {"a", "i", "u", "e", "o"})
        write_image(codex / (std::string(m) + ".png"), c.draw({.mouth = m}));
    for (auto e : {"blink_half", "blink_closed"})
        write_image(codex / (std::string(e) + ".png"), c.draw({.eyes = e}));
    write_image(codex / ("長い髪なし" + root + ".png"), c.draw({.long_hair = false}));
    write_image(codex / ("長い髪を塗り分け" + root + ".png"), c.draw({.tint_long_hair = true}));
    if (bangs) {
        write_image(codex / "前髪なし" / "前髪なし.png", c.draw({.bangs = false}));
        write_image(codex / "前髪を緑.png", c.draw({.tint_bangs = true}));
        for (auto e : {"blink_half", "blink_closed"})
            write_image(codex / "前髪なし" / (std::string(e) + ".png"),
                        c.draw({.eyes = e, .bangs = false}));
    }
    // Brow and expression drawings come from the face picture (without bangs when it has them).
    write_image(face_dir / "眉を青.png", c.draw({.bangs = !bangs, .tint_brows = true}));
    // `!bangs` switches the bangs off for a character that has them and otherwise leaves the flag
    // at its default, true.
    write_image(face_dir / "眉なし.png", c.draw({.bangs = !bangs, .brows = false}));
    for (const auto& e : opt.expressions) {
        write_image(codex / "表情" / (e + ".png"), c.draw({.expr = e, .bangs = !bangs}));
        write_image(codex / "表情" / (e + "_眉を青.png"),
                    c.draw({.expr = e, .bangs = !bangs, .tint_brows = true}));
    }

    // Mouth and eye parts, exactly as a build makes them.
    lipsync::build_parts(dir / "基準.png", codex, parts / "口目");
    const auto info = pelmora::read_json(parts / "口目" / "parts.json");
    const auto eyes = info["eyes"].get<std::vector<lipsync::Box>>();

    // Bangs: the crop record, the layer drawn on it, and the finished layer fading in at the top.
    ojson bangs_json = nullptr;
    if (bangs) {
        cv::Mat area = c.bangs_mask();
        // Filling the eye boxes into the mask makes the crop take in both eyes, even where the
        // bangs don't reach them.
        for (const auto& b : eyes) cv::rectangle(area, b.rect(), cv::Scalar(1.0), -1);
        const cv::Rect box = _grown(area, 40);
        fs::create_directories(codex / "前髪");
        write_image(codex / "前髪" / "切り出し拡大.png", crop_enlarged(base, box, 1024));
        pelmora::write_file_atomic(codex / "前髪" / "crop.json", pelmora::json_line(_box(box)));
        const cv::Mat layer = c.bangs_layer();
        // Uses the same box and long side as the crop of the base picture, so the two images match
        // pixel for pixel.
        write_image(codex / "前髪" / "前髪.png", crop_enlarged(layer, box, 1024));
        cv::Mat a = _alpha(layer);
        const cv::Rect r = cv::boundingRect(cv::Mat(a > 0.5));
        // With the top at row 200 and a height of 100, the fade ends at row 230: row 200 gets 0,
        // row 215 gets 0.5 and row 230 onward keeps its alpha. For a height under 4 the fade has
        // no rows, and the division is never reached.
        const int top = r.y, fade_end = r.y + static_cast<int>(0.3 * r.height);
        for (int y = 0; y < a.rows; ++y)
            a.row(y) *= y < top         ? 0.0
                        : y >= fade_end ? 1.0
                                        : static_cast<double>(y - top) / (fade_end - top);
        std::vector<cv::Mat> ch;
        cv::split(layer, ch);
        // The layer's own alpha is dropped here so that _rgba can append the faded one.
        ch.pop_back();
        cv::Mat rgb;
        cv::merge(ch, rgb);
        write_image(parts / "前髪.png", _rgba(rgb, a));
        bangs_json = {{"前髪なし", "codex/前髪なし/前髪なし.png"},
                      {"緑", "codex/前髪を緑.png"},
                      {"部品", "部品/前髪.png"}};
    }

    // Long hair: crops by side, the layers drawn on them, and the assembled parts.
    if (long_hair) {
        const fs::path crops_dir = codex / ("長い髪" + root), out = parts / "長い髪";
        fs::create_directories(crops_dir);
        fs::create_directories(out);
        // back_all includes back hair hidden by the body, so the crops below cover the whole
        // layer, while 範囲_後ろ.png marks only the visible part.
        const cv::Mat front = c.front_hair_mask(), back_all = _alpha(c.back_hair_layer());
        write_image(crops_dir / "範囲_前.png", _grey(front > 0.5));
        write_image(crops_dir / "範囲_後ろ.png", _grey(c.back_hair_mask() > 0.5));
        // The mouth is stored as x, y, width, height, so x 480 and width 64 split the picture at
        // column 512. That column belongs to the right side, and no column belongs to both.
        const int mid = info["mouth"][0].get<int>() + info["mouth"][2].get<int>() / 2;
        const cv::Mat tint = c.draw({.tint_long_hair = true});
        ojson crops = ojson::object();
        for (const auto& [side, cols] :
             {std::pair<std::string, cv::Range>{"左", cv::Range(0, mid)},
              std::pair<std::string, cv::Range>{"右", cv::Range(mid, base.cols)}}) {
            cv::Mat hair = cv::max(front, back_all);
            cv::Mat keep = cv::Mat::zeros(hair.size(), CV_32F);
            keep.colRange(cols).setTo(1.0);
            hair = hair.mul(keep);
            // A side without hair gets no files and no entry in crops.json; _grown would otherwise
            // return a meaningless corner box.
            if (cv::countNonZero(hair > 0.5) == 0) continue;
            const cv::Rect box = _grown(hair, 40);
            crops[side] = _box(box);
            write_image(crops_dir / ("切り出し_" + side + ".png"), crop_enlarged(base, box, 1536));
            write_image(crops_dir / ("塗り_" + side + ".png"), crop_enlarged(tint, box, 1536));
            write_image(crops_dir / ("前_" + side + ".png"),
                        crop_enlarged(c.front_hair_layer(), box, 1536));
            write_image(crops_dir / ("後ろ_" + side + ".png"),
                        crop_enlarged(c.back_hair_layer(), box, 1536));
        }
        pelmora::write_file_atomic(crops_dir / "crops.json", pelmora::json_line(crops));

        const cv::Mat body = c.draw({.long_hair = false}), shape = c.body_shape_mask();
        write_image(out / "本体.png", body);
        write_image(out / "本体の形.png", _grey(shape));
        write_image(out / "前の髪.png", c.front_hair_layer());
        write_image(out / "後ろ髪.png", c.back_hair_layer());
        pelmora::write_file_atomic(out / "背景色.json",
                                   pelmora::json_line(ojson::array({255, 255, 255})));
        // The still composite: background, back hair, body (inside its shape), front hair.
        cv::Mat canvas(base.size(), CV_32FC3, cv::Scalar::all(255)), bf, ff, bodyf;
        // Blends one layer onto the canvas by its straight alpha: 55 at alpha 0.25 over 255 gives
        // 255 × 0.75 + 55 × 0.25 = 205. The canvas stays float until it is written, so rounding
        // happens once.
        auto over = [&](const cv::Mat& rgba) {
            cv::Mat rgb, a = _alpha(rgba);
            cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
            rgb.convertTo(rgb, CV_32FC3);
            cv::Mat a3;
            cv::merge(std::vector<cv::Mat>{a, a, a}, a3);
            canvas = canvas.mul(cv::Scalar::all(1.0) - a3) + rgb.mul(a3);
        };
        over(c.back_hair_layer());
        over(_rgba(body, shape));
        over(c.front_hair_layer());
        write_image(out / "重ねた結果.png", pelmora::to_u8(canvas));
    }

    // Expression parts: each expression's eyes on the face without brows, and where it applies.
    fs::create_directories(parts / "表情");
    fs::create_directories(parts / "眉");
    // Serves as the reference for the differences below and as the brow parts' base picture.
    const cv::Mat nob = c.draw({.bangs = !bangs, .brows = false});
    cv::Mat eye_weight = cv::Mat::zeros(base.size(), CV_32F);
    int tallest = 0;
    for (const auto& [x, y, w, h] : eyes) {
        // The sizes are half-axes, so an eye of 100 × 60 gets an ellipse 160 wide and 90 high,
        // reaching past the box on every side.
        cv::ellipse(eye_weight, cv::Point(x + w / 2, y + h / 2),
                    cv::Size(static_cast<int>(0.8 * w), static_cast<int>(0.75 * h)), 0, 0, 360,
                    cv::Scalar(1.0), -1);
        tallest = std::max(tallest, h);
    }
    // GaussianBlur needs an odd kernel, which `| 1` ensures: a tallest eye of 60 gives 24, then
    // 25. With no eyes it is 1, still valid.
    const int k = static_cast<int>(0.4 * tallest) | 1;
    cv::GaussianBlur(eye_weight, eye_weight, cv::Size(k, k), 0);
    ojson kinds = ojson::object();
    for (const auto& e : opt.expressions) {
        // Drawn without brows, like nob, so that brow changes stay out of the difference; they
        // have their own layers below.
        const cv::Mat eyes_on = c.draw({.expr = e, .bangs = !bangs, .brows = false});
        cv::Mat diff;
        cv::absdiff(eyes_on, nob, diff);
        cv::cvtColor(diff, diff, cv::COLOR_RGB2GRAY);
        cv::Mat changed;
        cv::Mat(diff > 0).convertTo(changed, CV_32F, 1.0 / 255);
        cv::GaussianBlur(changed, changed, cv::Size(k, k), 0);
        // The maximum keeps the whole eye area even where an expression leaves it unchanged, adds
        // changes elsewhere on the face, and can't exceed 1 as a sum could.
        const cv::Mat me = cv::max(eye_weight, changed);
        write_image(parts / "表情" / (e + ".png"), eyes_on);
        write_image(parts / "表情" / (e + "_範囲.png"), _grey(me));
        kinds[e] = {{"絵", "部品/表情/" + e + ".png"}, {"範囲", "部品/表情/" + e + "_範囲.png"}};
    }

    // Brow parts: the face without brows, the brow zone, and one brow layer per expression.
    write_image(parts / "眉" / "眉なし.png", nob);
    const cv::Mat calm = c.brow_mask();
    // Sets how far the zone reaches beyond the calm brows: a tallest eye of 60 gives 18, then 19,
    // and so a 39 × 39 element.
    const int r = static_cast<int>(0.3 * tallest) | 1;
    cv::Mat zone;
    cv::dilate(calm, zone,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
    cv::GaussianBlur(zone, zone, cv::Size(9, 9), 0);
    write_image(parts / "眉" / "範囲.png", _grey(zone));
    const cv::Vec3b bc = c.brow_colour();
    // One flat colour fills the picture, so a brow's shape and soft edges come from alpha alone.
    const cv::Mat brow_rgb(base.size(), CV_8UC3, cv::Scalar(bc[0], bc[1], bc[2]));
    write_image(parts / "眉" / "ふつう.png", _rgba(brow_rgb, calm));
    ojson brow_kinds = {{"ふつう", "部品/眉/ふつう.png"}};
    for (const auto& e : opt.expressions) {
        write_image(parts / "眉" / (e + ".png"), _rgba(brow_rgb, c.brow_mask(e)));
        brow_kinds[e] = "部品/眉/" + e + ".png";
    }

    ojson j = ojson::object();
    j["基準"] = "基準.png";
    j["口目"] = "部品/口目";
    j["髪の後ろ"] = "codex/長い髪なし" + root + ".png";
    j["前髪"] = bangs_json;
    j["長い髪"] = long_hair ? ojson("部品/長い髪") : ojson(nullptr);
    j["髪型"] = hair_text(p.hair);
    j["長い髪の切り方"] = tied ? "根本" : "あご";
    // Without expressions the whole entry is left out, while the brow entry below is still
    // written.
    if (!opt.expressions.empty()) {
        ojson ex = ojson::object();
        ex["元"] = bangs ? "codex/前髪なし/前髪なし.png" : "基準.png";
        ex["前髪の下に貼る"] = bangs;
        ex["種類"] = kinds;
        // The laughing-eye settings need both of these expressions, so a folder drawn with a
        // shorter list may lack them.
        if (kinds.contains("にっこり") && kinds.contains("喜び"))
            ex["笑い目"] = {{"にっこりの割合", 0.7}, {"大笑いのしきい値", 0.8}};
        j["表情"] = ex;
    }
    j["眉"] = {
        {"眉なし", "部品/眉/眉なし.png"}, {"範囲", "部品/眉/範囲.png"}, {"種類", brow_kinds}};
    // Written after everything it refers to, so the paths in it already have their files.
    pelmora::write_file_atomic(dir / "char.json", pelmora::json_indent(j, 1));
}

}  // namespace chargen
