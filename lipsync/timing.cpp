/*
 * Turns a voice's WAV samples and label rows into tracks with one entry per video frame. Samples
 * come from read_wav, which walks the chunk layout before libsndfile opens the file; label times
 * stay integers in read_lab_units and become seconds in read_lab. Mouth shapes are derived either
 * from label rows or from loudness, and both ways end in smooth. The levels from frame_rms, put on
 * a relative scale by _relative_db, drive the loudness shapes and the speech envelope. Frame count
 * and rate are arguments throughout, so tracks line up only when given the same pair.
 */
#include "lipsync/timing.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace lipsync {

using pelmora::Error;

const std::vector<std::string> VOWELS = {"a", "i", "u", "e", "o"};
// Matched with exact case: "N" closes the mouth, while "n" is treated as a consonant and borrows
// the shape that follows it.
const std::vector<std::string> CLOSED = {"N", "b", "m", "p", "by", "cl", "my", "py", "pau", "sil"};
const std::vector<std::string> BLINKS = {"blink_half", "blink_closed"};
// blink_track indexes this with 0 to 3, so it must keep at least four entries.
const std::vector<std::string> BLINK_FRAMES = {"blink_half", "blink_closed", "blink_closed",
                                               "blink_half"};

namespace {

bool _in(const std::vector<std::string>& set, const std::string& s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

std::string _lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool _is_vowel(const std::string& ph) {
    return _in(VOWELS, ph) || _in(VOWELS, _lower(ph));
}

long long _parse_time(const std::string& field, const fs::path& path) {
    // A whole number: an optional sign and digits, nothing else.
    size_t i = (field.size() > 1 && (field[0] == '+' || field[0] == '-')) ? 1 : 0;
    bool ok = i < field.size();
    for (size_t k = i; k < field.size(); ++k)
        ok = ok && std::isdigit(static_cast<unsigned char>(field[k]));
    // At most 18 characters keeps the value below 10^18, which fits a long long, so stoll cannot
    // overflow. A lone sign fails as well, since it is then tested as a digit.
    if (!ok || field.size() > 18)
        throw Error("ラベルの時刻が整数ではない: " + field + "（" + path.string() + "）");
    return std::stoll(field);
}

// The RIFF layout up to the sound data: every chunk before "data" lies inside the file (the data
// chunk may claim more than is there, as a stream's does). A crafted chunk size sends the
// library's parser into a loop that does not end, so a file that breaks this is refused first.
void _check_chunks(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const auto size = static_cast<std::uint64_t>(fs::file_size(path));
    char head[12];
    if (!in.read(head, 12) || std::string_view(head, 4) != "RIFF" ||
        std::string_view(head + 8, 4) != "WAVE")
        return;  // not RIFF WAVE: the library says what it is
    auto bad = [&] { return Error("WAV の区切りが壊れている: " + path.string()); };
    std::uint64_t at = 12;
    for (int chunks = 0; chunks < 10000; ++chunks) {
        unsigned char c[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(c), 8)) throw bad();
        if (std::string_view(reinterpret_cast<char*>(c), 4) == "data") return;
        // The length is little-endian; the top byte is widened before its shift so that lengths
        // from 2^31 up stay positive.
        const std::uint64_t len = c[4] | c[5] << 8 | c[6] << 16 | std::uint64_t(c[7]) << 24;
        // Chunks are padded to an even length: a body of 5 bytes advances by 8 + 5 + 1 = 14.
        at += 8 + len + (len & 1);
        // Ending exactly at the file's end passes here, but the next header read then fails, so a
        // file without a data chunk is still refused.
        if (at > size) throw bad();
    }
    throw bad();
}

}  // namespace

