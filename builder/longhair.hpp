#pragma once
// The long-hair parts: a body with the long hair taken off below a seam (or from its roots for
// tied hair), its soft shape, and front and back hair layers fitted from drawings made on
// enlarged crops of each side.
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "builder/parts_lib.hpp"
#include "builder/request.hpp"
#include "common/json_forms.hpp"

namespace longhair {

namespace fs = std::filesystem;

// Where and how the long hair's body meets the picture (the rebuild takes them from its command
// line, so that the seam tuning can try several).
struct Seam {
    int fade_px = 50;   // chin cut: the seam lies this far below the chin line
    int blur = 15;      // odd kernel softening the body's edge between the pictures
    bool patch = true;  // chin cut: mend a thin light line along the seam row
};

// Sides in their order: "左" (left of the mouth centre), then "右".
using Crops = std::vector<std::pair<std::string, parts_lib::Box>>;

struct Plan {
    std::vector<builder::Request> requests;
    cv::Mat green, blue;  // 0/1: hair in front of the body, hair behind it
    Crops crops;
};

// The folder of the crops and drawings under codex/ ("長い髪", tied "長い髪_根本").
fs::path folder(const fs::path& C, bool root);
// Writes the masks, crops and crops.json; the front and back drawing requests of each side.
Plan build_longhair_crops(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info,
                          bool root);
// Writes 部品/長い髪/: 本体.png, 本体の形.png, 前の髪.png, 後ろ髪.png, 背景色.json, 重ねた結果.png.
void finish_longhair(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info,
                     const cv::Mat& green, const cv::Mat& blue, const Crops& crops, double chin,
                     bool root, const Seam& seam = {});

}  // namespace longhair
