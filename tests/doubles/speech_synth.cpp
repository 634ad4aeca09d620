/*
 * Turns a list of phones into audio samples and into label rows with matching times. Both synth
 * and lab_of walk the list with a running time and round that sum rather than single durations, so
 * errors do not pile up and the two stay aligned. write_voice joins them into a WAV and label
 * pair, and syllables makes phone lists to feed in.
 */
#include "tests/doubles/speech_synth.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>

#include "common/wav.hpp"
#include "tests/doubles/testlib.hpp"

namespace testlib {
namespace {

struct Formants {
    double f1, f2;
};

const std::map<char, Formants> VOWEL_FORMANTS = {{'a', {800, 1200}},
                                                 {'i', {300, 2300}},
                                                 {'u', {350, 1400}},
                                                 {'e', {500, 1900}},
                                                 {'o', {500, 900}}};

// A bell-shaped gain that is 1 at the centre and falls to 0.5 at one bw away, such as 890 Hz for
// centre 800 and bw 90.
double _resonance(double f, double centre, double bw) {
    const double d = (f - centre) / bw;
    return 1.0 / (1.0 + d * d);
}

}  // namespace

std::vector<float> synth(const std::vector<Phone>& phones, int sr, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> out;
    double t_end = 0, phase = 0;
    for (const auto& p : phones) {
        t_end += p.dur;
        // The length is what is missing up to the rounded end. At 1000 Hz, three phones of 0.0004
        // s end at samples 0, 1 and 1, so one sample comes out, where rounding each alone would
        // give none.
        const size_t end = static_cast<size_t>(std::llround(t_end * sr));
        const size_t start = out.size();
        const size_t len = end > start ? end - start : 0;
        const double f0 = p.pitch > 0 ? p.pitch : 180.0;
        const bool vowel = p.ph.size() == 1 && VOWEL_FORMANTS.count(p.ph[0]);
        // An upper-case vowel letter such as "U" is devoiced. "N" is not caught, because "n" is no
        // vowel in the table.
        const bool devoiced = p.ph.size() == 1 &&
                              VOWEL_FORMANTS.count(static_cast<char>(std::tolower(p.ph[0]))) &&
                              !vowel;
        const bool silent = p.ph == "pau" || p.ph == "sil" || p.ph == "cl";
        const bool nasal =
            p.ph == "N" || p.ph == "m" || p.ph == "n" || p.ph == "my" || p.ph == "ny";
        double lp = 0;  // one-pole state for coloured noise
        for (size_t i = 0; i < len; ++i) {
            // 6 ms fades keep the joins free of clicks.
            const double edge = std::min({1.0, (i + 1) / (0.006 * sr), (len - i) / (0.006 * sr)});
            double v = 0;
            if (silent) {
                v = 0;
            } else if (vowel || nasal) {
                const Formants fm = vowel ? VOWEL_FORMANTS.at(p.ph[0]) : Formants{250, 2500};
                // The phase carries on from one voiced phone to the next, so a change of pitch
                // bends the wave instead of breaking it.
                phase += 2 * std::numbers::pi * f0 / sr;
                // Harmonics stop at 4 kHz, which makes 20 of them at 200 Hz.
                const int harmonics = static_cast<int>(4000 / f0);
                for (int h = 1; h <= harmonics; ++h) {
                    const double f = h * f0;
                    const double a = _resonance(f, fm.f1, 90) + 0.6 * _resonance(f, fm.f2, 120);
                    v += a / h * std::sin(h * phase);
                }
                v *= vowel ? 0.35 : 0.12;
            } else {
                // Consonants and devoiced vowels: noise, brighter for sibilants.
                const double n = noise(gen);
                const bool sibilant =
                    !p.ph.empty() && (p.ph[0] == 's' || p.ph[0] == 'c' || p.ph[0] == 'z');
                // The filter follows the noise. Sibilants use what it leaves behind, the high
                // part; other consonants use the smoothed value itself.
                lp += (n - lp) * (sibilant ? 0.9 : 0.35);
                v = (sibilant ? n - lp : lp) * (devoiced ? 0.05 : 0.12);
            }
            out.push_back(static_cast<float>(v * edge));
        }
    }
    return out;
}

std::vector<short> to_pcm16(const std::vector<float>& x) {
    std::vector<short> out(x.size());
    // Clamping comes before scaling, so 1.2 becomes 32767 instead of overflowing a short.
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<short>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767));
    return out;
}

std::string lab_of(const std::vector<Phone>& phones) {
    std::string out;
    double t = 0;
    for (const auto& p : phones) {
        // Times are in units of 100 ns. Phones of 0.25 s and 0.06 s give rows 0 to 2500000 and
        // 2500000 to 3100000.
        const long long a = std::llround(t * 1e7);
        t += p.dur;
        out += std::to_string(a) + " " + std::to_string(std::llround(t * 1e7)) + " " + p.ph + "\n";
    }
    return out;
}

void write_voice(const std::filesystem::path& wav, const std::filesystem::path& lab,
                 const std::vector<Phone>& phones, int sr) {
    pelmora::write_wav_pcm16(wav, to_pcm16(synth(phones, sr)), sr);
    write_text(lab, lab_of(phones));
}

// pause_every is a divisor and must not be zero. With 4, syllables 0 to 3 are followed by a pause.
std::vector<Phone> syllables(int count, int pause_every, double pause) {
    const char* vowels[] = {"a", "i", "u", "e", "o"};
    std::vector<Phone> ph;
    for (int i = 0; i < count; ++i) {
        ph.push_back({i % 3 ? "k" : "m", 0.05});
        ph.push_back({vowels[i % 5], 0.1 + 0.02 * (i % 4), 170.0 + 5 * (i % 7)});
        if (i % pause_every == pause_every - 1) ph.push_back({"pau", pause});
    }
    return ph;
}

}  // namespace testlib
