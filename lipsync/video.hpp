#pragma once
// The simple lip-sync video: whole-face mouth pictures chosen per frame, blinks blended in
// through the eye mask, and a gentle whole-picture motion (breathing, sway, speaking lift).
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lipsync/timing.hpp"

namespace lipsync {

struct VideoOptions {
    std::optional<fs::path> lab;
    int fps = 30;
    double motion = 1.0;
    bool blink = true;
    unsigned seed = 1;
};

// The 2×3 affine matrix of frame k (source positions to output positions).
cv::Matx23d motion_matrix(int k, double fps, int w, int h, const std::vector<double>& env,
                          double strength, double phase);

// Everything the video needs before its first frame is encoded.
class VideoPlan {
  public:
    VideoPlan(const fs::path& parts_dir, const fs::path& wav, const VideoOptions& opt);

    // Frame k exactly as the encoder gets it: w2 × h2 RGB (a view; rows may not be contiguous).
    cv::Mat frame(int k) const;
    // Frame k at full size into buf, which is reused when it has the size already (without
    // motion buf may just share a part picture).
    void draw(int k, cv::Mat& buf) const;
    // The part of a full-size frame that the encoder gets.
    cv::Mat crop(const cv::Mat& full) const { return full(cv::Rect(0, 0, w2, h2)); }
    // "<out>: <n>コマ / closed=… / まばたき <b>回 / 揺れ <strength>"
    std::string summary(const fs::path& out) const;

    int n = 0, fps = 30;
    int w = 0, h = 0, w2 = 0, h2 = 0;
    double strength = 1.0, phase = 0.0;
    Track shapes, blinks;
    std::vector<double> env;

  private:
    std::map<std::string, cv::Mat> pics_;
    cv::Mat eye_mask_;  // float 0..1, loaded only when some frame blinks
};

// Renders the video with ffmpeg, prints the summary line, and returns the mouth-shape track
// it used. A failed encode removes the output file and throws.
Track make_video(const fs::path& parts_dir, const fs::path& wav, const fs::path& out_mp4,
                 const VideoOptions& opt = {});

}  // namespace lipsync
