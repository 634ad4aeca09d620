#pragma once
// Mouth and eye morph: mouth changes spread over neighbouring frames as weights, in-between
// mouths and eyes drawn by warping two pictures toward each other along their optical flow.
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lipsync/timing.hpp"

namespace morph {

// The crops of the named pictures inside one box, and the flow between every ordered pair.
struct MorphRecord {
    cv::Rect box;
    std::map<std::string, cv::Mat> crops;
    std::map<std::pair<std::string, std::string>, cv::Mat> flows;  // CV_32FC2
};

// A found rectangle padded by pad on each side (by pad − 1 on the right and at the bottom) and
// cut to a picture of the given size: the box a morph works in.
cv::Rect morph_box(const cv::Rect& r, int pad, cv::Size size);
cv::Mat mouth_flow(const cv::Mat& a, const cv::Mat& b);
cv::Mat mouth_warp(const cv::Mat& im, const cv::Mat& f, double sc);
// The in-between at t (0: A, 1: B) of two same-sized pictures with flows A→B and B→A, in float:
// each picture warped both ways toward the other, the pairs averaged and cross-faded.
cv::Mat morph_between(const cv::Mat& A, const cv::Mat& B, const cv::Mat& fab, const cv::Mat& fba,
                      double t);
// Pairs of pictures to morph between, each once in either order.
using MorphPairs = std::set<std::pair<std::string, std::string>>;
// The flows both ways between the pictures of each pair in `pairs` (every two of names when
// not given): a morph between any other two is not made. None when the pictures nowhere
// differ from the base-named one by more than 12.
std::optional<MorphRecord> build_mouth_morph(const std::map<std::string, cv::Mat>& parts,
                                             const std::vector<std::string>& names, int pad = 24,
                                             const std::string& base = "closed",
                                             const MorphPairs* pairs = nullptr);
cv::Mat morph_mouth(const MorphRecord& mm, const std::string& a, const std::string& b, double t);

struct MouthSettings {
    int lead = 1;
    double smooth = 0.8, ghost = 0.0, dyn = 0.0;
    bool morph = true;
    double mix = 0.5;
    bool blink_smooth = true;
};

// Everything the face picture of a frame needs, prepared once.
struct FacePlan {
    std::map<std::string, cv::Mat> pics;  // closed, a..o, blink_half, blink_closed (those present)
    cv::Mat eyes_mask;                    // float, or empty
    cv::Rect eyes_box;                    // where eyes_mask is not 0
    lipsync::Track shapes;                // the (led) mouth-shape track
    std::vector<std::string> names;       // weight columns (closed first)
    std::vector<std::vector<float>> weights;  // n × names, or empty
    std::optional<MorphRecord> mouth_morph, eye_morph;
    lipsync::Track blinks;        // per frame "", "blink_half", "blink_closed"
    std::vector<double> closure;  // per frame 0..1 (with the eye morph)
    double mix = 0.5;

    cv::Mat face(int k) const;
};

// shapes and blinks: the tracks of Part of speech timing; samples at sr for the loudness.
FacePlan prepare_face(const std::map<std::string, cv::Mat>& pics, const cv::Mat& eyes_mask,
                      lipsync::Track shapes, lipsync::Track blinks,
                      const std::vector<float>& samples, int sr, double fps,
                      const MouthSettings& s);

// The blink track smoothed into a closure level, and the blink states it implies.
std::vector<double> eye_closure(const lipsync::Track& blinks);

}  // namespace morph
