/*
 * Builds a two-speaker dialogue from synthetic syllables and writes its audio, labels, emotions
 * and voice description into one folder. One loop grows the joined phone list and both speakers'
 * own lists together, so that all three stay equally long and share one clock. The files are
 * written after the loop from these lists, and the line spans are also returned.
 */
#include "tests/doubles/dialogue.hpp"

#include "tests/doubles/speech_synth.hpp"
#include "tests/doubles/testlib.hpp"

namespace testlib {

namespace fs = std::filesystem;
using pelmora::ojson;

// chars needs at least two entries, whatever the number of lines.
Dialogue write_dialogue(const fs::path& dir, const std::vector<fs::path>& chars, int lines_n) {
    const std::vector<std::string> names = {"あか", "あお"};
    std::vector<Phone> all;
    std::vector<std::vector<Phone>> own(2);
    ojson emotions = ojson::array();
    std::vector<ojson> lines(2, ojson::array());
    double t = 0;
    for (int i = 0; i < lines_n; ++i) {
        std::vector<Phone> line = {{"pau", 0.1}};
        // Lines have 6, 8, 10, then again 6 syllables.
        for (const auto& p : syllables(6 + 2 * (i % 3), 4, 0.25)) line.push_back(p);
        line.push_back({"pau", 0.1});
        double dur = 0;
        for (const auto& p : line) dur += p.dur;
        const int who = i % 2;
        ojson e = {{"start", t},
                   {"end", t + dur},
                   {"text", "せりふ" + std::to_string(i + 1)},
                   {"speaker", names[who]},
                   {"happy", i == 2 ? 0.8 : 0.0}};
        emotions.push_back(e);
        lines[who].push_back(e);
        all.insert(all.end(), line.begin(), line.end());
        own[who].insert(own[who].end(), line.begin(), line.end());
        // The silent speaker gets a pause as long as the line; without it, that speaker's later
        // labels would come too early.
        own[1 - who].push_back({"pau", dur});
        t += dur;
        // The gap goes between lines only, so nothing follows the last.
        if (i + 1 < lines_n) {
            for (auto* v : {&all, &own[0], &own[1]}) v->push_back({"pau", 0.6});
            t += 0.6;
        }
    }
    fs::create_directories(dir);
    write_voice(dir / "voice.wav", dir / "voice.lab", all, 24000);
    ojson voices = ojson::array();
    for (int w = 0; w < 2; ++w) {
        write_text(dir / ("voice_" + names[w] + ".lab"), lab_of(own[w]));
        write_text(dir / ("emotions_" + names[w] + ".json"), lines[w].dump());
        voices.push_back({{"speaker", names[w]},
                          {"engine", "VOICEVOX"},
                          {"voice", w == 0 ? "四国めたん/ノーマル" : "ずんだもん"},
                          {"character", chars[w].string()}});
    }
    write_text(dir / "emotions.json", emotions.dump());
    write_text(
        dir / "voice_info.json",
        ojson{{"engine", "VOICEVOX"}, {"voice", "四国めたん/ノーマル"}, {"voices", voices}}.dump());
    return {dir, lines};
}

}  // namespace testlib
