#pragma once
// Making a voice: blocks from the engine (reused while the script is unchanged), joined into
// voice.wav, voice.lab, emotions.json and voice_info.json, with the subtitles voice.srt and
// voice.vtt.
#include <filesystem>
#include <string>
#include <vector>

#include "lipsync/subtitles.hpp"
#include "voice/script.hpp"

namespace make_voice {

void make_voice(const std::vector<Line>& lines, const fs::path& out, const std::string& engine,
                const std::string& voice, const std::string& name = "voice", double gap = GAP,
                int subtitle_width = subtitles::ROW_WIDTH);
// A dialogue: each line in its speaker's voice, joined in order. Besides the files above, each
// speaker's voice_<name>.lab and emotions_<name>.json (its own lines only, a pause over the
// others'); voice_info.json lists every voice under "voices".
void make_voice(const std::vector<Line>& lines, const std::vector<Speaker>& speakers,
                const fs::path& out, const std::string& name = "voice", double gap = GAP,
                int subtitle_width = subtitles::ROW_WIDTH);

// `make_voice script out [--engine] [--char] [--voice] [--narrator] [--gap] [--subtitle-width]`
int make_voice_main(int argc, char** argv);

}  // namespace make_voice
