#pragma once
// A conversation on one stage: several characters, each speaking its own lines of one joined
// voice (a dialogue made by make_voice), placed on a background by a layout. Each character is
// planned as in a video of its own, with the voice muted outside its own lines; a listener also
// nods when the speaker pauses and glances toward the speaker (when it has the gaze parts).
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "anim/render.hpp"

namespace stage {

namespace fs = std::filesystem;
using pelmora::ojson;

// Where a character stands: the centre of its picture at x and the bottom at y (fractions of
// the stage's width and height), its picture's height `scale` × the stage's height, turned
// left for right when mirrored.
struct Place {
    double x = 0.5, y = 1.0, scale = 1.0;
    bool mirror = false;
};

struct Member {
    std::string speaker;
    fs::path character;
    Place place;
    std::optional<cv::Vec3b> colour;  // of its subtitles
};

struct Layout {
    cv::Size size{1920, 1080};  // even
    cv::Vec3b colour{255, 255, 255};
    std::optional<fs::path> picture;  // covers the stage, over the colour
    std::vector<Member> cast;
};

// The layout file (JSON): {"width", "height", "background": "#rrggbb" or a picture (relative
// to the file's folder), "cast": [{"speaker", "char", "x", "y", "scale", "mirror", "colour"}]}.
// A member without "char" takes the character voice_info.json beside `wav` names for its speaker.
// Faults are InvalidArgument naming the key.
Layout read_layout(const fs::path& path, const fs::path& wav);

// The stage's background: the picture scaled to cover it (cropped at the centre), or the colour.
cv::Mat backdrop(const Layout& layout);
// Lays a character's frame (its colour over its own background `own`, and its alpha) onto the
// canvas at its place, scaled and mirrored: canvas = colour + (1 − alpha) × (canvas − own) where
// the alpha is not 0 (the figure's own colour over the canvas, freed from its background).
void lay(cv::Mat& canvas, const render::Drawn& d, cv::Vec3b own, const Place& place);

// The members planned: settings `common` (strengths, fps, lead, seed) for each, with its
// character, its own label file and emotions (voice_<speaker>.lab, emotions_<speaker>.json
// beside the WAV), its own seed, the listener's glances and nods; every plan has an alpha rig.
std::vector<std::unique_ptr<render::Plan>> plan_cast(const render::Settings& common,
                                                     const Layout& layout);
// Frame k of the stage (RGB, layout.size).
cv::Mat stage_frame(const std::vector<std::unique_ptr<render::Plan>>& plans, const Layout& layout,
                    const cv::Mat& back, int k);

// The video: s's voice, strengths and output; the subtitles in each speaker's colour.
void make_stage_video(render::Settings s, const Layout& layout);

}  // namespace stage
