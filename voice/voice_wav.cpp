/*
 * Reads PCM WAV bytes into their format and raw sample frames by walking the RIFF chunks. A format
 * chunk and a data chunk must both turn up, and other chunks are stepped over.
 */
#include "voice/voice_wav.hpp"

#include <cstdint>
#include <cstring>

#include "common/error.hpp"
#include "common/files.hpp"

namespace make_voice {

namespace {
// Little-endian, built from the highest byte down: 10 27 00 00 in hex gives 0x2710, or 10000. The
// caller makes sure that four bytes are there.
std::uint32_t _u32(const std::string& b, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
std::uint16_t _u16(const std::string& b, size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
}  // namespace

WavData parse_wav(const std::string& b, const std::string& what) {
    const pelmora::Error bad("WAV を読めない: " + what);
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) throw bad;
    WavData w;
    bool fmt = false, data = false;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const size_t size = _u32(b, at + 4), body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
            const int tag = _u16(b, body);
            // 0xFFFE marks the extensible format, whose real tag stands 24 bytes into the chunk.
            const bool pcm = tag == 1 || (tag == 0xFFFE && size >= 40 && body + 26 <= b.size() &&
                                          _u16(b, body + 24) == 1);
            if (!pcm) throw pelmora::Error("WAV が PCM ではない: " + what);
            w.channels = _u16(b, body + 2);
            w.rate = static_cast<int>(_u32(b, body + 4));
            // Bits are rounded up to whole bytes: 12 bits give (12 + 7) / 8 = 2.
            w.width = (_u16(b, body + 14) + 7) / 8;
            fmt = true;
        } else if (id == "data") {
            // A stated size that runs past the end is cut to the bytes present.
            w.frames = b.substr(body, std::min(size, b.size() - body));
            data = true;
        }
        // Chunks are padded to an even length, so a size of 5 moves on by 6.
        at = body + size + (size & 1);
    }
    if (!fmt || !data || w.rate <= 0 || w.channels <= 0 || w.width <= 0) throw bad;
    // Drops a broken last frame: with 2 channels of 2 bytes, 4003 bytes become 4000. The check
    // above keeps the divisor from being zero.
    w.frames.resize(w.frames.size() - w.frames.size() % (w.channels * w.width));
    return w;
}

WavData read_wav(const std::filesystem::path& p) {
    if (!std::filesystem::is_regular_file(p))
        throw pelmora::Error("WAV が見つからない: " + p.string());
    return parse_wav(pelmora::read_file(p), p.string());
}

}  // namespace make_voice
