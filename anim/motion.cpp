/*
 * Computes the movement of a character for a whole clip, one value per frame, from the phrases of
 * its speech. Phrases come from label rows or, failing those, from loudness; motion_plan turns
 * them into body, head, breath and hair-spring tracks. Most movements are sums of eased bumps
 * placed around phrase starts and ends, over slow sine waves, with sizes scaled by the geometry.
 * The random numbers come from generators seeded by the settings, so the same input gives the same
 * motion. sway and back_sway read the finished plan.
 */
#include "anim/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/random.hpp"

namespace motion {

namespace {
constexpr double PI = std::numbers::pi;

bool _vowel_or_n(const std::string& p) {
    static const char* V[] = {"a", "i", "u", "e", "o", "A", "I", "U", "E", "O", "N"};
    return std::any_of(std::begin(V), std::end(V), [&](const char* v) { return p == v; });
}
}  // namespace

// Eases from 0 to 1 with no speed or acceleration at either end, passing 0.5 at x = 0.5. The clamp
// holds 0 before and 1 after, so callers may pass times far outside the move.
double min_jerk(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * x * (10 - 15 * x + 6 * x * x);
}

// The difference of two eased steps: 0 until start, 1 at start + rise, and 0 again from start +
// rise + fall. rise and fall must be above 0, as both are divisors.
Track bump(const Track& t, double start, double rise, double fall) {
    Track out(t.size());
    for (size_t i = 0; i < t.size(); ++i)
        out[i] = min_jerk((t[i] - start) / rise) - min_jerk((t[i] - start - rise) / fall);
    return out;
}

Track times(int n, double fps) {
    Track t(static_cast<size_t>(std::max(0, n)));
    for (int k = 0; k < n; ++k) t[k] = k / fps;
    return t;
}

// sigma is in seconds and k is the reach in frames. The kernel is normalised and the end values
// are repeated outward, so a constant track stays constant up to its ends.
Track gaussian(const Track& x, double fps, double sigma, int k) {
    if (k < 1 || x.empty()) return x;
    std::vector<double> g(2 * k + 1);
    double sum = 0;
    for (int i = -k; i <= k; ++i) sum += g[i + k] = std::exp(-0.5 * std::pow(i / (sigma * fps), 2));
    for (auto& v : g) v /= sum;
    const int n = static_cast<int>(x.size());
    Track out(x.size());
    for (int i = 0; i < n; ++i) {
        double acc = 0;
        for (int j = -k; j <= k; ++j) acc += g[j + k] * x[std::clamp(i + j, 0, n - 1)];
        out[i] = acc;
    }
    return out;
}

Track soften(const Track& x, double fps, double sigma) {
    // Cuts the kernel at three sigmas: 0.06 s at 30 fps reaches 5 frames. If that comes to less
    // than one frame, the track is returned unchanged.
    return gaussian(x, fps, sigma, static_cast<int>(3 * sigma * fps));
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    // The rank may fall between two values: for q = 90 and five values it is 3.6, so the result
    // lies 60% of the way from the fourth to the fifth. v must not be empty.
    const double pos = q / 100 * (v.size() - 1);
    const size_t i = static_cast<size_t>(pos);
    return i + 1 < v.size() ? v[i] + (v[i + 1] - v[i]) * (pos - i) : v[i];
}

Track delayed(const Track& x, double sec, double fps) {
    const long k = std::lrint(sec * fps);  // ties to even
    if (k <= 0 || x.empty()) return x;
    // The first value fills the start and the same number of frames drops off the end, keeping the
    // length. 0.2 s at 30 fps moves the track by 6 frames.
    const size_t kk = std::min(static_cast<size_t>(k), x.size());
    Track out(kk, x.front());
    out.insert(out.end(), x.begin(), x.end() - static_cast<long>(kk));
    return out;
}

std::vector<Phrase> phrases_from_lab(const std::vector<lipsync::LabRow>& rows) {
    std::vector<Phrase> out;
    std::optional<Phrase> cur;
    for (const auto& r : rows) {
        if (r.ph == "pau" || r.ph == "sil") {
            if (cur) {
                // The gap is the length of the pause row that ends the phrase; a second pause row
                // straight after it finds no open phrase and adds nothing.
                cur->gap = r.end - r.start;
                out.push_back(*cur);
            }
            cur.reset();
            continue;
        }
        // last_vowel begins at the phrase start, which remains the nod time if no vowel follows.
        if (!cur) cur = Phrase{r.start, r.start, r.start, 1.0};
        cur->end = r.end;
        if (_vowel_or_n(r.ph)) cur->last_vowel = r.start;
    }
    if (cur) {
        cur->gap = 1.0;
        out.push_back(*cur);
    }
    return out;
}

std::vector<Phrase> phrases_from_volume(const std::vector<float>& samples, int sr, double fps,
                                        int n) {
    const Track db = lipsync::frame_rms_db(samples, sr, n, fps);
    auto voiced = [&](int k) { return db[k] > -32; };
    const int w = static_cast<int>(0.2 * fps), v = static_cast<int>(0.15 * fps);
    std::vector<Phrase> out;
    int k = 0;
    while (k < n) {
        if (!voiced(k)) {
            ++k;
            continue;
        }
        int j = k;
        // Looks ahead w frames so that short dips do not split a phrase: at 30 fps up to 5 quiet
        // frames are bridged. The test j + w < n beside the call keeps it inside db.
        auto any_voiced = [&](int from) {
            for (int i = from; i < from + w; ++i)
                if (voiced(i)) return true;
            return false;
        };
        while (j < n && (voiced(j) || (j + w < n && any_voiced(j)))) ++j;
        int g = j;
        while (g < n && !voiced(g)) ++g;
        // Loudness shows no vowels, so the last one is taken to be 0.15 s before the end, though
        // not before the phrase starts.
        out.push_back({k / fps, j / fps, std::max(k, j - v) / fps, g < n ? (g - j) / fps : 1.0});
        k = g;
    }
    return out;
}

HeadTrack head_track(const std::vector<Phrase>& phrases, int n, double fps, double d,
                     unsigned seed) {
    const Track t = times(n, fps);
    HeadTrack h{Track(n, 0.0), Track(n, 0.0), Track(n, 0.0)};
    pelmora::Random rng(seed + 7);
    // The large first gap makes the opening phrase count as following a long pause.
    double prev_gap = 9.9, tilt = 0;
    for (const auto& p : phrases) {
        if (prev_gap >= 0.7) {
            // After a long pause the head moves opposite to a nod, reaching its peak 0.1 s into
            // the phrase and returning as the phrase goes on.
            const Track b = bump(t, p.start - 0.4, 0.5, std::max(0.8, p.end - p.start));
            for (int k = 0; k < n; ++k) h.ty[k] -= 0.018 * d * b[k];
        }
        // Halving the old tilt before adding up to 0.6 either way keeps the tilt within 1.2.
        const double new_tilt = 0.5 * tilt + rng.uniform(-0.6, 0.6);
        // Only the change of tilt is added, eased over 1.2 s, so posture glides from the old tilt
        // to the new and stays there.
        for (int k = 0; k < n; ++k)
            h.posture[k] += (new_tilt - tilt) * min_jerk((t[k] - p.start + 0.4) / 1.2);
        tilt = new_tilt;
        const bool strong = p.gap >= 0.7;
        const double A = strong ? 0.025 * d : 0.013 * d, R = strong ? 0.35 : 0.3,
                     F = strong ? 0.6 : 0.5;
        // The nod begins 0.2 s before the last vowel and is deepest shortly after it starts; a
        // long following pause makes it larger and slower.
        const Track down = bump(t, p.last_vowel - 0.2, R, F),
                    ang = bump(t, p.last_vowel - 0.2, 0.35, 0.6);
        const double N = strong ? 0.25 : 0.12, sign = tilt >= 0 ? 1.0 : -1.0;
        for (int k = 0; k < n; ++k) {
            h.ty[k] += A * down[k];
            h.nod_ang[k] += N * ang[k] * sign;
        }
        prev_gap = p.gap;
    }
    return h;
}

Track listener_nods(const std::vector<Phrase>& phrases, int n, double fps, double d) {
    const Track t = times(n, fps);
    Track ty(n, 0.0);
    for (size_t i = 0; i < phrases.size(); ++i) {
        const Phrase& p = phrases[i];
        // The last phrase has no successor and counts as followed by a long pause, so it gets the
        // larger nod.
        const double pause = i + 1 < phrases.size() ? phrases[i + 1].start - p.end : 9.9;
        if (pause < 0.25) continue;  // the speaker goes straight on
        const double A = (pause >= 0.7 ? 0.02 : 0.012) * d;
        const Track b = bump(t, p.end - 0.15, 0.2, 0.4);  // as the speaker finishes
        for (int k = 0; k < n; ++k) ty[k] += A * b[k];
    }
    return soften(ty, fps);
}

Track breath_track(const std::vector<Phrase>& phrases, int n, double fps, double H) {
    const Track t = times(n, fps);
    Track b(n);
    for (int k = 0; k < n; ++k) b[k] = 0.0012 * H * (0.5 + 0.5 * std::sin(2 * PI * t[k] / 4.2));
    struct Group {
        double start, end, pause;
    };
    std::vector<Group> groups;
    double prev_end = -9.9;
    for (const auto& p : phrases) {
        // Phrases less than 0.3 s apart share one breath. prev_end starts far below 0, which gives
        // the first group the longest inhalation.
        if (!groups.empty() && p.start - prev_end < 0.3)
            groups.back().end = p.end;
        else
            groups.push_back({p.start, p.end, p.start - prev_end});
        prev_end = p.end;
    }
    for (const auto& g : groups) {
        const double depth = H * (0.0025 + 0.0015 * std::min((g.end - g.start) / 3.0, 1.0));
        // A pause of 0.6 s gives an inhalation of 0.54 s. It starts din before the group, so the
        // breath is full just as speech begins.
        const double din = std::clamp(0.9 * g.pause, 0.45, 0.8);
        const Track bb = bump(t, g.start - din, din, g.end - g.start + 0.2);
        for (int k = 0; k < n; ++k) b[k] += depth * bb[k];
    }
    return b;
}

std::vector<Springs> springs(const Track& body_ang, const Track& body_tx, const Track& head_ang,
                             int n, double fps, const Geometry& geo, const Settings& s,
                             double ph3) {
    const double lever_body = geo.hip_y - geo.chin,
                 lever_head = geo.pivot_y - geo.chin + 0.6 * geo.d;
    const double dt = 1.0 / fps;
    struct Spring {
        double k, c, x = 0, v = 0;
        double step(double target, double dt) {
            // The speed is updated before the position, which then uses the new speed; this order
            // is steadier at frame-sized steps than using the old one.
            const double acc = k * (target - x) - c * v;
            v += acc * dt;
            x += v * dt;
            return x;
        }
    } hair{18.0, 3.2}, bang{45.0, 7.0}, back{9.0, 2.6};
    std::vector<Springs> out(n);
    for (int k = 0; k < n; ++k) {
        // Sideways position of the head: the body's shift plus each angle in radians times its
        // lever, which holds for small angles.
        const double hx =
            body_tx[k] + body_ang[k] * PI / 180 * lever_body + head_ang[k] * PI / 180 * lever_head;
        const double t = k / fps;
        // Stores how far the spring trails its target, so hair at rest gives 0. Column 1 already
        // includes its strength and motion factors; columns 0 and 2 get theirs in sway and
        // back_sway.
        out[k][0] = 3.0 * (hair.step(hx, dt) - hx);
        out[k][1] = s.bangs_amount * s.motion *
                    (0.015 * geo.d * std::sin(2 * PI * t / 2.3 + ph3 + 1.0) +
                     1.5 * (bang.step(hx, dt) - hx));
        out[k][2] = 2.0 * (back.step(hx, dt) - hx);
    }
    return out;
}

MotionPlan motion_plan(const std::vector<Phrase>& phrases, int n, double fps, const Geometry& geo,
                       const Settings& s) {
    MotionPlan p;
    p.n = n;
    p.fps = fps;
    p.phrases = phrases;
    p.settings = s;
    p.geo = geo;
    pelmora::Random rng(s.seed);
    for (auto& ph : p.phase) ph = rng.uniform(0, 2 * PI);
    const HeadTrack head = head_track(phrases, n, fps, geo.d, s.seed);
    const Track t = times(n, fps);
    const double m = s.motion;
    p.body_ang.resize(n);
    p.body_tx.resize(n);
    for (int k = 0; k < n; ++k) {
        p.body_ang[k] =
            m * (0.35 * std::sin(2 * PI * t[k] / 6.7 + p.phase[0]) +
                 0.2 * std::sin(2 * PI * t[k] / 10.3 + p.phase[1]) + 0.45 * head.posture[k]);
        p.body_tx[k] = m * 0.03 * geo.d * std::sin(2 * PI * t[k] / 8.9 + p.phase[2]);
    }
    p.breath = breath_track(phrases, n, fps, geo.H);
    for (auto& b : p.breath) b *= m;
    Track unscaled = p.body_ang;
    // Takes the motion factor out again, since it is applied to the whole head angle below and
    // would otherwise count twice. The lower bound avoids dividing by 0 when motion is 0.
    for (auto& v : unscaled) v /= std::max(m, 1e-6);
    const Track D = delayed(unscaled, 0.2, fps);
    p.head_ang.resize(n);
    p.head_ty.resize(n);
    for (int k = 0; k < n; ++k) {
        // The head leans back against half of the body's angle, 0.2 s late.
        p.head_ang[k] = m * (-0.5 * D[k] + head.nod_ang[k] + 0.15 * head.posture[k]);
        p.head_ty[k] = m * head.ty[k];
    }
    p.body_ang = soften(p.body_ang, fps);
    p.breath = soften(p.breath, fps);
    p.head_ang = soften(p.head_ang, fps);
    p.head_ty = soften(p.head_ty, fps);
    // Runs after the softening so that the hair follows the tracks that are actually used.
    p.springs = springs(p.body_ang, p.body_tx, p.head_ang, n, fps, geo, s, p.phase[3]);
    return p;
}

double MotionPlan::sway(int k, double y) const {
    const double t = k / fps, d = geo.d;
    // Subtracting a term that grows with y makes lower points lag, so the wave runs down the hair.
    // k must be a frame of the plan.
    return settings.hair * settings.motion *
           (0.07 * d * std::sin(2 * PI * t / 2.9 - (y - geo.chin) / (1.6 * d) + phase[3]) +
            springs[k][0]);
}

double MotionPlan::back_sway(int k, double y) const {
    const double t = k / fps, d = geo.d;
    return settings.hair * settings.motion *
           (0.035 * d * std::sin(2 * PI * t / 3.7 - (y - geo.chin) / (2.0 * d) + phase[3] + 2.0) +
            springs[k][2]);
}

}  // namespace motion
