// The studio's most frequent requests with 100 characters in the characters folder: the median
// and slowest latency of /api/status and /api/chars over a served loopback port. First, in a
// process that has done nothing else yet, the peak memory of a thumbnail of an 8192 × 8192
// picture with transparency.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/process.hpp"
#include "tests/app/client.hpp"

using namespace studio_test;
using Clock = std::chrono::steady_clock;

namespace {

long peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

}  // namespace

int main() {
    Served s;
    // Made by another process: this one's peak is the thumbnail's alone.
    fs::create_directories(s.tmp / "sources");
    pelmora::proc::run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=c=0x2878c8@0.6:s=8192x8192", "-frames:v", "1", "-pix_fmt", "rgba",
                        (s.tmp / "sources/big.png").string()});
    const long before = peak_mb();
    const auto t0 = Clock::now();
    const Answer thumb = get(s.port, "/thumb?p=" + enc((s.tmp / "sources/big.png").string()));
    std::cout << "/thumb of an 8192 x 8192 picture with alpha: " << thumb.status << ", "
              << std::chrono::duration<double>(Clock::now() - t0).count() << " s, peak memory "
              << peak_mb() << " MB (" << before << " MB before; goal <= 300); peak / goal "
              << peak_mb() / 300.0 << std::endl;
    for (int i = 0; i < 100; ++i) {
        const fs::path C = s.character("キャラ" + std::to_string(i));
        // Some drawings made, some finished characters.
        for (const char* f : {"a.png", "i.png", "blink_half.png", "前髪を緑.png"})
            testlib::write_text(C / "codex" / f, "x");
        testlib::write_text(C / "codex/髪型.txt", i % 3 ? "loose\n" : "tied\n");
        if (i % 2)
            testlib::write_text(C / "char.json",
                                R"({"基準": "基準.png", "前髪": null, "長い髪": "部品/長い髪"})");
    }
    for (const char* route : {"/api/status", "/api/chars"}) {
        std::vector<double> ms;
        size_t bytes = 0;
        for (int k = 0; k < 41; ++k) {
            const auto t = Clock::now();
            const Answer a = get(s.port, route);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            if (a.status != 200) {
                std::cerr << route << " answered " << a.status << "\n";
                return 1;
            }
            bytes = a.body.size();
        }
        std::sort(ms.begin(), ms.end());
        std::cout << route << ": median " << ms[ms.size() / 2] << " ms, slowest " << ms.back()
                  << " ms (goal: median <= 50 ms), " << bytes << " bytes; median / goal "
                  << ms[ms.size() / 2] / 50 << std::endl;
    }
    return 0;
}
