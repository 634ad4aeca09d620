#pragma once
// Writing WAV files in the plain form: a 44-byte header and 16-bit PCM samples.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmora {

// The file's bytes: RIFF header, "fmt " chunk of 16 bytes, "data" chunk. Samples are
// interleaved when channels > 1.
std::string wav_bytes_pcm16(const std::vector<std::int16_t>& samples, int sr, int channels = 1);
// Writes it atomically.
void write_wav_pcm16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                     int sr, int channels = 1);

}  // namespace pelmora
