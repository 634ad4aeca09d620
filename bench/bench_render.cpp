// The full renderer at 1024 × 1536 with a full character (bangs, long hair, brows,
// expressions, gestures): wall time as a ratio to ffmpeg alone encoding the same frames (fed
// from memory), seconds of video per wall second, and the peak memory of the largest process.
// Runs the program itself as a child, as the studio does.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>

#include "anim/render.hpp"
#include "common/encoder.hpp"
#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/process.hpp"
#include "shell/pelmora_env.hpp"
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

static double cpu_seconds(const rusage& ru) {
    const auto s = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

int main() {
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
    testlib::write_text(wrap / "ffmpeg", "#!/bin/sh\n'" + ffmpeg + "' \"$@\"\nrc=$?\ntimes > '" + times.string() +
                                              "'\nexit $rc\n");
    fs::permissions(wrap / "ffmpeg", fs::perms::owner_all);
    pelmora::proc::Env env = pelmora::proc::current_env();
    pelmora::proc::env_set(env, "PATH", wrap.string() + ":" + pelmora::proc::env_get(env, "PATH").value_or(""));

    const auto t0 = Clock::now();
    const auto r = pelmora::proc::run({PELMORA_EXE, "--run", "rig", "--char", chr.string(), (tmp / "v.wav").string(),
                                       (tmp / "out.mp4").string(), "--lab", (tmp / "v.lab").string(), "--emotions",
                                       (tmp / "e.json").string(), "--no-credit", "--workers", "2"},
                                      {.merge = true, .env = env});
    const double render = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const double render_cpu = cpu_seconds(ru);  // the renderer and its ffmpeg
    const double ffmpeg_cpu = ffmpeg_seconds(pelmora::read_file(times));
    if (r.status != 0) {
        std::cerr << r.output;
        return 1;
    }
    const auto probe = pelmora::proc::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                           (tmp / "out.mp4").string()});
    const int n = std::stoi(probe.output);

    // ffmpeg alone: the very frames the renderer made (decoded from its video), fed from memory
    // with the same encoder settings, so both runs give x264 the same work.
    const cv::Size size(1024, 1536);
    const fs::path raw_path = tmp / "frames.rgb";
    const auto decode = pelmora::proc::run({ffmpeg, "-v", "error", "-i", (tmp / "out.mp4").string(), "-f", "rawvideo",
                                            "-pix_fmt", "rgb24", raw_path.string()});
    const std::string raw = decode.status == 0 ? pelmora::read_file(raw_path) : std::string();
    const size_t frame_bytes = size_t(size.area()) * 3;
    if (raw.size() != frame_bytes * n) {
        std::cerr << "could not decode the rendered video\n";
        return 1;
    }
    double alone = 1e9, alone_cpu = 1e9;
    for (int round = 0; round < 2; ++round) {
        rusage before{}, after{};
        getrusage(RUSAGE_CHILDREN, &before);
        const auto t1 = Clock::now();
        pelmora::Encoder enc(ffmpeg, size, 30, tmp / "v.wav", tmp / "alone.mp4", "adelay=500:all=1,apad");
        for (int k = 0; k < n; ++k)
            enc.write(cv::Mat(size, CV_8UC3, const_cast<char*>(raw.data()) + frame_bytes * k));
        enc.finish();
        alone = std::min(alone, std::chrono::duration<double>(Clock::now() - t1).count());
        getrusage(RUSAGE_CHILDREN, &after);
        alone_cpu = std::min(alone_cpu, cpu_seconds(after) - cpu_seconds(before));
    }
    // What the two cores leave the renderer's own work once x264 has had its share.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double video = n / 30.0, own_cpu = render_cpu - ffmpeg_cpu;
    std::cout << "frames: " << n << " at 1024x1536 (bangs, long hair, brows, expressions, gestures)\n"
              << "render: " << render << " s (prepare included), ffmpeg alone: " << alone << " s\n"
              << "ratio (render / ffmpeg alone): " << render / alone << " (goal <= 1.5)\n"
              << "video seconds per wall second: " << video / render << " (goal >= 1.0)\n"
              << "peak memory of the largest process: " << ru.ru_maxrss / 1024 << " MB (goal <= 1536)\n"
              << "CPU: the renderer " << own_cpu << " s (" << 1000 * own_cpu / n << " ms a frame, prepare included), "
              << "its ffmpeg " << ffmpeg_cpu << " s, ffmpeg alone " << alone_cpu << " s\n"
              << "CPU left to the renderer on " << cores << " cores: " << cores * 1.5 * alone - alone_cpu
              << " s for the ratio goal, " << cores * video - alone_cpu << " s for real time" << std::endl;
    return 0;
}
