#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "anim/stage.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/matte.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "lipsync/timing.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/dialogue.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using pelmora::ojson;
using testlib::TempDir;

namespace {

struct Cast {
    TempDir tmp;
    fs::path a = tmp / "a", b = tmp / "b";
    testlib::Dialogue d;
    Cast() {
        const std::vector<std::string> expr = {"喜び", "視線左小", "視線右小"};
        chargen::write_character_folder(chargen::Character({.width = 512, .height = 768}), a,
                                        {.expressions = expr});
        chargen::write_character_folder(chargen::Character({.hair = chargen::Hair::tied,
                                                            .light_hair = true,
                                                            .width = 512,
                                                            .height = 768,
                                                            .seed = 3}),
                                        b, {.expressions = expr});
        d = testlib::write_dialogue(tmp / "voice", {a, b});
    }
    fs::path layout(const ojson& j) const {
        testlib::write_text(tmp / "layout.json", j.dump());
        return tmp / "layout.json";
    }
    ojson two() const {
        return {{"width", 1280},
                {"height", 720},
                {"cast",
                 {{{"speaker", "あか"}, {"x", 0.3}, {"scale", 0.9}},
                  {{"speaker", "あお"}, {"x", 0.7}, {"scale", 0.9}, {"mirror", true}}}}};
    }
};

bool inside(const ojson& spans, double t, double margin) {
    for (const auto& e : spans)
        if (t >= e["start"].get<double>() - margin && t <= e["end"].get<double>() + margin)
            return true;
    return false;
}

// An expression's strength in frame k of the plan, 0 when the plan never shows it.
double strength(const render::Plan& p, const std::string& name, int k) {
    for (const auto& [nm, t] : p.expr_track)
        if (nm == name) return t[k];
    return 0.0;
}

}  // namespace

// Each character's mouth moves only in its own lines (and the morph's short tails), measured in
// its mouth box against its closed mouth; the listener blinks, nods after the speaker's lines and
// glances toward the speaker; the frames follow the joined voice.
TEST(Stage, EachCharacterSpeaksOnlyItsOwnLinesAndListens) {
    const Cast c;
    render::Settings common;
    common.wav = c.d.dir / "voice.wav";
    const stage::Layout layout = stage::read_layout(c.layout(c.two()), common.wav);
    const auto plans = stage::plan_cast(common, layout);
    ASSERT_EQ(plans.size(), 2u);
    const lipsync::Wav wav = lipsync::Voice::load(common.wav, std::nullopt).wav;
    const int n = lipsync::frame_count(wav.samples.size() + 2 * static_cast<size_t>(0.5 * wav.sr),
                                       wav.sr, 30);
    for (size_t i = 0; i < 2; ++i) {
        const render::Plan& p = *plans[i];
        ASSERT_EQ(p.n, n);
        const cv::Rect mouth = matte::face_boxes(p.rig.base().info)[0];
        const cv::Mat closed = p.face.pics.at("closed")(mouth);
        int own = 0, own_moving = 0, blinks_listening = 0;
        for (int k = 0; k < n; ++k) {
            const double t = k / 30.0 - common.lead;
            cv::Mat d;
            cv::absdiff(p.face.face(k)(mouth), closed, d);
            const bool moving = cv::countNonZero(d.reshape(1) > 8) > 0;
            if (inside(c.d.lines[i], t, 0.0)) {
                ++own;
                own_moving += moving;
            } else if (!inside(c.d.lines[i], t, 0.25)) {
                EXPECT_FALSE(moving) << "speaker " << i << " frame " << k;
            }
            if (inside(c.d.lines[1 - i], t, 0.0)) blinks_listening += !p.face.blinks[k].empty();
        }
        EXPECT_GT(own_moving, own * 6 / 10) << "speaker " << i;
        EXPECT_GT(blinks_listening, 0) << "speaker " << i;
        // A nod after each of the other's lines, and a glance toward it meanwhile: the left one
        // (not mirrored) looks to its left, the mirrored right one to its own left as well.
        const double d = p.rig.base().d;
        for (const auto& e : c.d.lines[1 - i]) {
            const int end = static_cast<int>((e["end"].get<double>() + common.lead) * 30);
            double deepest = 0;  // a silent listener's head is otherwise still (0)
            for (int k = end - 15; k < std::min(n, end + 6); ++k)
                deepest = std::max(deepest, p.motion.head_ty[k]);
            EXPECT_GT(deepest, 0.012 * d) << "speaker " << i << " after " << e["text"];
            const int mid = static_cast<int>(
                (0.5 * (e["start"].get<double>() + e["end"].get<double>()) + common.lead) * 30);
            EXPECT_GT(strength(p, "視線左小", mid), 0.5) << "speaker " << i;
            EXPECT_EQ(strength(p, "視線右小", mid), 0.0) << "speaker " << i;
        }
    }
}

