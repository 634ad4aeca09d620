#pragma once
// The JSON text forms the system writes. Non-ASCII is written as is except in json_ascii.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace pelmora {

using ojson = nlohmann::ordered_json;

// Indented form ("indent" spaces per level, one item per line), as in char.json (1) and
// settings.json (2). No final line feed.
std::string json_indent(const ojson& j, int indent);
// One line with ", " between items and ": " after keys, as in parts.json. No final line feed.
std::string json_line(const ojson& j);
// Compact form with every non-ASCII character escaped (\uXXXX).
std::string json_ascii(const ojson& j);
// How deep values may nest in any JSON the program reads.
inline constexpr int MAX_JSON_DEPTH = 64;
// Parses JSON text: the parser's own error when it is not valid JSON, InvalidArgument when it
// nests deeper than MAX_JSON_DEPTH.
ojson parse_json_bounded(const std::string& text);
// Parses JSON text; throws Error naming `what` when it is not valid JSON or nests deeper than
// MAX_JSON_DEPTH.
ojson parse_json(const std::string& text, const std::string& what);
// Reads and parses a JSON file; errors name the file.
ojson read_json(const std::filesystem::path& path);

}  // namespace pelmora
