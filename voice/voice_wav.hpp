#pragma once
// Raw PCM WAV blocks: read as they are, joined byte for byte.
#include <filesystem>
#include <string>

namespace make_voice {

struct WavData {
    int rate = 0, channels = 0, width = 0;  // width: bytes per sample
    std::string frames;                     // the raw sample frames
    double seconds() const {
        return static_cast<double>(frames.size()) / (static_cast<double>(rate) * channels * width);
    }
};

// Parses the bytes of a PCM WAV file; throws Error naming `what` otherwise.
WavData parse_wav(const std::string& bytes, const std::string& what);
WavData read_wav(const std::filesystem::path& p);

}  // namespace make_voice
