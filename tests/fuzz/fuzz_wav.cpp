// Both WAV readers: the mouth timing's (samples, channels averaged) and the voice joiner's (raw
// blocks). A file is refused with an Error or read into samples within range.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/error.hpp"
#include "fuzz_files.hpp"
#include "lipsync/timing.hpp"
#include "voice/voice_wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    try {
        const auto wav = lipsync::read_wav(fuzz::as_file(bytes, "voice.wav"));
        if (wav.sr <= 0) std::abort();
        for (const float s : wav.samples)
            if (!std::isfinite(s) || std::fabs(s) > 1.0f) std::abort();
        lipsync::frame_rms(wav.samples, wav.sr, 30, 30.0);
    } catch (const pelmora::Error&) {
    }
    try {
        const auto w = make_voice::parse_wav(std::string(bytes), "voice.wav");
        if (w.rate <= 0 || w.channels <= 0 || w.width <= 0 ||
            w.frames.size() % static_cast<size_t>(w.channels * w.width) != 0 ||
            !std::isfinite(w.seconds()))
            std::abort();
    } catch (const pelmora::Error&) {
    }
    return 0;
}
