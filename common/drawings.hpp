#pragma once
// The drawings a build asks the drawing tool for, named once: their paths under the
// character's codex/ folder ("/" between folders), what the studio calls each, and the pass
// that asks for it. The builder writes to these paths; the studio lists them to show what has
// been drawn and what is still to come.
#include <string>
#include <vector>

namespace drawings {

// A drawing's key (its file's stem) and what the studio calls it.
struct Named {
    std::string key, label;
};
extern const std::vector<Named> MOUTHS;            // a i u e o
extern const std::vector<Named> EYES;              // blink_half blink_closed
extern const std::vector<Named> LONG_HAIR_LAYERS;  // the four layers drawn on their crops
// The expressions: the basic three (always drawn), the extra four, the variations.
extern const std::vector<std::string> BASIC_EXPRESSIONS, EXTRA_EXPRESSIONS, VARIETY_EXPRESSIONS;

inline const std::string NO_BANGS_FOLDER = "前髪なし";
inline const std::string NO_BANGS = "前髪なし/前髪なし.png";
inline const std::string TINT_BANGS = "前髪を緑.png";
inline const std::string BANGS_FOLDER = "前髪";  // the bangs' crop and the layer drawn on it
inline const std::string BANGS_LAYER = "前髪/前髪.png";
inline const std::string EXPRESSION_FOLDER = "表情";

// Tied hair is cut at its root, and the drawings of its long hair say so ("_根本").
std::string no_long_hair(bool root);      // the picture without the long hair
std::string tint_long_hair(bool root);    // the long hair painted in two hues
std::string long_hair_folder(bool root);  // the long hair's crops and layers
// The brows are drawn on the face the expressions start from: the picture without bangs when
// the character has bangs, else the base picture.
std::string tint_brows(bool bangs);
std::string no_brows(bool bangs);
std::string expression(const std::string& name);
std::string expression_brows(const std::string& name);  // its brows painted

// What a build draws: the hair's cut, which hair parts the character has, its expressions.
struct Plan {
    bool root = false, bangs = true, long_hair = true;
    std::vector<std::string> expressions = BASIC_EXPRESSIONS;
};
struct Drawing {
    std::string rel, label;
    int pass = 1;  // 1: from the base picture; 2: from the first pass's; 3: from expressions
};
// Every drawing of a build, pass by pass.
std::vector<Drawing> list(const Plan& p);

}  // namespace drawings
