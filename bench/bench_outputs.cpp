// What each kind of output costs, for a full character at 1024 × 1536 (bangs, long hair, brows,
// expressions): a transparent background, as the frames alone (rendered in this process, one
// thread) and as whole videos made by the program as the studio starts it, each format against
// the MP4 of the same round; and the preview, as seconds of video made per wall second.
//
//   bench_outputs [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <vector>

#include "anim/render.hpp"
#include "bench/timing.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/process.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::seconds_since;

// Times rendering in this process first, then whole runs of the program, both on one generated
// character and voice in a temporary folder. The first stage must come first: it sets the video's
// length, which the preview's speed in the second stage is worked out from. Each round compares
// its own timings, and the medians over the rounds are printed at the end.
int main(int argc, char** argv) {
    pelmora::keep_freed_blocks();  // as the program itself does
    // Text that is not a number reads as 0 and is raised to 1, so every list of ratios gets at
    // least one value before its median is taken.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const testlib::TempDir tmp;
    const fs::path chr = tmp / "char", wav = tmp / "v.wav", lab = tmp / "v.lab";
    chargen::write_character_folder(chargen::Character({}), chr,
                                    {.expressions = {"喜び", "にっこり", "怒り"}});
    testlib::write_voice(wav, lab, testlib::syllables(24, 6, 0.3), 16000);

    // The frames alone: every frame of the voice, one thread, with and without alpha.
    auto frames_time = [&](pelmora::Format format) {
        render::Settings s;
        render::use_character(s, chr);
        s.wav = wav;
        s.lab = lab;
        s.format = format;
        // Prepared before the clock starts, so loading and planning are left out of the time per
        // frame.
        const auto plan = render::prepare(s);
        const auto t0 = Clock::now();
        // The frames are thrown away: only rendering is timed, with no encoding or writing.
        for (int k = 0; k < plan->n; ++k) render::render_frame(*plan, k);
        return std::pair(seconds_since(t0), plan->n);
    };
    std::vector<double> frame_ratio;
    double video_seconds = 0;
    for (int r = 0; r < rounds; ++r) {
        // The format only switches alpha off (mp4) or on (webm) here; no video is made.
        const auto [plain, n] = frames_time(pelmora::Format::mp4);
        const auto [clear, n2] = frames_time(pelmora::Format::webm);
        frame_ratio.push_back(clear / plain);
        // At 30 frames a second, 240 frames make 8 s of video.
        video_seconds = n / 30.0;
        std::cout << "round " << r + 1 << ": frames alone, " << n << " frames: " << 1000 * plain / n
                  << " ms a frame, with alpha " << 1000 * clear / n2 << " ms (ratio "
                  << clear / plain << ")" << std::endl;
    }

    // Whole videos, as the studio makes them.
    const std::vector<std::pair<std::string, std::string>> forms = {{"mp4", "v.mp4"},
                                                                    {"webm", "v.webm"},
                                                                    {"png", "v_png"},
                                                                    {"mov", "v.mov"},
                                                                    {"preview", "p.mp4"}};
    // Holds two kinds of figure: for the alpha formats wall time over the MP4's, where lower is
    // better; for the preview video seconds per wall second, where higher is better.
    std::map<std::string, std::vector<double>> ratio;
    for (int r = 0; r < rounds; ++r) {
        std::map<std::string, double> wall;
        for (const auto& [form, out] : forms) {
            std::vector<std::string> cmd = {PELMORA_EXE,
                                            "--run",
                                            "rig",
                                            "--char",
                                            chr.string(),
                                            wav.string(),
                                            (tmp / out).string(),
                                            "--lab",
                                            lab.string(),
                                            "--no-credit"};
            // The name of an alpha format is also the value passed to --alpha, so the names in the
            // list must be ones the program accepts.
            if (form == "preview")
                cmd.push_back("--preview");
            else if (form != "mp4")
                cmd.insert(cmd.end(), {"--alpha", form});
            // The clock covers the whole child process, its start and preparation included.
            const auto t0 = Clock::now();
            const auto run = pelmora::proc::run(cmd, {.merge = true});
            wall[form] = seconds_since(t0);
            if (run.status != 0) {
                std::cerr << form << " failed:\n" << run.output;
                return 1;
            }
        }
        std::cout << "round " << r + 1 << ": whole video, wall s:";
        // A second pass, once the round's times are all in, as the others divide by the MP4's.
        // With 10 s for mp4 and 11 s for webm the ratio is 1.1; a preview of 8 s of video made in
        // 4 s gives 2.
        for (const auto& [form, out] : forms) {
            std::cout << " " << form << " " << wall[form];
            if (form == "preview")
                ratio[form].push_back(video_seconds / wall[form]);
            else if (form != "mp4")
                ratio[form].push_back(wall[form] / wall["mp4"]);
        }
        std::cout << std::endl;
    }
    std::cout << "frames with alpha / without, median: " << median(frame_ratio) << " (goal <= 1.15)"
              << std::endl;
    for (const auto& [form, out] : forms)
        if (form != "mp4" && form != "preview")
            std::cout << form << " video / mp4 video (wall), median: " << median(ratio[form])
                      << (form == "webm" ? " (goal <= 1.15)" : "") << std::endl;
    std::cout << "preview: video seconds per wall second, median: " << median(ratio["preview"])
              << " (goal >= 2)" << std::endl;
    // A missed goal does not change the exit status; the goals are only printed beside the
    // figures.
    return 0;
}
