#pragma once
// One character as layers and weight maps, and the composition of one deformed frame.
// Every movement is a backward source map whose strength is set by a weight map.
#include <array>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/character.hpp"
#include "common/json_forms.hpp"
#include "common/recent.hpp"

namespace rig {

namespace fs = std::filesystem;

// A box: row range and column range, half-open. An empty box has y0 >= y1 or x0 >= x1.
struct Box {
    int y0 = 0, y1 = INT_MAX, x0 = 0, x1 = INT_MAX;
    bool empty() const { return y0 >= y1 || x0 >= x1; }
    // The box cut to a picture of the given size, as a rectangle.
    cv::Rect rect(cv::Size s) const;
    bool operator==(const Box&) const = default;
};
inline const Box ALL{};
inline constexpr double FACE_BANG = 0.55;

// t = clip((x - e0) / (e1 - e0), 0, 1); t² (3 - 2t), element by element (float).
cv::Mat smoothstep(double e0, double e1, const cv::Mat& x);
double smoothstep(double e0, double e1, double x);
// A full-size weight the same along each row: clip((y − y0) / span, 0, 1) to the power p.
cv::Mat row_power(int W, int H, double y0, double span, double p);
// The smallest box holding every non-zero value of m (its first channel); empty when none.
Box bounding_box(const cv::Mat& m);
// A float copy of base where, inside box, values become base × (1 − a) + top × a.
cv::Mat mix_in_box(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, const Box& box);
// base as 8 bits; inside bounding_box(a): base × (1 − a) + t × a stored to 8 bits (t = top, or the
// per-channel minimum of base and top when dark).
cv::Mat over_layer(const cv::Mat& base, const cv::Mat& top, const cv::Mat& a, bool dark = false);

// An 8-bit picture with a floating-point patch over part of it: pixels inside r come from the
// patch, the others from img. An empty r means no patch.
struct Patched {
    cv::Mat img;    // CV_8UC3, full size
    cv::Rect r;     // the patch's place
    cv::Mat patch;  // CV_32FC3, r.size()
    // The whole picture in 8 bits (the patch truncated).
    cv::Mat u8() const;
};

// Half-open column ranges of one row, in order.
using Runs = std::vector<std::pair<int, int>>;
// Per picture row, the ranges that hold every non-zero value of a weight map (ranges closer
// than a few pixels are joined).
using Spans = std::vector<Runs>;
Spans row_spans(const cv::Mat& w);
// The ranges of non-zero values among p[x0] … p[x1 − 1], appended to out.
void nonzero_runs(const float* p, int x0, int x1, Runs& out, int join = 0);
// Where a weight map is not 0, kept so that the columns within g pixels of it (along rows and
// across them) are found quickly for any row: levels[k][y] holds the ranges of rows y to
// y + 2^k − 1 together.
struct Band {
    std::vector<Spans> levels;
    Band() = default;
    explicit Band(const cv::Mat& w);
    // The columns of row y within g pixels of a non-zero value, cut to [0, width), appended
    // to out (which must hold nothing past them) in order and apart.
    void near(int y, int g, int width, Runs& out) const;
};
// n pixels of the picture o (8-bit RGB) behind which lies the back hair b with alpha k
// (b is read only where k is not 0), where the body shape is s: the hair over the picture
// gives the canvas, and o becomes canvas × (1 − s) + o × s, truncated to 8 bits. Where s is
// 1, or s and k are both 0, this is o itself.
void behind_body(uchar* o, const uchar* b, const float* k, const float* s, int n);
// Per pixel (x, y) of a weight map w, what w sampled bilinearly from its 2 × 2 block (to the
// right and below, replicated at the edges) can be: 0 or 1 when the block holds only that
// value (any sample of it is then exactly that value), else BLOCK_MIXED.
inline constexpr uchar BLOCK_MIXED = 2;
// pelmora::remap_cells gives, per pixel of a remap, the code of the block it reads.
cv::Mat block_codes(const cv::Mat& w);
// An n × n structuring element of ones.
inline cv::Mat square_kernel(int n) {
    return cv::Mat::ones(n, n, CV_8U);
}
// A rectangle grown by g on every side and cut to a picture of the given size.
cv::Rect grow_rect(const cv::Rect& r, int g, cv::Size size);

// A backward map: for each output pixel the source position.
struct Map {
    cv::Mat x, y;  // CV_32F, H × W
    // Per picture row, the largest distance of a source position from its pixel, when known.
    std::vector<float> row_reach;
};

// The trunk map one run of a row at a time, each value as the full map has it: computed from
// the pose for the default map, read from a map made in full otherwise.
struct TrunkRows {
    Map full;  // when set, the map itself
    double m[6]{};
    float m0 = 0, m3 = 0, sh = 0, inv = 0, breath = 0;
    // q at x0 … x1 − 1 of row y into qx and qy (from their first element on).
    void operator()(int y, int x0, int x1, float* qx, float* qy) const;
};

struct HeadPose {
    double ang = 0, tx = 0, ty = 0;  // degrees (clockwise on screen), px right, px down
};
struct BodyPose {
    double ang = 0, tx = 0, breath = 0;  // degrees (counter-clockwise), px right, px up
};
// Horizontal hair displacement (px) of a picture row.
using Sway = std::function<double(double y)>;
// Expression strengths by name, in the order given (ties go to the first).
using Strengths = std::vector<std::pair<std::string, double>>;

// Expressions that switch instead of fading, and the blush.
extern const std::vector<std::string> SNAP_EXPR;
inline constexpr double BLUSH = 0.55;
inline constexpr std::array<double, 3> BLUSH_COLOR = {1.0, 0.62, 0.66};

struct FrameArgs {
    cv::Mat f;  // this frame's face picture
    HeadPose head;
    Sway sway;
    BodyPose body;
    double bsway = 0;
    std::string eye;                  // "", "blink_half", "blink_closed"
    Sway back_sway;                   // none: sway is used
    std::optional<Strengths> expr;    // expression strengths
    std::optional<cv::Point2d> face;  // face features shift px
    double face_bang = FACE_BANG;
};

// Where the tint picture shows the hue (0..179 scale) and the base does not, in 8-connected
// regions of more than min_area pixels (0/1).
cv::Mat hue_region(const cv::Mat& base, const cv::Mat& tinted, int hue, int tol, int min_area);

// The chin line (a row) of the mouth and eye boxes of parts.json, as a rig has it.
double chin_line(const pelmora::ojson& info);

// What one character's rig is made of: its pictures and folders as char.json names them.
struct Layers {
    fs::path parts, under;  // the parts folder; the picture behind the hair
    std::string fill =
        "inpaint";  // behind the hair when there are no long-hair parts: "inpaint" or "codex"
    std::optional<fs::path> bangs, bangs_tint,
        bangs_layer;                   // drawn without bangs, bangs in green, the layer
    std::optional<fs::path> longhair;  // the long-hair parts folder
    fs::path char_dir;                 // where the paths below start
    pelmora::ojson expressions, brows;  // char.json's 表情 and 眉; null when the character has none
    // The layers of a checked character folder.
    static Layers of(const character::Character& c);
};

class FrameMaps;
struct Also;
struct Coverage;

class Rig {
  public:
    // The rig's base: the parts, the picture behind the hair (long-hair parts replace the fill
    // behind it), and the bangs drawn out of the picture when there are bangs. add_layers then
    // adds the other layers; the two are apart so that work on the base's face can start first.
    explicit Rig(const Layers& l);
    // Every further layer the character has. A new kind of layer is added here and nowhere else.
    void add_layers(const Layers& l);

