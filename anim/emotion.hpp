#pragma once
// Emotion and variety tracks: per-frame expression strengths from the emotions of each line,
// and automatic variety (glances, a serious or gentle face) for plain lines.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "anim/motion.hpp"
#include "common/json_forms.hpp"
#include "lipsync/timing.hpp"

namespace emotion {

using pelmora::ojson;

extern const std::vector<std::pair<std::string, std::string>> EMOTION_TO_EXPR;  // key → expression
extern const std::vector<std::pair<std::string, double>> VARIETY_KEYS;          // key → weight
inline constexpr double PULSE_SEC = 0.9;

struct Laugh {
    double threshold = 0.8;  // 大笑いのしきい値
    double share = 0.7;      // にっこりの割合
};

// Expression name → frame track, names in the order lines first use them.
using ExprTrack = std::vector<std::pair<std::string, motion::Track>>;

ExprTrack emotion_track(const ojson& emotions, int n, double fps,
                        const std::set<std::string>& pulse = {},
                        const std::optional<Laugh>& laugh = std::nullopt, unsigned seed = 5);
ojson auto_variety(const ojson& emotions, const std::set<std::string>& avail, double strength,
                   const std::optional<std::vector<lipsync::LabRow>>& rows = std::nullopt,
                   unsigned seed = 11);
// No blinking during a closed-eye smile: frames within two of one where にっこり > 0.3 get
// open eyes (and closure 0 when a closure track is given).
void smile_hold(const ExprTrack& track, lipsync::Track& blinks, std::vector<double>* closure);
// The expression of an emotion key.
std::string expr_of(const std::string& key);

}  // namespace emotion
