// One rig frame at 1024 × 1536 for a character without extra layers, as a ratio to one
// full-picture colour remap measured in the same run (the floor a frame cannot beat).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "common/character.hpp"
#include "common/files.hpp"
#include "common/json_forms.hpp"
#include "common/memory.hpp"
#include "tests/doubles/chargen.hpp"
#include "tests/doubles/testlib.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs f reps times, passing the round number, and returns the shortest time in milliseconds. The
// minimum drops rounds slowed by other work or by first-use allocations; with reps at 0 it would
// return the starting 1e18.
template <class F>
static double best_ms(int reps, F&& f) {
    double best = 1e18;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f(i);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

int main() {
    pelmora::keep_freed_blocks();  // as the program itself does
    cv::setNumThreads(1);          // one core, as one worker of the frame pool has
    testlib::TempDir tmp;
    // No bangs and an empty expression list keep this character to the plain case.
    chargen::write_character_folder(
        chargen::Character({.bangs = false, .width = 1024, .height = 1536}), tmp.path(),
        {.expressions = {}});
    rig::Rig r(tmp / "部品/口目", tmp / "codex/長い髪なし.png");
    r.freeze();
    const cv::Mat f = r.base().picture;

    // The same body pose as the frames timed below, built outside the timed rounds so that the
    // reference is the remap alone.
    const rig::Map q = r.default_body_map({0.3, 2.0, 1.5});
    cv::Mat out;
    // out keeps its size and type between rounds, so cv::remap allocates it only in the first.
    const double remap_ms = best_ms(
        10, [&](int) { cv::remap(f, out, q.x, q.y, cv::INTER_LINEAR, cv::BORDER_REPLICATE); });
    // The head's first value moves from 0.40 to 0.49 over the ten rounds, so no two rounds ask for
    // the same pose, while the body stays fixed.
    const double frame_ms = best_ms(10, [&](int i) {
        r.frame({.f = f,
                 .head = {0.4 + 0.01 * i, 1, -2},
                 .sway = [](double y) { return 0.004 * y; },
                 .body = {0.3, 2.0, 1.5}});
    });
    std::cout << "one full-picture colour remap: " << remap_ms << " ms\n"
              << "one rig frame (no extra layers): " << frame_ms << " ms, ratio "
              << frame_ms / remap_ms << std::endl;

    // A full character: bangs, long hair, brows and expressions.
    testlib::TempDir full;
    chargen::write_character_folder(chargen::Character({.width = 1024, .height = 1536}),
                                    full.path(), {.expressions = {"喜び", "視線右", "照れ"}});
    const fs::path d = full.path();
    const rig::Layers layers = rig::Layers::of(character::load(d));
    rig::Rig fr(layers);
    // The layers go in before freeze(), and all of this setup stays out of the timing.
    fr.add_layers(layers);
    fr.freeze();
    // One of the three expressions has strength 0.0, so the list mixes active and idle ones.
    const double full_ms = best_ms(10, [&](int i) {
        fr.frame({.f = fr.base().picture,
                  .head = {0.4 + 0.01 * i, 1, -2},
                  .sway = [](double y) { return 0.004 * y; },
                  .body = {0.3, 2.0, 1.5},
                  .bsway = 2.0,
                  .back_sway = [](double y) { return 0.003 * y; },
                  .expr = rig::Strengths{{"喜び", 0.42}, {"視線右", 0.0}, {"照れ", 0.3}},
                  .face = cv::Point2d(1.5, 0.5)});
    });
    // Divides by the same remap_ms as the plain frame, which makes the two ratios directly
    // comparable; both characters are 1024 × 1536.
    std::cout << "one rig frame (bangs, long hair, brows, expressions): " << full_ms
              << " ms, ratio " << full_ms / remap_ms << std::endl;
    return 0;
}
