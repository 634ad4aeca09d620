#pragma once
// The figure apart from its plain background: where the character is (a soft alpha), and its
// edge colours freed from the background they were mixed with, for videos with transparency.
#include <opencv2/core.hpp>
#include <vector>

#include "common/json_forms.hpp"

namespace matte {

// The background's colour: per channel, the median of the top, left and right borders (the
// bottom one is where a bust is cut off).
cv::Vec3b background(const cv::Mat& rgb);

// The figure's alpha over the background bg (CV_32F, 0..1, the picture's size). The
// background is what lies within a small tolerance of bg and is joined to the top, left or
// right border, and the holes of that colour enclosed by the figure (between an arm and the
// hair, say) that do not reach the bottom border nor meet a box of `keep` (the face, whose eyes
// and teeth may be as white as the background); everything else is the figure. At the outline
// the alpha comes from the picture itself: a pixel is a mix of the colour just inside the
// figure and bg, and its share of the inside colour is its alpha.
cv::Mat alpha(const cv::Mat& rgb, cv::Vec3b bg, const std::vector<cv::Rect>& keep = {});

// The boxes of a parts folder's features (parts.json: the mouth and the eyes): the `keep` of a
// character's face.
std::vector<cv::Rect> face_boxes(const pelmora::ojson& parts_info);

// The matte as it is stored: 8-bit grey, 255 where the figure is.
cv::Mat to_grey(const cv::Mat& alpha);

// A character's matte as the build stores it: the figure of its base picture over the picture's
// own background, the face's boxes `keep` kept whole; 8-bit grey.
cv::Mat of_picture(const cv::Mat& rgb, const std::vector<cv::Rect>& keep);

// Edge pixels freed from bg, in place: where 0 < a < 255 (a 8-bit alpha of the picture's
// size), the colour becomes (I − (1 − α) bg) ÷ α, kept within 0..255. Composited over any other
// background, the edge then shows no trace of bg.
void unmix(cv::Mat& rgb, const cv::Mat& a, cv::Vec3b bg);

}  // namespace matte
