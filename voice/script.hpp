#pragma once
// The script format: head lines, comments, spoken lines with emotion tags; and the choice of
// engine and voice.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace make_voice {

namespace fs = std::filesystem;
using pelmora::ojson;

// Emotion words and their keys, in table order.
extern const std::vector<std::pair<std::string, std::string>> EMO;
extern const std::vector<std::string> EMO_KEYS;
inline constexpr double GAP = 0.6;  // seconds of silence between lines
// Engine ids and display names.
extern const std::vector<std::pair<std::string, std::string>> ENGINES;
std::string engine_name(const std::string& id);

// A line record: the emotion keys the tag set (0..100) in the order found, then "text"; in a
// dialogue, then "speaker".
using Line = ojson;
using Head = std::map<std::string, std::string>;

// One voice of a dialogue, from a head line "# 話者 名前: キャラ=フォルダ 声=道具/声": its name,
// the character folder as written (may be empty) and the engine id and voice.
struct Speaker {
    std::string name, character, engine, voice;
};

struct Script {
    Head head;
    std::vector<Line> lines;
    // None for a script of one voice; else every line names one of them.
    std::vector<Speaker> speakers;
};

// A script file; a dialogue's faults (a line without a speaker or with an unknown one, a speaker
// without a voice) are errors naming the line.
Script parse_script(const fs::path& path);
// The speaker of that name, or null.
const Speaker* speaker_of(const Script& s, const std::string& name);
// Parses one stripped spoken line into its record.
Line parse_line(const std::string& line);

// (engine id, voice) from the command line, the head settings and the character's 声.json.
std::pair<std::string, std::string> pick(const std::optional<std::string>& engine,
                                         const std::optional<std::string>& voice,
                                         const std::optional<std::string>& narrator,
                                         const Head& head, const std::optional<fs::path>& char_dir);

}  // namespace make_voice
