/*
 * Renders a cartoon bust from shapes given in a fixed 1024 × 1536 design space and derives masks,
 * boxes and layers from the same shapes. The constructor builds one immutable Scene of float
 * coverage masks and colour fields, including the seeded random parts. draw() blends these back to
 * front onto a float canvas and rounds to 8 bits at the end. Since drawing uses no random numbers,
 * two pictures of a character differ just where their Variants do, and the box methods rely on
 * this by comparing drawings. The free functions at the end move, fit or crop finished pictures.
 */
#include "tests/doubles/chargen.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>

#include "common/error.hpp"

namespace chargen {

// Each name needs its own branch in _look, which throws for a name it does not know.
const std::vector<std::string> EXPRESSIONS = {"喜び",     "怒り",   "悲しみ", "驚き",   "照れ",
                                              "にっこり", "ジト目", "視線右", "視線左", "視線右小",
                                              "視線左小", "視線下", "視線上", "真剣",   "微笑"};

// Exact, case-sensitive match; an empty string throws too. It reverses hair_text, so the two must
// change together.
Hair hair_from_text(const std::string& s) {
    if (s == "loose") return Hair::loose;
    if (s == "tied") return Hair::tied;
    if (s == "short") return Hair::short_hair;
    throw pelmora::InvalidArgument("髪型は loose, tied, short のどれか: " + s);
}

std::string hair_text(Hair h) {
    return h == Hair::loose ? "loose" : h == Hair::tied ? "tied" : "short";
}

namespace {

using Pts = std::vector<cv::Point2d>;
using V3 = cv::Vec3f;

// How the eyes and brows of an expression differ from the calm face.
struct Look {
    // _eye multiplies this by 80 design units: 1 puts the lid at cy - 44, 1.3 at cy - 68.
    double open = 1.0;              // upper lid height, 1 = calm
    // Takes precedence over the blink state and makes _eye ignore the lid and gaze fields, so such
    // a face has the same eyes in every blink drawing.
    bool arcs = false;              // happy closed eyes (^ ^)
    // A value of 1 moves the iris 22 design units sideways or 14 down; y grows downwards, so a
    // negative gaze_y looks up.
    double gaze_x = 0, gaze_y = 0;  // iris shift, -1..1 (x: towards the viewer's right)
    double droop = 0;               // outer corners lowered
    double lower_lift = 0;          // lower lid raised
    // One unit is 38 design units of height.
    double raise = 0;               // brows up
    double inner = 0;               // inner brow ends up (+) or down (-)
    double together = 0;            // brows drawn towards the centre
    bool blush = false;
};

// Starts from the calm face and sets just what differs, so the empty name returns the defaults.
// Gaze signs follow the picture: 視線右 (gaze right) has gaze_x -0.7, which moves the iris to the
// viewer's left, the character's own right.
Look _look(const std::string& e) {
    Look l;
    if (e == "喜び")
        l.open = 0.65, l.droop = 0.35, l.raise = 0.1, l.blush = true;
    else if (e == "怒り")
        l.open = 0.7, l.raise = -0.25, l.inner = -0.9, l.together = 0.5;
    else if (e == "悲しみ")
        l.open = 0.8, l.gaze_y = 0.3, l.inner = 0.9, l.droop = 0.2;
    else if (e == "驚き")
        l.open = 1.3, l.raise = 0.6;
    else if (e == "照れ")
        l.open = 0.8, l.gaze_x = 0.35, l.gaze_y = 0.35, l.inner = 0.4, l.raise = 0.1,
        l.blush = true;
    else if (e == "にっこり")
        l.arcs = true, l.raise = 0.25;
    else if (e == "ジト目")
        l.open = 0.5, l.raise = -0.15;
    else if (e == "視線右")
        l.gaze_x = -0.7;
    else if (e == "視線左")
        l.gaze_x = 0.7;
    else if (e == "視線右小")
        l.gaze_x = -0.25;
    else if (e == "視線左小")
        l.gaze_x = 0.25;
    else if (e == "視線下")
        l.gaze_y = 0.45, l.open = 0.78;
    else if (e == "視線上")
        l.gaze_x = 0.3, l.gaze_y = -0.5, l.raise = 0.12;
    else if (e == "真剣")
        l.raise = -0.15, l.together = 0.3, l.inner = -0.35;
    else if (e == "微笑")
        l.lower_lift = 0.2, l.raise = 0.05, l.inner = -0.2;
    else if (!e.empty())
        throw pelmora::InvalidArgument("知らない表情: " + e);
    return l;
}

// Union of two masks. Taking the larger value instead of the sum keeps overlapping soft edges
// within 0..1.
cv::Mat _max(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out;
    cv::max(a, b, out);
    return out;
}

cv::Mat _min(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat out;
    cv::min(a, b, out);
    return out;
}

// An empty mask still has the picture's size and float type, because the mask helpers and _paint
// work pixel by pixel on equal sizes.
cv::Mat _blank(cv::Size s) {
    return cv::Mat::zeros(s, CV_32F);
}

void _paint(cv::Mat& canvas, const cv::Mat& a, const V3& colour) {
    for (int y = 0; y < canvas.rows; ++y) {
        V3* c = canvas.ptr<V3>(y);
        const float* m = a.ptr<float>(y);
        for (int x = 0; x < canvas.cols; ++x)
            if (m[x] > 0) c[x] = c[x] * (1 - m[x]) + colour * m[x];
    }
}

// The same blend with a colour per pixel; img must be CV_32FC3 and as large as the canvas.
void _paint(cv::Mat& canvas, const cv::Mat& a, const cv::Mat& img) {
    for (int y = 0; y < canvas.rows; ++y) {
        V3* c = canvas.ptr<V3>(y);
        const V3* s = img.ptr<V3>(y);
        const float* m = a.ptr<float>(y);
        for (int x = 0; x < canvas.cols; ++x)
            if (m[x] > 0) c[x] = c[x] * (1 - m[x]) + s[x] * m[x];
    }
}

}  // namespace

// Everything of a character that does not depend on the variant.
struct Character::Scene {
    cv::Size size;
    // Pixels per design unit, and the margins that centre the design in the picture.
    double s = 1, ox = 0, oy = 0;
    // Coverage masks, CV_32F from 0 to 1 at picture size. They are stored untinted and unclipped
    // by one another; draw() settles what hides what.
    cv::Mat face, neck, body, collar, tie, head_hair, hairline, back_long, front_long, bangs,
        ribbons;
    // The fields fill the whole picture, and the mask passed to _paint gives the shape. hair_dark
    // colours the hair behind the face, hair the parts in front.
    cv::Mat skin, hair, hair_dark, clothes;  // colour fields (float RGB 0..255)
    V3 hair_base, line_colour, brow_colour, iris_colour;

