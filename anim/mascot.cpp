/*
 * Turns the loudness of a voice recording into effects on a character's frames: cheek marks that
 * pale in quiet, a glow that dims or flares, and a stretch about the feet. The constructor reads
 * the spec and measures the recording once, leaving a quickly and a slowly smoothed envelope with
 * one value per video frame. The slow one drives cheeks and glow, the fast one the stretch. apply
 * reads but does not change this state, so frames may be drawn in any order, with k from 0 to n -
 * 1.
 */
#include "anim/mascot.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "anim/motion.hpp"
#include "common/image.hpp"

namespace mascot {

Mascot::Mascot(const pelmora::ojson& spec, cv::Size size, const std::vector<float>& samples, int sr,
               double fps, int n, double lead, double amount_)
    : amount(amount_), foot(0.5 * size.width, 0.84 * size.height) {
    if (spec.contains("光") && spec["光"].is_array() && spec["光"].size() == 2) {
        lo = spec["光"][0].get<double>();
        hi = spec["光"][1].get<double>();
    }
    squash = spec.value("伸び縮み", 0.0);
    if (spec.contains("足もと") && spec["足もと"].is_array() && spec["足もと"].size() == 2)
        foot = {spec["足もと"][0].get<double>(), spec["足もと"][1].get<double>()};
    if (spec.contains("頬") && spec["頬"].is_object() && spec["頬"].contains("範囲")) {
        const auto r = spec["頬"]["範囲"].get<std::array<int, 4>>();
        // The range holds two corners, not a corner and a size. Clipping keeps the view taken in
        // apply inside the frame, and a range wholly outside becomes empty and is skipped there.
        cheek = cv::Rect(r[0], r[1], r[2] - r[0], r[3] - r[1]) &
                cv::Rect(0, 0, size.width, size.height);
        paleness = spec["頬"].value("静かなときの薄さ", 0.5);
    }
    // Loudness envelopes.
    const int hop = static_cast<int>(sr / fps);
    std::vector<double> rms(std::max(0, n), 0.0);
    for (int k = 0; k < n; ++k) {
        if (k / fps < lead) continue;
        // At 30 fps, lead 0.5 and 24000 Hz, frame 30 covers samples 12000 to 12799.
        const long i0 = static_cast<long>((k / fps - lead) * sr);
        const long a = std::max(0L, i0), b = std::max(1L, i0 + hop);
        double sum = 0;
        long cnt = 0;
        for (long i = a; i < b && i < static_cast<long>(samples.size()); ++i, ++cnt)
            sum += double(samples[i]) * samples[i];
        rms[k] = cnt ? std::sqrt(sum / cnt) : 0.0;
    }
    // The 95th percentile keeps one loud peak from flattening the rest; the floor avoids dividing
    // by zero on silence.
    const double ref = rms.empty() ? 1e-6 : std::max(motion::percentile(rms, 95), 1e-6);
    std::vector<double> env(rms.size());
    for (size_t k = 0; k < rms.size(); ++k) env[k] = std::clamp(rms[k] / ref, 0.0, 1.2);
    // Smoothing radius 3 σ, at least one frame.
    env_fast = motion::gaussian(env, fps, 0.05, std::max(1, static_cast<int>(3 * 0.05 * fps)));
    env_slow = motion::gaussian(env, fps, 0.18, std::max(1, static_cast<int>(3 * 0.18 * fps)));
}

cv::Mat Mascot::apply(const cv::Mat& img, int k, const cv::Mat& glow) const {
    cv::Mat out = img.clone();
    const double e = std::min(env_slow[k], 1.0);
    // Cheek marks fade toward cream when quiet.
    if (cheek && !cheek->empty()) {
        cv::Mat hsv;
        cv::cvtColor(out(*cheek), hsv, cv::COLOR_RGB2HSV);
        cv::Mat marks(hsv.size(), CV_32F);
        for (int y = 0; y < hsv.rows; ++y)
            for (int x = 0; x < hsv.cols; ++x) {
                const cv::Vec3b p = hsv.at<cv::Vec3b>(y, x);
                marks.at<float>(y, x) =
                    p[0] >= 80 && p[0] <= 120 && p[1] >= 40 && p[2] >= 140 ? 1.0f : 0.0f;
            }
        cv::GaussianBlur(marks, marks, cv::Size(3, 3), 0);
        // With paleness 0.5 and amount 1, e = 0 mixes in half cream, e = 0.3 gives 0.23, and from
        // about 0.56 the marks stay as drawn.
        marks *= paleness * (1 - std::min(1.0, 1.8 * e)) * amount;
        cv::Mat region = out(*cheek);
        for (int y = 0; y < region.rows; ++y)
            for (int x = 0; x < region.cols; ++x) {
                const float m = marks.at<float>(y, x);
                cv::Vec3b& p = region.at<cv::Vec3b>(y, x);
                const float cream[3] = {246, 238, 214};
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<uchar>(p[c] * (1 - m) + cream[c] * m);
            }
    }
    // Glow, with a halo when brighter than drawn.
    if (!glow.empty()) {
        // Amount 0 gives gain 1, the glow as drawn; the frame already holds it once, so a - 1 is
        // added.
        const double a = (lo + (hi - lo) * e) * amount + (1 - amount);
        cv::Mat g, o;
        glow.convertTo(g, CV_32FC3, 1.0, -128.0);
        out.convertTo(o, CV_32FC3);
        o += g * (a - 1);
        if (a > 1) {
            cv::Mat halo;
            cv::GaussianBlur(cv::max(g, 0.0), halo, cv::Size(0, 0), 6);
            o += halo * ((a - 1) * 0.8);
        }
        out = pelmora::to_u8(o);
    }
    // Squash and stretch about the feet.
    if (squash > 0) {
        const double s = squash * amount * std::min(env_fast[k], 1.0);
        // Keeps foot in place: s = 0.04 makes the figure 4% taller and 2% narrower.
        const cv::Matx23d M(1 - 0.5 * s, 0, 0.5 * s * foot.x, 0, 1 + s, -s * foot.y);
        cv::Mat w;
        cv::warpAffine(out, w, cv::Mat(M), out.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        out = w;
    }
    return out;
}

}  // namespace mascot
