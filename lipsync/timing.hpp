#pragma once
// Speech timing: the WAV reader, the label file, and the per-frame tracks derived from them
// (mouth shapes, loudness, blinks, speech envelope). Everything here is a pure function of
// its arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lipsync {

namespace fs = std::filesystem;

using Track = std::vector<std::string>;  // one name per frame ("" = eyes open)

extern const std::vector<std::string> VOWELS;        // a i u e o
extern const std::vector<std::string> CLOSED;        // tokens that close the mouth
extern const std::vector<std::string> BLINKS;        // blink_half, blink_closed
extern const std::vector<std::string> BLINK_FRAMES;  // the four-frame blink

struct Wav {
    std::vector<float> samples;  // mono, nominally -1..1
    int sr = 0;
};

// One phoneme: start and end in seconds.
struct LabRow {
    double start = 0, end = 0;
    std::string ph;
    bool operator==(const LabRow&) const = default;
};

// A label row as the file holds it: times in 100-ns units.
struct LabUnits {
    long long start = 0, end = 0;
    std::string ph;
    bool operator==(const LabUnits&) const = default;
};

// Reads 16- or 32-bit integer PCM WAV, channels averaged. Other files are refused.
Wav read_wav(const fs::path& path);
// Reads a label file; lines that are not three fields are ignored.
std::vector<LabRow> read_lab(const fs::path& path);
std::vector<LabUnits> read_lab_units(const fs::path& path);
// A voice as the renderer takes it, read once: its samples, and its label rows when it has a
// label file (times as the file gives them).
struct Voice {
    Wav wav;
    std::optional<std::vector<LabRow>> rows;
    static Voice load(const fs::path& wav, const std::optional<fs::path>& lab);
};
// The file text of label rows: "start end phoneme" and a line feed each.
std::string lab_text(const std::vector<LabUnits>& rows);

// ceil(samples / sr * fps): the frame count of a voice.
int frame_count(size_t n_samples, int sr, double fps);

Track shapes_from_lab(const std::vector<LabRow>& rows, int n_frames, double fps);
// Frames quieter than this (dB of full scale) count as silence.
inline constexpr double SILENCE_DB = -60.0;
// Each frame's RMS level, in full-scale units.
std::vector<double> frame_rms(const std::vector<float>& samples, int sr, int n_frames, double fps);
// Each frame's level in dB relative to the loudest frame; a voice whose loudest frame is under
// SILENCE_DB is measured against SILENCE_DB instead, so silence never reads as loud.
std::vector<double> frame_rms_db(const std::vector<float>& samples, int sr, int n_frames,
                                 double fps);
// Mouth shapes from loudness relative to the loudest frame; frames under SILENCE_DB are closed.
Track shapes_from_volume(const std::vector<float>& samples, int sr, int n_frames, double fps);
// Replaces single frames that differ from both neighbours by the frame before them.
Track smooth(Track seq);
Track blink_track(int n_frames, double fps, unsigned seed = 1, double rate = 1.0);
std::vector<double> speech_envelope(const std::vector<float>& samples, int sr, int n_frames,
                                    double fps);

}  // namespace lipsync
