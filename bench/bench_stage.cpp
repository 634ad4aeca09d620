// What a conversation of two characters costs against a video of one: two full characters at
// 1024 × 1536 (bangs, long hair, brows, expressions) on a 1920 × 1080 stage, one of them mirrored,
// against the first of them alone in its own video of the same voice (and alone on the same
// stage); as the frames alone (one thread, in this process) and as whole videos made by the
// program as the studio starts it.
//
//   bench_stage [rounds]     (run it under taskset to fix the cores)
#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "anim/stage.hpp"
#include "bench/timing.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/process.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/dialogue.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::seconds_since;
using pelmora::ojson;

int main(int argc, char** argv) {
    pelmora::keep_freed_blocks();  // as the program itself does
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const testlib::TempDir tmp;
    const fs::path a = tmp / "a", b = tmp / "b";
    const std::vector<std::string> expr = {"喜び", "にっこり", "視線左小", "視線右小"};
    chargen::write_character_folder(chargen::Character({}), a, {.expressions = expr});
    chargen::write_character_folder(
        chargen::Character({.hair = chargen::Hair::tied, .light_hair = true, .seed = 3}), b,
        {.expressions = expr});
    const testlib::Dialogue d = testlib::write_dialogue(tmp / "voice", {a, b}, 8);
    const fs::path wav = d.dir / "voice.wav", layout = tmp / "layout.json",
                   solo = tmp / "solo.json";
    testlib::write_text(
        layout, ojson{{"width", 1920},
                      {"height", 1080},
                      {"background", "#dce6f0"},
                      {"cast",
                       {{{"speaker", "あか"}, {"x", 0.3}, {"scale", 0.95}},
                        {{"speaker", "あお"}, {"x", 0.7}, {"scale", 0.95}, {"mirror", true}}}}}
                    .dump());
    // The first character alone on the same stage: what the second one adds.
    testlib::write_text(solo, ojson{{"width", 1920},
                                    {"height", 1080},
                                    {"background", "#dce6f0"},
                                    {"cast", {{{"speaker", "あか"}, {"x", 0.3}, {"scale", 0.95}}}}}
                                  .dump());

    // The frames alone, one thread.
    std::vector<double> frame_ratio;
    for (int r = 0; r < rounds; ++r) {
        render::Settings s;
        render::use_character(s, a);
        s.wav = wav;
        s.lab = d.dir / "voice_あか.lab";  // as in the video of one below
        s.emotions = render::read_lines(d.dir / "emotions_あか.json");
        const auto one = render::prepare(s);
        auto t0 = Clock::now();
        for (int k = 0; k < one->n; ++k) render::render_frame(*one, k);
        const double alone = seconds_since(t0);
        render::Settings common;
        common.wav = wav;
        const stage::Layout L = stage::read_layout(layout, wav);
        const auto plans = stage::plan_cast(common, L);
        const cv::Mat back = stage::backdrop(L);
        t0 = Clock::now();
        for (int k = 0; k < one->n; ++k) stage::stage_frame(plans, L, back, k);
        const double two = seconds_since(t0);
        frame_ratio.push_back(two / alone);
        std::cout << "round " << r + 1 << ": frames alone, " << one->n << " frames: one character "
                  << 1000 * alone / one->n << " ms a frame, two on the stage "
                  << 1000 * two / one->n << " ms (ratio " << two / alone << ")" << std::endl;
    }

    // Whole videos, as the studio makes them.
    std::vector<double> video_ratio, stage_ratio;
    for (int r = 0; r < rounds; ++r) {
        auto run = [&](std::vector<std::string> cmd) {
            const auto t0 = Clock::now();
            const auto res = pelmora::proc::run(cmd, {.merge = true});
            if (res.status != 0) {
                std::cerr << "failed:\n" << res.output;
                std::exit(1);
            }
            return seconds_since(t0);
        };
        const double one =
            run({PELMORA_EXE, "--run", "rig", "--char", a.string(), wav.string(),
                 (tmp / "one.mp4").string(), "--lab", (d.dir / "voice_あか.lab").string(),
                 "--emotions", (d.dir / "emotions_あか.json").string(), "--no-credit"});
        const double two = run({PELMORA_EXE, "--run", "rig", "--stage", layout.string(),
                                wav.string(), (tmp / "two.mp4").string(), "--no-credit"});
        const double alone = run({PELMORA_EXE, "--run", "rig", "--stage", solo.string(),
                                  wav.string(), (tmp / "solo.mp4").string(), "--no-credit"});
        video_ratio.push_back(two / one);
        stage_ratio.push_back(two / alone);
        std::cout << "round " << r + 1 << ": whole video, wall s: one character " << one
                  << ", two on the stage " << two << " (ratio " << two / one
                  << "), one on the stage " << alone << std::endl;
    }
    std::cout << "frames, two on the stage / one alone, median: " << median(frame_ratio)
              << std::endl;
    std::cout << "video, two on the stage / one alone (wall), median: " << median(video_ratio)
              << " (goal <= 1.8)" << std::endl;
    std::cout << "video, two on the stage / one on the same stage (wall), median: "
              << median(stage_ratio) << std::endl;
    return 0;
}
