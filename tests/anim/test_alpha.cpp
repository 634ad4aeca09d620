// Videos with transparency: the figure's matte against the generator's truth, at rest and in
// frames with motion, edges without a halo over other backgrounds, and the alpha formats.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <set>

#include "anim/render.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/matte.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace {

// Intersection over union of two masks cut at one half.
double _iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat A = a > 0.5, B = b > 0.5;
    return static_cast<double>(cv::countNonZero(A & B)) / std::max(1, cv::countNonZero(A | B));
}

// A generated character of a table of cases.
struct Case {
    const char* name;
    chargen::Params p;
};

// The mouth and eye boxes, as parts.json gives them.
std::vector<cv::Rect> _face(const chargen::Character& c) {
    const auto eyes = c.eye_boxes();
    return {c.mouth_box(), eyes[0], eyes[1]};
}

}  // namespace

TEST(Matte, FindsTheFigureOfGeneratedCharacters) {
    const Case cases[] = {
        {"loose hair", {.width = 512, .height = 768}},
        {"tied hair", {.hair = chargen::Hair::tied, .width = 512, .height = 768}},
        {"short hair, no bangs",
         {.hair = chargen::Hair::short_hair, .bangs = false, .width = 600, .height = 800}},
        {"light hair", {.light_hair = true, .width = 640, .height = 640}},
        {"white clothes touching the background",
         {.white_clothes = true, .width = 512, .height = 768}},
        {"white clothes, tied hair, full size",
         {.hair = chargen::Hair::tied, .white_clothes = true}},
    };
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        const chargen::Character c(p);
        const cv::Mat base = c.draw();
        const cv::Vec3b bg = matte::background(base);
        EXPECT_EQ(bg, cv::Vec3b(255, 255, 255));
        const cv::Mat a = matte::alpha(base, bg, _face(c));
        const double iou = _iou(a, c.figure_mask());
        std::printf("%s: IoU %.4f\n", name, iou);
        EXPECT_GE(iou, 0.97);
    }
}

namespace {

namespace fs = std::filesystem;

// Per pixel, the lightness (mean of the channels) of an RGB picture, as floats.
cv::Mat _light(const cv::Mat& rgb) {
    cv::Mat f, g;
    rgb.convertTo(f, CV_32FC3);
    cv::transform(f, g, cv::Matx13f(1 / 3.f, 1 / 3.f, 1 / 3.f));
    return g;
}

// An RGBA frame (straight alpha) over a plain grey level, as RGB.
cv::Mat _over(const cv::Mat& rgba, double level) {
    cv::Mat out(rgba.size(), CV_8UC3);
    for (int y = 0; y < rgba.rows; ++y)
        for (int x = 0; x < rgba.cols; ++x) {
            const cv::Vec4b p = rgba.at<cv::Vec4b>(y, x);
            const double a = p[3] / 255.0;
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(p[c] * a + level * (1 - a));
        }
    return out;
}

// Within 3 px of the figure's outer outline (alpha, the true one, below one half outside it and
// joined to the picture's border), the widest light fringe: pixels at least `by` levels
// lighter than they should be, measured at each as the shorter of its runs along the row and
// along the column.
int _fringe_width(const cv::Mat& shown, const cv::Mat& truth, const cv::Mat& alpha, float by) {
    cv::Mat labels;
    cv::connectedComponents(alpha < 0.5, labels, 8, CV_32S);
    cv::Mat outside = cv::Mat::zeros(alpha.size(), CV_8U);
    std::set<int> border;
    for (int x = 0; x < labels.cols; ++x) border.insert(labels.at<int>(0, x));
    for (int y = 0; y < labels.rows; ++y)
        border.insert(labels.at<int>(y, 0)), border.insert(labels.at<int>(y, labels.cols - 1));
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            outside.at<uchar>(y, x) =
                alpha.at<float>(y, x) < 0.5 && border.count(labels.at<int>(y, x));
    cv::Mat near;
    cv::dilate(outside, near, cv::Mat::ones(7, 7, CV_8U));
    const cv::Mat light = ((_light(shown) - _light(truth)) > by) & (near > 0);
    int widest = 0;
    for (int y = 0; y < light.rows; ++y)
        for (int x = 0; x < light.cols; ++x) {
            if (!light.at<uchar>(y, x)) continue;
            auto run = [&](int dx, int dy) {
                int n = 1;
                for (int s : {-1, 1})
                    for (int u = x + s * dx, v = y + s * dy;
                         u >= 0 && v >= 0 && u < light.cols && v < light.rows &&
                         light.at<uchar>(v, u);
                         u += s * dx, v += s * dy)
                        ++n;
                return n;
            };
            widest = std::max(widest, std::min(run(1, 0), run(0, 1)));
        }
    return widest;
}

}  // namespace

