#pragma once
// The voice's blocks from VoicePeak: a project with one block per line, exported through
// VoicePeak's export dialog as one WAV and one label file per line, moved into the block
// folder once the export has settled.
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "voice/vp_kit.hpp"

namespace make_voice {

namespace fs = std::filesystem;
using pelmora::ojson;
using voicepeak::Kit;
using voicepeak::Point;

// Offsets from the export dialog's top-left corner (VoicePeak's layout).
inline constexpr Point SAVE_TEXT{40, 262};  // save each line's text; state read at x 32
inline constexpr Point LAB{477, 426};       // a LAB file with each WAV; read at x 470
inline constexpr Point SPLIT{40, 486};      // one file per line; read at x 32
inline constexpr Point EXPORT_BUTTON{336, 700};

// ~/tts_lab/.voicepeak_tmp: the parent of the per-run working folders.
fs::path vp_tmp();
// A working folder's name: local date and time, "_" and the process id.
std::string work_folder_name(std::time_t t, pid_t pid);
// The block folder's name for an exported file: "000-voice.wav" → "0-voice.wav".
std::string block_file_name(const std::string& exported);
// The seconds an export of `count` lines may take.
double export_limit(size_t count);

void set_toggle(Kit& kit, int wx, int wy, Point pos, int look_x, bool on);
// True once at least `expect` WAV files are in the folder and their count and total size
// stayed the same over three one-second polls in a row; false at the limit.
bool wait_export_done(Kit& kit, const fs::path& folder, size_t expect, double timeout);
// Drives VoicePeak's export into folder. With a line count it waits for the export and stops
// with an error naming the lines missing when it does not finish in time.
void export_with_lab(Kit& kit, const fs::path& folder, std::optional<size_t> expect);
// Makes the blocks with VoicePeak; leaves "{name}.vpp" in the block folder's parent.
void blocks_voicepeak(Kit& kit, const std::vector<ojson>& lines, const std::string& narrator,
                      const fs::path& blocks, const std::string& name);

// `vp_export [folder]`: the manual trial (a two-line project exported and listed).
int vp_export_main(int argc, char** argv);

}  // namespace make_voice