// A character lies at its place: scaled to its share of the stage's height, bottom and centre
// where the layout says, mirrored; the stage shows through where its alpha is 0, its own
// background nowhere.
TEST(Stage, CharacterLiesAtItsPlaceOverTheBackdrop) {
    render::Drawn d{cv::Mat(100, 60, CV_8UC3, cv::Scalar(250, 250, 250)),
                    cv::Mat::zeros(100, 60, CV_8UC1)};
    d.colour(cv::Rect(0, 0, 20, 100)).setTo(cv::Scalar(200, 0, 0));  // a red stripe at the left
    d.alpha(cv::Rect(0, 0, 20, 100)).setTo(255);
    d.colour(cv::Rect(20, 0, 10, 100)).setTo(cv::Scalar(225, 125, 125));  // half over white
    d.alpha(cv::Rect(20, 0, 10, 100)).setTo(128);
    cv::Mat canvas(200, 400, CV_8UC3, cv::Scalar(0, 0, 250));
    stage::lay(canvas, d, {250, 250, 250}, {.x = 0.25, .y = 1.0, .scale = 1.0});
    EXPECT_EQ(canvas.at<cv::Vec3b>(100, 71), (cv::Vec3b{200, 0, 0}));   // the stripe, 2× wide
    EXPECT_EQ(canvas.at<cv::Vec3b>(100, 130), (cv::Vec3b{0, 0, 250}));  // alpha 0: the stage
    const cv::Vec3b half = canvas.at<cv::Vec3b>(100, 90);  // half the figure, half the stage
    EXPECT_NEAR(half[0], 100, 2);  // the figure's red, freed from its white, over the blue
    EXPECT_NEAR(half[1], 0, 2);
    EXPECT_NEAR(half[2], 125, 2);
    stage::lay(canvas, d, {250, 250, 250}, {.x = 0.75, .y = 0.5, .scale = 0.5, .mirror = true});
    EXPECT_EQ(canvas.at<cv::Vec3b>(50, 300 + 14), (cv::Vec3b{200, 0, 0}));  // now at the right
    EXPECT_EQ(canvas.at<cv::Vec3b>(50, 300 - 14), (cv::Vec3b{0, 0, 250}));
    EXPECT_EQ(canvas.at<cv::Vec3b>(150, 300 + 14), (cv::Vec3b{0, 0, 250}));  // below its bottom
    // Off the stage in part: the part inside is drawn, nothing fails.
    stage::lay(canvas, d, {250, 250, 250}, {.x = 0.1, .y = 1.0, .scale = 1.0});
    EXPECT_EQ(canvas.at<cv::Vec3b>(100, 0), (cv::Vec3b{200, 0, 0}));
    // Mirrored and off the stage in part: each column still comes from its mirrored place.
    cv::Mat edge(200, 400, CV_8UC3, cv::Scalar(0, 0, 250));
    stage::lay(edge, d, {250, 250, 250}, {.x = 0.05, .y = 1.0, .scale = 0.5, .mirror = true});
    EXPECT_EQ(edge.at<cv::Vec3b>(150, 40), (cv::Vec3b{200, 0, 0}));  // picture column 9
    EXPECT_EQ(edge.at<cv::Vec3b>(150, 10), (cv::Vec3b{0, 0, 250}));  // column 39: alpha 0
}

