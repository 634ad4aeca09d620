#pragma once
// Making a voice: blocks from the engine (reused while the script is unchanged), joined into
// voice.wav, voice.lab, emotions.json and voice_info.json.
#include <filesystem>
#include <string>
#include <vector>

#include "voice/script.hpp"

namespace make_voice {

void make_voice(const std::vector<Line>& lines, const fs::path& out, const std::string& engine,
                const std::string& voice, const std::string& name = "voice", double gap = GAP);

// `make_voice script out [--engine] [--char] [--voice] [--narrator] [--gap]`
int make_voice_main(int argc, char** argv);

}  // namespace make_voice