Wav read_wav(const fs::path& path) {
    if (!fs::is_regular_file(path)) throw Error("WAV が見つからない: " + path.string());
    _check_chunks(path);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw Error("WAV を読めない: " + path.string());
    const int major = info.format & SF_FORMAT_TYPEMASK, sub = info.format & SF_FORMAT_SUBMASK;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) ||
        (sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_PCM_32)) {
        sf_close(f);
        throw Error("WAV は 16 ビットか 32 ビットの整数 PCM だけ読める: " + path.string());
    }
    const int ch = info.channels;
    std::vector<int> data(static_cast<size_t>(info.frames) * ch);
    // Fewer frames may arrive than the header promises; the result is sized by what was read.
    const sf_count_t got = sf_readf_int(f, data.data(), info.frames);
    sf_close(f);
    // sndfile hands every width left-justified in 32 bits, so one scale of 2^31 gives
    // s / 32768 for 16-bit data and s / 2147483648 for 32-bit data.
    Wav w;
    w.sr = info.samplerate;
    w.samples.resize(static_cast<size_t>(got));
    const float scale = 1.0f / 2147483648.0f;
    for (sf_count_t i = 0; i < got; ++i) {
        float acc = 0;
        for (int c = 0; c < ch; ++c) acc += static_cast<float>(data[i * ch + c]);
        // For 16-bit stereo samples 16384 and 0, the integers are 2^30 and 0, their mean 2^29, and
        // the result 0.25.
        w.samples[i] = acc / static_cast<float>(ch) * scale;
    }
    return w;
}

Voice Voice::load(const fs::path& wav, const std::optional<fs::path>& lab) {
    Voice v{read_wav(wav), std::nullopt};
    if (lab) v.rows = read_lab(*lab);
    return v;
}

std::vector<LabUnits> read_lab_units(const fs::path& path) {
    if (!fs::is_regular_file(path)) throw Error("ラベルファイルが見つからない: " + path.string());
    std::vector<LabUnits> rows;
    for (const auto& line : pelmora::split_lines(pelmora::read_file(path))) {
        auto f = pelmora::split_ws(line);
        if (f.size() != 3) continue;
        rows.push_back({_parse_time(f[0], path), _parse_time(f[1], path), f[2]});
    }
    return rows;
}

std::vector<LabRow> read_lab(const fs::path& path) {
    std::vector<LabRow> rows;
    for (const auto& r : read_lab_units(path)) rows.push_back({r.start / 1e7, r.end / 1e7, r.ph});
    return rows;
}

std::string lab_text(const std::vector<LabUnits>& rows) {
    std::string out;
    for (const auto& r : rows)
        out += std::to_string(r.start) + " " + std::to_string(r.end) + " " + r.ph + "\n";
    return out;
}

int frame_count(size_t n_samples, int sr, double fps) {
    // A started frame counts whole: at 48000 Hz and 30 fps, 48000 samples give 30 frames and 48001
    // give 31.
    return static_cast<int>(std::ceil(static_cast<double>(n_samples) / sr * fps));
}

// Works in place, so each frame is compared with its already smoothed predecessor: a, i, u, e
// becomes a, a, a, e. The first and last frames are kept.
Track smooth(Track seq) {
    for (size_t k = 1; k + 1 < seq.size(); ++k)
        if (seq[k] != seq[k - 1] && seq[k] != seq[k + 1]) seq[k] = seq[k - 1];
    return seq;
}

Track shapes_from_lab(const std::vector<LabRow>& rows, int n_frames, double fps) {
    // Each row's shape; a consonant takes the shape of the next vowel or closed row.
    std::vector<std::string> shape(rows.size());
    std::string after = "closed";
    // Walking backwards keeps the following shape at hand: for k, a, s, pau the k takes "a" and
    // the s takes "closed". Consonants at the very end close the mouth.
    for (size_t i = rows.size(); i-- > 0;) {
        const std::string& ph = rows[i].ph;
        if (_in(CLOSED, ph)) {
            shape[i] = after = "closed";
        } else if (_is_vowel(ph)) {
            shape[i] = after = _lower(ph);
        } else {
            shape[i] = after;
        }
    }
    Track out(static_cast<size_t>(std::max(0, n_frames)), "closed");
    for (int k = 0; k < n_frames; ++k) {
        // The frame's middle decides. Rows are half-open, so a shared boundary belongs to the
        // later row; where rows overlap the first wins, and gaps stay closed.
        const double t = (k + 0.5) / fps;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].start <= t && t < rows[i].end) {
                out[k] = shape[i];
                break;
            }
        }
    }
    return smooth(std::move(out));
}

