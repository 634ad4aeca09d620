#pragma once
// The loose long hair's seam below the chin: rebuilding the long-hair parts from the drawings
// already made (no drawing tool), and choosing the seam width and patch that leave the fewest
// horizontal stripe pixels.
#include <filesystem>
#include <opencv2/core.hpp>
#include <vector>

#include "builder/longhair.hpp"

namespace tune_fade {

namespace fs = std::filesystem;

inline const std::vector<int> CANDIDATES = {50, 60, 70, 80, 90, 100, 110, 130};

// Rebuilds 部品/長い髪/ of a character with these seam settings and prints its line.
void rebuild(const fs::path& C, const longhair::Seam& seam = {});
int rebuild_longhair_main(int argc, char** argv);

// The stripe pixels of a composite against the base picture in the band around the chin line.
long stripe_score(const cv::Mat& composite, const cv::Mat& base, double chin);
// One setting: rebuilt in a child process, then scored.
long score(const fs::path& C, int fade_px, bool patch);

struct Setting {
    int width = 0;
    bool patch = true;
    long score = 0;
};
// The best of the settings in the order they were measured: the smallest score; on ties the
// patch on, then the one measured first.
Setting choose(const std::vector<Setting>& scored);
// Tunes a character with loose long hair (prints why not otherwise) and records the choice
// in char.json.
void main(const fs::path& C, const std::vector<int>& cands = CANDIDATES);
int tune_fade_main(int argc, char** argv);

}  // namespace tune_fade