    // Maps design coordinates to the nearest pixel. Points may fall outside the picture; OpenCV
    // clips them while drawing.
    cv::Point P(double x, double y) const {
        return cv::Point(static_cast<int>(std::lround(ox + x * s)),
                         static_cast<int>(std::lround(oy + y * s)));
    }
    // Scales a length, with a floor of one pixel so thin lines survive in small pictures: at s =
    // 1/16 a width of 3 gives 0.19, which would round to 0.
    int L(double v) const { return std::max(1, static_cast<int>(std::lround(v * s))); }

    // Drawn in 8 bits first because OpenCV antialiases lines and shapes just on 8-bit images, then
    // scaled to 0..1. ell and stroke do the same.
    cv::Mat poly(const Pts& pts) const {
        cv::Mat m = cv::Mat::zeros(size, CV_8U);
        std::vector<cv::Point> p;
        for (auto& q : pts) p.push_back(P(q.x, q.y));
        cv::fillPoly(m, std::vector<std::vector<cv::Point>>{p}, cv::Scalar(255), cv::LINE_AA);
        cv::Mat f;
        m.convertTo(f, CV_32F, 1.0 / 255);
        return f;
    }
    // ax and ay are half-axes in design units; angle is in degrees.
    cv::Mat ell(double x, double y, double ax, double ay, double angle = 0) const {
        cv::Mat m = cv::Mat::zeros(size, CV_8U);
        cv::ellipse(m, P(x, y), cv::Size(L(ax), L(ay)), angle, 0, 360, cv::Scalar(255), -1,
                    cv::LINE_AA);
        cv::Mat f;
        m.convertTo(f, CV_32F, 1.0 / 255);
        return f;
    }
    cv::Mat stroke(const Pts& pts, double thick) const {
        cv::Mat m = cv::Mat::zeros(size, CV_8U);
        std::vector<cv::Point> p;
        for (auto& q : pts) p.push_back(P(q.x, q.y));
        cv::polylines(m, std::vector<std::vector<cv::Point>>{p}, false, cv::Scalar(255), L(thick),
                      cv::LINE_AA);
        cv::Mat f;
        m.convertTo(f, CV_32F, 1.0 / 255);
        return f;
    }
    // Reflects about the design's centre line x = 512, for example 262 to 762.
    static Pts mirror(const Pts& pts) {
        Pts out;
        for (auto& q : pts) out.push_back({1024 - q.x, q.y});
        return out;
    }
    // A quadratic curve from a to b bent towards c.
    static Pts curve(cv::Point2d a, cv::Point2d c, cv::Point2d b, int n = 16) {
        // Returns n + 1 points with both ends included. c is a control point that the curve
        // approaches but does not reach: at t = 0.5 the point is a/4 + c/2 + b/4, so ends at
        // height -2 with c at +6 give a middle at +2.
        Pts out;
        for (int i = 0; i <= n; ++i) {
            const double t = static_cast<double>(i) / n;
            out.push_back(a * (1 - t) * (1 - t) + c * 2 * t * (1 - t) + b * t * t);
        }
        return out;
    }
};

namespace {

// Hair colour with strands and a highlight band, inside the whole hair area.
cv::Mat _hair_field(const Character::Scene& sc, V3 base, unsigned seed) {
    cv::Mat img(sc.size, CV_32FC3, cv::Scalar(base[0], base[1], base[2]));
    // The same seed repeats the same strands within one standard library; the standard fixes the
    // engine's sequence but not how the distributions turn it into numbers.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> ux(60, 964), uy(150, 1400), ud(-60, 60);
    cv::Mat lines = cv::Mat::zeros(sc.size, CV_8U);
    for (int i = 0; i < 140; ++i) {
        // The three draws happen in this order for each strand, so reordering them or adding
        // another changes every later strand for a given seed.
        const double x = ux(gen), y = uy(gen), bend = ud(gen);
        std::vector<cv::Point> p;
        for (auto& q :
             Character::Scene::curve({x, y}, {x + bend, y + 110}, {x + bend * 0.4, y + 240}))
            p.push_back(sc.P(q.x, q.y));
        cv::polylines(lines, std::vector<std::vector<cv::Point>>{p}, false, cv::Scalar(255),
                      sc.L(3), cv::LINE_AA);
    }
    cv::Mat lf;
    // Strands share one mask, so crossings do not get darker. At full coverage the opacity is
    // 0.45, giving base * (0.55 + 0.45 * 0.55), about 0.8 of the base colour.
    lines.convertTo(lf, CV_32F, 0.45 / 255);
    _paint(img, lf, base * 0.55f);
    // Highlight ring across the crown of the head.
    cv::Mat hl = cv::Mat::zeros(sc.size, CV_8U);
    // Angles run clockwise because y points down, so 205 to 335 degrees passes through 270, the
    // top of the ellipse.
    cv::ellipse(hl, sc.P(512, 470), cv::Size(sc.L(215), sc.L(200)), 0, 205, 335, cv::Scalar(255),
                sc.L(22), cv::LINE_AA);
    // A zero kernel size makes OpenCV derive it from sigma, which must then be positive; L never
    // returns less than 1.
    cv::GaussianBlur(hl, hl, cv::Size(0, 0), sc.L(6));
    cv::Mat hf;
    hl.convertTo(hf, CV_32F, 0.6 / 255);
    _paint(img, hf,
           V3(std::min(255.f, base[0] + 90), std::min(255.f, base[1] + 90),
              std::min(255.f, base[2] + 90)));
    return img;
}

// A colour field darker towards the mask's edges (soft shading).
cv::Mat _shaded(const cv::Mat& mask, V3 light, V3 dark, double reach) {
    // distanceTransform needs an 8-bit image and measures the distance to the nearest zero pixel,
    // so the soft mask is cut at 0.5 first.
    cv::Mat bin = mask > 0.5, dist;
    cv::distanceTransform(bin, dist, cv::DIST_L2, 3);
    cv::Mat img(mask.size(), CV_32FC3);
    for (int y = 0; y < mask.rows; ++y) {
        const float* d = dist.ptr<float>(y);
        V3* o = img.ptr<V3>(y);
        for (int x = 0; x < mask.cols; ++x) {
            // reach is in pixels, hence the callers' factor S.s. With reach 40, a pixel 10 inside
            // the edge is a quarter light and three quarters dark. Outside the cut the distance is
            // 0, so soft edge pixels still get the dark colour.
            const float t = std::min(1.0f, d[x] / static_cast<float>(reach));
            o[x] = dark * (1 - t) + light * t;
        }
    }
    return img;
}

}  // namespace

static std::shared_ptr<Character::Scene> _scene(const Params& p) {
    auto sc = std::make_shared<Character::Scene>();
    sc->size = {p.width, p.height};
    // The smaller ratio makes the whole design fit. For 2048 × 1536 it is min(2, 1) = 1, with ox =
    // 512 and oy = 0. Size, scale and margins must be set before the first mask, because the Scene
    // helpers read them.
    sc->s = std::min(p.width / 1024.0, p.height / 1536.0);
    sc->ox = (p.width - 1024 * sc->s) / 2;
    sc->oy = (p.height - 1536 * sc->s) / 2;
    auto& S = *sc;
    std::mt19937 gen(p.seed);
    std::uniform_real_distribution<double> jitter(-1, 1);
    // One value from -1 to 1 per seed shifts the head ellipse by up to 6 units and varies the bang
    // tips. Shapes cut to the head must use the same 440 + 6 * j centre.
    const double j = jitter(gen);

    // Face: an egg shape with a pointed chin.
    Pts face;
    // Sweeps from pi to 2 pi, where the sine is negative: from (322, 470) over the top at (512,
    // 260) to (702, 470). The two curves below continue from there to the chin and back.
    for (int i = 0; i <= 24; ++i) {
        const double a = M_PI + M_PI * i / 24.0;
        face.push_back({512 + 190 * std::cos(a), 470 + 210 * std::sin(a)});
    }
    for (auto& q : Character::Scene::curve({702, 470}, {700, 640}, {512, 705})) face.push_back(q);
    for (auto& q : Character::Scene::curve({512, 705}, {324, 640}, {322, 470})) face.push_back(q);
    S.face = S.poly(face);
    S.neck = S.poly({{462, 640}, {562, 640}, {574, 800}, {450, 800}});
    S.body = S.poly({{430, 770},
                     {212, 860},
                     {150, 1000},
                     {135, 1536},
                     {889, 1536},
                     {874, 1000},
                     {812, 860},
                     {594, 770}});
    S.collar = S.poly({{430, 770}, {512, 910}, {594, 770}, {650, 800}, {512, 975}, {374, 800}});
    S.tie = S.poly({{512, 915}, {470, 950}, {490, 1010}, {512, 960}, {534, 1010}, {554, 950}});
    S.head_hair = _max(
        S.ell(512, 440 + 6 * j, 255, 265),
        _max(S.poly({{262, 440}, {330, 440}, {336, 700}, {284, 690}}),
             S.poly(Character::Scene::mirror({{262, 440}, {330, 440}, {336, 700}, {284, 690}}))));
    if (p.hair == Hair::loose) {
        const Pts back = {{262, 520},  {185, 800},  {95, 1150}, {60, 1360},
                          {205, 1385}, {235, 1150}, {300, 820}, {332, 600}};
        const Pts front = {{300, 640},  {345, 800}, {362, 950}, {340, 1090},
                           {392, 1120}, {428, 960}, {408, 800}, {372, 660}};
        S.back_long = _max(S.poly(back), S.poly(Character::Scene::mirror(back)));
        S.front_long = _max(S.poly(front), S.poly(Character::Scene::mirror(front)));
    } else if (p.hair == Hair::tied) {
        const Pts tail = {{282, 330},  {190, 600}, {128, 900}, {110, 1210},
                          {190, 1250}, {232, 950}, {288, 650}, {334, 365}};
        const Pts front = {{318, 690}, {350, 820}, {352, 960}, {392, 990}, {410, 830}, {372, 690}};
        S.back_long = _max(S.poly(tail), S.poly(Character::Scene::mirror(tail)));
        S.front_long = _max(S.poly(front), S.poly(Character::Scene::mirror(front)));
        S.ribbons = _max(_max(S.ell(292, 335, 34, 22, -25), S.ell(732, 335, 34, 22, 25)),
                         S.ell(512, 5000, 1, 1));
    } else {
        // Full-size zero masks rather than unset ones, since the mask and layer methods combine
        // and return them for short hair too.
        S.back_long = _blank(S.size);
        S.front_long = _blank(S.size);
    }
    // Just the tied style sets ribbons, while draw() and body_shape_mask() use them for every
    // style.
    if (S.ribbons.empty()) S.ribbons = _blank(S.size);
    // Bangs: pointed strands from the hairline down over the forehead, tips above the brows.
    S.bangs = _blank(S.size);
    const double tips[] = {338, 395, 452, 512, 572, 629, 686};
    for (int i = 0; i < 7; ++i) {
        // The tips lie between 404 and 432, above the calm brow line at 520 - 68 = 452.
        const double x = tips[i], tip_y = 418 + 14 * std::sin(i * 1.7 + j);
        const Pts strand = {
            {x - 62, 262}, {x + 62, 262}, {x + 34, 350}, {x + 4, tip_y}, {x - 30, 352}};
        S.bangs = _max(S.bangs, S.poly(strand));
    }
    // Cuts the strands to an ellipse slightly larger than the head hair; the band added next joins
    // their roots into one solid area.
    S.bangs = _min(S.bangs, S.ell(512, 440 + 6 * j, 258, 268));
    S.bangs = _max(S.bangs, S.poly({{300, 262}, {724, 262}, {724, 330}, {300, 330}})
                                .mul(S.ell(512, 440 + 6 * j, 255, 265)));
    // The hair under the bangs: from the crown down to a hairline over the forehead, parted in
    // the middle; what a drawing without bangs shows there.
    S.hairline = S.poly({{264, 150},
                         {760, 150},
                         {760, 480},
                         {706, 480},
                         {696, 420},
                         {672, 372},
                         {632, 338},
                         {580, 316},
                         {528, 308},
                         {512, 320},
                         {496, 308},
                         {444, 316},
                         {392, 338},
                         {352, 372},
                         {328, 420},
                         {318, 480},
                         {264, 480}})
                     .mul(S.ell(512, 440 + 6 * j, 255, 265));

    S.hair_base = p.light_hair ? V3(236, 196, 120) : V3(62, 44, 58);
    S.line_colour = V3(54, 34, 36);
    S.brow_colour = p.light_hair ? V3(170, 120, 70) : V3(48, 32, 40);
    S.iris_colour = p.light_hair ? V3(60, 130, 200) : V3(150, 60, 90);
    S.hair = _hair_field(S, S.hair_base, p.seed);
    // The next seed gives the dark field different strands, so it is not merely a darker copy of
    // the front hair.
    S.hair_dark = _hair_field(S, S.hair_base * 0.82f, p.seed + 1);
    const cv::Mat skin_area = _max(S.face, S.neck);
    S.skin = _shaded(skin_area, V3(253, 230, 214), V3(238, 196, 180), 40 * S.s);
    S.clothes = p.white_clothes ? _shaded(S.body, V3(247, 247, 250), V3(214, 216, 226), 70 * S.s)
                                : _shaded(S.body, V3(70, 88, 150), V3(40, 50, 96), 70 * S.s);
    return sc;
}

// The size is checked before any mask is allocated. At the smallest size, 64 × 96, the scale is
// 1/16. Copies of a Character share the Scene, which is const after this point.
Character::Character(Params p) : p_(p) {
    if (p.width < 64 || p.height < 96) throw pelmora::InvalidArgument("絵が小さすぎる");
    scene_ = _scene(p_);
}

namespace {

// Paints one eye centred at (cx, cy) in design units; right means the picture's right. The order
// is white, iris, pupil, glint, then lid lines, so the lines cover the cut edges. Any blink value
// other than the two tested here leaves the eye as the expression has it.
void _eye(const Character::Scene& S, cv::Mat& canvas, double cx, double cy, bool right,
          const Look& l, const std::string& blink) {
    const double dir = right ? 1 : -1;  // towards the outer corner
    double open = l.open;
    // Halving lowers the calm lid from cy - 44 to cy - 4.
    if (blink == "blink_half") open *= 0.5;
    const bool closed = blink == "blink_closed" || l.arcs;
    const V3 line = S.line_colour;
    if (closed) {
        // Lashes along a curve: down-curved for a blink, up-curved arcs for a happy face.
        const double bow = l.arcs ? -22 : 14;
        cv::Mat m = S.stroke(Character::Scene::curve({cx - 54 * dir, cy + 18}, {cx, cy + 18 + bow},
                                                     {cx + 56 * dir, cy + 14}),
                             8);
        _paint(canvas, m, line);
        _paint(canvas, S.stroke({{cx + 56 * dir, cy + 14}, {cx + 68 * dir, cy + 6}}, 5), line);
        return;
    }
    const double low = cy + 36 - 30 * l.lower_lift;
    const double top = cy + 36 - 80 * open;
    const double droop = 20 * l.droop;
    const Pts upper = Character::Scene::curve({cx - 54 * dir, cy + 22}, {cx - 4 * dir, top - 10},
                                              {cx + 56 * dir, cy + 12 + droop});
    // Runs from the outer corner back to the inner one, opposite to upper, so joining the two
    // lists gives a closed outline that does not cross itself.
    const Pts lower = Character::Scene::curve({cx + 56 * dir, cy + 12 + droop},
                                              {cx + 4 * dir, low + 10}, {cx - 54 * dir, cy + 22});
    Pts white_pts = upper;
    white_pts.insert(white_pts.end(), lower.begin(), lower.end());
    const cv::Mat white = S.poly(white_pts);
    _paint(canvas, white, V3(255, 255, 255));
    const double ix = cx + 22 * l.gaze_x, iy = cy + 6 + 14 * l.gaze_y;
    // Multiplying by the white's mask cuts the iris to the eye opening, so a lowered lid hides its
    // top.
    _paint(canvas, S.ell(ix, iy, 28, 35).mul(white), S.iris_colour);
    _paint(canvas, S.ell(ix, iy + 8, 20, 20).mul(white), S.iris_colour * 0.55f);
    _paint(canvas, S.ell(ix, iy + 3, 11, 15).mul(white), V3(30, 20, 30));
    // The offset is not mirrored with dir, so the glint sits at the upper left in both eyes.
    _paint(canvas, S.ell(ix - 9, iy - 12, 8, 8).mul(white), V3(255, 255, 255));
    _paint(canvas, S.stroke(upper, 9), line);
    _paint(canvas, S.stroke({{cx + 56 * dir, cy + 12 + droop}, {cx + 70 * dir, cy + 2 + droop}}, 5),
           line);
    _paint(canvas,
           S.stroke(Character::Scene::curve({cx + 40 * dir, cy + 24 + droop / 2}, {cx, low + 12},
                                            {cx - 30 * dir, low + 4}),
                    3),
           line * 1.3f);
}

// mask_out may be null. Otherwise it must already be a picture-sized float mask; each call adds
// its brow, so two calls collect both.
void _brow(const Character::Scene& S, cv::Mat& canvas, double cx, double cy, bool right,
           const Look& l, V3 colour, cv::Mat* mask_out) {
    const double dir = right ? 1 : -1;
    // With cy 520 and raise 0.6 this is 520 - 68 - 22.8 = 429.2; smaller is higher.
    const double y = cy - 68 - 38 * l.raise;
    const cv::Point2d inner(cx - 44 * dir + 14 * l.together * dir, y + 6 - 18 * l.inner);
    const cv::Point2d outer(cx + 48 * dir, y + 8);
    const cv::Mat m = S.stroke(Character::Scene::curve(inner, {cx + 2 * dir, y - 10}, outer), 10);
    _paint(canvas, m, colour);
    if (mask_out) *mask_out = _max(*mask_out, m);
}

void _mouth(const Character::Scene& S, cv::Mat& canvas, const std::string& shape) {
    const double cx = 512, cy = 640;
    const V3 inside(150, 50, 62), line = S.line_colour;
    auto open = [&](double ax, double ay) {
        _paint(canvas, S.ell(cx, cy, ax, ay), inside);
        // Of the shapes below, a, e and o are tall enough for the tongue; i and u, at 11 and 13,
        // are not.
        if (ay > 16)
            _paint(canvas,
                   S.ell(cx, cy + ay * 0.55, ax * 0.6, ay * 0.35).mul(S.ell(cx, cy, ax, ay)),
                   V3(230, 120, 130));
        // ell can just fill, so the outline is drawn separately, and last so that it covers the
        // edges of both fills.
        cv::Mat rim = cv::Mat::zeros(S.size, CV_8U);
        cv::ellipse(rim, S.P(cx, cy), cv::Size(S.L(ax), S.L(ay)), 0, 0, 360, cv::Scalar(255),
                    S.L(3), cv::LINE_AA);
        cv::Mat rf;
        rim.convertTo(rf, CV_32F, 1.0 / 255);
        _paint(canvas, rf, line);
    };
    if (shape == "closed") {
        _paint(canvas,
               S.stroke(Character::Scene::curve({cx - 24, cy - 2}, {cx, cy + 6}, {cx + 24, cy - 2}),
                        4),
               line);
    } else if (shape == "a") {
        open(30, 34);
    } else if (shape == "i") {
        open(40, 11);
        _paint(canvas, S.ell(cx, cy - 3, 34, 5), V3(255, 255, 255));
    } else if (shape == "u") {
        open(13, 13);
    } else if (shape == "e") {
        open(32, 20);
        _paint(canvas, S.ell(cx, cy - 12, 24, 5).mul(S.ell(cx, cy, 32, 20)), V3(255, 255, 255));
    } else if (shape == "o") {
        open(22, 29);
    } else {
        throw pelmora::InvalidArgument("知らない口の形: " + shape);
    }
}

cv::Mat _to_u8(const cv::Mat& f) {
    cv::Mat out;
    f.convertTo(out, CV_8U);
    return out;
}

// Alpha is straight: colours are not multiplied by it and keep their values even where alpha is 0.
// The channel order is R, G, B, A.
cv::Mat _rgba(const cv::Mat& colour, const cv::Mat& alpha) {
    cv::Mat c8 = _to_u8(colour), a8;
    alpha.convertTo(a8, CV_8U, 255);
    std::vector<cv::Mat> ch;
    cv::split(c8, ch);
    ch.push_back(a8);
    cv::Mat out;
    cv::merge(ch, out);
    return out;
}

}  // namespace

cv::Mat Character::draw(const Variant& v) const {
    const Scene& S = *scene_;
    const Look look = _look(v.expr);
    cv::Mat canvas(S.size, CV_32FC3, p_.background);
    // The variant can remove long hair but not add it to a short-haired character.
    const bool long_hair = has_long_hair() && v.long_hair;
    if (long_hair) {
        if (v.tint_long_hair)
            _paint(canvas, S.back_long, V3(0, 0, 255));
        else
            _paint(canvas, S.back_long, S.hair_dark);
    }
    _paint(canvas, S.head_hair, S.hair_dark);
    _paint(canvas, S.body, S.clothes);
    _paint(canvas, S.collar, V3(246, 246, 250));
    _paint(canvas, S.tie, V3(200, 50, 60));
    _paint(canvas, _max(S.face, S.neck), S.skin);
    // A soft shadow under the chin.
    _paint(canvas, S.ell(512, 690, 60, 18).mul(S.neck) * 0.5, V3(220, 170, 160));
    _paint(canvas, S.stroke(Scene::curve({510, 585}, {506, 600}, {514, 606}), 3),
           V3(210, 150, 140));

    // 427 and 597 lie 85 units either side of the centre line. brow_mask() repeats these positions
    // and must stay in step.
    for (bool right : {false, true}) _eye(S, canvas, right ? 597 : 427, 520, right, look, v.eyes);
    if (v.brows) {
        const V3 c = v.tint_brows ? V3(0, 0, 255) : S.brow_colour;
        for (bool right : {false, true})
            _brow(S, canvas, right ? 597 : 427, 520, right, look, c, nullptr);
    }
    if (look.blush)
        for (double x : {392.0, 632.0})
            _paint(canvas, S.ell(x, 588, 42, 15) * 0.45, V3(240, 120, 130));
    _mouth(S, canvas, v.mouth);
    // Painted whether or not bangs follow, so a drawing without them shows hair above the forehead
    // instead of bare skin. It comes after the brows and eyes and would cover any part of them it
    // overlaps.
    _paint(canvas, S.hairline, S.hair);

    if (long_hair) {
        if (v.tint_long_hair)
            _paint(canvas, S.front_long, V3(0, 255, 0));
        else
            _paint(canvas, S.front_long, S.hair);
    }
    _paint(canvas, S.ribbons, V3(220, 60, 80));
    // Both the character and the variant must allow bangs. They go on last and so hide whatever
    // lies beneath, brows included.
    if (p_.bangs && v.bangs) {
        if (v.tint_bangs)
            _paint(canvas, S.bangs, V3(0, 255, 0));
        else
            _paint(canvas, S.bangs, S.hair);
    }
    return _to_u8(canvas);
}

// Where any of the variants differs from the plain picture.
static cv::Mat _changed(const Character& c, const std::vector<Variant>& variants) {
    const cv::Mat base = c.draw();
    cv::Mat any = cv::Mat::zeros(base.size(), CV_8U);
    for (const auto& v : variants) {
        cv::Mat d;
        cv::absdiff(c.draw(v), base, d);
        cv::cvtColor(d, d, cv::COLOR_RGB2GRAY);
        // The comparison gives 0 or 255 per pixel, and the OR gathers the changes of all variants
        // into one mask.
        any |= d > 0;
    }
    return any;
}

// The base has the closed mouth, so pixels of its line that an open shape removes count as changed
// as well.
cv::Rect Character::mouth_box() const {
    return cv::boundingRect(_changed(
        *this, {{.mouth = "a"}, {.mouth = "i"}, {.mouth = "u"}, {.mouth = "e"}, {.mouth = "o"}}));
}

std::array<cv::Rect, 2> Character::eye_boxes() const {
    const cv::Mat any = _changed(*this, {{.eyes = "blink_half"}, {.eyes = "blink_closed"}});
    const int mid = any.cols / 2;
    // Copying a cv::Mat shares its pixels, so each half needs a clone before the other side is
    // cleared. The design is centred, which makes the picture's middle column the face's centre
    // line.
    cv::Mat left = any.clone(), right = any.clone();
    left.colRange(mid, any.cols).setTo(0);
    right.colRange(0, mid).setTo(0);
    return {cv::boundingRect(left), cv::boundingRect(right)};
}

cv::Mat Character::bangs_mask() const {
    // The Scene holds bangs even for a character without them, so the parameter decides. The clone
    // keeps callers from writing into the shared Scene.
    return p_.bangs ? scene_->bangs.clone() : _blank(size());
}

cv::Mat Character::front_hair_mask() const {
    return scene_->front_long.clone();
}

cv::Mat Character::back_hair_mask() const {
    const auto sc = scene_;
    // Everything drawn after the back hair covers it.
    const cv::Mat hidden = _max(_max(body_shape_mask(), sc->front_long), sc->collar);
    // Soft edges share a pixel: where the cover is 0.25, full back hair counts as 0.75.
    return sc->back_long.mul(1 - hidden);
}

cv::Mat Character::brow_mask(const std::string& expr) const {
    const auto sc = scene_;
    // The canvas is a throwaway that _brow needs to paint on; the result is the mask m. It holds
    // the whole brows, also where bangs would hide them. An unknown expression throws.
    cv::Mat canvas(sc->size, CV_32FC3, cv::Scalar::all(255)), m = _blank(sc->size);
    for (bool right : {false, true})
        _brow(*sc, canvas, right ? 597 : 427, 520, right, _look(expr), sc->brow_colour, &m);
    return m;
}

cv::Mat Character::body_shape_mask() const {
    const auto sc = scene_;
    // The hairline needs no entry of its own, since it was cut with the same ellipse that forms
    // part of head_hair.
    cv::Mat m = _max(_max(sc->body, sc->neck), _max(sc->face, sc->head_hair));
    m = _max(m, sc->ribbons);
    return p_.bangs ? _max(m, sc->bangs) : m;
}

cv::Mat Character::figure_mask() const {
    const auto sc = scene_;
    return _max(body_shape_mask(), _max(sc->back_long, sc->front_long));
}

cv::Vec3b Character::brow_colour() const {
    const V3 c = scene_->brow_colour;
    return cv::Vec3b(static_cast<uchar>(c[0]), static_cast<uchar>(c[1]), static_cast<uchar>(c[2]));
}

cv::Mat Character::bangs_layer() const {
    const auto sc = scene_;
    // Without bangs the layer keeps its colours and size but is fully transparent.
    return _rgba(sc->hair, p_.bangs ? sc->bangs : _blank(size()));
}

cv::Mat Character::front_hair_layer() const {
    const auto sc = scene_;
    return _rgba(sc->hair, sc->front_long);
}

cv::Mat Character::back_hair_layer() const {
    const auto sc = scene_;
    return _rgba(sc->hair_dark, sc->back_long);
}

cv::Mat as_drawn(const cv::Mat& img, double dx, double dy, double scale, double angle,
                 cv::Size out) {
    const cv::Mat r =
        cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.f, img.rows / 2.f), angle, scale);
    cv::Mat m = r.clone();
    // Added after rotation and scaling, so the shift is in pixels of img, before the resize: dx =
    // 4 on a 1024-wide picture becomes 2 when out is 512 wide.
    m.at<double>(0, 2) += dx;
    m.at<double>(1, 2) += dy;
    cv::Mat moved, sized;
    // Replicating the border fills uncovered corners with the neighbouring edge colour instead of
    // black.
    cv::warpAffine(img, moved, m, img.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    cv::resize(moved, sized, out, 0, 0, cv::INTER_AREA);
    return sized;
}