std::vector<double> frame_rms(const std::vector<float>& samples, int sr, int n_frames, double fps) {
    // The hop may be fractional: 44100 Hz at 24 fps gives 1837.5, so frames start at 0, 1837,
    // 3675, with no gap or drift.
    const double hop = sr / fps;
    std::vector<double> rms(static_cast<size_t>(std::max(0, n_frames)));
    for (int k = 0; k < n_frames; ++k) {
        const size_t a = std::min(samples.size(), static_cast<size_t>(std::floor(k * hop)));
        const size_t b = std::min(samples.size(), static_cast<size_t>(std::floor((k + 1) * hop)));
        double sum = 0;
        for (size_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double mean = b > a ? sum / static_cast<double>(b - a) : 0.0;
        // Frames past the last sample are empty with mean 0; the small addend makes them 1e-6,
        // which keeps the later logarithm finite.
        rms[k] = std::sqrt(mean + 1e-12);
    }
    return rms;
}

namespace {

const double SILENCE_RMS = std::pow(10.0, SILENCE_DB / 20.0);

std::vector<double> _relative_db(std::vector<double> rms) {
    // Starting at the silence level (0.001) bounds the reference from below: a voice of pure zeros
    // reads about −60 dB, not 0.
    double top = SILENCE_RMS;
    for (double v : rms) top = std::max(top, v);
    for (auto& v : rms) v = 20.0 * std::log10(v / (top + 1e-12));
    return rms;
}

}  // namespace

std::vector<double> frame_rms_db(const std::vector<float>& samples, int sr, int n_frames,
                                 double fps) {
    return _relative_db(frame_rms(samples, sr, n_frames, fps));
}

Track shapes_from_volume(const std::vector<float>& samples, int sr, int n_frames, double fps) {
    const std::vector<double> rms = frame_rms(samples, sr, n_frames, fps), db = _relative_db(rms);
    Track out;
    // The absolute silence test comes first, then the relative one. With a loudest frame of 0.2, a
    // level of 0.1 (−6 dB) gives "a", 0.04 (−14 dB) "e" and 0.01 (−26 dB) "closed".
    for (size_t k = 0; k < db.size(); ++k)
        out.push_back(rms[k] < SILENCE_RMS ? "closed"
                      : db[k] > -12        ? "a"
                      : db[k] > -24        ? "e"
                                           : "closed");
    return smooth(std::move(out));
}

Track blink_track(int n_frames, double fps, unsigned seed, double rate) {
    pelmora::Random rng(seed);
    Track out(static_cast<size_t>(std::max(0, n_frames)));
    long long k = static_cast<long long>(rng.uniform(0.5, 1.2) * fps);
    while (k < n_frames) {
        // Draws happen in a fixed order from one generator, so adding or moving a draw changes the
        // blinks that follow for the same seed.
        const int blinks = rng.u() < 0.15 ? 2 : 1;
        for (int b = 0; b < blinks; ++b) {
            for (int j = 0; j < 4; ++j)
                if (k + j < n_frames) out[k + j] = BLINK_FRAMES[j];
            k += 4;
            // A double blink leaves three open frames between its halves, 11 frames in all.
            if (b + 1 < blinks) k += 3;
        }
        // The rate divides only the pause, so 2 halves the waiting time while a blink still lasts
        // four frames.
        k += static_cast<long long>(rng.uniform(1.2, 2.8) / rate * fps);
    }
    return out;
}

std::vector<double> speech_envelope(const std::vector<float>& samples, int sr, int n_frames,
                                    double fps) {
    // Smoothing steps for time constants of 0.12 s rising and 0.45 s falling; at 30 fps about 0.24
    // and 0.07 of the remaining distance per frame, so the envelope rises quickly and fades
    // slowly.
    const double a_up = 1 - std::exp(-1 / (0.12 * fps)), a_down = 1 - std::exp(-1 / (0.45 * fps));
    std::vector<double> out;
    double v = 0;
    for (double db : frame_rms_db(samples, sr, n_frames, fps)) {
        // Maps −40 dB to 0 and −10 dB to 1, so −25 dB gives 0.5.
        const double x = std::clamp((db + 40) / 30, 0.0, 1.0);
        v += (x - v) * (x > v ? a_up : a_down);
        out.push_back(v);
    }
    return out;
}

}  // namespace lipsync
