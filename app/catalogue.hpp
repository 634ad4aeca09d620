#pragma once
// The character catalogue: which characters exist, how far each build has come, which drawings
// are expected and which must be redrawn together, the starting pictures of the sibling
// illustration tool, new characters from a picture, and each character's voices.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "common/drawings.hpp"

namespace studio {

// A voice's preview video, in its folder (made anew each time); the voice's list of videos
// leaves it out.
inline constexpr const char* PREVIEW = "プレビュー.mp4";

extern const std::vector<std::string> PARTS;

// A drawing the character's build asks for (path under codex/, label, pass).
using Expected = drawings::Drawing;

std::optional<std::string> hair_of(const fs::path& C);
std::optional<ojson> spec_of(const fs::path& C);
std::optional<std::string> part_of(const std::string& rel);
std::vector<Expected> expected(const fs::path& C,
                               const std::optional<std::string>& hair = std::nullopt,
                               bool extra = true, bool variety = false);
std::vector<std::string> depends(const fs::path& C, const std::string& rel);
// The same from the character's expected drawings, already listed.
std::vector<std::string> depends(const std::vector<Expected>& list, const std::string& rel);
ojson char_info(const Places& pl, const fs::path& C, bool full = false);
ojson list_chars(const Places& pl);
ojson list_sources(const Places& pl);
fs::path new_char(const Places& pl, const std::string& name, const std::string& src);
// The voices of a character in the work folder, newest first, and the dialogues of other
// characters it speaks in (their "owner" named).
ojson voices_of(const Places& pl, const std::string& name);
// The voices of a dialogue in a voice folder (voice_info.json's "voices": speaker, engine, voice,
// character), empty for a voice of one or a record that cannot be read.
ojson dialogue_voices(const fs::path& voice_dir);

}  // namespace studio
