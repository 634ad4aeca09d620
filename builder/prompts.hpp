#pragma once
// The texts sent to the drawing tool: one prompt per kind of drawing, the descriptions that
// fill a prompt's "{shape}", and the question about the hair type. Each prompt is its lines
// joined by single line feeds, without a final one.
#include <string>
#include <utility>
#include <vector>

namespace prompts {

// Descriptions by key, in request order.
using Table = std::vector<std::pair<std::string, std::string>>;

extern const std::string KEEP;  // the ending shared by six prompts
extern const std::string MOUTH_PROMPT, EYES_PROMPT, EXPR_PROMPT;  // each with "{shape}"
extern const std::string NO_LONGHAIR, NO_LONGHAIR_ROOT, NO_BANGS, TINT_BANGS, TINT_LONGHAIR,
    TINT_LONGHAIR_ROOT, TINT_BROWS, NO_BROWS, BANGS_LAYER, FRONT, BACK;
extern const std::string HAIR_QUESTION;

extern const Table MOUTH;                           // a, i, u, e, o
extern const Table EYES;                            // blink_closed, blink_half
extern const Table EXPR;                            // the basic three expressions
extern const Table EXPR_EXTRA;                      // the extra four
extern const Table EXPR_VARIETY;                    // the eight variations of the neutral face
extern const std::vector<std::string> STD_VARIETY;  // the first four of EXPR_VARIETY

// The prompt with "{shape}" replaced by the description.
std::string with_shape(const std::string& prompt, const std::string& shape);
// The description under key in table; throws std::out_of_range for an unknown key.
const std::string& describe(const Table& table, const std::string& key);

}  // namespace prompts
