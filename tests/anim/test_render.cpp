/*
 * Checks the renderer along two paths. One runs the command-line tool as a child process and
 * measures the finished file with ffprobe and ffmpeg. The other works in-process: settings are
 * filled from a character folder, prepare turns them into a plan, and frames or tracks are read
 * from that plan by index, before encoding. Scene gives both paths the same generated inputs in a
 * temporary folder of its own. Results that must be reproducible are compared exactly (hashes,
 * zero norms), while decoded pictures and sound get tolerances that absorb coding loss.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "anim/gestures.hpp"
#include "anim/render.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/json_forms.hpp"
#include "common/wav.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using testlib::TempDir;

namespace {

// A small character with expressions and a 1.0 s voice with its label file and emotions.
struct Scene {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir tmp;
    fs::path chr = tmp / "char", wav = tmp / "v.wav", lab = tmp / "v.lab", emo = tmp / "e.json";
    // The odd default height exercises the cropping: 193 rows go in and the video has 192, the
    // size the tests below expect.
    explicit Scene(chargen::Params p = {.width = 128, .height = 193}) {
        chargen::write_character_folder(chargen::Character(p), chr,
                                        {.expressions = {"喜び", "にっこり"}});
        // The lengths add up to 1.0 s, which the frame counts below depend on: with half a second
        // before and after, 2.0 s at 10 fps is 20 frames.
        const std::vector<testlib::Phone> ph = {{"pau", 0.1}, {"k", 0.05},     {"a", 0.3, 200},
                                                {"m", 0.05},  {"o", 0.3, 190}, {"pau", 0.2}};
        testlib::write_voice(wav, lab, ph, 16000);
        testlib::write_text(emo, R"([{"start": 0.0, "end": 1.0, "text": "か", "happy": 0.5}])");
    }
    // Returns the status and output instead of asserting, so that runs meant to fail can use it
    // too.
    pelmora::proc::Result rig(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--run", "rig"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testlib::run_pelmora(args);
    }
    // -count_frames makes ffprobe decode the stream and count, rather than trust the container.
    // The values come back in ffprobe's own field order, not in the order asked for: a request for
    // nb_read_frames,width,height yields "128,192,20".
    std::string probe(const fs::path& mp4, const std::string& entries,
                      const std::string& stream = "v:0") {
        return pelmora::proc::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                   stream, "-show_entries", entries, "-of", "csv=p=0",
                                   mp4.string()})
            .output;
    }
    // Prints one line per decoded frame with its timestamps and hash, so equal text means equal
    // pictures at equal times. Mapping only 0:v keeps sound and subtitle tracks out of the
    // comparison.
    std::string framemd5(const fs::path& mp4) {
        return pelmora::proc::run({"ffmpeg", "-v", "error", "-i", mp4.string(), "-map", "0:v", "-f",
                                   "framemd5", "-"})
            .output;
    }
};

// The frame hashes of a fixed scene (its pictures before encoding): three characters (bangs and
// loose long hair, tied hair, short hair), a voice with its label file and emotions, gestures as
// the tool's default.
std::vector<std::string> scene_frame_hashes(const std::filesystem::path& tmp) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    // The hashes of all three characters form one list that is compared in order, so the order,
    // sizes and seeds here are part of the recorded result.
    const chargen::Params kinds[] = {
        {.hair = chargen::Hair::loose, .bangs = true, .width = 256, .height = 384},
        {.hair = chargen::Hair::tied, .bangs = false, .width = 200, .height = 300, .seed = 4},
        {.hair = chargen::Hair::short_hair, .bangs = true, .width = 160, .height = 240, .seed = 7}};
    int i = 0;
    for (const auto& p : kinds) {
        // Each character gets a folder of its own (c0, c1, c2), while the voice and label files
        // are written again at the same paths with the same content.
        const fs::path chr = tmp / ("c" + std::to_string(i++)), wav = tmp / "v.wav",
                       lab = tmp / "v.lab";
        chargen::write_character_folder(chargen::Character(p), chr,
                                        {.expressions = {"喜び", "にっこり", "怒り"}});
        testlib::write_voice(wav, lab, testlib::syllables(10, 4, 0.25), 16000);
        render::Settings s;
        // The character's settings are loaded first and the scene's own values are set on top, the
        // order used throughout these tests.
        render::use_character(s, chr);
        s.wav = wav;
        s.lab = lab;
        s.fps = 15;
        s.emotions =
            pelmora::ojson::parse(R"([{"start": 0.0, "end": 0.9, "text": "a", "happy": 0.8},
                                               {"start": 1.0, "end": 2.0, "text": "b", "angry": 0.6}])");
        s.gesture = {
            {"strength", 0.5}, {"tilt", 1.0}, {"shift", 1.0}, {"face", 0.3}, {"wander", 1.0}};
        const auto plan = render::prepare(s);
        for (int k = 0; k < plan->n; ++k) {
            const cv::Mat f = render::render_frame(*plan, k);
            std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the rows' bytes
            // Walks row by row through ptr and stops at cols × elemSize, so padding between the
            // rows of a non-continuous picture never enters the hash.
            for (int y = 0; y < f.rows; ++y)
                for (size_t b = 0; b < f.cols * f.elemSize(); ++b)
                    h = (h ^ f.ptr<uchar>(y)[b]) * 1099511628211ull;
            // 16 hexadecimal digits and the terminating zero fit. The zero padding keeps each hash
            // the same width, as a text comparison with the recorded lines needs.
            char buf[24];
            std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
            out.push_back(buf);
        }
    }
    return out;
}

}  // namespace

TEST(Render, ProgressCadence) {
    // Short runs report after each frame.
    for (int n : {1, 7, 19}) {
        for (int k = 0; k < n; ++k) EXPECT_TRUE(render::progress_due(k, n));
    }
    int lines = 0;
    for (int k = 0; k < 586; ++k) lines += render::progress_due(k, 586);
    EXPECT_EQ(lines, 21);  // every 29 frames (20 lines) and after frame 586
    // k counts from 0, so index 28 is the 29th finished frame. Index 585 is due because it is the
    // last one: 586 = 20 × 29 + 6, so the regular step would miss it.
    EXPECT_TRUE(render::progress_due(28, 586));
    EXPECT_FALSE(render::progress_due(29, 586));
    EXPECT_TRUE(render::progress_due(585, 586));
}

TEST(Render, TalkingVideoEndToEnd) {
    Scene sc;
    const fs::path out = sc.tmp / "out.mp4";
    auto r =
        sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab", sc.lab.string(),
                "--emotions", sc.emo.string(), "--fps", "10", "--workers", "2"});
    ASSERT_EQ(r.status, 0) << r.output;
    // n = ceil((1.0 s + 2 × 0.5 s) × 10) = 20 frames of an even-cropped picture.
    EXPECT_EQ(sc.probe(out, "stream=nb_read_frames,width,height"), "128,192,20\n");
    // One string spans both lines, so the test also fails if anything is printed between the last
    // progress line and the summary.
    EXPECT_NE(r.output.find("進み 20/20\n" + out.string() + ": 20コマ / 揺れ 1.0 / 髪 1.0\n"),
              std::string::npos)
        << r.output;
    // 20 frames are few enough for a line after each, and the count goes up one by one even with
    // two workers.
    EXPECT_NE(r.output.find("進み 1/20\n進み 2/20\n"), std::string::npos);
    // The sound starts half a second in.
    const std::string pcm =
        pelmora::proc::run({"ffmpeg", "-v", "error", "-i", out.string(), "-map", "0:a", "-ac", "1",
                            "-ar", "8000", "-f", "s16le", "-"})
            .output;
    // Root mean square of the samples from second a to second b, at 8000 samples a second and 2
    // bytes each. The sample index is truncated before it is doubled, so reading starts on a
    // sample boundary: a = 0.7 gives byte 11200.
    auto rms = [&](double a, double b) {
        double sum = 0;
        int cnt = 0;
        for (size_t i = static_cast<size_t>(a * 8000) * 2; i + 1 < pcm.size() && i < b * 8000 * 2;
             i += 2, ++cnt) {
            // Little-endian: the low byte goes through uint8_t so that its top bit is not extended
            // over the high byte. Bytes FE FF give 254 | -256 = -2.
            const int16_t v =
                static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | (pcm[i + 1] << 8));
            sum += static_cast<double>(v) * v;
        }
        // An empty range gives 0, which would pass the quiet check below; the loud check is what
        // proves that there is sound at all.
        return cnt ? std::sqrt(sum / cnt) : 0.0;
    };
    EXPECT_LT(rms(0.0, 0.5), 30);  // (the lead plus the label's own 0.1 s pause)
    // Speech runs from 0.6 s (lead 0.5 s plus pause 0.1 s) to 1.3 s, so this window lies wholly
    // inside it.
    EXPECT_GT(rms(0.7, 1.2), 300);
}

TEST(Render, EveryKindOfCharacterWithCreditsAndMascot) {
    struct Case {
        chargen::Params p;
        bool mascot;
    } cases[] = {
        {{.hair = chargen::Hair::loose, .bangs = true, .width = 128, .height = 192}, false},
        {{.hair = chargen::Hair::short_hair, .bangs = true, .width = 128, .height = 192}, false},
        {{.hair = chargen::Hair::short_hair, .bangs = false, .width = 128, .height = 192}, true}};
    for (const auto& c : cases) {
        Scene sc(c.p);
        if (c.mascot) {
            // The mascot is added to the finished folder, so char.json is read, extended and
            // written back before the tool runs.
            auto j = pelmora::ojson::parse(pelmora::read_file(sc.chr / "char.json"));
            // cv::Mat takes rows before columns: this is 128 wide and 192 high, like the
            // character's picture.
            cv::Mat glow(192, 128, CV_8UC3, cv::Scalar::all(128));
            glow(cv::Rect(10, 10, 20, 20)).setTo(cv::Scalar::all(200));
            pelmora::write_image(sc.chr / "光.png", glow);
            j["マスコット"] = {
                {"光の絵", "光.png"}, {"伸び縮み", 0.03}, {"頬", {{"範囲", {20, 60, 60, 90}}}}};
            testlib::write_text(sc.chr / "char.json", pelmora::json_indent(j, 1));
        }
        const fs::path out = sc.tmp / "out.mp4";
        auto r = sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab",
                         sc.lab.string(), "--emotions", sc.emo.string(), "--fps", "10", "--credit",
                         "VOICEVOX:ずんだもん", "--credit", "絵: テスト"});
        ASSERT_EQ(r.status, 0) << r.output;
        // 20 frames of the voice and 30 of the credit card.
        EXPECT_EQ(sc.probe(out, "stream=nb_read_frames,width,height"), "128,192,50\n");
        EXPECT_NE(r.output.find("クレジット: VOICEVOX:ずんだもん / 絵: テスト\n"),
                  std::string::npos)
            << r.output;
        // The text file is named after the video's stem and puts 音声: in front of the voice credit,
        // which the console line does not.
        EXPECT_EQ(pelmora::read_file(sc.tmp / "out_クレジット.txt"),
                  "音声: VOICEVOX:ずんだもん / 絵: テスト\n");
    }
    // --no-credit wins over --credit; without voice_info.json no card is added.
    Scene sc;
    const fs::path out = sc.tmp / "plain.mp4";
    auto r = sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--fps", "10",
                     "--credit", "x", "--no-credit"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Exactly the voice's 20 frames: a card would have added to them, as the 30 frames above show.
    EXPECT_EQ(sc.probe(out, "stream=nb_read_frames"), "20\n");
    EXPECT_FALSE(fs::exists(sc.tmp / "plain_クレジット.txt"));
}

TEST(Render, SameFramesForEveryRunAndWorkerCount) {
    Scene sc({.hair = chargen::Hair::tied, .bangs = false, .width = 128, .height = 192});
    std::vector<std::string> md5;
    // The second "2" repeats a run with nothing changed. It writes over w2.mp4, so the hashes have
    // to be taken inside the loop.
    for (const char* workers : {"1", "2", "2"}) {
        const fs::path out = sc.tmp / (std::string("w") + workers + ".mp4");
        auto r = sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab",
                         sc.lab.string(), "--emotions", sc.emo.string(), "--fps", "12", "--workers",
                         workers});
        ASSERT_EQ(r.status, 0) << r.output;
        md5.push_back(sc.framemd5(out));
    }
    // Had ffmpeg failed each time, the three results would be equal empty strings and the
    // comparisons would pass.
    EXPECT_FALSE(md5[0].empty());
    EXPECT_EQ(md5[0], md5[1]);
    EXPECT_EQ(md5[1], md5[2]);
}

// Gestures of strength 0, applied as they stand (a zero face shift that the bangs follow
// fully), leave every frame as it is without gestures; upright alone turns the head by its
// constant angle and moves nothing else; face 0 leaves the face shift and the bangs' share
// unset.
TEST(Render, GesturesOfStrengthZeroAddNothingAndUprightTurnsTheHead) {
    Scene sc;  // loose hair and bangs
    render::Settings s;
    render::use_character(s, sc.chr);
    s.wav = sc.wav;
    s.lab = sc.lab;
    s.emotions = pelmora::read_json(sc.emo);
    // Four separate plans from the same settings: gestures::apply changes the plan it is given, so
    // each variant needs one of its own.
    const auto plain = render::prepare(s), zero = render::prepare(s), upright = render::prepare(s),
               whole_head = render::prepare(s);
    gestures::apply(*zero, s.emotions, s.lead, s.fps, {.strength = 0});
    // Strength 0 still fills the shift track, with one entry per frame, so the drawing below goes
    // through the face-shift path with zeros instead of skipping it.
    ASSERT_EQ(zero->face_shift.size(), static_cast<size_t>(zero->n));
    ASSERT_EQ(zero->face_bang, 1.0);
    // params returns something that can be empty, hence the assertion before it is dereferenced.
    const auto up = gestures::params(pelmora::ojson{{"strength", 0.0}, {"upright", 5.0}});
    ASSERT_TRUE(up);
    gestures::apply(*upright, s.emotions, s.lead, s.fps, *up);
    gestures::apply(*whole_head, s.emotions, s.lead, s.fps, {.face = 0});
    EXPECT_TRUE(whole_head->face_shift.empty());
    EXPECT_FALSE(whole_head->face_bang);
    // The tracks are checked at each frame; pictures are compared only at the first, middle and
    // last one.
    for (int k = 0; k < plain->n; ++k) {
        ASSERT_DOUBLE_EQ(upright->motion.head_ang[k], plain->motion.head_ang[k] + 5.0) << k;
        ASSERT_EQ(upright->motion.head_ty[k], plain->motion.head_ty[k]) << k;
        ASSERT_EQ(upright->head_tx[k], 0.0) << k;
    }
    for (int k : {0, plain->n / 2, plain->n - 1}) {
        const cv::Mat want = render::render_frame(*plain, k);
        // A NORM_INF of 0 means that no channel of any pixel differs, while an NORM_L1 above 0
        // needs just one difference.
        EXPECT_EQ(cv::norm(render::render_frame(*zero, k), want, cv::NORM_INF), 0) << "frame " << k;
        EXPECT_GT(cv::norm(render::render_frame(*upright, k), want, cv::NORM_L1), 0)
            << "frame " << k;
    }
}

TEST(Render, SilentVoiceKeepsTheMouthClosed) {
    Scene sc;
    // One second of digital silence, and quiet speech (peaks about 26 dB under full scale).
    const fs::path silent = sc.tmp / "silent.wav", quiet = sc.tmp / "quiet.wav";
    // 16000 zero samples at 16000 Hz are one second.
    pelmora::write_file_atomic(silent,
                               pelmora::wav_bytes_pcm16(std::vector<int16_t>(16000, 0), 16000));
    std::vector<float> speech =
        testlib::synth({{"a", 0.4, 200}, {"pau", 0.2}, {"o", 0.4, 190}}, 16000);
    for (auto& v : speech) v *= 0.05f;
    pelmora::write_file_atomic(quiet, pelmora::wav_bytes_pcm16(testlib::to_pcm16(speech), 16000));
    // Returns whether each mouth shape is "closed", and the number of frames whose mouth area
    // visibly differs from the closed picture. No label file is set, so the shapes have to come
    // from the sound alone.
    auto face_changes = [&](const fs::path& wav) {
        render::Settings s;
        render::use_character(s, sc.chr);
        s.wav = wav;
        const auto plan = render::prepare(s);
        // The mouth: where the open mouth differs from the closed one (the eyes lie elsewhere).
        const cv::Mat closed_full = plan->face.pics.at("closed");
        cv::Mat grey;
        // OpenCV evaluates abs of a difference as absdiff, so pixels that get darker count as well
        // instead of being clipped to 0.
        cv::cvtColor(cv::abs(plan->face.pics.at("a") - closed_full), grey, cv::COLOR_RGB2GRAY);
        const cv::Rect mouth = cv::boundingRect(grey > 0);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // lambda returns a pair.
        EXPECT_FALSE(mouth.empty());
        const cv::Mat closed = closed_full(mouth);
        int changed = 0;
        // A blink's faint tail may reach the mouth box by a level; an open mouth differs by far
        // more.
        for (int k = 0; k < plan->n; ++k)
            changed += cv::norm(plan->face.face(k)(mouth), closed, cv::NORM_INF) > 8;
        return std::pair(std::count(plan->face.shapes.begin(), plan->face.shapes.end(), "closed") ==
                             static_cast<long>(plan->face.shapes.size()),
                         changed);
    };
    EXPECT_EQ(face_changes(silent), std::pair(true, 0));
    // The counterpart to silence: speech this quiet must still open the mouth, or a mouth that
    // never moved would pass.
    const auto [all_closed, changed] = face_changes(quiet);
    EXPECT_FALSE(all_closed);
    EXPECT_GT(changed, 5);
}

TEST(Render, BadInputStopsBeforeEncoding) {
    Scene sc;
    const fs::path out = sc.tmp / "out.mp4";
    // Valid JSON, but an object where a list of rows is used elsewhere.
    testlib::write_text(sc.tmp / "bad_emotions.json", R"({"start": 0})");
    testlib::write_text(sc.tmp / "nochar" / "char.json", R"({"口目": "部品/口目"})");
    // Gets past the 髪の後ろ check that stops "nochar", so that the missing 前髪なし is what gets
    // reported.
    testlib::write_text(
        sc.tmp / "nobangs" / "char.json",
        R"({"口目": "部品/口目", "髪の後ろ": "x.png", "前髪": {"緑": "g.png", "部品": "b.png"}})");
    // Status 2 stands for arguments that are wrong in themselves (count, combination, number or
    // colour format); 1 for well-formed arguments whose files or data do not serve, such as burned
    // subtitles without any line times.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--char", sc.chr.string(), sc.wav.string()},
         2,
         "--char のときは <声.wav> <出力.mp4> の2つ"},
        {{sc.wav.string(), out.string()},
         2,
         "<部品フォルダ> <髪を取り除いた絵> <声.wav> <出力.mp4> の4つ（または --char）"},
        {{"a", "b", sc.wav.string(), out.string(), "--bangs-layer", "x.png"}, 2, "--bangs-layer"},
        {{"--char", (sc.tmp / "nochar").string(), sc.wav.string(), out.string()},
         1,
         "「髪の後ろ」がない"},
        {{"--char", (sc.tmp / "nobangs").string(), sc.wav.string(), out.string()},
         1,
         "の「前髪」に「前髪なし」がない"},
        {{"--char", sc.chr.string(), (sc.tmp / "none.wav").string(), out.string()}, 1, "none.wav"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab", "nolab.lab"},
         1,
         "nolab.lab"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--emotions",
          (sc.tmp / "bad_emotions.json").string()},
         1,
         "感情の json"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--motion", "nan"},
         2,
         "--motion: 有限の数で書く: nan"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--hair", "-inf"},
         2,
         "--hair: 有限の数で書く: -inf"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--subtitles", "burn"},
         1,
         "字幕には台詞の時間が要る"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--subtitle-colour", "red"},
         2,
         "色は #rrggbb で書く: red"},
        {{"--char", sc.chr.string(), sc.wav.string(), out.string(), "--subtitle-speaker-colour",
          "#ff0000"},
         2,
         "名前=#rrggbb"},
    };
    for (const auto& c : cases) {
        auto r = sc.rig(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // Most cases name this same output path, so a file left behind by one failed run would
        // show here.
        EXPECT_FALSE(fs::exists(out));
    }
}

// Subtitles from the lines' times: a soft track (its cue moved by the lead-in, the frames
// untouched), or burned into the bottom of the frames only while the line is shown.
// The preview: the same frames at half the size, written in fragments with a key frame each
// second, so that a player can start on the first ones.
TEST(Render, PreviewIsTheVideoAtHalfSizeInFragments) {
    Scene sc({.width = 400, .height = 600});
    const fs::path out = sc.tmp / "preview.mp4";
    // Gestures are turned off because the plan built in-process further down sets none, and the
    // two must show the same frames.
    const auto r = sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab",
                           sc.lab.string(), "--gesture", "0", "--preview"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(sc.probe(out, "stream=width,height"), "200,300\n");
    const std::string bytes = pelmora::read_file(out);
    // An mp4 box starts with a 4-byte size followed by its 4-letter type, so the first type is at
    // offset 4. A moof box is present only in a fragmented file.
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    EXPECT_NE(bytes.find("moof"), std::string::npos);
    EXPECT_EQ(sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--preview",
                      "--alpha", "webm"})
                  .status,
              2);

    // Decoded, each frame is the full frame scaled down, bar the encoder's loss.
    render::Settings s;
    render::use_character(s, sc.chr);
    s.wav = sc.wav;
    s.lab = sc.lab;
    const auto plan = render::prepare(s);
    const fs::path raw = sc.tmp / "preview.rgb";
    // passthrough stops ffmpeg from repeating or dropping frames to even out the rate, so picture
    // k in the raw file is frame k of the plan.
    ASSERT_EQ(
        pelmora::proc::run({"ffmpeg", "-v", "error", "-i", out.string(), "-fps_mode", "passthrough",
                            "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()})
            .status,
        0);
    const std::string decoded = pelmora::read_file(raw);
    const size_t frame_bytes = 200 * 300 * 3;
    // Must hold before the loop: the pictures there are laid over this buffer by offset, with no
    // bounds check. One frame is 200 × 300 × 3 = 180000 bytes.
    ASSERT_EQ(decoded.size(), frame_bytes * plan->n);
    for (int k : {0, plan->n / 2, plan->n - 1}) {
        // Wraps the decoded bytes without copying, so decoded has to outlive it. The constructor
        // wants a non-const pointer, but the picture is only read.
        const cv::Mat got(300, 200, CV_8UC3, const_cast<char*>(decoded.data()) + k * frame_bytes);
        const cv::Mat want = render::preview_frame(render::render_frame(*plan, k));
        cv::Mat d;
        cv::absdiff(got, want, d);
        EXPECT_LE(cv::mean(d)[0], 2.0) << "frame " << k;
        std::printf("preview frame %d: %.2f levels from the full frame scaled down\n", k,
                    cv::mean(d)[0]);
    }
}

TEST(Render, SubtitlesAsATrackOrBurnedIn) {
    Scene sc;
    // Replaces the scene's emotion file: the line now ends at 0.8 s, so with the 0.5 s lead its
    // cue runs from 0.5 s to 1.3 s.
    testlib::write_text(sc.emo, R"([{"start": 0.0, "end": 0.8, "text": "かも", "happy": 0.5}])");
    // The mode also names the output file, which keeps the three videos side by side for
    // comparison.
    auto make = [&](const std::string& mode) {
        const fs::path out = sc.tmp / (mode + ".mp4");
        auto r = sc.rig({"--char", sc.chr.string(), sc.wav.string(), out.string(), "--lab",
                         sc.lab.string(), "--emotions", sc.emo.string(), "--fps", "10",
                         "--subtitles", mode, "--subtitle-size", "0.1"});
        EXPECT_EQ(r.status, 0) << r.output;
        return out;
    };
    const fs::path none = make("none"), track = make("track"), burn = make("burn");
    EXPECT_EQ(sc.probe(none, "stream=codec_name", "s"), "");
    EXPECT_EQ(sc.probe(track, "stream=codec_name", "s"), "mov_text\n");
    EXPECT_EQ(pelmora::proc::run(
                  {"ffmpeg", "-v", "error", "-i", track.string(), "-map", "0:s", "-f", "srt", "-"})
                  .output,
              "1\n00:00:00,500 --> 00:00:01,300\nかも\n\n");
    // Adding the track must leave both the pictures and their times as they were.
    EXPECT_EQ(sc.framemd5(track), sc.framemd5(none));
    // Burned: frames 5–12 (0.5 s to 1.3 s) differ from the plain video, and only in the lower
    // part of the picture.
    auto frames = [](const fs::path& mp4) {
        std::vector<cv::Mat> out;
        const auto raw = pelmora::proc::run({"ffmpeg", "-v", "error", "-i", mp4.string(), "-f",
                                             "rawvideo", "-pix_fmt", "gray", "-"})
                             .output;
        // One byte per grey pixel makes 128 × 192 = 24576 bytes a frame, and an incomplete rest is
        // ignored. Each picture is cloned because raw is gone when the lambda returns.
        for (size_t at = 0; at + 128 * 192 <= raw.size(); at += 128 * 192)
            out.push_back(cv::Mat(192, 128, CV_8U, const_cast<char*>(raw.data() + at)).clone());
        return out;
    };
    const auto plain = frames(none), burned = frames(burn);
    ASSERT_EQ(plain.size(), 20u);
    ASSERT_EQ(burned.size(), 20u);
    for (int k = 0; k < 20; ++k) {
        cv::Mat d;
        cv::absdiff(plain[k], burned[k], d);
        // Burning text in changes the encoding of the whole frame, so small differences are
        // expected everywhere; only large ones count as text.
        const cv::Mat big = d > 40;
        const bool shown = k >= 5 && k <= 12;
        // Compares two truth values, so it works both ways: frames 5 to 12 need more than 20
        // strongly changed pixels, and the others may not have that many.
        EXPECT_EQ(cv::countNonZero(big) > 20, shown) << "frame " << k;
        if (shown) {
            // 96 is half of the 192 rows: the topmost strong change must lie below the middle.
            EXPECT_GT(cv::boundingRect(big).y, 96) << "frame " << k;
        }
    }
}

// Where the bangs part fades in at its top, the picture without bangs shows through: a real
// drawing tool draws hair there (down to a hairline), so the frame keeps the base picture's hair
// colour (mean channel difference under 25 of 255), never a band of bare scalp (skin differs
// from this hair by about 180).
TEST(Render, HairShowsWhereTheBangsFadeIn) {
    TempDir tmp;
    const chargen::Character c({.width = 256, .height = 384});
    const fs::path chr = tmp / "char", wav = tmp / "v.wav", lab = tmp / "v.lab";
    chargen::write_character_folder(c, chr, {.expressions = {}});
    testlib::write_voice(wav, lab, {{"pau", 0.5}}, 16000);
    render::Settings s;
    render::use_character(s, chr);
    s.wav = wav;
    // The temporary plan lives until the end of the full expression, long enough for render_frame
    // to draw from it.
    const cv::Mat frame = render::render_frame(*render::prepare(s), 0), base = c.draw();
    const cv::Mat bangs = c.bangs_mask() > 0.5;
    const cv::Rect r = cv::boundingRect(bangs);
    cv::Mat fade = cv::Mat::zeros(bangs.size(), CV_8U);
    // The top 30% of the bangs' bounding box, rounded down: a box 85 rows high gives 25 rows. The
    // next line keeps only the pixels that belong to the bangs.
    fade.rowRange(r.y, r.y + static_cast<int>(0.3 * r.height)).setTo(255);
    fade &= bangs;
    // The mean over an empty mask is 0, which would pass the colour check without testing
    // anything.
    ASSERT_GT(cv::countNonZero(fade), 200);
    cv::Mat d;
    cv::absdiff(frame, base, d);
    const cv::Scalar m = cv::mean(d, fade);
    // Judges the worst channel, so a shift in a single colour cannot be averaged away by the other
    // two.
    EXPECT_LT(std::max({m[0], m[1], m[2]}), 25) << m;
}

// Frames are those recorded before the vector kernels were rewritten for every processor, on
// every instruction set the kernels were built for.
TEST(Render, FramesAsRecorded) {
    std::vector<std::string> want;
    std::ifstream in(std::string(PELMORA_TEST_DATA) + "/render_frame_hashes.txt");
    for (std::string l; std::getline(in, l);) want.push_back(l);
    // Stops early if the file is absent or cut short. The three characters share one voice and
    // frame rate, so 147 lines are 49 frames each.
    ASSERT_EQ(want.size(), 147u);
    // The whole scene is built and drawn again for each target in a fresh folder. The comparison
    // is exact, so one differing byte in one frame fails, and the message names the target.
    testlib::for_each_simd_target([&](const std::string& target) {
        TempDir tmp;
        EXPECT_EQ(scene_frame_hashes(tmp.path()), want) << target;
    });
}