cv::Mat reframed(const cv::Mat& img, cv::Size out) {
    const double k = std::min(static_cast<double>(out.width) / img.cols,
                              static_cast<double>(out.height) / img.rows);
    // For 1024 × 1536 into 1024 × 1024, k is 2/3 and the inner size 683 × 1024. The min keeps
    // rounding from exceeding out, which would make the paste rectangle below invalid.
    const cv::Size inner(std::min(out.width, static_cast<int>(std::lround(img.cols * k))),
                         std::min(out.height, static_cast<int>(std::lround(img.rows * k))));
    cv::Mat sized;
    cv::resize(img, sized, inner, 0, 0, k < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    // The border's colour, channel by channel.
    std::vector<cv::Mat> edge = {img.row(0), img.row(img.rows - 1), img.col(0).t(),
                                 img.col(img.cols - 1).t()};
    cv::Mat border;
    // hconcat needs equal row counts, which is why the two side columns were transposed into
    // single rows.
    cv::hconcat(edge, border);
    std::vector<cv::Mat> planes;
    cv::split(border, planes);
    cv::Scalar fill;
    for (size_t c = 0; c < planes.size(); ++c) {
        // Reads the values as uchar, so the picture must have 8-bit channels, and at most four of
        // them to fit the Scalar.
        std::vector<uchar> v(planes[c].begin<uchar>(), planes[c].end<uchar>());
        // Finds the middle value without a full sort; for an even count it is the upper of the two
        // middle ones.
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        fill[static_cast<int>(c)] = v[v.size() / 2];
    }
    cv::Mat canvas(out, img.type(), fill);
    sized.copyTo(canvas(cv::Rect((out.width - inner.width) / 2, (out.height - inner.height) / 2,
                                 inner.width, inner.height)));
    return canvas;
}

cv::Size model_size(cv::Size ref) {
    // Logarithms make wide and tall deviations count alike: 3:2 and 2:3 are both 0.405 from
    // square. A 1024 × 1280 reference is 0.223 from square but 0.182 from 1024 × 1536, so the
    // latter wins. On a tie the earlier candidate stays.
    const double r = std::log(static_cast<double>(ref.width) / ref.height);
    cv::Size best;
    for (const cv::Size s : {cv::Size(1024, 1024), cv::Size(1024, 1536), cv::Size(1536, 1024)})
        if (best.empty() ||
            std::abs(std::log(static_cast<double>(s.width) / s.height) - r) <
                std::abs(std::log(static_cast<double>(best.width) / best.height) - r))
            best = s;
    return best;
}

cv::Mat crop_enlarged(const cv::Mat& img, const cv::Rect& box, int long_side) {
    // box must be non-empty and lie inside img. A 300 × 200 box with long_side 1024 gives a factor
    // of 3.413 and a result of 1024 × 683.
    const double s = static_cast<double>(long_side) / std::max(box.width, box.height);
    cv::Mat out;
    cv::resize(img(box), out,
               cv::Size(static_cast<int>(std::nearbyint(box.width * s)),
                        static_cast<int>(std::nearbyint(box.height * s))),
               0, 0, cv::INTER_LANCZOS4);
    return out;
}

}  // namespace chargen
