#pragma once
// The render pipeline: one character and one voice into a talking video. Everything that can
// be decided in advance is prepared once; frames are rendered in parallel and reach ffmpeg
// strictly in order.
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anim/captions.hpp"
#include "anim/emotion.hpp"
#include "anim/mascot.hpp"
#include "anim/morph.hpp"
#include "anim/motion.hpp"
#include "anim/rig.hpp"
#include "common/encoder.hpp"
#include "common/json_forms.hpp"

namespace render {

namespace fs = std::filesystem;
using pelmora::ojson;

// Render threads: min(8, the processors this process may use), 4 when unknown.
int WORKERS();

// Subtitles from the voice's lines: none, a soft track players switch on and off, or burned
// into the frames.
enum class Subtitles { none, track, burn };

struct Settings {
    rig::Layers layers;
    fs::path wav, out_mp4;
    std::optional<fs::path> lab, debug;
    std::optional<character::Character> character;  // the checked character folder
    std::optional<ojson> emotions;
    int fps = 30;
    double motion = 1.0, hair = 1.0, bangs_amount = 1.0;
    unsigned seed = 1;
    double lead = 0.5;
    morph::MouthSettings mouth;
    double blink_rate = 1.0;
    int workers = 0;  // 0: WORKERS()
    double variety = 0.0;
    ojson gesture;  // none, a strength, or a map of gesture settings
    std::vector<std::string> credit_lines;
    double credit_sec = 3.0;
    // MP4 over the picture's own background, or a format with transparency (the figure's
    // matte moving with it, its edges freed from the background).
    // A preview is made at half the size (each side rounded down to even) from the same frames.
    pelmora::Format format = pelmora::Format::mp4;
    Subtitles subtitles = Subtitles::none;
    std::vector<subtitles::Cue> cues;  // on the voice's time line
    captions::Style subtitle_style;
};

struct Plan {
    explicit Plan(rig::Rig r) : rig(std::move(r)) {}
    rig::Rig rig;
    // The voice's label rows on the video's time line (a pause for the lead-in first); none
    // without a label file.
    std::optional<std::vector<lipsync::LabRow>> rows;
    morph::FacePlan face;
    motion::MotionPlan motion;
    emotion::ExprTrack expr_track;
    // Added by the gestures only.
    std::vector<double> head_tx;
    std::vector<cv::Point2d> face_shift;  // the face features inside the head, px
    std::optional<double> face_bang;
    std::optional<mascot::Mascot> mascot;
    cv::Mat glow_img;
    std::optional<captions::Burner> captions;  // burned-in subtitles
    // With transparency: what draws the figure's alpha (the rig of its coverage, the base
    // picture's matte it starts from, three equal channels) and the background colour the
    // edges are freed from.
    std::optional<rig::Coverage> cover;
    cv::Vec3b background{255, 255, 255};
    int n = 0, w2 = 0, h2 = 0;
    double fps = 30;
};

// A character folder's layers into s.layers, as its char.json names them (paths already set win
// for the bangs and the long hair); the checked folder becomes s.character.
void use_character(Settings& s, const fs::path& dir);
// The lines of a voice from an emotions file: an array of spans (start, end in seconds).
ojson read_lines(const fs::path& p);
std::unique_ptr<Plan> prepare(const Settings& s, const lipsync::Voice& voice);
// The same with the voice read from s.wav and s.lab.
std::unique_ptr<Plan> prepare(const Settings& s);
// Whether the progress line is printed after frame k (0-based) of n.
bool progress_due(int k, int n);
// The figure's matte (the character's own, else made from the base picture) and the rig that
// moves it, for frames with transparency.
void add_alpha(Plan& plan, const Settings& s);
// Frame k as the rig draws it, cropped to even size: the colour over the picture's background
// and, with an alpha rig, the figure's alpha (one channel).
struct Drawn {
    cv::Mat colour, alpha;
};
Drawn draw_frame(const Plan& plan, int k);
// Frame k, cropped to even size: h2 × w2 RGB, or RGBA (straight alpha) with transparency.
cv::Mat render_frame(const Plan& plan, int k);
// The size of a preview of a picture of this (even) size: half, each side rounded down to even.
cv::Size preview_size(cv::Size even);
// A frame as a preview shows it: scaled to preview_size by pixel area.
cv::Mat preview_frame(const cv::Mat& frame);
// The plan of a video: the variety of expressions added to s.emotions, then the gestures.
std::unique_ptr<Plan> plan_video(Settings& s, const lipsync::Voice& voice);
// n frames of an even size from `frame` (called on the render threads), then the credit card
// over `card_colour`, into s.out_mp4 in s.format; the subtitle track and file when asked.
void encode(const Settings& s, int n, cv::Size even, cv::Vec3b card_colour,
            const std::function<cv::Mat(int)>& frame);
void make_video(Settings s);

int rig_main(int argc, char** argv);

}  // namespace render