// The same character drawn on white and on black, rendered with the same motion: where the two
// frames differ is what the figure does not cover, so they give the frame's true alpha and its
// true look over black; the video's matte and its freed edges are held against them.
TEST(Alpha, TheMatteMovesWithTheFigureAndItsEdgesCarryNoBackground) {
    const Case cases[] = {
        {"loose hair and bangs", {.width = 384, .height = 576}},
        {"tied hair, white clothes",
         {.hair = chargen::Hair::tied, .white_clothes = true, .width = 384, .height = 576}},
    };
    const testlib::TempDir tmp;
    const fs::path wav = tmp / "v.wav", lab = tmp / "v.lab";
    testlib::write_voice(wav, lab, testlib::syllables(12, 4, 0.25), 16000);
    const fs::path art = fs::path(PELMORA_ARTIFACTS) / "alpha";
    fs::create_directories(art);
    for (const Case& c : cases) {
        // Named copies: the lambda below takes them (clang 14 takes no structured binding).
        const std::string name = c.name;
        const chargen::Params params = c.p;
        SCOPED_TRACE(name);
        auto plan_of = [&](const cv::Scalar& bg, pelmora::Format format) {
            chargen::Params p = params;
            p.background = bg;
            const fs::path chr = tmp / (name + (bg[0] > 0 ? " white" : " black"));
            if (!fs::exists(chr))
                chargen::write_character_folder(chargen::Character(p), chr, {.expressions = {}});
            render::Settings s;
            render::use_character(s, chr);
            s.wav = wav;
            s.lab = lab;
            s.fps = 10;
            s.motion = 2.0;
            s.hair = 2.0;
            s.format = format;
            return render::prepare(s);
        };
        const auto clear = plan_of(cv::Scalar::all(255), pelmora::Format::webm),
                   white = plan_of(cv::Scalar::all(255), pelmora::Format::mp4),
                   black = plan_of(cv::Scalar::all(0), pelmora::Format::mp4);
        const int n = clear->n;
        for (int k : {0, n / 3, n / 2, 2 * n / 3}) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const cv::Mat rgba = render::render_frame(*clear, k),
                          on_white = render::render_frame(*white, k),
                          on_black = render::render_frame(*black, k);
            ASSERT_EQ(rgba.type(), CV_8UC4);
            cv::Mat alpha, truth = 1 - (_light(on_white) - _light(on_black)) / 255;
            cv::extractChannel(rgba, alpha, 3);
            alpha.convertTo(alpha, CV_32F, 1.0 / 255);
            EXPECT_GE(_iou(alpha, truth), 0.95);
            // Over black the truth is the black drawing itself; over grey, that plus the grey
            // the figure lets through.
            const cv::Mat grey_truth =
                pelmora::to_u8(pelmora::to_float(on_black) + cv::Scalar::all(128) * 1 - [&] {
                    cv::Mat t3;
                    cv::merge(std::vector<cv::Mat>(3, truth * 128), t3);
                    return t3;
                }());
            const cv::Mat over_black = _over(rgba, 0), over_grey = _over(rgba, 128);
            const int black_fringe = _fringe_width(over_black, on_black, truth, 24),
                      grey_fringe = _fringe_width(over_grey, grey_truth, truth, 24);
            EXPECT_LE(black_fringe, 1);
            EXPECT_LE(grey_fringe, 1);
            std::printf("%s, frame %d: IoU %.4f, light fringe over black %d px, over grey %d px\n",
                        name.c_str(), k, _iou(alpha, truth), black_fringe, grey_fringe);
            if (k == n / 2) {
                cv::Mat both;
                cv::hconcat(over_black, over_grey, both);
                pelmora::write_image(art / (name + ".png"), both);
            }
        }
    }
}

