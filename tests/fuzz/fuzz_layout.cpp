// The stage layout reader: any bytes as the layout of a dialogue of two speakers. A layout is
// refused with an Error (or InvalidArgument) or read into places within their ranges, each
// member one of the voice's speakers, once.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "anim/stage.hpp"
#include "common/error.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto wav = [] {
        fuzz::as_file(R"({"engine": "VOICEVOX", "voice": "a", "voices": [)"
                      R"({"speaker": "あか", "character": "/nowhere/a"},)"
                      R"({"speaker": "あお", "character": "b"}]})",
                      "voice_info.json");
        return fuzz::as_file("", "voice.wav");
    }();
    const auto path = fuzz::as_file(fuzz::text(data, size), "配置.json");
    try {
        const stage::Layout l = stage::read_layout(path, wav);
        if (l.size.width % 2 || l.size.height % 2 || l.size.width < 64 || l.size.height < 64 ||
            l.cast.empty() || l.cast.size() > 4)
            std::abort();
        std::set<std::string> seen;
        for (const auto& m : l.cast) {
            if ((m.speaker != "あか" && m.speaker != "あお") || !seen.insert(m.speaker).second ||
                m.character.empty() || !(m.place.scale >= 0.05 && m.place.scale <= 3) ||
                !(m.place.x >= -0.5 && m.place.x <= 1.5) || !(m.place.y >= 0 && m.place.y <= 2))
                std::abort();
        }
    } catch (const pelmora::Error&) {
    }
    return 0;
}
