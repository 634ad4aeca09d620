#pragma once
// The voice credit card: whether a voice needs a credit, the card, and the fade into it.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace credits {

namespace fs = std::filesystem;
using pelmora::ojson;

// The credit table and the card's font in the resource root.
fs::path table_path();
fs::path font_path();

// voice_info.json beside the WAV, or none when missing or unreadable.
std::optional<ojson> read_info(const fs::path& wav);
// The credit texts the voice needs (one or none; a dialogue's, one for each voice that needs one).
// A table that is not valid JSON throws.
std::vector<std::string> credits_for(const std::optional<ojson>& info,
                                     const fs::path& table = table_path());
// The card: H × W RGB.
cv::Mat card(int W, int H, const std::vector<std::string>& lines, cv::Vec3b bg = {255, 255, 255},
             cv::Vec3b fg = {40, 40, 40}, const fs::path& font = font_path());
// The card with a transparent background (RGBA, straight alpha): the text alone, with its own
// soft edges.
cv::Mat clear_card(int W, int H, const std::vector<std::string>& lines, cv::Vec3b fg = {40, 40, 40},
                   const fs::path& font = font_path());
// n frames fading from the last video frame into the card (RGB, or RGBA faded with the colours
// weighted by their alphas).
std::vector<cv::Mat> frames(const cv::Mat& last, const cv::Mat& cardimg, int n, int fade);
// The advance width in pixels of text in the font at a whole pixel size (at least 8).
double text_width(const std::string& text, double size, const fs::path& font = font_path());

}  // namespace credits
