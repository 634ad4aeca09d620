#pragma once
// Mascot motion: loudness-driven glow, cheek marks and squash for a creature character.
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "common/json_forms.hpp"

namespace mascot {

class Mascot {
  public:
    // spec: the "マスコット" object; size: (H, W); lead: seconds before the first sample plays.
    Mascot(const pelmora::ojson& spec, cv::Size size, const std::vector<float>& samples, int sr,
           double fps, int n, double lead = 0.5, double amount = 1.0);
    // The frame with the effects (the frame given is not changed).
    cv::Mat apply(const cv::Mat& img, int k, const cv::Mat& glow = cv::Mat()) const;

    std::vector<double> env_fast, env_slow;
    double lo = 0.25, hi = 1.4, squash = 0.0, amount = 1.0;
    cv::Point2d foot;
    std::optional<cv::Rect> cheek;
    double paleness = 0.5;
};

}  // namespace mascot
