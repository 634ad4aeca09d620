// demo_assets OUT [--size WxH]: writes OUT/parts (a drawn face), OUT/voice.wav and
// OUT/voice.lab (a short synthesised greeting) for the demo and benchmarks.
#include <CLI/CLI.hpp>
#include <iostream>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/wav.hpp"
#include "tests/doubles/demo_face.hpp"
#include "tests/doubles/speech_synth.hpp"

// Runs in two stages: options are parsed first, then the files are written inside guarded(), whose
// return value becomes the exit code.
int main(int argc, char** argv) {
    CLI::App app{"デモ用の部品と声を書く", "demo_assets"};
    std::string out, size = "512x768";
    app.add_option("out", out)->required();
    app.add_option("--size", size);
    // A result of zero or more ends the program with that code; a negative one means work goes on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        int w = 0, h = 0;
        // Both numbers must be read and be at least 16. "512" alone converts one number and is
        // refused, as is 8x600, before anything is written.
        if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16)
            throw pelmora::InvalidArgument("--size は 幅x高さ で書く: " + size);
        const std::filesystem::path dir(out);
        // Creating OUT/parts also creates OUT, so the folder exists before the voice files go into
        // it.
        testlib::write_demo_parts(dir / "parts", w, h);
        // 「こんにちは、ぺるもらです。きょうも よろしく おねがいします」
        std::vector<testlib::Phone> ph = {
            {"sil", 0.25}, {"k", 0.06}, {"o", 0.12, 200}, {"N", 0.08, 190}, {"n", 0.05}, {"i", 0.1, 210},
            {"ch", 0.07}, {"i", 0.1, 200}, {"w", 0.05}, {"a", 0.16, 185}, {"pau", 0.3},
            {"p", 0.05}, {"e", 0.12, 220}, {"r", 0.04}, {"u", 0.1, 215}, {"m", 0.06}, {"o", 0.12, 205},
            {"r", 0.04}, {"a", 0.12, 200}, {"d", 0.05}, {"e", 0.12, 190}, {"s", 0.08}, {"U", 0.08},
            {"pau", 0.4}, {"ky", 0.06}, {"o", 0.18, 220}, {"o", 0.1, 210}, {"m", 0.05}, {"o", 0.12, 200},
            {"pau", 0.12}, {"y", 0.05}, {"o", 0.1, 215}, {"r", 0.04}, {"o", 0.1, 210}, {"sh", 0.08},
            {"i", 0.1, 205}, {"k", 0.06}, {"u", 0.1, 200}, {"pau", 0.12}, {"o", 0.1, 200}, {"n", 0.05},
            {"e", 0.1, 205}, {"g", 0.05}, {"a", 0.12, 200}, {"i", 0.1, 195}, {"sh", 0.08}, {"i", 0.1, 190},
            {"m", 0.05}, {"a", 0.14, 180}, {"s", 0.08}, {"U", 0.08}, {"sil", 0.35}};
        const int sr = 24000;
        // The same phone list feeds the audio and the labels, so their times agree. The rate given
        // to synth must also be the one in the WAV header, or pitch and length would change on
        // playback.
        pelmora::write_wav_pcm16(dir / "voice.wav", testlib::to_pcm16(testlib::synth(ph, sr)), sr);
        pelmora::write_file_atomic(dir / "voice.lab", testlib::lab_of(ph));
        pelmora::say((dir / "parts").string());
        return 0;
    });
}
