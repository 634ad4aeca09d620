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

// A line record: the emotion keys the tag set (0..100) in the order found, then "text".
using Line = ojson;
using Head = std::map<std::string, std::string>;

struct Script {
    Head head;
    std::vector<Line> lines;
};

Script parse_script(const fs::path& path);
// Parses one stripped spoken line into its record.
Line parse_line(const std::string& line);

// (engine id, voice) from the command line, the head settings and the character's 声.json.
std::pair<std::string, std::string> pick(const std::optional<std::string>& engine,
                                         const std::optional<std::string>& voice,
                                         const std::optional<std::string>& narrator,
                                         const Head& head, const std::optional<fs::path>& char_dir);

}  // namespace make_voice
