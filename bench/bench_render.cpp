// The full renderer at 1024 × 1536 with a full character (bangs, long hair, brows,
// expressions, gestures): wall time as a ratio to ffmpeg alone encoding the same frames (fed
// from memory), seconds of video per wall second, and the peak memory of the largest process.
// Runs the program itself as a child, as the studio does, over a few rounds.
//
//   bench_render [--against EXE]
//
// --against EXE times another build of the program (an earlier commit's, say) in every round
// right after this one, on the same character and voice and against the same ffmpeg-alone
// figure: a before-and-after from one run, which this machine's drifting speed allows no other
// way.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <opencv2/core.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "anim/render.hpp"
#include "common/encoder.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// User and system time of the children of a shell, from the second line that `times` prints
// ("0m9.120000s 0m0.480000s").
static double ffmpeg_seconds(const std::string& times) {
    std::istringstream in(times);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    double total = 0, min = 0, sec = 0;
    char m = 0, s = 0;
    std::istringstream l(line);
    while (l >> min >> m >> sec >> s) total += 60 * min + sec;
    return total;
}

// One render: wall time, the renderer's own CPU time (its ffmpeg's taken off) and the peak
// memory of the largest process under it.
struct Timed {
    double wall = 0, cpu = 0, ffmpeg_cpu = 0;
    long peak_mb = 0;
};

