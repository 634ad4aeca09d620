#pragma once
// The mouth and eye parts builder and its image helpers: lining drawings up with the base
// picture, finding where they changed, and writing the parts folder.
#include <array>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lipsync {

namespace fs = std::filesystem;

// A region in base-picture pixels by its corner and size; ordered by x, then y, w, h. Stored
// as [x, y, w, h] (parts.json).
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    cv::Rect rect() const { return {x, y, w, h}; }
    auto operator<=>(const Box&) const = default;
};
template <class Json>
void to_json(Json& j, const Box& b) {
    j = Json::array({b.x, b.y, b.w, b.h});
}
template <class Json>
void from_json(const Json& j, Box& b) {
    const auto a = j.template get<std::array<int, 4>>();
    b = {a[0], a[1], a[2], a[3]};
}
// A search hint (x0, y0, x1, y1), ends exclusive.
using FaceHint = std::array<int, 4>;
// Drawings by name, in the order they were asked for.
using Aligned = std::vector<std::pair<std::string, cv::Mat>>;

// Lines drawings up with one reference picture, whose features are found once: each drawing
// is resized to the reference's size and, when a model is found, warped onto it.
class Aligner {
  public:
    explicit Aligner(const cv::Mat& base);
    cv::Mat operator()(const cv::Mat& img) const;

  private:
    cv::Size size_;  // the reference's
    std::vector<cv::KeyPoint> keys_;
    cv::Mat desc_;
};
// One drawing lined up with the reference.
cv::Mat align(const cv::Mat& base, const cv::Mat& img);
// The pairs of binary descriptors (8-bit rows of whole 64-bit words) that are each other's
// nearest by Hamming distance, the first on ties, in query order: what OpenCV's brute-force
// matcher gives with its cross check, by far sooner.
std::vector<cv::DMatch> mutual_matches(const cv::Mat& query, const cv::Mat& train);
// 0/1 mask (8-bit) of where two pictures differ by more than thr.
cv::Mat diff_mask(const cv::Mat& base, const cv::Mat& img, int thr = 28);
// The `count` regions where the drawings changed, sorted.
std::vector<Box> find_boxes(const cv::Mat& base, const Aligned& aligned, int count = 1,
                            const std::optional<FaceHint>& face_hint = std::nullopt,
                            double grow = 0.06);
// A soft elliptic weight (float, one channel) over the boxes.
cv::Mat region_mask(cv::Size size, const std::vector<Box>& boxes, double pad = 0.35,
                    double pad_y = 1.6);
// base × (1 − mask) + img × mask per pixel and channel, stored to 8 bits by truncation.
// base and img are 8-bit pictures of equal size; mask is a float weight 0..1 (one channel).
cv::Mat blend(const cv::Mat& base, const cv::Mat& img, const cv::Mat& mask);
// The named drawings ("<name>.png") found in the folder, each lined up with base.
Aligned load_aligned(const cv::Mat& base, const fs::path& folder,
                     const std::vector<std::string>& names);
// Every picture of a parts folder keyed by name (file name without ".png"), except the
// contact sheet and the eye mask, read as RGB. closed.png is required and sets the size
// every other picture must have.
std::map<std::string, cv::Mat> load_parts(const fs::path& dir);
// Writes the parts folder (closed.png, the vowels, blinks and eye mask, parts.json, the sheet).
void build_parts(const fs::path& base_path, const fs::path& mouths_dir, const fs::path& out_dir,
                 const std::optional<FaceHint>& face_hint = std::nullopt);
// A 256 × 256 close-up of the box for the contact sheet.
cv::Mat crop_box(const cv::Mat& img, const Box& box);
// "(x, y, w, h)"
std::string box_text(const Box& b);

}  // namespace lipsync
