#pragma once
// Writing WAV files in the plain form: a 44-byte header and 16-bit PCM samples.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// A PCM WAV file's bytes: the 44-byte header and the given raw sample frames.
std::string wav_bytes(std::string_view frames, int sr, int channels, int width);
// The file's bytes: RIFF header, "fmt " chunk of 16 bytes, "data" chunk. Samples are
// interleaved when channels > 1.
std::string wav_bytes_pcm16(const std::vector<std::int16_t>& samples, int sr, int channels = 1);
// Writes it atomically.
void write_wav_pcm16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                     int sr, int channels = 1);

}  // namespace pelmora
