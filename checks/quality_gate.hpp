#pragma once
// The quality gate: one still frame of a finished character, rendered by the real renderer and
// lined up with the base picture, compared with it below the chin (dark stains, lost hair,
// seams), plus the base picture's background, the expression parts and doubled eyes half-way
// into an expression. Writes 品質ゲート.json and 確認_品質ゲート.jpg into the folder.
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace quality_gate {

namespace fs = std::filesystem;
using pelmora::ojson;

inline constexpr int DIFF = 70;       // grey-level difference that counts as a change
inline constexpr int MIN_AREA = 400;  // smallest blob that counts
inline constexpr int TOL = 9;         // square shrinking the base's bright and dark regions
inline constexpr int MARGIN = 40;     // pixels left out at the edges
inline constexpr double EYE_RATIO_LIMIT = 0.3;

struct Measure {
    std::string name;
    long limit;
    std::string msg;
};
// 染み, 髪の欠け, 横筋 with their limits and explanations, in this order.
extern const std::vector<Measure> MEASURES;
// (emotion key, expression name) pairs tested for doubled eyes, in order.
extern const std::vector<std::pair<std::string, std::string>> EYE_KEYS;

struct Result {
    std::string name;
    long value = 0;
    std::vector<cv::Rect> boxes;  // the up to three largest blobs (none for the stripe)
};
using Measurement = std::vector<Result>;  // in the order of MEASURES

struct Masks {
    cv::Mat stain, lost, stripe;  // 0/255, the picture's size
};

// The still frame of the character (RGB), rendered in the folder td.
cv::Mat render_still(const fs::path& C, const fs::path& td);
// The frame moved onto the base picture (unchanged when the fit does not converge).
cv::Mat align(const cv::Mat& base, const cv::Mat& out);
Masks masks(const cv::Mat& base, const cv::Mat& out, double chin);
// The mean of an RGB picture's channels, as float: the grey level the measures compare.
cv::Mat level(const cv::Mat& rgb);
// Horizontal stripes a frame has and its base picture does not: pixels whose step to the row
// below is over 25 levels in the frame while the base has no step of 12 or more within a square
// of side near_px around them, inside `zone` (when given), outside the middle 35–65 % of the
// width (the face and neck), in runs of at least 15 across. Both are level pictures of one size;
// the mask (0/255) has that size.
cv::Mat stripes(const cv::Mat& frame_level, const cv::Mat& base_level, int near_px,
                const cv::Mat& zone = {});
Measurement measure(const cv::Mat& base, const cv::Mat& out, double chin);
// Problem lines for the measurements above their limits.
std::vector<std::string> judge(const Measurement& res);
// Problem lines of the base picture's background (none or one).
std::vector<std::string> check_base_background(const cv::Mat& base);

struct EyeCheck {
    std::vector<std::pair<std::string, double>> ratios;  // by expression name, in test order
    std::vector<std::string> problems;
};
// Renders the tested expressions at strengths 0.3 and 0.6. char.json is changed for that
// render and always given back its exact text (see restore_char_json).
EyeCheck check_double_eyes(const fs::path& C);
// Gives char.json back its text when an earlier doubled-eye render was stopped before it
// could (the record of the text is kept beside char.json while it is changed), as long as
// char.json still holds what that render wrote; the record goes either way.
void restore_char_json(const fs::path& C);
// Drops a record left by a stopped render: a build does so before it writes a new char.json.
void forget_restore_record(const fs::path& C);

struct Checked {
    std::vector<std::string> problems;  // none: passed
    ojson numbers;                      // the "数値" object
};
Checked check(const fs::path& C, bool save_image = true, bool save_json = true, bool eyes = true);
// A number of "数値" as the lines show it (integers as they are, ratios in shortest form).
std::string number_text(const ojson& v);

// The detectors on synthetic pictures; prints each case; true when all behave as expected.
bool selftest();

int quality_gate_main(int argc, char** argv);

}  // namespace quality_gate
