#pragma once
// Motion tracks: phrases from the speech timing, trunk sway, breathing, head posture and
// nods, and three damped hair springs. Pure functions of their arguments and seed.
#include <array>
#include <optional>
#include <vector>

#include "lipsync/timing.hpp"

namespace motion {

using Track = std::vector<double>;

// A stretch of speech between pauses.
struct Phrase {
    double start = 0, end = 0, last_vowel = 0, gap = 1.0;
    bool operator==(const Phrase&) const = default;
};

double min_jerk(double x);
// 0 before start, up to 1 over rise seconds, back to 0 over fall seconds; per time.
Track bump(const Track& t, double start, double rise, double fall);
Track soften(const Track& x, double fps, double sigma = 0.1);
// The track convolved with a Gaussian of sigma seconds over `radius` frames each side, its ends
// extended with their first and last values (soften uses radius int(3 × sigma × fps)).
Track gaussian(const Track& x, double fps, double sigma, int radius);
// The q-th percentile of the values, with linear interpolation (values not empty).
double percentile(std::vector<double> v, double q);
Track delayed(const Track& x, double sec, double fps);
// The frame times k / fps.
Track times(int n, double fps);

std::vector<Phrase> phrases_from_lab(const std::vector<lipsync::LabRow>& rows);
std::vector<Phrase> phrases_from_volume(const std::vector<float>& samples, int sr, double fps,
                                        int n);

struct HeadTrack {
    Track posture, nod_ang, ty;
};
HeadTrack head_track(const std::vector<Phrase>& phrases, int n, double fps, double d,
                     unsigned seed = 1);
// A listener's small nods (downward px of the head) as each of another speaker's
// phrases ends that a pause of 0.25 s or more follows (a larger one before 0.7 s or more); smooth,
// 0 elsewhere.
Track listener_nods(const std::vector<Phrase>& phrases, int n, double fps, double d);
Track breath_track(const std::vector<Phrase>& phrases, int n, double fps, double H);

// Per frame: (long-hair lag px, bangs sway px, back-hair lag px).
using Springs = std::array<double, 3>;

struct Settings {
    double motion = 1.0, hair = 1.0, bangs_amount = 1.0;
    unsigned seed = 1;
};

// What the rig needs of a character's geometry.
struct Geometry {
    double d = 0, H = 0, chin = 0, pivot_y = 0, hip_y = 0;
};

struct MotionPlan {
    int n = 0;
    double fps = 30;
    std::array<double, 4> phase{};
    std::vector<Phrase> phrases;
    Track body_ang, body_tx, breath, head_ang, head_ty;
    std::vector<Springs> springs;
    Settings settings;
    Geometry geo;

    // The hair sway functions of frame k: displacement in px of a picture row.
    double sway(int k, double y) const;
    double back_sway(int k, double y) const;
};

// The plan from phrases already cut (label rows or loudness).
MotionPlan motion_plan(const std::vector<Phrase>& phrases, int n, double fps, const Geometry& geo,
                       const Settings& s);
// The three springs following the horizontal head position.
std::vector<Springs> springs(const Track& body_ang, const Track& body_tx, const Track& head_ang,
                             int n, double fps, const Geometry& geo, const Settings& s, double ph3);

}  // namespace motion
