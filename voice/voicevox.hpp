#pragma once
// The VOICEVOX engine client: finding and starting the engine, its voices, the timing of a
// line as label rows, and the blocks of a voice.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"
#include "common/process.hpp"
#include "lipsync/timing.hpp"

namespace make_voice {

namespace fs = std::filesystem;
using pelmora::ojson;

inline constexpr const char* VV_HOST = "127.0.0.1";
inline constexpr int VV_PORT = 50021;
inline constexpr const char* VV_DEFAULT = "四国めたん";
inline constexpr double FRAME = 93.75;   // the engine's frames per second
inline constexpr double UPSPEAK = 0.15;  // seconds of the vowel a question adds
inline constexpr int EMO_MIN = 40;
inline constexpr const char* VV_DOWNLOAD = "https://voicevox.hiroshiba.jp/";
// Words looked for in style names, per emotion key, in order of preference.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> VV_STYLE;

using Style = std::pair<std::string, int>;  // (style name, style number)

struct Voice {
    std::string speaker;
    Style base;
    std::vector<Style> styles;  // the speaker's styles in the engine's order
};

using lipsync::LabUnits;

// One request to the engine; the answer's body. HTTP errors and lost connections throw.
std::string vv(const std::string& path, const std::optional<std::string>& data = std::nullopt,
               const std::vector<std::pair<std::string, std::string>>& q = {},
               std::chrono::seconds limit = std::chrono::seconds(120));
bool vv_alive();
std::optional<fs::path> vv_engine_path();
// The started engine, or none when it was running already.
std::unique_ptr<pelmora::proc::Child> vv_start();
Voice vv_resolve(const std::string& spec);
Style vv_style_for(const ojson& line, const Style& base, const std::vector<Style>& styles);
std::vector<LabUnits> vv_lab(const ojson& q, bool upspeak = true);
void blocks_voicevox(const std::vector<ojson>& lines, const std::string& spec,
                     const fs::path& blocks, const std::string& name);

// Form encoding of query parameters (UTF-8 percent-encoding, a space as "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& q);

}  // namespace make_voice
