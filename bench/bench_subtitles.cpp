// What burned-in subtitles add to a render: a full character at 1024 × 1536 and a 12 s voice
// with a cue on every line (one of them shrunk to fit), every frame rendered in this process
// with and without the cues, best of three rounds each. Encoding is left out, so the ratio
// printed is an upper bound of what the cues add to a whole video's time.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "anim/render.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

using Clock = std::chrono::steady_clock;

int main() {
    testlib::TempDir tmp;
    const auto chr = tmp / "char";
    chargen::write_character_folder(chargen::Character({.width = 1024, .height = 1536}), chr,
                                    {.expressions = {"喜び", "にっこり"}});
    testlib::write_voice(tmp / "v.wav", tmp / "v.lab", testlib::syllables(30, 10, 0.4), 24000);
    render::Settings s;
    render::use_character(s, chr);
    s.wav = tmp / "v.wav";
    s.lab = tmp / "v.lab";
    const char* texts[] = {"こんにちは！", "今日はとても良い天気ですね、お散歩に行きましょうか",
                           "これはとても長い台詞なので二行には収まりきらずに字を小さくして見せな"
                           "ければならない例としてここに置いておきます",
                           "はい。", "また明日！"};
    for (int i = 0; i < 5; ++i)
        s.cues.push_back({2.4 * i, 2.4 * i + 2.2, subtitles::rows_of(texts[i]), ""});
    // Rounds alternate between the two, so that the machine's drifting speed falls on both.
    double none = 1e9, burn = 1e9;
    for (int round = 0; round < 3; ++round)
        for (const auto mode : {render::Subtitles::none, render::Subtitles::burn}) {
            s.subtitles = mode;
            const auto t0 = Clock::now();
            const auto plan = render::prepare(s);
            for (int k = 0; k < plan->n; ++k) render::render_frame(*plan, k);
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            double& best = mode == render::Subtitles::none ? none : burn;
            best = std::min(best, t);
        }
    // The drawing alone, over every frame of the video, against a frame's render time.
    const auto plan = render::prepare(s);
    const captions::Burner burner(s.cues, s.subtitle_style, cv::Size(plan->w2, plan->h2), plan->fps,
                                  s.lead);
    cv::Mat frame(plan->h2, plan->w2, CV_8UC3, cv::Scalar::all(128));
    const auto t0 = Clock::now();
    for (int k = 0; k < plan->n; ++k) burner.draw(frame, k);
    const double draw_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / plan->n;
    std::cout << "drawing the cues: " << draw_ms << " ms a frame, " << 1000 * none / plan->n
              << " ms to render a frame" << std::endl;
    std::cout << "render without subtitles " << none << " s, burned in " << burn
              << " s (goal: at most 5 % more); burned / without " << burn / none << std::endl;
    return 0;
}