    // parts_dir: the parts folder; under_path: the picture behind the hair; fill: "inpaint" or
    // "codex"; bangs/bangs_tint: the picture without bangs and the bangs tint picture.
    Rig(const fs::path& parts_dir, const fs::path& under_path, const std::string& fill = "inpaint",
        const std::optional<fs::path>& bangs = std::nullopt,
        const std::optional<fs::path>& bangs_tint = std::nullopt);

    // The head map inside the head weight's box only (it is the pixel grid elsewhere).
    Map head_patch(const HeadPose& h) const;
    // The trunk map; replaceable (the still sheet renders without trunk motion). It gets the
    // rig it serves, so a rig can be moved or copied with it. Empty: default_body_map.
    std::function<Map(const Rig&, const BodyPose&)> body_map;
    Map trunk_map(const BodyPose& b) const {
        return body_map ? body_map(*this, b) : default_body_map(b);
    }
    Map default_body_map(const BodyPose& b) const;
    // The trunk map by rows, without making it in full where it is the default one.
    TrunkRows trunk_rows(const BodyPose& b) const;
    // A trunk map without trunk motion and without the enlargement.
    static Map no_trunk_motion(const Rig& r, const BodyPose&) { return r.plain_grid(); }
    Map plain_grid() const;  // the pixel grid itself: no trunk motion, no enlargement

