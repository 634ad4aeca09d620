/*
 * Builds a whole WAV file in memory, header fields first and sample bytes after, and hands the
 * finished string to the atomic file writer.
 */
#include "common/wav.hpp"

#include "common/files.hpp"

namespace pelmora {
namespace {
// Shifting out the low byte first gives the little-endian order WAV requires, whatever the host's
// own order.
void _u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void _u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
}  // namespace

std::string wav_bytes(std::string_view frames, int sr, int channels, int width) {
    const std::uint32_t data = static_cast<std::uint32_t>(frames.size());
    std::string s;
    s.reserve(44 + data);
    s += "RIFF";
    // The RIFF size leaves out its own 8-byte preamble: 44 - 8 = 36, plus the data.
    _u32(s, 36 + data);
    s += "WAVEfmt ";
    _u32(s, 16);
    // Format tag 1 means uncompressed PCM.
    _u16(s, 1);
    _u16(s, static_cast<std::uint16_t>(channels));
    _u32(s, static_cast<std::uint32_t>(sr));
    // Bytes per second: 44100 × 2 channels × 2 bytes = 176400.
    _u32(s, static_cast<std::uint32_t>(sr * channels * width));
    _u16(s, static_cast<std::uint16_t>(channels * width));
    _u16(s, static_cast<std::uint16_t>(8 * width));
    s += "data";
    _u32(s, data);
    s.append(frames);
    return s;
}

std::string wav_bytes_pcm16(const std::vector<std::int16_t>& samples, int sr, int channels) {
    std::string frames;
    frames.reserve(samples.size() * 2);
    // The cast keeps the two's complement bits: -2 is stored as FE FF.
    for (std::int16_t v : samples) _u16(frames, static_cast<std::uint16_t>(v));
    return wav_bytes(frames, sr, channels, 2);
}

void write_wav_pcm16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                     int sr, int channels) {
    write_file_atomic(path, wav_bytes_pcm16(samples, sr, channels));
}

}  // namespace pelmora
