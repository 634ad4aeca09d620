/*
 * Checks the way from a parts folder and a voice to a talking video: the mouth shape and blink
 * chosen for each frame, the composed pictures, the head motion and the encoding. Fixture writes a
 * small demo face, a synthetic voice and its labels into a temporary folder, and several tests
 * then remove or replace files before a VideoPlan reads them. The last two tests run the tool as a
 * process, first with the installed ffmpeg and then with fake ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "common/error.hpp"
#include "common/image.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/video.hpp"
#include "tests/doubles/demo_face.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

using namespace lipsync;
using testlib::TempDir;

namespace {

// The durations add up to 1.4 s, and the expected frame counts below depend on it: 35 at 25 fps,
// 42 at 30 and 34 at 24.
const std::vector<testlib::Phone> PHONES = {{"sil", 0.2}, {"k", 0.05}, {"a", 0.15}, {"i", 0.12},
                                            {"pau", 0.1}, {"m", 0.05}, {"o", 0.15}, {"e", 0.1},
                                            {"u", 0.1},   {"N", 0.08}, {"sil", 0.3}};

// A parts folder of an odd-sized face and a voice of 1.4 s with its label file.
struct Fixture {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // paths below are built from it.
    TempDir tmp;
    fs::path parts = tmp / "parts", wav = tmp / "v.wav", lab = tmp / "v.lab";
    // Both default sides are odd, so the crop to even size always has something to remove.
    Fixture(int w = 63, int h = 95) {
        testlib::write_demo_parts(parts, w, h);
        testlib::write_voice(wav, lab, PHONES, 16000);
    }
};

// Clearing the lowest bit drops the last odd column or row: 63 × 95 becomes 62 × 94. The result is
// a view of the same pixels, not a copy.
cv::Mat crop_even(const cv::Mat& m) {
    return m(cv::Rect(0, 0, m.cols & ~1, m.rows & ~1));
}

// Size and type come first because cv::norm throws when they differ.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

TEST(VideoPlan, StillFramesAreThePicturesCroppedToEvenSize) {
    Fixture f;
    const VideoPlan plan(f.parts, f.wav, {.lab = f.lab, .fps = 25, .motion = 0.0, .seed = 4});
    EXPECT_EQ(plan.n, static_cast<int>(std::ceil(1.4 * 25)));
    EXPECT_EQ(plan.w2, 62);
    EXPECT_EQ(plan.h2, 94);
    EXPECT_EQ(plan.shapes, shapes_from_lab(read_lab(f.lab), plan.n, 25));
    // The grey mask is scaled from 0..255 to weights from 0 to 1, the form blend takes.
    const cv::Mat mask = [&] {
        cv::Mat m;
        pelmora::read_grey(f.parts / "eyes_mask.png").convertTo(m, CV_32F, 1.0 / 255);
        return m;
    }();
    int blinking = 0;
    for (int k = 0; k < plan.n; ++k) {
        cv::Mat want = pelmora::read_rgb(f.parts / (plan.shapes[k] + ".png"));
        if (!plan.blinks[k].empty()) {
            // Rebuilds the frame independently: the blink picture replaces the mouth picture only
            // as far as the mask allows, and the crop comes last.
            want = blend(want, pelmora::read_rgb(f.parts / (plan.blinks[k] + ".png")), mask);
            ++blinking;
        }
        ASSERT_TRUE(same(plan.frame(k), crop_even(want))) << k;
    }
    // Without this, a plan with no blinks would pass and leave the blend untested.
    EXPECT_GT(blinking, 0);
    // A negative strength is no motion too.
    const VideoPlan still(f.parts, f.wav, {.lab = f.lab, .fps = 25, .motion = -1.0});
    EXPECT_TRUE(
        same(still.frame(3), crop_even(pelmora::read_rgb(f.parts / (still.shapes[3] + ".png")))));
}

// The steps build on each other, as each plan sees the files removed so far. Missing vowels fall
// back to "a", a missing mask stops the blinks, and without "a" only "closed" is left.
TEST(VideoPlan, FallbacksAndBlinkConditions) {
    Fixture f;
    for (auto n : {"i", "u", "e", "o"}) fs::remove(f.parts / (std::string(n) + ".png"));
    VideoPlan plan(f.parts, f.wav, {.lab = f.lab});
    for (auto& s : plan.shapes) EXPECT_TRUE(s == "a" || s == "closed") << s;
    EXPECT_GT(std::count(plan.shapes.begin(), plan.shapes.end(), "a"), 10);
    EXPECT_NE(plan.summary("x"), "");

    VideoPlan no_blink(f.parts, f.wav, {.lab = f.lab, .blink = false});
    EXPECT_NE(no_blink.summary("x").find("まばたき 0回"), std::string::npos);
    fs::remove(f.parts / "eyes_mask.png");
    VideoPlan no_mask(f.parts, f.wav, {.lab = f.lab});
    EXPECT_NE(no_mask.summary("x").find("まばたき 0回"), std::string::npos);
    fs::remove(f.parts / "a.png");
    VideoPlan closed_only(f.parts, f.wav, {});
    EXPECT_EQ(std::count(closed_only.shapes.begin(), closed_only.shapes.end(), "closed"),
              closed_only.n);
}

TEST(VideoPlan, SummaryLine) {
    Fixture f;
    VideoPlan plan(f.parts, f.wav, {.lab = f.lab, .fps = 30});
    plan.blinks.assign(plan.n, "");
    // Frames 0 to 3 and 7 to 10 each hold one full blink, with k - 7 mapping the second run back
    // to 0..3. Writing them in by hand makes the expected count of 2 independent of the seed.
    for (int k : {0, 1, 2, 3, 7, 8, 9, 10}) plan.blinks[k] = BLINK_FRAMES[k < 4 ? k : k - 7];
    const std::string s = plan.summary("/o/v.mp4");
    EXPECT_TRUE(std::regex_match(
        s, std::regex("/o/v\\.mp4: 42コマ / closed=\\d+ a=\\d+ i=\\d+ u=\\d+ e=\\d+ o=\\d+ "
                      "/ まばたき 2回 / 揺れ 1\\.0")))
        << s;
}

TEST(VideoPlan, BadPartsFolders) {
    Fixture f;
    fs::remove(f.parts / "closed.png");
    EXPECT_THROW(VideoPlan(f.parts, f.wav, {}), pelmora::Error);
    Fixture g;
    // 10 × 10 does not match the 63 × 95 of the other parts, and the error must name the odd one
    // out.
    pelmora::write_image(g.parts / "o.png", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(9)));
    try {
        VideoPlan(g.parts, g.wav, {});
        FAIL();
    } catch (const pelmora::Error& e) {
        EXPECT_NE(std::string(e.what()).find("o.png"), std::string::npos);
    }
}

TEST(MotionMatrix, ComponentsAndZoomCap) {
    // At t = 0 with phase 0 every sine is 0: only zoom and lift remain.
    const std::vector<double> env = {1.0};
    struct Case {
        double s, zoom;
    } cases[] = {{1, 1.012}, {2, 1.024}, {3, 1.024}};
    // Zoom grows by 0.012 per unit of strength and stops at 1.024, so strength 3 does not reach
    // 1.036. The lift has no such cap: at 3 it is 3 × 0.004 × 100 = 1.2 pixels, giving a vertical
    // offset of -2.4 - 1.2 = -3.6.
    for (auto c : cases) {
        cv::Matx23d m = motion_matrix(0, 30, 200, 100, env, c.s, 0.0);
        EXPECT_NEAR(m(0, 0), c.zoom, 1e-12);
        EXPECT_NEAR(m(0, 1), 0, 1e-12);
        EXPECT_NEAR(m(0, 2), (1 - c.zoom) * 100, 1e-9);
        EXPECT_NEAR(m(1, 2), (1 - c.zoom) * 100 - c.s * 0.004 * 100, 1e-9);  // lift pulls up
    }
    // A positive sway angle turns anticlockwise: the top moves left.
    cv::Matx23d m = motion_matrix(0, 30, 200, 100, {0.0}, 1.0, std::numbers::pi / 2);
    EXPECT_GT(m(0, 1), 0);
    // Breathing scales about the bottom edge: the bottom row stays in place without sway.
    m = motion_matrix(0, 30, 200, 100, {0.0}, 1.0, std::numbers::pi / 2);
    // Applies the second row to (100, 100), the middle of the bottom edge.
    const double bottom_y = m(1, 0) * 100 + m(1, 1) * 100 + m(1, 2);
    EXPECT_NEAR(bottom_y, 100, 1e-9);
}

TEST(LipsyncTool, EndToEndVideo) {
    Fixture f(71, 53);
    const fs::path out = f.tmp / "out.mp4";
    auto r = testlib::run_pelmora({"--run", "lipsync", "video", f.parts.string(), f.wav.string(),
                                   out.string(), "--lab", f.lab.string(), "--fps", "24"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(out.string() + ": 34コマ / closed="), std::string::npos) << r.output;
    // Counting makes ffprobe decode the stream instead of trusting a stored number. It prints
    // fields in its own order, so the frame count comes last.
    auto probe = pelmora::proc::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                     "v:0", "-show_entries", "stream=nb_read_frames,width,height",
                                     "-of", "csv=p=0", out.string()});
    EXPECT_EQ(probe.output, "70,52,34\n");  // ceil(1.4 × 24) frames, even size
    auto audio =
        pelmora::proc::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name", "-of", "csv=p=0", out.string()});
    EXPECT_EQ(audio.output, "aac\n");
}

TEST(LipsyncTool, FailedEncodeIsAFailure) {
    Fixture f;
    const fs::path bin = f.tmp / "bin", out = f.tmp / "out.mp4";
    // An encoder that leaves a partial file behind; one that stops reading at once.
    const std::pair<const char*, const char*> fakes[] = {
        {"for a; do last=$a; done; echo partial > \"$last\"; cat > /dev/null; exit 1",
         "ffmpeg が失敗した"},
        {"exit 0", "ffmpeg が途中で終わった"}};
    for (auto [script, says] : fakes) {
        // The first fake writes to its last argument, the output path, and fails. The second
        // succeeds without reading its input, so its exit status alone cannot reveal the failure.
        testlib::write_text(bin / "ffmpeg", std::string("#!/bin/sh\n") + script + "\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        auto env = pelmora::proc::current_env();
        // The fake's folder comes first to hide a real ffmpeg; the system folders stay because the
        // script calls cat.
        pelmora::proc::env_set(env, "PATH", bin.string() + ":/usr/bin:/bin");
        auto r = testlib::run_pelmora(
            {"--run", "lipsync", "video", f.parts.string(), f.wav.string(), out.string()}, env);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("コマ /"), std::string::npos);
        // The partial file from the first fake must be gone as well.
        EXPECT_FALSE(fs::exists(out));
    }
}