    // Hair layers.
    void use_longhair(const fs::path& folder);
    static cv::Mat green_mask(const cv::Mat& base, const cv::Mat& tinted);
    void build_bangs(const fs::path& bangs, const fs::path& bangs_tint);
    // A finished bangs layer replaces the bangs' picture and alpha.
    void use_bangs_layer(const fs::path& rgba);
    // Face layers.
    void use_brows(const fs::path& char_dir, const pelmora::ojson& spec);
    void use_expressions(const fs::path& char_dir, const pelmora::ojson& spec);
    struct BrowLayer {
        cv::Mat colour, alpha;  // float
    };
    // The brows for these expression strengths, full size and 0 outside brow_box; with `part`,
    // only that part is made (the rest of the layer is left unset).
    BrowLayer brow_layer(const std::optional<Strengths>& expr,
                         const std::optional<cv::Rect>& part = std::nullopt) const;
    // The strongest expression mixed into an 8-bit picture; only its box becomes a patch.
    Patched mix_expr(const cv::Mat& img, const std::optional<Strengths>& expr) const;
    bool has_bangs() const { return !bangs_.bang_a.empty(); }
    bool has_brows() const { return !brows_.kinds.empty(); }

    // The rig whose frames are the figure's alpha (in each channel of an 8-bit picture, 255 where
    // the figure is): this frozen rig with every picture replaced by its coverage, so that the
    // alpha goes through exactly the maps and blends that move the pixels. `figure` is the base
    // picture's matte (8-bit, three equal channels); the pictures behind the hair and under the
    // bangs get their own mattes over bg; the hair layers, cut from the picture, cover what the
    // picture's matte does (under their own alphas); brows and expressions, which only change the
    // face inside the figure, are left out. Its frames take the same arguments as this rig's, with
    // the face picture set to `figure` and no expression.
    Rig alpha_rig(const cv::Mat& figure, cv::Vec3b bg) const;

    // Ready for frames. Expression morphs are made for the expressions in `shown` only (for
    // every one when not given): frames must show no other.
    void freeze(const std::set<std::string>* shown = nullptr);
    cv::Mat frame(const FrameArgs& a) const;
    // What frame_and_alpha draws the alpha with, for alpha_rig(figure, bg).
    Coverage coverage(const cv::Mat& figure, cv::Vec3b bg) const;
    // The frame, and the figure's alpha drawn through the same maps: exactly what frame() gives,
    // and the first channel of what alpha_rig(figure, bg).frame() gives with the face picture
    // `figure` and no expression; for little more than one frame's maps.
    std::pair<cv::Mat, cv::Mat> frame_and_alpha(const FrameArgs& a, const Coverage& cover) const;
    void debug(const fs::path& path) const;

    static cv::Mat shift_tolerant_diff(const cv::Mat& a, const cv::Mat& b, int r = 6, int step = 2);
    cv::Mat hair_color_mask(const cv::Mat& m) const;
    static cv::Mat layer_alpha(const cv::Mat& m);
    void build_face_field(const pelmora::ojson& info, double mx, double my, double mw, double mh,
                          const std::array<cv::Point2d, 2>& eyes, double ax = 0.85,
                          double ay = 0.95, double fall = 1.7);