TEST(Stage, LayoutFaultsAreNamed) {
    const Cast c;
    const fs::path wav = c.d.dir / "voice.wav";
    auto with = [&](const std::string& key, const ojson& v, int member = -1) {
        ojson j = c.two();
        (member < 0 ? j : j["cast"][member])[key] = v;
        return j;
    };
    const std::pair<ojson, std::string> cases[] = {
        {with("speaker", "みどり", 1), "話者「みどり」はこの声にいない（話者: あお・あか）"},
        {with("speaker", "あか", 1), "配置に話者「あか」が二人いる"},
        {with("scale", 0, 0), "配置の 1 人目の scale は 0.05〜3 の数"},
        {with("mirror", "yes", 1), "配置の 2 人目の mirror は true か false"},
        {with("colour", "red", 0), "配置の 1 人目の色は #rrggbb で書く: red"},
        {with("background", "nowhere.png"), "背景の絵が見つからない"},
        {with("cast", ojson::array()), "配置の cast は 1〜4 人の並び"},
        {with("width", 20), "配置の width は 64〜4096 の数"},
    };
    for (const auto& [j, want] : cases) {
        try {
            stage::read_layout(c.layout(j), wav);
            ADD_FAILURE() << "no error: " << j.dump();
        } catch (const pelmora::InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
    // A voice of one speaker is no dialogue.
    TempDir one;
    testlib::write_voice(one / "voice.wav", one / "voice.lab", testlib::syllables(4, 4, 0.2),
                         16000);
    testlib::write_text(one / "voice_info.json", R"({"engine": "VOICEVOX", "voice": "x"})");
    EXPECT_THROW(stage::read_layout(c.layout(c.two()), one / "voice.wav"), pelmora::Error);
}

// The whole video as the studio makes it: a background picture, the right one mirrored, the
// subtitles burned in each speaker's colour and the credits of both voices. Three frames are
// kept as artefacts.
TEST(Stage, VideoOverAPictureWithBothVoicesCredited) {
    const Cast c;
    cv::Mat back(360, 640, CV_8UC3);
    for (int y = 0; y < back.rows; ++y)
        back.row(y).setTo(cv::Scalar(120 + y / 4, 170 + y / 6, 220));
    cv::rectangle(back, cv::Rect(0, 300, 640, 60), cv::Scalar(90, 140, 90), cv::FILLED);
    pelmora::write_image(c.tmp / "back.png", back);
    ojson j = c.two();
    j["background"] = "back.png";
    const fs::path out = c.tmp / "dialogue.mp4";
    const auto r = testlib::run_pelmora({"--run", "rig", "--stage", c.layout(j).string(),
                                         (c.d.dir / "voice.wav").string(), out.string(),
                                         "--subtitles", "burn"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(pelmora::read_file(c.tmp / "dialogue_クレジット.txt"),
              "音声: VOICEVOX:四国めたん / VOICEVOX:ずんだもん\n");
    const lipsync::Wav wav = lipsync::Voice::load(c.d.dir / "voice.wav", std::nullopt).wav;
    const int n = lipsync::frame_count(wav.samples.size() + 2 * static_cast<size_t>(0.5 * wav.sr),
                                       wav.sr, 30);
    const auto probe = pelmora::proc::run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames,width,height", "-of", "csv=p=0", out.string()});
    EXPECT_EQ(pelmora::trim(probe.output), "1280,720," + std::to_string(n + 90));
    const fs::path keep = fs::path(PELMORA_ARTIFACTS) / "stage";
    fs::create_directories(keep);
    const double mid0 =
        0.5 + 0.5 * (c.d.lines[0][0]["start"].get<double>() + c.d.lines[0][0]["end"].get<double>());
    const double mid1 =
        0.5 + 0.5 * (c.d.lines[1][0]["start"].get<double>() + c.d.lines[1][0]["end"].get<double>());
    int shot = 0;
    for (double t : {0.2, mid0, mid1}) {
        const fs::path png = keep / ("dialogue_" + std::to_string(++shot) + ".png");
        ASSERT_EQ(pelmora::proc::run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(t), "-i",
                                      out.string(), "-frames:v", "1", png.string()})
                      .status,
                  0);
        const cv::Mat f = pelmora::read_rgb(png);
        // The picture at the stage's top corners, the characters standing on it.
        EXPECT_NEAR(f.at<cv::Vec3b>(4, 4)[2], 220, 12);
        EXPECT_NEAR(f.at<cv::Vec3b>(715, 640)[1], 140, 16);
    }
}
