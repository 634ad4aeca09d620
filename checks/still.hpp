#pragma once
// The still sheet: per character one row of four face close-ups rendered by the rig at rest
// (neutral, 喜び, 怒り, 悲しみ at full strength); an expression the character lacks is a grey
// tile.
#include <array>
#include <filesystem>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "anim/rig.hpp"
#include "common/json_forms.hpp"

namespace still {

namespace fs = std::filesystem;

inline constexpr int T = 360;           // tile width
inline constexpr double ASPECT = 1.25;  // tile height ÷ width
inline constexpr int TILE_H = static_cast<int>(T * ASPECT);
extern const std::array<const char*, 4> COLS;  // "ふつう", "喜び", "怒り", "悲しみ"

// The character's rig as the renderer assembles it, but drawing the body exactly as in the
// picture; frozen. With its char.json.
std::pair<rig::Rig, pelmora::ojson> char_rig(const fs::path& C);
// The four tiles of a character (T × TILE_H RGB each).
std::vector<cv::Mat> row(const fs::path& C);
// Writes the sheet of the characters, one row each; returns out.
fs::path sheet(const fs::path& out, const std::vector<fs::path>& chars);

int still_main(int argc, char** argv);

}  // namespace still