    // What the rig is made of, layer by layer. Each is filled by its loader and read by frame();
    // other code reads them through the accessors below.
    //
    // The base (the constructor): the parts folder, the base picture and where its features
    // are, the picture behind the hair, and the weights every frame uses.
    struct Base {
        fs::path parts_dir;
        pelmora::ojson info;  // parts.json
        cv::Mat picture;      // the base picture (the parts folder's closed.png)
        int W = 0, H = 0;
        double d = 0, cx = 0, chin = 0, shoulder = 0;  // d: the distance between the eyes
        cv::Point2d pivot, hip, eye_mean;
        std::array<cv::Point2d, 2> eye_centres;
        cv::Mat w_head, under, hair_a, hair_fill, w_sway, eyes_mask, w_face, cheek;
    };
    // The long hair (use_longhair): the front layer, the back layer and its alpha, and the body
    // shape the back hair goes behind.
    struct LongHair {
        cv::Mat hair_img, back_img, back_a, body_shape;
    };
    // The bangs (build_bangs, use_bangs_layer): alpha, picture, the fill under them, their sway
    // weight, and the face under them by eye state ("" open).
    struct Bangs {
        cv::Mat bang_a, bang_img, bang_fill, w_bang;
        std::map<std::string, cv::Mat> bang_under;
    };
    // The brows (use_brows): the face without them, their zone, each kind (kept only inside
    // brow_box: where some kind's alpha is not 0).
    struct Brows {
        cv::Mat brow_nob, brow_zone;  // RGB, float
        std::vector<std::pair<std::string, BrowLayer>> kinds;
        cv::Rect brow_box;
    };
    struct Expression {
        cv::Mat img, mask;  // RGB, float mask
    };
    struct ExprMorph {
        cv::Rect box;
        cv::Mat E, fab, fba;
        // With brows, over box: the brow zone in three channels, 1 − it, and the brow-less
        // face (float), which take the brows out of the picture an expression is mixed into.
        cv::Mat zone3, keep3, nob;
    };
    // An expression's fill with the bangs region: the weight, its box and its runs per row.
    struct ExprFill {
        cv::Mat w;
        Box box;
        Spans spans;
    };
    // The expressions (use_expressions; the morphs and fills by freeze).
    struct Expressions {
        std::vector<std::pair<std::string, Expression>> expr;
        bool expr_under_bangs = false;
        std::set<std::string> snap_extra;
        std::map<std::string, ExprMorph> expr_morph;
        std::map<std::string, ExprFill> expr_fill;
    };
    // Where a fill weight can be non-zero: its box and its runs per row.
    struct Reach {
        Box box = ALL;
        Spans spans;
    };
    // Made by freeze: where each weight of a frame reaches.
    struct Areas {
        Reach hair_fill, cheek, bang_fill, brow_zone;
        Box face = ALL, brows = ALL;
        std::map<std::string, Box> expr;  // each expression's mask
    };
    // What freeze works out once for every frame.
    struct Frozen {
        Areas areas;
        cv::Mat shape_codes;                                 // block_codes of the body shape
        Band shape_band;                                     // near the body shape's edge
        Band back_band, hair_band, bang_band;                // where the hair alphas are not 0
        std::vector<float> sway_peak, bang_peak, face_peak;  // the largest weight of each row
        bool ready = false;
    };

    const Base& base() const { return base_; }
    const LongHair& long_hair() const { return long_hair_; }
    const Bangs& bangs() const { return bangs_; }
    const Brows& brows() const { return brows_; }
    const Expressions& expressions() const { return expressions_; }
    const Frozen& frozen() const { return frozen_; }
    // Long-hair layers made in memory instead of read from a folder (before freeze, or to take
    // a layer away from a frozen rig).
    void set_long_hair(LongHair l) { long_hair_ = std::move(l); }

  private:
    // The strongest name (strength > 0.01; ties: the first) among those `has` accepts; by
    // default the expressions the rig has.
    std::optional<std::pair<std::string, double>> _strongest(
        const std::optional<Strengths>& expr,
        const std::function<bool(const std::string&)>& has = nullptr) const;
    bool _snaps(const std::string& name) const;
    const Expression* _expr(const std::string& name) const;
    TrunkRows _default_trunk(const BodyPose& b) const;
    void _swinging_hair(const fs::path& under_path, const std::string& fill);
    // The parts of frame(): the face with the hair fill, the bangs underlay, the brows taken
    // out and the blush blended in; then each layer drawn over the deformed picture.
    // The coverage frame_and_alpha draws, and the frame drawn from it.
    struct Cover {
        const Coverage& c;
        cv::Mat out;
    };
    cv::Mat _frame(const FrameArgs& a, Cover* cover) const;
    cv::Mat _filled_face(const cv::Mat& f, const FrameArgs& a, bool active) const;
    void _brows_over(cv::Mat& out, const FrameMaps& maps, const FrameArgs& a) const;
    void _bangs_over(cv::Mat& out, const FrameMaps& maps, const FrameArgs& a, const cv::Mat& f,
                     Also also) const;
    void _front_hair_over(cv::Mat& out, const FrameMaps& maps, const cv::Mat& f,
                          const std::vector<float>& sway_row, Also also) const;
    Base base_;
    LongHair long_hair_;
    Bangs bangs_;
    Brows brows_;
    Expressions expressions_;
    Frozen frozen_;
    Box w_head_box_;
    // The bangs underlay with the strongest expression mixed in, by that expression and its
    // strength (frames in a row mostly show the same); made anew by freeze.
    using ExprKey = std::pair<std::string, double>;
    std::shared_ptr<pelmora::Recent<ExprKey, Patched>> under_mixes_;
};

// The alpha of a figure as frame_and_alpha draws it, in one channel: the figure's matte (what
// every layer cut from the picture covers) and the face as Rig::alpha_rig fills it, which is the
// same in every frame (no expression, one picture under the bangs for every eye).
struct Coverage {
    cv::Mat figure, face;  // 8-bit, one channel
};

}  // namespace rig