static double cpu_seconds(const rusage& ru) {
    const auto s = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// `bench_render --peak CMD…` runs CMD, passes on its output and status, and ends with a line
// "peak_kb N": the largest process under CMD alone, which a process that has run other
// children cannot tell from its own rusage.
static int peak_of(int argc, char** argv) {
    const auto run =
        pelmora::proc::run(std::vector<std::string>(argv + 2, argv + argc), {.merge = true});
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::cout << run.output << "\npeak_kb " << ru.ru_maxrss << std::endl;
    return run.status;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--peak") return peak_of(argc, argv);
    std::vector<std::string> programs = {PELMORA_EXE};
    if (argc == 3 && std::string(argv[1]) == "--against") {
        programs.push_back(fs::absolute(argv[2]).string());
    } else if (argc != 1) {
        std::cerr << "usage: bench_render [--against EXE]\n";
        return 2;
    }
    // This program again, for --peak (found on PATH when started by name alone).
    const std::string self = std::string(argv[0]).find('/') == std::string::npos
                                 ? argv[0]
                                 : fs::absolute(argv[0]).string();
    pelmora::keep_freed_blocks();
    testlib::TempDir tmp;
    const fs::path chr = tmp / "char";
    chargen::write_character_folder(chargen::Character({.width = 1024, .height = 1536}), chr,
                                    {.expressions = {"喜び", "にっこり", "視線右小", "悲しみ"}});
    std::vector<testlib::Phone> ph = {{"pau", 0.3}};
    for (const auto& p : testlib::syllables(30, 10, 0.4)) ph.push_back(p);
    ph.push_back({"pau", 0.3});
    testlib::write_voice(tmp / "v.wav", tmp / "v.lab", ph, 24000);
    testlib::write_text(tmp / "e.json", R"([{"start": 0.0, "end": 2.0, "happy": 0.8},
        {"start": 2.4, "end": 4.4, "gaze_rs": 0.7}, {"start": 4.8, "end": 6.8, "sad": 0.6}])");

    // The renderer finds ffmpeg on PATH: a wrapper first on its PATH runs the real one and
    // writes ffmpeg's CPU time, so the renderer's own CPU time can be told from ffmpeg's.
    const std::string ffmpeg = pelmora_env::find_tool("ffmpeg").value_or("ffmpeg");
    const fs::path wrap = tmp / "wrap", times = tmp / "ffmpeg_times";
    fs::create_directories(wrap);
    testlib::write_text(wrap / "ffmpeg", "#!/bin/sh\n'" + ffmpeg + "' \"$@\"\nrc=$?\ntimes > '" +
                                             times.string() + "'\nexit $rc\n");
    fs::permissions(wrap / "ffmpeg", fs::perms::owner_all);
    pelmora::proc::Env env = pelmora::proc::current_env();
    pelmora::proc::env_set(env, "PATH",
                           wrap.string() + ":" + pelmora::proc::env_get(env, "PATH").value_or(""));

    // One render by program exe (through --peak), with env.
    auto render = [&](const std::string& exe, const pelmora::proc::Env& e) -> std::optional<Timed> {
        const std::vector<std::string> cmd = {self,
                                              "--peak",
                                              exe,
                                              "--run",
                                              "rig",
                                              "--char",
                                              chr.string(),
                                              (tmp / "v.wav").string(),
                                              (tmp / "out.mp4").string(),
                                              "--lab",
                                              (tmp / "v.lab").string(),
                                              "--emotions",
                                              (tmp / "e.json").string(),
                                              "--no-credit",
                                              "--workers",
                                              "2"};
        Timed t;
        rusage before{}, after{};
        getrusage(RUSAGE_CHILDREN, &before);
        const auto t0 = Clock::now();
        const auto run = pelmora::proc::run(cmd, {.merge = true, .env = e});
        t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        getrusage(RUSAGE_CHILDREN, &after);
        if (run.status != 0) {
            std::cerr << run.output;
            return std::nullopt;
        }
        t.ffmpeg_cpu = ffmpeg_seconds(pelmora::read_file(times));
        t.cpu = cpu_seconds(after) - cpu_seconds(before) - t.ffmpeg_cpu;  // the renderer alone
        t.peak_mb = std::atol(run.output.substr(run.output.rfind("peak_kb ") + 8).c_str()) / 1024;
        return t;
    };

    const cv::Size size(1024, 1536);
    const size_t frame_bytes = size_t(size.area()) * 3;
    const fs::path raw_path = tmp / "frames.rgb";
    std::string raw;
    int n = 0;

    // One round: each program's render, ffmpeg alone, and ours with the library's calls.
    struct Round {
        std::vector<Timed> runs;  // one per program
        Timed library;            // the renderer with the library's calls in place of our kernels
        double alone = 0, alone_cpu = 0;
    };
    // This machine's speed drifts by a third over minutes, so each round times the renderers
    // and then ffmpeg alone right after them, and the ratios are taken within the round. Two
    // builds take turns going first (whichever goes first tends to run slower here).
    const int rounds = programs.size() > 1 ? 4 : 3;
    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        Round r;
        r.runs.resize(programs.size());
        for (size_t j = 0; j < programs.size(); ++j) {
            const size_t p = (j + i) % programs.size();
            const auto t = render(programs[p], env);
            if (!t) return 1;
            r.runs[p] = *t;
            if (i == 0 && j == 0) {
                // ffmpeg alone gets the very frames the renderer made (decoded from its video), fed
                // from memory with the same encoder settings, so both give x264 the same work.
                const auto probe = pelmora::proc::run({"ffprobe", "-v", "error", "-count_frames",
                                                       "-select_streams", "v:0", "-show_entries",
                                                       "stream=nb_read_frames", "-of", "csv=p=0",
                                                       (tmp / "out.mp4").string()});
                n = std::atoi(probe.output.c_str());
                const auto decode =
                    pelmora::proc::run({ffmpeg, "-v", "error", "-i", (tmp / "out.mp4").string(),
                                        "-f", "rawvideo", "-pix_fmt", "rgb24", raw_path.string()});
                if (decode.status == 0) raw = pelmora::read_file(raw_path);
                if (n <= 0 || raw.size() != frame_bytes * n) {
                    std::cerr << "could not decode the rendered video\n";
                    return 1;
                }
            }
        }
        rusage before{}, after{};
        getrusage(RUSAGE_CHILDREN, &before);
        const auto t1 = Clock::now();
        pelmora::Encoder enc(ffmpeg, size, 30, tmp / "v.wav", tmp / "alone.mp4",
                             "adelay=500:all=1,apad");
        for (int k = 0; k < n; ++k)
            enc.write(cv::Mat(size, CV_8UC3, const_cast<char*>(raw.data()) + frame_bytes * k));
        enc.finish();
        r.alone = std::chrono::duration<double>(Clock::now() - t1).count();
        getrusage(RUSAGE_CHILDREN, &after);
        r.alone_cpu = cpu_seconds(after) - cpu_seconds(before);

        // The same render with cv::remap and cv::warpAffine in place of our kernels (the same
        // frames): what the kernels save end to end.
        pelmora::proc::Env lib_env = env;
        pelmora::proc::env_set(lib_env, "PELMORA_KERNELS", "library");
        const auto lib = render(PELMORA_EXE, lib_env);
        if (!lib) return 1;
        r.library = *lib;
        all.push_back(r);
    }

    // What the two cores leave the renderer's own work once x264 has had its share.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double video = n / 30.0;
    std::cout << "frames: " << n
              << " at 1024x1536 (bangs, long hair, brows, expressions, gestures); " << rounds
              << " rounds, each the renderer and then ffmpeg alone\n";
    for (size_t i = 0; i < all.size(); ++i) {
        const Round& r = all[i];
        const Timed& o = r.runs[0];
        std::cout << "round " << i + 1 << ": render " << o.wall
                  << " s (prepare included), ffmpeg alone " << r.alone << " s, ratio "
                  << o.wall / r.alone << ", video seconds per wall second " << video / o.wall
                  << "\n  CPU: the renderer " << o.cpu << " s (" << 1000 * o.cpu / n
                  << " ms a frame), its ffmpeg " << o.ffmpeg_cpu << " s, ffmpeg alone "
                  << r.alone_cpu << " s; left to the renderer on " << cores
                  << " cores: " << cores * 1.5 * r.alone - r.alone_cpu << " s for the ratio goal, "
                  << cores * video - r.alone_cpu
                  << " s for real time\n  with library remaps and warps: render " << r.library.wall
                  << " s, the renderer's CPU " << r.library.cpu << " s; ours / library: wall "
                  << o.wall / r.library.wall << ", renderer CPU " << o.cpu / r.library.cpu << "\n";
        if (programs.size() > 1) {
            const Timed& a = r.runs[1];
            std::cout << "  against " << programs[1] << ": render " << a.wall << " s, ratio "
                      << a.wall / r.alone << ", the renderer's CPU " << a.cpu << " s, peak "
                      << a.peak_mb << " MB (this build: " << o.peak_mb << " MB)\n";
        }
    }
    auto median = [&](auto&& f) {
        std::vector<double> v;
        for (const Round& r : all) v.push_back(f(r));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::cout << "ratio (render / ffmpeg alone), median: "
              << median([](const Round& r) { return r.runs[0].wall / r.alone; })
              << " (goal <= 1.5)\n"
              << "video seconds per wall second, median: "
              << median([&](const Round& r) { return video / r.runs[0].wall; })
              << " (goal >= 1.0)\n"
              << "renderer CPU with our kernels / with the library's calls, median: "
              << median([](const Round& r) { return r.runs[0].cpu / r.library.cpu; })
              << " (under 0.95: the kernels pay their way)\n"
              << "peak memory of the largest process, median: "
              << median([](const Round& r) { return double(r.runs[0].peak_mb); })
              << " MB (goal <= 1536)\n";
    if (programs.size() > 1)
        std::cout << "against " << programs[1] << ": ratio, median: "
                  << median([](const Round& r) { return r.runs[1].wall / r.alone; })
                  << "; this build's render / its, median: "
                  << median([](const Round& r) { return r.runs[0].wall / r.runs[1].wall; })
                  << " (goal <= 1.05); renderer CPU, median: "
                  << median([](const Round& r) { return r.runs[0].cpu / r.runs[1].cpu; })
                  << "; peak memory, median: its "
                  << median([](const Round& r) { return double(r.runs[1].peak_mb); })
                  << " MB, this build's "
                  << median([](const Round& r) { return double(r.runs[0].peak_mb); }) << " MB\n";
    std::cout << std::flush;
    return 0;
}
