#pragma once
// The expression parts (each expression's eyes pasted on the face without brows, and where
// they apply) and the brow parts (the face without brows, the brow zone, one brow layer for
// the calm face and for each expression), all made on the face picture.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace expressions {

namespace fs = std::filesystem;
using pelmora::ojson;

// The picture the face parts are made on (the picture without bangs, when face_raw is given,
// lined up with the base) and the face without brows.
std::pair<cv::Mat, cv::Mat> face_images(const fs::path& C, const cv::Mat& base,
                                        const std::optional<fs::path>& face_raw);
// Writes 部品/表情/ for the expressions of `names` whose drawing exists; their "種類" map.
ojson finish_expressions(const fs::path& C, const cv::Mat& base,
                         const std::optional<fs::path>& face_raw, const ojson& info,
                         const std::vector<std::string>& names);
// Writes 部品/眉/; the "眉" value of char.json, or none when no brows are found.
std::optional<ojson> finish_brows(const fs::path& C, const cv::Mat& base,
                                  const std::optional<fs::path>& face_raw, const ojson& info,
                                  const std::vector<std::string>& names);

// The brow mask (0/1) of a brow tint picture of img.
cv::Mat blue_tint(const cv::Mat& img, const cv::Mat& tinted);
// A brow layer (8-bit RGBA) of img and its brow mask; lnob: the grey of the cleaned face without
// brows (float); src: the face picture.
cv::Mat layer(const cv::Mat& img, const cv::Mat& mask, const cv::Mat& lnob, const cv::Mat& src);

}  // namespace expressions
