/*
 * Spells the paths and labels of a build's drawings from fixed tables and a few flags. The small
 * path functions turn a flag or an expression name into a path, and list() runs a Plan through
 * them and the tables. It touches no file and keeps nothing between calls.
 */
#include "common/drawings.hpp"

namespace drawings {

const std::vector<Named> MOUTHS = {
    {"a", "口「あ」"}, {"i", "口「い」"}, {"u", "口「う」"}, {"e", "口「え」"}, {"o", "口「お」"}};
const std::vector<Named> EYES = {{"blink_half", "半目"}, {"blink_closed", "閉じ目"}};
const std::vector<Named> LONG_HAIR_LAYERS = {{"前_左", "長い髪（前・左）"},
                                             {"前_右", "長い髪（前・右）"},
                                             {"後ろ_左", "長い髪（後ろ・左）"},
                                             {"後ろ_右", "長い髪（後ろ・右）"}};
const std::vector<std::string> BASIC_EXPRESSIONS = {"喜び", "怒り", "悲しみ"};
const std::vector<std::string> EXTRA_EXPRESSIONS = {"驚き", "照れ", "にっこり", "ジト目"};
const std::vector<std::string> VARIETY_EXPRESSIONS = {"視線右", "視線左", "視線右小", "視線左小",
                                                      "視線下", "視線上", "真剣",     "微笑"};

namespace {

// Goes before the extension: no_long_hair(true) gives "長い髪なし_根本.png", false "長い髪なし.png".
std::string _root(bool root) {
    return root ? "_根本" : "";
}

// Carries its own slash, so that false leaves a path at the top: tint_brows(true) is
// "前髪なし/眉を青.png", tint_brows(false) "眉を青.png".
std::string _face(bool bangs) {
    return bangs ? NO_BANGS_FOLDER + "/" : "";
}

}  // namespace

std::string no_long_hair(bool root) {
    return "長い髪なし" + _root(root) + ".png";
}
std::string tint_long_hair(bool root) {
    return "長い髪を塗り分け" + _root(root) + ".png";
}
std::string long_hair_folder(bool root) {
    return "長い髪" + _root(root);
}
std::string tint_brows(bool bangs) {
    return _face(bangs) + "眉を青.png";
}
std::string no_brows(bool bangs) {
    return _face(bangs) + "眉なし.png";
}
std::string expression(const std::string& name) {
    return EXPRESSION_FOLDER + "/" + name + ".png";
}
std::string expression_brows(const std::string& name) {
    return EXPRESSION_FOLDER + "/" + name + "_眉を青.png";
}

// The default Plan gives 26 entries: 11 in pass 1, 12 in pass 2 and 3 in pass 3.
std::vector<Drawing> list(const Plan& p) {
    std::vector<Drawing> out;
    for (const auto& m : MOUTHS) out.push_back({m.key + ".png", m.label, 1});
    for (const auto& e : EYES) out.push_back({e.key + ".png", e.label, 1});
    // These four are listed whatever p.bangs and p.long_hair say; the two flags gate only entries
    // of pass 2.
    out.push_back({no_long_hair(p.root), "長い髪を取った絵", 1});
    out.push_back({NO_BANGS, "前髪を取った絵", 1});
    out.push_back({TINT_BANGS, "前髪の範囲", 1});
    out.push_back({tint_long_hair(p.root), "長い髪の範囲", 1});
    if (p.bangs) {
        for (const auto& e : EYES)
            out.push_back({NO_BANGS_FOLDER + "/" + e.key + ".png", "前髪なしの" + e.label, 2});
        out.push_back({BANGS_LAYER, "前髪の部品", 2});
    }
    if (p.long_hair)
        for (const auto& l : LONG_HAIR_LAYERS)
            out.push_back({long_hair_folder(p.root) + "/" + l.key + ".png", l.label, 2});
    out.push_back({tint_brows(p.bangs), "眉の範囲", 2});
    out.push_back({no_brows(p.bangs), "眉を消した顔", 2});
    for (const auto& e : p.expressions) out.push_back({expression(e), "表情「" + e + "」", 2});
    // A loop of its own, since joining it to the one above would mix pass 3 entries into pass 2.
    for (const auto& e : p.expressions)
        out.push_back({expression_brows(e), "「" + e + "」の眉の範囲", 3});
    return out;
}

}  // namespace drawings
