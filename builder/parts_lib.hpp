#pragma once
// Turning a drawing into a part that sits exactly on the base picture: recoloured regions by
// hue, the figure against its white background, a layer drawn on an enlarged crop fitted back
// by its shape, colour matched to the base, and the compositing steps they share.
//
// Layers are CV_32FC4 with colour and alpha in 0..255 (straight alpha unless premultiplied);
// masks are CV_8U 0/1; weights CV_32F 0..1; pictures 8-bit RGB.
#include <array>
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace parts_lib {

namespace fs = std::filesystem;

// A crop of the base picture by its corners, the ends exclusive; stored as [x0, y0, x1, y1].
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cv::Rect rect() const { return {x0, y0, x1 - x0, y1 - y0}; }
};
template <class Json>
void to_json(Json& j, const Box& b) {
    j = Json::array({b.x0, b.y0, b.x1, b.y1});
}

// Colour × alpha / 255 (8-bit or float RGBA in, float out).
cv::Mat premul(const cv::Mat& rgba);
// Back to straight alpha: colour / max(a, 0.001) where a = alpha / 255 > 0.001, else 0.
cv::Mat unpremul(const cv::Mat& p);
// Where the tint picture shows the hue (0..179) and the base does not, in regions larger than
// min_area pixels.
cv::Mat hue_mask(const cv::Mat& base, const cv::Mat& tinted, int hue, int tol = 22,
                 int min_area = 60);
// 1 for the figure, 0 for the white background that reaches the picture's border.
cv::Mat body_shape(const cv::Mat& img);

struct Fitted {
    cv::Mat layer;  // straight alpha, over `at` only: the crop and a few pixels around it
    cv::Matx23d M;  // base-picture position → position in the placed drawing
    cv::Rect at;    // where the layer lies in the picture; nothing shows outside it

    cv::Mat whole(cv::Size picture) const;  // the layer placed in a zero picture of that size
};
// The layer drawn on the enlarged crop (a picture file) fitted onto the base picture by
// matching its shape to target; fit_mask weighs where the shape counts; with clip the layer
// is cut to a softened, widened target; fade = (y0, y1) fades it in from row y0 to row y1.
// The results of shape fits by a digest of everything a fit reads, kept in a file: a rebuild
// with other seam settings does not fit the same shapes again.
class FitCache {
  public:
    explicit FitCache(fs::path file);  // a missing or damaged file is an empty cache
    std::optional<pelmora::ojson> get(const std::string& key) const;
    void put(const std::string& key, pelmora::ojson value);
    void save() const;  // the newest entries, written atomically

  private:
    fs::path file_;
    pelmora::ojson entries_;
};

Fitted align_part(const cv::Mat& base, const fs::path& gen_path, const Box& crop,
                  const cv::Mat& target, const cv::Mat& fit_mask = {}, bool clip = true,
                  const std::optional<std::pair<double, double>>& fade = std::nullopt,
                  FitCache* cache = nullptr);
// The layer's colour matched (in Lab) to the base picture inside target, both measured over the
// pixels where the layer shows (alpha above half) on the figure.
cv::Mat color_match(const cv::Mat& part, const cv::Mat& base, const cv::Mat& target);
// The same with the figure known (body_shape of the whole base picture): part, base, target and
// figure may then be the same window of the picture.
cv::Mat color_match(const cv::Mat& part, const cv::Mat& base, const cv::Mat& target,
                    const cv::Mat& figure);
// A back-hair layer's opacity and brightness matched to the base where the hair shows beside
// the figure (vis), over the background colour bg.
cv::Mat match_visible(const cv::Mat& part, const cv::Mat& base, const cv::Mat& vis,
                      const cv::Vec3f& bg);
// The same with the figure known (body_shape of the whole base picture), for a window of the
// picture that holds everything of the layer and of vis.
cv::Mat match_visible(const cv::Mat& part, const cv::Mat& base, const cv::Mat& vis,
                      const cv::Vec3f& bg, const cv::Mat& figure);
// dst × (1 − a) + colour × a with a = alpha / 255 (float RGB and a straight float layer).
cv::Mat over(const cv::Mat& dst, const cv::Mat& rgba);

// The per-channel median of an 8-bit RGB picture over a mask (the mean of the middle two for an
// even count); none when the mask is empty.
std::optional<cv::Vec3f> median_over(const cv::Mat& rgb, const cv::Mat& mask);
// The 101 percentiles 0 … 100 of values (linear interpolation between ranks).
std::vector<double> percentiles(std::vector<float> values);
// A value mapped piecewise-linearly through the pairs (from[i], to[i]); below the first or
// above the last pair, the first or last target value; a run of equal source percentiles is
// one pair, whose target is the target at the middle of the run.
float map_through(float v, const std::vector<double>& from, const std::vector<double>& to);

}  // namespace parts_lib
