#pragma once
// Subtitles burned into a video's frames: each cue drawn once as white text with a dark outline
// and a soft shadow, then laid over the frames of its time, fading in and out.
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lipsync/subtitles.hpp"

namespace captions {

namespace fs = std::filesystem;

// The subtitle font: IPAexGothic, shipped in the resource root's fonts/ or installed by
// Debian's fonts-ipaexfont-gothic.
fs::path font_path();
// "#rrggbb" (or "rrggbb") as an RGB colour; none for anything else.
std::optional<cv::Vec3b> parse_colour(const std::string& text);

struct Style {
    double size = 0.045;  // text height as a share of the frame height
    cv::Vec3b fill{255, 255, 255}, outline{24, 24, 24};
    double outline_width = 0.07;                    // as a share of the text height
    bool top = false;                               // near the top instead of the bottom
    std::map<std::string, cv::Vec3b> speaker_fill;  // a speaker's own text colour
    fs::path font = font_path();
};

// The safe margin: text stays this share of the width (or height) inside each edge.
inline constexpr double SAFE_MARGIN = 0.05;

class Burner {
  public:
    // Cue times are the voice's; `lead` seconds of lead-in come before it in the video.
    Burner(const std::vector<subtitles::Cue>& cues, const Style& style, cv::Size frame, double fps,
           double lead);
    // Lays the cues of frame k over the RGB or RGBA frame (of the size given above).
    void draw(cv::Mat& frame, int k) const;
    // Where each cue's picture lies in the frame (its outline and shadow included), by cue.
    std::vector<cv::Rect> boxes() const;

  private:
    struct Sprite {
        int first = 0, last = -1;                // frames shown
        cv::Rect box;                            // in the frame
        cv::Mat colour, alpha;                   // premultiplied RGB and its coverage, 8 bits each
        std::vector<std::pair<int, int>> spans;  // by row, the columns [a, b) with coverage
    };
    static void _draw_over_alpha(cv::Mat& frame, const Sprite& sp, int f);
    std::vector<Sprite> sprites_;
    int fade_ = 1;  // frames
};

}  // namespace captions
