/*
 * Plans a lip-sync video from a parts folder and a voice, then draws and encodes it frame by
 * frame. The VideoPlan constructor settles what depends on the whole voice: shapes, blinks,
 * envelope, phase and sizes. After that draw only reads the plan, so a frame does not depend on
 * the one drawn before it, and make_video can render on a worker while the calling thread writes
 * to the encoder.
 */
#include "lipsync/video.hpp"

#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "common/cli.hpp"
#include "common/encoder.hpp"
#include "common/error.hpp"
#include "common/frame_pipe.hpp"
#include "common/image.hpp"
#include "common/pelmora_env.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/warp.hpp"
#include "lipsync/parts.hpp"

namespace lipsync {

using pelmora::Error;

cv::Matx23d motion_matrix(int k, double fps, int w, int h, const std::vector<double>& env,
                          double strength, double phase) {
    constexpr double PI = std::numbers::pi;
    const double t = k / fps, s = strength;
    const double sy = 1 + s * 0.0035 * std::sin(2 * PI * t / 3.6 + phase);
    // The two sine weights add up to 1, so the tilt stays within 0.3 degrees either way at
    // strength 1.
    const double ang =
        s * 0.3 *
        (0.6 * std::sin(2 * PI * t / 6.1 + phase) + 0.4 * std::sin(2 * PI * t / 9.7 + 1.3 * phase));
    const double lift = s * 0.004 * h * env[k];
    const double zoom = 1 + 0.012 * std::min(s, 2.0);
    const double px = w / 2.0, py = h;
    const cv::Mat r2 = cv::getRotationMatrix2D(cv::Point2f(px, py), ang, zoom);
    const cv::Matx33d R(r2.at<double>(0, 0), r2.at<double>(0, 1), r2.at<double>(0, 2),
                        r2.at<double>(1, 0), r2.at<double>(1, 1), r2.at<double>(1, 2), 0, 0, 1);
    const cv::Matx33d S(1, 0, 0, 0, sy, py * (1 - sy), 0, 0, 1);
    const cv::Matx33d T(1, 0, 0, 0, 1, -lift, 0, 0, 1);
    // Applied right to left: stretch, then turn and zoom, then lift. S leaves the bottom edge in
    // place, since sy * h + h * (1 - sy) is h, and R turns about the middle of that edge. With h
    // 1000, strength 1 and a full envelope, T raises the picture 4 pixels.
    const cv::Matx33d M = T * R * S;
    return cv::Matx23d(M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2));
}

VideoPlan::VideoPlan(const fs::path& parts_dir, const fs::path& wav_path, const VideoOptions& opt)
    : fps(opt.fps), strength(opt.motion) {
    if (opt.fps <= 0) throw pelmora::InvalidArgument("コマ数（fps）は正の整数にする");
    pics_ = load_parts(parts_dir);
    const cv::Mat& closed = pics_.at("closed");
    w = closed.cols;
    h = closed.rows;

    const Wav wav = read_wav(wav_path);
    n = frame_count(wav.samples.size(), wav.sr, fps);
    if (n <= 0) throw Error("音声が空: " + wav_path.string());
    shapes = opt.lab ? shapes_from_lab(read_lab(*opt.lab), n, fps)
                     : shapes_from_volume(wav.samples, wav.sr, n, fps);
    // A shape without a picture falls back to a if it is a vowel and that picture exists, else to
    // closed, so draw finds each name in pics_.
    for (auto& s : shapes) {
        if (pics_.count(s)) continue;
        const bool vowel = std::find(VOWELS.begin(), VOWELS.end(), s) != VOWELS.end();
        s = vowel && pics_.count("a") ? "a" : "closed";
    }

    const bool can_blink = opt.blink && pics_.count("blink_half") && pics_.count("blink_closed") &&
                           fs::is_regular_file(parts_dir / "eyes_mask.png");
    // Without blinking the track is still n empty names long, because draw and summary index it by
    // frame.
    blinks = can_blink ? blink_track(n, fps, opt.seed) : Track(static_cast<size_t>(n));
    if (std::any_of(blinks.begin(), blinks.end(), [](auto& b) { return !b.empty(); })) {
        cv::Mat m = pelmora::read_grey(parts_dir / "eyes_mask.png");
        if (m.size() != closed.size())
            throw Error("絵の大きさが closed.png と違う: " +
                        (parts_dir / "eyes_mask.png").string());
        m.convertTo(eye_mask_, CV_32F, 1.0 / 255.0);
    }

    env = speech_envelope(wav.samples, wav.sr, n, fps);
    // A generator of its own keeps the phase the same for a given seed whether blinking is on or
    // off.
    pelmora::Random rng(opt.seed);
    phase = rng.uniform(0, 2 * std::numbers::pi);
    w2 = w - w % 2;
    h2 = h - h % 2;
    if (w2 <= 0 || h2 <= 0) throw Error("絵が小さすぎる: " + (parts_dir / "closed.png").string());
}

cv::Mat VideoPlan::frame(int k) const {
    cv::Mat buf;
    draw(k, buf);
    // The view shares ownership of buf's pixels, so they outlive this function.
    return crop(buf);
}

void VideoPlan::draw(int k, cv::Mat& buf) const {
    cv::Mat img = pics_.at(shapes[k]);
    // Eyes are blended before the warp, while the mask still lines up with the unmoved picture.
    if (!blinks[k].empty()) img = blend(img, pics_.at(blinks[k]), eye_mask_);
    if (strength > 0)
        pelmora::warp_affine_cubic(img, motion_matrix(k, fps, w, h, env, strength, phase),
                                   cv::Size(w, h), buf);
    else
        buf = img;
}

std::string VideoPlan::summary(const fs::path& out) const {
    std::string s = out.string() + ": " + std::to_string(n) + "コマ / ";
    const char* names[] = {"closed", "a", "i", "u", "e", "o"};
    for (int i = 0; i < 6; ++i) {
        if (i) s += " ";
        s += std::string(names[i]) + "=" +
             std::to_string(std::count(shapes.begin(), shapes.end(), names[i]));
    }
    int count = 0;
    // A full blink has two half-closed frames; only the one after an open frame is counted, so a
    // double blink adds two.
    for (int k = 0; k < n; ++k)
        if (blinks[k] == "blink_half" && (k == 0 || blinks[k - 1].empty())) ++count;
    return s + " / まばたき " + std::to_string(count) + "回 / 揺れ " + pelmora::real_text(strength);
}

Track make_video(const fs::path& parts_dir, const fs::path& wav, const fs::path& out_mp4,
                 const VideoOptions& opt) {
    const VideoPlan plan(parts_dir, wav, opt);
    pelmora::Encoder enc(pelmora_env::find_tool("ffmpeg").value_or("ffmpeg"),
                         cv::Size(plan.w2, plan.h2), plan.fps, wav, out_mp4);
    // One worker renders ahead while this thread feeds the encoder.
    pelmora::render_in_order(
        plan.n, 1, 8, [&](int k, cv::Mat& buf) { plan.draw(k, buf); },
        [&](int, const cv::Mat& full) { enc.write(plan.crop(full)); }, true);
    enc.finish();
    pelmora::say(plan.summary(out_mp4));
    return plan.shapes;
}

}  // namespace lipsync
