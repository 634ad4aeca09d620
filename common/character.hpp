#pragma once
// The character folder: char.json read and written in its exact form, its relative paths
// joined to the folder, and one loader that checks a whole folder before any work starts.
// Every tool that reads a character goes through `load`.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "common/json_forms.hpp"

namespace character {

namespace fs = std::filesystem;
using pelmora::ojson;

inline constexpr const char* CHAR_JSON = "char.json";
// char.json's keys, each named here once. The pictures and folders:
inline constexpr const char* BASE = "基準";            // the base picture
inline constexpr const char* MOUTH_EYES = "口目";      // the mouth and eye parts folder
inline constexpr const char* UNDER_HAIR = "髪の後ろ";  // the picture behind the hair
inline constexpr const char* BANGS = "前髪";           // an object of NO_BANGS, TINT and LAYER:
inline constexpr const char* NO_BANGS = "前髪なし";
inline constexpr const char* TINT = "緑";
inline constexpr const char* LAYER = "部品";
inline constexpr const char* LONG_HAIR = "長い髪";  // the long-hair parts folder
// The hair: its type, where the long hair was cut (CUT_CHIN or CUT_ROOT), the seam's settings.
inline constexpr const char* HAIR = "髪型";
inline constexpr const char* CUT = "長い髪の切り方";
inline constexpr const char* CUT_CHIN = "あご";
inline constexpr const char* CUT_ROOT = "根本";
inline constexpr const char* SEAM_WIDTH = "長い髪の切り替え幅px";
inline constexpr const char* SEAM_PATCH = "長い髪の線の補修";
// The parts that come in kinds, and the kinds themselves.
inline constexpr const char* EXPRESSIONS = "表情";
inline constexpr const char* BROWS = "眉";
inline constexpr const char* KINDS = "種類";
// A kind's picture and the area it covers; the brows' face without them.
inline constexpr const char* PICTURE = "絵";
inline constexpr const char* AREA = "範囲";
inline constexpr const char* NO_BROWS = "眉なし";
// Inside EXPRESSIONS: the face they were drawn from, whether they go under the bangs, the
// laugh, and the expressions that switch or show for a moment only.
inline constexpr const char* SOURCE = "元";
inline constexpr const char* UNDER_BANGS = "前髪の下に貼る";
inline constexpr const char* LAUGH = "笑い目";
inline constexpr const char* SNAPPED = "切り替えで表す表情";
inline constexpr const char* PULSED = "一瞬だけ出す表情";
inline constexpr const char* MASCOT = "マスコット";
// The figure's matte: a grey part, 255 where the character is, 0 on the background.
inline constexpr const char* MATTE = "切り抜き";

// The readers' rule: a key that is absent, null, or an empty object, list or string names a
// part the character lacks.
bool present(const ojson& j, const std::string& key);
// The kinds of a part (EXPRESSIONS or BROWS) by name, or an empty object when the character
// has none or the entry is not an object.
const ojson& kinds(const ojson& spec, const char* part);
// The character's name: its folder's name, also when the path ends with a separator.
std::string folder_name(const fs::path& dir);
// A path of char.json ("/" between folders) joined to the character folder.
fs::path join(const fs::path& dir, const std::string& rel);
// char.json's text: one space of indent per level, non-ASCII as is, no final line feed.
std::string dump(const ojson& spec);
// Writes char.json atomically in that form.
void write(const fs::path& dir, const ojson& spec);
// char.json parsed; Error when it is missing, not JSON or not an object.
ojson read(const fs::path& dir);

struct Bangs {
    fs::path no_bangs, tint, layer;  // "前髪なし", "緑", "部品"
};

// A checked character folder.
struct Character {
    fs::path dir;
    ojson spec;                        // char.json as read
    cv::Size size;                     // the base picture's (the parts folder's closed.png)
    fs::path parts;                    // "口目"
    fs::path under;                    // "髪の後ろ"
    std::optional<fs::path> base;      // "基準"
    std::optional<Bangs> bangs;        // "前髪"
    std::optional<fs::path> longhair;  // "長い髪"
    ojson mascot;                      // "マスコット"; null when the character has none
    std::optional<fs::path> matte;     // "切り抜き"; made from the base picture when absent
};

// Reads char.json and checks the whole folder: every key has its type, every named picture
// exists and decodes, every part and mask has the base picture's size, and drawings (which
// are lined up with the base picture by their readers) have its proportions. The first
// problem is an Error naming the key and the file.
Character load(const fs::path& dir);

}  // namespace character
