// Simple lip-sync video at 1024 × 1536: the whole run's wall time against ffmpeg encoding
// the same frames alone (fed from memory), measured in one run. Goal: ratio <= 1.15.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "bench/timing.hpp"
#include "common/encoder.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/memory.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/video.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/demo_face.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

int main() {
    pelmora::keep_freed_blocks();  // as the program itself does
    testlib::TempDir tmp;
    // A generated character's drawings, cut into a parts folder by the parts builder.
    const chargen::Character ch({.width = 1024, .height = 1536});
    fs::create_directories(tmp / "drawings");
    pelmora::write_image(tmp / "base.png", ch.draw());
    for (auto m : {"a", "i", "u", "e", "o"})
        pelmora::write_image(tmp / "drawings" / (std::string(m) + ".png"), ch.draw({.mouth = m}));
    for (auto e : {"blink_half", "blink_closed"})
        pelmora::write_image(tmp / "drawings" / (std::string(e) + ".png"), ch.draw({.eyes = e}));
    lipsync::build_parts(tmp / "base.png", tmp / "drawings", tmp / "parts");
    testlib::write_voice(tmp / "v.wav", tmp / "v.lab", testlib::syllables(40, 8, 0.3), 24000);
    const lipsync::VideoOptions opt{.lab = tmp / "v.lab"};

    // ffmpeg alone: the same frames, rendered beforehand, piped from memory.
    const lipsync::VideoPlan plan(tmp / "parts", tmp / "v.wav", opt);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < plan.n; ++k) frames.push_back(plan.frame(k).clone());
    const std::string ffmpeg = pelmora_env::find_tool("ffmpeg").value_or("ffmpeg");
    auto encode_alone = [&] {
        pelmora::Encoder enc(ffmpeg, cv::Size(plan.w2, plan.h2), 30, tmp / "v.wav",
                             tmp / "alone.mp4");
        for (auto& f : frames) enc.write(f);
        enc.finish();
    };

    // Rounds alternate the two so that a passing load on the shared machine hits both alike;
    // each side's best time is its least disturbed one, and their ratio is reported.
    double alone = 1e9, whole = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        encode_alone();
        const double a = seconds_since(t0);
        t0 = Clock::now();
        lipsync::make_video(tmp / "parts", tmp / "v.wav", tmp / "video.mp4", opt);
        const double v = seconds_since(t0);
        alone = std::min(alone, a);
        whole = std::min(whole, v);
        std::cout << "round " << round + 1 << ": ffmpeg alone " << a << " s, lipsync video " << v
                  << " s" << std::endl;
    }
    const double video_seconds = plan.n / 30.0;
    std::cout << "frames: " << plan.n << " at " << plan.w << "x" << plan.h << "\n"
              << "best times: ffmpeg alone " << alone << " s, lipsync video " << whole << " s\n"
              << "ratio (lipsync / ffmpeg alone): " << whole / alone << " (goal <= 1.15)\n"
              << "video seconds per wall second: " << video_seconds / whole << std::endl;
    return 0;
}
