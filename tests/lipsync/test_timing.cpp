#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "common/error.hpp"
#include "common/wav.hpp"
#include "lipsync/timing.hpp"
#include "tests/doubles/testlib.hpp"

using namespace lipsync;
using testlib::TempDir;

namespace {

// Writes one-channel samples with the given sndfile format (for the formats we refuse).
void write_sf(const fs::path& p, int format, const std::vector<int>& v) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_write_int(f, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(f);
}

std::vector<LabRow> rows(std::initializer_list<std::tuple<double, double, const char*>> r) {
    std::vector<LabRow> out;
    for (auto& [a, b, p] : r) out.push_back({a, b, p});
    return out;
}

Track split_names(const std::string& s) {
    Track t;
    std::string cur;
    for (char c : s + " ") {
        if (c == ' ') {
            if (!cur.empty()) t.push_back(cur == "." ? "closed" : cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return t;
}

}  // namespace

TEST(ReadWav, ScalesAndMixesChannels) {
    TempDir tmp;
    pelmora::write_wav_pcm16(tmp / "s.wav", {16384, -16384, -32768, 0}, 8000, 2);
    Wav w = read_wav(tmp / "s.wav");
    EXPECT_EQ(w.sr, 8000);
    ASSERT_EQ(w.samples.size(), 2u);
    EXPECT_FLOAT_EQ(w.samples[0], 0.0f);
    EXPECT_FLOAT_EQ(w.samples[1], -0.5f);
    write_sf(tmp / "i32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, {-2147483647 - 1, 1073741824});
    w = read_wav(tmp / "i32.wav");
    EXPECT_FLOAT_EQ(w.samples[0], -1.0f);  // scaled by 2^31, not 2^31 - 1
    EXPECT_FLOAT_EQ(w.samples[1], 0.5f);
}

TEST(ReadWav, RefusesOtherFormats) {
    TempDir tmp;
    write_sf(tmp / "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, {0, 1 << 24});
    write_sf(tmp / "i24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {0, 1 << 24});
    write_sf(tmp / "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0, 1 << 24});
    testlib::write_text(tmp / "text.wav", "not a wav at all");
    // A chunk before the sound that claims to run past the end of the file (one such file kept
    // the library's parser busy for good).
    pelmora::write_wav_pcm16(tmp / "ok.wav", {0, 0, 0, 0}, 8000, 1);
    std::string broken = pelmora::read_file(tmp / "ok.wav");
    broken.insert(12, std::string("LIST\x03\x00\xff\xff", 8) + "abcd");
    testlib::write_text(tmp / "chunk.wav", broken);
    for (auto name : {"u8.wav", "i24.wav", "f32.wav", "text.wav", "chunk.wav", "missing.wav"}) {
        try {
            read_wav(tmp / name);
            ADD_FAILURE() << name;
        } catch (const pelmora::Error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(ReadLab, FieldsLinesAndErrors) {
    TempDir tmp;
    testlib::write_text(tmp / "v.lab",
                        "# header\r\n0 5000000 sil\r\n\n5000000 6000000 a\r7000000\t9000000  N\n");
    EXPECT_EQ(read_lab(tmp / "v.lab"), rows({{0, 0.5, "sil"}, {0.5, 0.6, "a"}, {0.7, 0.9, "N"}}));
    testlib::write_text(tmp / "bad.lab", "0 1.5 a\n");
    EXPECT_THROW(read_lab(tmp / "bad.lab"), pelmora::Error);
    EXPECT_THROW(read_lab(tmp / "none.lab"), pelmora::Error);
}

TEST(Shapes, FromLabelRows) {
    // 10 fps: frame k is looked up at (k + 0.5) / 10 s. "." is closed.
    struct Case {
        std::vector<LabRow> rows;
        int n;
        const char* want;
    } cases[] = {
        // consonant anticipates the following vowel; gaps and the tail are closed
        {rows({{0.0, 0.2, "k"}, {0.2, 0.4, "a"}, {0.6, 0.8, "o"}}), 10, "a a a a . . o o . ."},
        // a consonant before N, cl, pau or the end keeps the mouth closed; devoiced I is i
        {rows({{0, 0.2, "s"}, {0.2, 0.4, "N"}, {0.4, 0.6, "n"}, {0.6, 0.8, "I"}, {0.8, 1.0, "t"}}),
         10, ". . . . i i i i . ."},
        {rows({{0, 0.2, "t"}, {0.2, 0.4, "cl"}, {0.4, 0.6, "r"}, {0.6, 0.8, "pau"}}), 8,
         ". . . . . . . ."},
        // the first covering row wins when rows overlap
        {rows({{0, 0.4, "e"}, {0.2, 0.4, "o"}}), 4, "e e e e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shapes_from_lab(c.rows, c.n, 10), split_names(c.want)) << c.want;
}

TEST(Shapes, SmoothRemovesSingleFramesByRunRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"a o a", "a a a"}, {". a i u e e", ". . . . e e"}, {"a i u e", "a a a e"},
        {"a o", "a o"},     {"o a a o", "o a a o"},         {"", ""}};
    for (auto [in, want] : cases) EXPECT_EQ(smooth(split_names(in)), split_names(want)) << in;
}

TEST(Shapes, LoudnessBorders) {
    // One sample per frame, just above and just below the -12 and -24 dB borders.
    const double l12 = std::pow(10.0, -12 / 20.0), l24 = std::pow(10.0, -24 / 20.0);
    std::vector<float> s = {1.0f,
                            1.0f,
                            float(l12 * 1.001),
                            float(l12 * 1.001),
                            float(l12 * 0.999),
                            float(l12 * 0.999),
                            float(l24 * 1.001),
                            float(l24 * 1.001),
                            float(l24 * 0.999),
                            float(l24 * 0.999)};
    auto db = frame_rms_db(s, 10, 10, 10);
    EXPECT_NEAR(db[0], 0.0, 1e-9);
    EXPECT_NEAR(db[4], -12.0, 0.01);
    EXPECT_EQ(shapes_from_volume(s, 10, 10, 10), split_names("a a a a e e e e . ."));
}

TEST(Shapes, SilenceStaysClosedWhileQuietSpeechOpens) {
    // One sample per frame, levels in dB of full scale; -100 stands for digital silence.
    auto level = [](double db) { return db <= -100 ? 0.0f : float(std::pow(10.0, db / 20.0)); };
    struct Case {
        std::vector<double> db;
        const char* want;
    } cases[] = {
        {{-100, -100, -100, -100}, ". . . ."},  // silence: nothing is "as loud as the loudest"
        {{-70, -70, -70, -70}, ". . . ."},      // hiss under the floor
        {{-40, -40, -100, -100, -58, -58}, "a a . . e e"},  // quiet but real speech still opens
        {{-3, -3, -59, -59, -61, -61}, "a a . . . ."},      // the relative rule above the floor
    };
    for (const auto& c : cases) {
        std::vector<float> s;
        for (double d : c.db) s.push_back(level(d));
        const int n = static_cast<int>(s.size());
        EXPECT_EQ(shapes_from_volume(s, 10, n, 10), split_names(c.want)) << c.want;
    }
    // Silence reads as the floor, not as the loudest frame, for every loudness user.
    EXPECT_NEAR(frame_rms_db(std::vector<float>(10, 0.0f), 10, 10, 10)[0], -60.0, 0.01);
    EXPECT_LT(speech_envelope(std::vector<float>(100, 0.0f), 10, 100, 10).back(), 1e-9);
}

TEST(Blinks, DeterministicWithDoublesAndCutAtTheEnd) {
    const Track a = blink_track(3000, 30, 1), b = blink_track(3000, 30, 1),
                a3 = blink_track(3000, 30, 3);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, blink_track(3000, 30, 2));
    // Every blink is the four-frame pattern; doubles start 7 frames apart.
    int doubles = 0;
    for (size_t k = 0; k + 4 < a.size(); ++k) {
        if (a[k] == "blink_half" && (k == 0 || a[k - 1].empty())) {
            EXPECT_EQ(Track(a.begin() + k, a.begin() + k + 4), BLINK_FRAMES);
            if (k + 7 < a.size() && a[k + 4].empty() && a[k + 7] == "blink_half") ++doubles;
        }
    }
    EXPECT_GT(doubles, 0);
    // The first blink starts between 0.5 and 1.2 s.
    const auto first = std::find(a.begin(), a.end(), "blink_half") - a.begin();
    EXPECT_GE(first, 15);
    EXPECT_LT(first, 36);
    // Rate 2 blinks about twice as often.
    auto count = [](const Track& t) { return std::count(t.begin(), t.end(), "blink_closed"); };
    EXPECT_GT(count(blink_track(3000, 30, 1, 2.0)), count(a) * 3 / 2);
    // A blink that starts near the end is cut short: a short track is the start of a long one.
    for (int n = 1; n < 200; ++n)
        ASSERT_EQ(blink_track(n, 30, 3), Track(a3.begin(), a3.begin() + n)) << n;
}

TEST(Envelope, RisesFastFallsSlow) {
    std::vector<float> s(100, 0.0f);
    for (int i = 0; i < 50; ++i) s[i] = 1.0f;
    auto env = speech_envelope(s, 10, 100, 10);
    const double up = 1 - std::exp(-1 / 1.2);
    EXPECT_NEAR(env[0], up, 1e-12);
    EXPECT_GT(env[49], 0.99);
    EXPECT_GT(env[55], 0.2);  // 0.45 s fall: still well above zero 0.6 s later
    EXPECT_LT(env[99], 0.01);
}
