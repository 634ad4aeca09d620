#pragma once
// The studio's voices: scripts written from the page's lines, voice jobs, importing and
// deleting characters, voices and videos (to the Trash), and the VOICEVOX engine the studio starts
// (and stops) when needed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.hpp"

namespace studio {

// The script text and the number of spoken lines in it.
std::pair<std::string, int> script_text(const std::string& engine, const std::string& voice,
                                        const ojson& lines);
// A speaker of a dialogue the page asks for: the character's name and folder, its VOICEVOX voice.
struct Speaking {
    std::string name;
    fs::path dir;
    std::string voice;
};
// The script of a dialogue ("# 話者" lines, then each line after its speaker's name; a line's
// "speaker" is its speaker's number in `cast`) and the number of spoken lines.
std::pair<std::string, int> dialogue_text(const std::vector<Speaking>& cast, const ojson& lines);
// A voice job; with "partner" ({char, voice}) a dialogue of the two characters.
std::string voice_job(const Places& pl, const ojson& body);
std::string import_voice(const Places& pl, const std::string& name, const std::string& folder);
// Moves the voice folder to the Trash; its name.
std::string delete_voice(const Places& pl, const std::string& name, const std::string& id);
// Moves one video of the character's voices to the Trash, with its subtitle and credit files;
// its file name. InvalidArgument for a path that is not one of the character's videos.
std::string delete_video(const Places& pl, const std::string& name, const std::string& path);
// Moves a character's folder to the Trash, and its voices and videos with it; refused while a
// job of the character runs.
void delete_char(const Places& pl, const std::string& name);
bool vv_ensure();
bool voicepeak_running();
void vv_stop();
// The engine's voices ("name", "styles"); none when the engine is missing or does not start.
std::optional<ojson> vv_speakers();

}  // namespace studio
