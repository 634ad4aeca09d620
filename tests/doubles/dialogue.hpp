#pragma once
// A dialogue voice as make_voice leaves it, for tests and benchmarks: lines of synthetic speech,
// two speakers (あか, あお) taking turns, joined with pauses; the joined voice and labels, each
// speaker's own labels (a pause over the other's lines) and emotions, emotions.json and
// voice_info.json with both voices (VOICEVOX 四国めたん and ずんだもん) and their characters.
#include <filesystem>
#include <vector>

#include "common/json_forms.hpp"

namespace testlib {

struct Dialogue {
    std::filesystem::path dir;
    std::vector<pelmora::ojson> lines;  // per speaker: its lines' spans (start, end, text, …)
};

Dialogue write_dialogue(const std::filesystem::path& dir,
                        const std::vector<std::filesystem::path>& chars, int lines = 6);

}  // namespace testlib