// The colour and the alpha drawn in one pass through shared maps (the alpha in one channel) are
// exactly the two frames drawn apart, for a character with every layer (bangs, front and back long
// hair, brows, an expression), moving and with its face shifted.
TEST(Alpha, OnePassGivesExactlyTheColourAndTheAlphaFrames) {
    const testlib::TempDir tmp;
    const fs::path wav = tmp / "v.wav", lab = tmp / "v.lab";
    testlib::write_voice(wav, lab, testlib::syllables(4, 4, 0.25), 16000);
    chargen::write_character_folder(chargen::Character({.width = 384, .height = 576}), tmp / "c",
                                    {.expressions = {"喜び"}});
    render::Settings s;
    render::use_character(s, tmp / "c");
    s.wav = wav;
    s.lab = lab;
    s.format = pelmora::Format::webm;
    const auto plan = render::prepare(s);
    ASSERT_TRUE(plan->rig.has_bangs() && plan->rig.has_brows());
    cv::Mat figure;
    cv::cvtColor(plan->cover->figure, figure, cv::COLOR_GRAY2RGB);
    const rig::Rig alpha_rig = plan->rig.alpha_rig(figure, plan->background);
    for (double t : {0.0, 0.6, 1.0}) {
        rig::FrameArgs a;
        a.f = plan->face.pics.at("a");
        a.head = {4 * t, 3 * t, -2 * t};
        a.body = {-2 * t, 5 * t, t};
        a.sway = [t](double y) { return 6 * t + 0.01 * y; };
        a.bsway = 3 * t;
        a.face = cv::Point2d(2 * t, -t);
        a.expr = rig::Strengths{{"喜び", t}};
        rig::FrameArgs m = a;
        m.f = figure;
        m.expr.reset();
        const auto [colour, alpha] = plan->rig.frame_and_alpha(a, *plan->cover);
        cv::Mat apart;
        cv::extractChannel(alpha_rig.frame(m), apart, 0);
        EXPECT_EQ(cv::norm(colour, plan->rig.frame(a), cv::NORM_INF), 0) << t;
        EXPECT_EQ(cv::norm(alpha, apart, cv::NORM_INF), 0) << t;
    }
}

// The tool's three forms with transparency: what ffprobe sees, a WebM decoded again keeps its
// alpha, the PNG sequence has every frame and the sound, and the credit card fades out with
// the figure into text on nothing.
TEST(Alpha, TheToolWritesEachFormWithItsAlpha) {
    const testlib::TempDir tmp;
    const fs::path chr = tmp / "char", wav = tmp / "v.wav", lab = tmp / "v.lab";
    chargen::write_character_folder(chargen::Character({.width = 192, .height = 288}), chr,
                                    {.expressions = {}});
    testlib::write_voice(wav, lab, testlib::syllables(4, 4, 0.2), 16000);
    auto rig = [&](const std::string& form, const fs::path& out) {
        return testlib::run_pelmora({"--run", "rig", "--char", chr.string(), wav.string(),
                                     out.string(), "--lab", lab.string(), "--alpha", form, "--fps",
                                     "10", "--credit", "声: テスト", "--credit-sec", "1"});
    };
    auto probe = [](const fs::path& f, const std::string& entries) {
        return pelmora::proc::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", entries, "-of", "csv=p=0", f.string()})
            .output;
    };
    const fs::path webm = tmp / "a.webm", mov = tmp / "a.mov", seq = tmp / "a";
    for (const auto& [form, out] : {std::pair("webm", webm), {"mov", mov}, {"png", seq}}) {
        const auto r = rig(form, out);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(probe(webm, "stream=codec_name:stream_tags=alpha_mode"), "vp9,1\n");
    EXPECT_EQ(probe(mov, "stream=codec_name,pix_fmt"), "prores,yuva444p12le\n");

    // The WebM decoded by libvpx (which reads the alpha) against the PNG sequence's frames.
    const fs::path raw = tmp / "decoded.rgba";
    ASSERT_EQ(
        pelmora::proc::run({"ffmpeg", "-v", "error", "-c:v", "libvpx-vp9", "-i", webm.string(),
                            "-f", "rawvideo", "-pix_fmt", "rgba", raw.string()})
            .status,
        0);
    const std::string decoded = pelmora::read_file(raw);
    const size_t frame_bytes = 192 * 288 * 4;
    const size_t frames = decoded.size() / frame_bytes;
    int pictures = 0;
    for (const auto& e : fs::directory_iterator(seq)) pictures += e.path().extension() == ".png";
    EXPECT_EQ(static_cast<size_t>(pictures), frames);
    EXPECT_TRUE(fs::is_regular_file(seq / pelmora::SEQUENCE_SOUND));
    for (size_t k : {size_t(0), frames - 1}) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Mat got(288, 192, CV_8UC4, const_cast<char*>(decoded.data()) + k * frame_bytes);
        char name[16];
        std::snprintf(name, sizeof name, "%05zu.png", k + 1);
        const cv::Mat want = pelmora::read_rgba(seq / name);
        cv::Mat ga, wa;
        cv::extractChannel(got, ga, 3);
        cv::extractChannel(want, wa, 3);
        ga.convertTo(ga, CV_32F, 1.0 / 255);
        wa.convertTo(wa, CV_32F, 1.0 / 255);
        EXPECT_GE(_iou(ga, wa), 0.97);
        // The first frame shows the figure; the last, the credit card's text alone.
        const double covered = cv::mean(wa)[0];
        if (k == 0) {
            EXPECT_GT(covered, 0.3);
        }
        if (k + 1 == frames) {
            EXPECT_LT(covered, 0.05);
            EXPECT_GT(covered, 0.0);
        }
    }
}
