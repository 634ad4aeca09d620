#pragma once
// The bangs layer: the region from the tint picture, a layer the drawing tool draws on an
// enlarged crop, fitted back, trimmed, faded in at the top and colour-matched.
#include <filesystem>
#include <opencv2/core.hpp>

#include "anim/rig.hpp"
#include "builder/parts_lib.hpp"
#include "builder/request.hpp"
#include "common/json_forms.hpp"

namespace bangs {

namespace fs = std::filesystem;

// box cut out of img and scaled so that its longest side is long_side (sides to the nearest
// integer, halves to even), with Lanczos.
cv::Mat upscale_crop(const cv::Mat& img, const parts_lib::Box& box, int long_side);

struct Plan {
    builder::Request request;  // the bangs layer on the crop
    cv::Mat target;            // 0/1, base-picture coordinates
    parts_lib::Box box;        // the crop
};
// Writes codex/前髪/切り出し拡大.png and codex/前髪/crop.json in the character folder C and
// returns the drawing request. info: parts.json.
Plan build_bangs(const fs::path& C, const cv::Mat& base, const pelmora::ojson& info);
// Writes 部品/前髪.png. R: the rig made with the picture without bangs and the tint picture.
void finish_bangs(const fs::path& C, const cv::Mat& base, const rig::Rig& R, const cv::Mat& target,
                  const parts_lib::Box& box);

}  // namespace bangs
