#pragma once
// The test character generator: draws a front-facing anime-style bust on a white background
// and every variant a drawing tool is asked for, and knows its own ground truth (mouth and
// eye boxes, bangs, long-hair and brow masks, the hair layers).
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace chargen {

enum class Hair { loose, tied, short_hair };
Hair hair_from_text(const std::string& s);  // "loose", "tied", "short"
std::string hair_text(Hair h);

struct Params {
    Hair hair = Hair::loose;
    bool bangs = true;
    bool light_hair = false;     // light (blonde-ish) instead of dark hair
    bool white_clothes = false;  // clothes nearly as white as the background
    int width = 1024, height = 1536;
    unsigned seed = 1;
    cv::Scalar background = cv::Scalar::all(255);  // the plain background's colour (RGB)
};

// One drawing: which mouth, eyes and expression, and which of the tool's edits apply.
struct Variant {
    std::string mouth = "closed";  // closed, a, i, u, e, o
    std::string eyes = "open";     // open, blink_half, blink_closed
    std::string expr;              // "" or one of EXPRESSIONS
    bool long_hair = true;  // false: the long hair removed (chin cut, or from the roots when tied)
    bool bangs = true;      // false: the character without bangs
    bool brows = true;      // false: without brows
    bool tint_bangs = false;      // bangs painted pure green
    bool tint_long_hair = false;  // long hair green in front of the body, blue behind
    bool tint_brows = false;      // brows painted pure blue
};

// The fifteen expression names in build order.
extern const std::vector<std::string> EXPRESSIONS;

class Character {
  public:
    explicit Character(Params p);
    const Params& params() const { return p_; }
    cv::Size size() const { return {p_.width, p_.height}; }

    // The picture of a variant, 8-bit RGB.
    cv::Mat draw(const Variant& v = {}) const;

    // Ground truth, exact (from drawings without any misalignment).
    cv::Rect mouth_box() const;                 // where any mouth drawing differs from the base
    std::array<cv::Rect, 2> eye_boxes() const;  // where the blinks differ, left eye first
    cv::Mat bangs_mask() const;                 // float 0..1
    cv::Mat front_hair_mask() const;            // long hair in front of the body
    cv::Mat back_hair_mask() const;             // long hair behind the body, as visible
    cv::Mat brow_mask(const std::string& expr = "") const;  // brows of an expression ("" calm)
    cv::Mat body_shape_mask() const;                        // the figure without its long hair
    cv::Mat figure_mask() const;  // everything drawn over the background (float 0..1)
    cv::Vec3b brow_colour() const;

    // Layers, RGBA with straight alpha at the picture's size.
    cv::Mat bangs_layer() const;
    cv::Mat front_hair_layer() const;
    cv::Mat back_hair_layer() const;  // the whole back hair, also where the body hides it

    bool has_long_hair() const { return p_.hair != Hair::short_hair; }

    struct Scene;  // the drawing's fixed elements (internal)

  private:
    Params p_;
    std::shared_ptr<const Scene> scene_;
};

// What a drawing tool returns: the picture slightly shifted (pixels), scaled and rotated
// (degrees) about its centre, then resized to `out` (the tool's own picture size).
cv::Mat as_drawn(const cv::Mat& img, double dx, double dy, double scale, double angle,
                 cv::Size out);
// What an image model returns at its own picture size `out`: the picture scaled to fit inside
// and centred, the rest filled with the colour of the picture's border (per channel, the
// median; a layer's transparent border stays transparent).
cv::Mat reframed(const cv::Mat& img, cv::Size out);
// The tool's own size for a reference of this size: of 1024 × 1024, 1024 × 1536 and 1536 × 1024
// the one nearest in proportions.
cv::Size model_size(cv::Size ref);
// A picture or layer cut to box and enlarged so its longest side is `long_side` (sides
// rounded to the nearest integer, halves to even), as the drawing tool gets its crops.
cv::Mat crop_enlarged(const cv::Mat& img, const cv::Rect& box, int long_side);

}  // namespace chargen

namespace chargen {

struct FolderOptions {
    std::vector<std::string> expressions = EXPRESSIONS;  // which expressions to draw
};

// Writes a complete character folder from the generator's own layers: 基準.png, the drawings
// under codex/, 部品/口目 (made by build_parts), the bangs layer, the long-hair parts, the
// expression and brow parts, and char.json.
void write_character_folder(const Character& c, const std::filesystem::path& dir,
                            const FolderOptions& opt = {});

}  // namespace chargen
