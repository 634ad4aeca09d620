#pragma once
// Gestures: a head pose per phrase that fits the emotion of its line, and a slow wandering.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anim/motion.hpp"
#include "common/json_forms.hpp"
#include "lipsync/timing.hpp"

namespace render {
struct Plan;
}

namespace gestures {

using pelmora::ojson;

struct Settings {
    double strength = 1.0, tilt = 1.0, shift = 1.0, face = 0.3, wander = 1.0, upright = 0.0;
    unsigned seed = 7;
};
extern const Settings DEFAULTS;
// Emotion key → pose kind, and pose kind → (angle °, x × d, y × d, alternates).
extern const std::vector<std::pair<std::string, std::string>> KIND;
struct Pose {
    double angle, x, y;
    bool alternates;
};
const Pose& pose(const std::string& kind);  // "" = a plain line

// Complete settings from none, a number, or a map; none when nothing is to be added.
std::optional<Settings> params(const ojson& g);

struct Tracks {
    motion::Track angle, x, y;
};
// rows: the label rows on the video's time line (the plan's).
Tracks tracks(int n, double d, const std::vector<lipsync::LabRow>& rows,
              const std::optional<ojson>& emotions, double lead, double fps, const Settings& p);
// Adds the gestures to a plan that has label rows.
void apply(render::Plan& plan, const std::optional<ojson>& emotions, double lead, double fps,
           const Settings& p);

}  // namespace gestures
