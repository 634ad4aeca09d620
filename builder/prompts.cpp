/*
 * Holds the wording of image-edit, layer-drawing and hair-classification requests, and puts
 * together those that vary by expression, blink or mouth shape. A template carries one {shape}
 * marker; describe looks up the text for a key in a table and with_shape puts it in the marker's
 * place. The other prompts have no marker and are complete as they stand. The prompts depend on
 * each other through their words: the tint colours, the chin line and the order of attached
 * pictures must agree between them. The constants are set up at program start, so a static
 * initialiser in another source file must not rely on them.
 */
#include "builder/prompts.hpp"

#include <stdexcept>

namespace prompts {

// The texts stand exactly as they are sent; lines are kept as separate literals for reading.

const std::string KEEP =
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// The marker follows "the character is" and is followed by a full stop, so a MOUTH text starts
// with "saying" and has no full stop of its own. The compiler joins the literals with nothing
// between them: without the space after "eyes," the text would read "eyes,eyebrows".
const std::string MOUTH_PROMPT =
    "Edit the attached image.\n"
    "Keep EVERYTHING exactly the same as the attached image: the same character, face shape, eyes, "
    "eyebrows, nose,\n"
    "hair strands, clothes, pose, framing, camera distance, image size, lighting, line art style "
    "and background.\n"
    "Do not crop, zoom, shift or redraw anything except the mouth.\n"
    "Change ONLY the mouth: the character is {shape}.\n"
    "The expression stays the same as in the attached image. Same lip color as the original.";

// The keys are the five vowels in the order a, i, u, e, o. Each text gives lip shape and degree of
// opening, because the template fixes everything but the mouth and these words alone tell one
// vowel picture from another.
const Table MOUTH = {
    {"a",
     "saying the Japanese vowel 'a' (あ): mouth open wide vertically, jaw dropped, upper teeth "
     "barely visible, tongue low"},
    {"i",
     "saying the Japanese vowel 'i' (い): lips stretched wide sideways, teeth visible and nearly "
     "closed, small horizontal opening"},
    {"u",
     "saying the Japanese vowel 'u' (う): lips pushed forward into a small round pucker, tiny "
     "opening"},
    {"e",
     "saying the Japanese vowel 'e' (え): mouth half open, stretched slightly sideways, medium "
     "opening"},
    {"o",
     "saying the Japanese vowel 'o' (お): lips rounded into an oval, medium-large round opening"}};

// Unlike EXPR_PROMPT, this template pins the eyebrows as well as the mouth, so an EYES text may
// speak of eyelids, lashes and iris only. A text that moved the brows would contradict the last
// line.
const std::string EYES_PROMPT =
    "Edit the attached image.\n"
    "Keep EVERYTHING exactly the same as the attached image: the same character, face shape, "
    "eyebrows, nose, mouth,\n"
    "hair strands, clothes, pose, framing, camera distance, image size, lighting, line art style "
    "and background.\n"
    "Do not crop, zoom, shift or redraw anything except the eyes.\n"
    "Change ONLY the eyes: {shape}.\n"
    "The eyebrows stay exactly where they are. The expression stays the same.";

// Each text is a full clause, since it lands after "Change ONLY the eyes:". The two stages are
// told apart by the iris: none of it shows when closed, and its upper half is covered when half
// closed.
const Table EYES = {{"blink_closed",
                     "the eyes are fully closed in a natural blink: upper eyelids lowered all the "
                     "way, eyelashes resting on the lower lid, no iris visible"},
                    {"blink_half",
                     "the eyes are half closed in the middle of a blink: upper eyelids lowered to "
                     "cover the upper half of the iris"}};

// The cut is at the chin: a lock running from the temple to the chest keeps its upper part and
// loses the rest. TINT_LONGHAIR uses the same limit, so move both together, or the coloured region
// and the removed region no longer match.
const std::string NO_LONGHAIR =
    "Edit the attached image.\n"
    "Remove ALL of the long hair that hangs BELOW THE CHIN LINE: every strand falling over the "
    "shoulders, chest, arms\n"
    "and down both sides of the body (including twin tails or ponytails hanging below the chin). "
    "Fill those areas with what would be\n"
    "visible behind the hair: the clothes, collar, sleeves and the plain background, continuing "
    "them naturally.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the face, eyes, mouth, eyebrows, "
    "the hair on top of\n"
    "the head, the bangs, the hair beside the face down to the chin, the clothes, pose, framing, "
    "camera distance,\n"
    "image size, lighting, line art style and background color. Do not crop, zoom or shift "
    "anything.";

// Here the cut is at the hair tie or root instead of the chin, so a tail starting high on the head
// goes completely, including the part beside the face. The ties and ribbons stay, which agrees
// with TINT_LONGHAIR_ROOT leaving them uncoloured.
const std::string NO_LONGHAIR_ROOT =
    "Edit the attached image.\n"
    "Remove the twin tails / ponytails (and any long locks of hair hanging down from the head) "
    "ENTIRELY, from their hair ties or roots\n"
    "all the way to the tips. Keep the hair on the top and back of the head, the bangs and the "
    "hair ties / ribbons. Fill the removed areas\n"
    "with what would be visible behind them: the side and back of the head, the neck, the clothes, "
    "sleeves and the plain background,\n"
    "continuing them naturally. Keep EVERYTHING else exactly the same: the face, eyes, mouth, "
    "eyebrows, clothes, pose, framing,\n"
    "camera distance, image size, lighting, line art style and background color. Do not crop, zoom "
    "or shift anything.";

// Both eyebrows are asked for even where the bangs covered them, so the resulting picture still
// has complete brows for TINT_BROWS to colour or NO_BROWS to remove. The closing lines repeat the
// text of KEEP in full; a change to KEEP does not reach them.
const std::string NO_BANGS =
    "Edit the attached image.\n"
    "Remove ONLY the front bangs (the fringe of hair hanging over the forehead). Show what is "
    "underneath them:\n"
    "the bare forehead skin and both eyebrows, drawn naturally in the same style and skin tone as "
    "the face.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// Pure green has hue 60 on the 0..179 scale of parts_lib::hue_mask, so its default tolerance of 22
// takes in about 38 to 82. Tips over the brows are named because an uncoloured tip would be absent
// from such a mask. With the default min_area, a detached region of 60 pixels or fewer is dropped
// too.
const std::string TINT_BANGS =
    "Edit the attached image. Recolor ONLY the front bangs (the fringe of hair hanging over the "
    "forehead,\n"
    "including every thin strand and every strand tip, even where the tips overlap the eyebrows or "
    "eyelashes) to a vivid pure green (#00FF00).\n"
    "Keep their exact shape, strands, line art and shading; only the color changes. Do not recolor "
    "the eyebrows, eyelashes,\n"
    "the side hair, the hair on top of the head or the long hair.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// One picture carries two regions: green is hue 60 and blue is hue 120, and with a tolerance of 22
// their ranges, about 38 to 82 and 98 to 142, do not meet. FRONT refers to the green strands and
// BACK to the blue ones, so a colour changed here must be changed there.
const std::string TINT_LONGHAIR =
    "Edit the attached image. Recolor ONLY the long hair that hangs BELOW THE CHIN LINE, in two "
    "colors:\n"
    "- every strand that falls IN FRONT of the body (over the shoulders, chest, clothes or arms, "
    "i.e. covering the clothes) -> vivid pure green (#00FF00)\n"
    "- every strand that is BEHIND the body (behind the shoulders and back, visible at the sides "
    "of the body or between the arm and the body) -> vivid pure blue (#0000FF)\n"
    "Keep their exact shape, strands, line art and shading; only the color changes. Do not recolor "
    "the bangs, the hair on top of the head,\n"
    "the hair beside the face above the chin, the face, the clothes or the background.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// Blue is worded as "every other strand", so a tail hanging in the air beside the head, neither in
// front of the body nor behind it, still gets a colour. The colours mean the same as in
// TINT_LONGHAIR, which lets FRONT and BACK serve both kinds of hair.
const std::string TINT_LONGHAIR_ROOT =
    "Edit the attached image. Recolor ONLY the twin tails / ponytails (and any long locks of hair "
    "hanging down from the head),\n"
    "from their hair ties or roots all the way to the tips, in two colors:\n"
    "- every strand that falls IN FRONT of the body (over the shoulders, chest, clothes or arms, "
    "i.e. covering the clothes) -> vivid pure green (#00FF00)\n"
    "- every other strand of those tails (behind the shoulders and back, visible at the sides of "
    "the body, or hanging in the air beside the head) -> vivid pure blue (#0000FF)\n"
    "Keep their exact shape, strands, line art and shading; only the color changes. Do not recolor "
    "the bangs, the hair on top of the head,\n"
    "the hair ties / ribbons, the face, the clothes or the background.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// Blue also stands for back hair in the long-hair tints, so the colour identifies a region only
// together with the prompt that produced the picture. Hair, lashes and eyes are excluded by name
// because they lie close to the brows and would otherwise join the mask.
const std::string TINT_BROWS =
    "Edit the attached image. Recolor ONLY the two eyebrows to a vivid pure blue (#0000FF).\n"
    "Keep their exact shape and position; only the color changes. Do not recolor the hair, "
    "eyelashes or eyes.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// Leftover strokes are ruled out at length because a faint remnant in the skin would show beside
// or beneath a brow drawn over it. Eyelid creases are named as kept, since they are thin lines
// near the brows and could be taken for such remnants.
const std::string NO_BROWS =
    "Edit the attached image.\n"
    "Remove ONLY the two eyebrows. Paint those areas as smooth bare forehead skin in the same skin "
    "tone and soft shading as the\n"
    "surrounding skin, as if the eyebrows were never drawn.\n"
    "Remove them completely: no faint, thin, short or partial eyebrow strokes may remain anywhere "
    "between the eyes and the\n"
    "hairline. Keep the eyes, eyelashes and the eyelid creases exactly as they are.\n"
    "Keep EVERYTHING else exactly the same as the attached image: the same character, line art, "
    "shading, pose,\n"
    "framing, camera distance, image size, lighting and background. Do not crop, zoom, shift or "
    "redraw anything else.";

// Goes with a single picture: the region is described in words, with no tinted copy to point at.
// The same canvas and framing keep the drawing comparable with the crop, and the alpha channel
// carries the outline of the layer.
const std::string BANGS_LAYER =
    "Use the attached image as the exact reference.\n"
    "Create a cut-out layer for animation: draw ONLY the front bangs (the fringe of hair hanging "
    "over the forehead, down to the\n"
    "eyebrows) of this character, exactly as they appear in the attached image, at exactly the "
    "same position, size and shape,\n"
    "with every thin strand and strand tip, on a canvas of exactly the same size and framing.\n"
    "Everything else (face, eyes, eyebrows, other hair, background) must be FULLY TRANSPARENT.\n"
    "Output a PNG with a transparent background (alpha channel). Do not add anything new.";

// Needs two pictures in this order: the plain crop, then the same crop with green strands. The
// second says where to draw and the first gives the colours; swapped, the request would take the
// hair colour from the green marking.
const std::string FRONT =
    "The first attached image is a crop of an anime character. The second attached image is the "
    "SAME crop where the long hair\n"
    "strands that fall IN FRONT of the body are colored green.\n"
    "Create a cut-out layer for animation: draw ONLY those green-marked strands, using the "
    "ORIGINAL hair color, highlights and shading\n"
    "from the first image, at exactly the same position, size and shape, with every thin strand "
    "and strand tip, on a canvas of exactly the\n"
    "same size and framing. Everything else (face, body, clothes, other hair, background) must be "
    "FULLY TRANSPARENT.\n"
    "Output a PNG with a transparent background (alpha channel). Do not add anything new.";

// Takes the plain crop first and the crop with blue hair second. The drawn mass is meant to be
// larger than the blue region, since it continues behind the body; clipping it to the visible blue
// alone would cut that hidden hair away. "Do not add anything new", which closes FRONT and
// BANGS_LAYER, would contradict this and must not be copied here.
const std::string BACK =
    "The first attached image is a crop of an anime character. The second attached image is the "
    "SAME crop where the long hair\n"
    "that is BEHIND the body is colored blue.\n"
    "Create a cut-out layer for animation: draw ONLY that back hair, using the ORIGINAL hair "
    "color, highlights and shading from the\n"
    "first image, at exactly the same position and size. Draw it as ONE CONTINUOUS MASS of hair "
    "hanging down behind the\n"
    "character, INCLUDING the parts that are hidden behind the body, shoulders and arms (as if the "
    "body were removed), so that it looks\n"
    "complete when the body moves a little. Everything else (face, body, clothes, front hair, "
    "background) must be FULLY TRANSPARENT.\n"
    "Output a PNG with a transparent background (alpha channel).";

// The marker follows "to show", so the texts of the three EXPR tables are noun phrases such as "an
// angry expression: ..." without a final full stop. The mouth is held fixed, so a text has to
// carry its mood through the eyes and brows.
const std::string EXPR_PROMPT =
    "Edit the attached image.\n"
    "Change ONLY the eyes and eyebrows to show {shape}.\n"
    "Keep the mouth EXACTLY as it is (do not change the mouth at all), and keep EVERYTHING else "
    "exactly the same as the attached image:\n"
    "the face shape, nose, hair, clothes, pose, framing, camera distance, image size, lighting, "
    "line art style and background.\n"
    "Do not crop, zoom or shift anything.";

// The text for 喜び sets limits as well as a goal: about 65 percent of the iris stays visible and
// the lower lid must not arch upward. That keeps it apart from にっこり in EXPR_EXTRA, where the eyes
// are closed.
const Table EXPR = {
    {"喜び",
     "a clearly smiling, happy expression shown by the eyes: the eyes are visibly narrowed (the "
     "upper eyelids are lowered so that roughly 65 percent of the iris is still visible, the iris "
     "keeps its full size and shine), and the OUTER corners of the eyes droop downward in a warm, "
     "gentle, laughing way (soft downturned outer corners, like a kind smile); the lower eyelid "
     "line stays as a smooth, flat or slightly downward-curved line - it must NOT arch upward into "
     "a hill or mountain shape and must NOT be pushed up; the cheeks are lifted with a soft blush; "
     "the eyebrows are relaxed, softly curved and slightly lowered at their outer ends"},
    {"怒り",
     "an angry expression: eyebrows lowered and drawn together at the center, eyes narrowed with a "
     "fierce glare"},
    {"悲しみ",
     "a sad expression: inner ends of the eyebrows raised (eyebrows tilted upward toward the "
     "center), eyes downcast and slightly teary"}};

// A separate table with keys of its own: describe searches only the table it is given, so asking
// EXPR for 驚き throws although the text exists here.
const Table EXPR_EXTRA = {
    {"驚き",
     "a surprised expression: eyes wide open and round (upper eyelids lifted high, a little white "
     "visible around the iris), eyebrows raised high and arched"},
    {"照れ",
     "a shy, embarrassed expression: eyes glancing slightly downward and to the side, eyelids a "
     "little lowered, eyebrows slightly raised and tilted up at the inner ends (bashful)"},
    {"にっこり",
     "a joyful smile with the eyes CLOSED in gentle upward-curved arcs (happy closed eyes, like ^ "
     "^) with soft lashes, eyebrows relaxed and slightly raised"},
    {"ジト目",
     "a flat, unimpressed half-lidded stare: upper eyelids lowered to cover the upper half of the "
     "irises, eyebrows flat and slightly lowered"}};

// The order matters: STD_VARIETY takes the first four entries by position, so new entries belong
// after them. Left and right are the character's, the mirror of what the viewer sees, and each
// sideways text states both: 視線右 looks to the viewer's left. The keys ending in 小 ask for about a
// quarter of the way to the corner of the eye.
const Table EXPR_VARIETY = {
    {"視線右",
     "a calm neutral expression with the eyes (irises) looking to the character's RIGHT side (the "
     "viewer's left), eyes fully open, eyebrows relaxed and natural, the same as a normal calm "
     "face except for the gaze direction"},
    {"視線左",
     "a calm neutral expression with the eyes (irises) looking to the character's LEFT side (the "
     "viewer's right), eyes fully open, eyebrows relaxed and natural, the same as a normal calm "
     "face except for the gaze direction"},
    {"視線右小",
     "a calm neutral expression with the eyes (irises) shifted only SLIGHTLY toward the "
     "character's RIGHT side (the viewer's left): each iris moved by only about one quarter of the "
     "way toward the corner of the eye, still mostly looking forward, eyes fully open, eyebrows "
     "relaxed and natural, a subtle glance"},
    {"視線左小",
     "a calm neutral expression with the eyes (irises) shifted only SLIGHTLY toward the "
     "character's LEFT side (the viewer's right): each iris moved by only about one quarter of the "
     "way toward the corner of the eye, still mostly looking forward, eyes fully open, eyebrows "
     "relaxed and natural, a subtle glance"},
    {"視線下",
     "a calm thoughtful expression with the eyes (irises) looking slightly DOWNWARD, upper eyelids "
     "slightly lowered (about one quarter closed), eyebrows relaxed and natural"},
    {"視線上",
     "a thinking expression with the eyes (irises) looking UP and slightly to one side as if "
     "recalling something, eyes fully open, eyebrows very slightly raised"},
    {"真剣",
     "a serious, focused expression: eyes fully open and steady looking straight ahead, eyebrows "
     "slightly lowered and drawn a little together, a firm and attentive look"},
    {"微笑",
     "a gentle composed expression with a hint of warmth in the eyes: eyes open with the lower "
     "eyelids slightly raised (softened eyes), eyebrows relaxed and slightly raised at the outer "
     "ends"}};

// The three answers are single words, so a reply can be compared directly; changing a word here
// changes what its reader has to expect. TIED describes the hair the two ROOT prompts are worded
// for, LOOSE the hair cut at the chin line, and SHORT means there is nothing below the chin.
const std::string HAIR_QUESTION =
    "Look at the attached character illustration and classify the hair that hangs BELOW THE CHIN.\n"
    "Answer with exactly one word:\n"
    "TIED  - the long hair is tied into twin tails, pigtails or a ponytail (gathered by hair ties "
    "or ribbons and hanging down)\n"
    "LOOSE - long hair hangs down loose from the head (not tied)\n"
    "SHORT - no hair hangs below the chin";

// Copies the keys 視線右, 視線左, 視線右小 and 視線左小, the two full glances and the two slight ones. It must
// stay below EXPR_VARIETY: objects in one source file are initialised from top to bottom, and
// higher up it would index a table not yet built. The table also needs at least four entries, as
// the indexing is not checked.
const std::vector<std::string> STD_VARIETY = {EXPR_VARIETY[0].first, EXPR_VARIETY[1].first,
                                              EXPR_VARIETY[2].first, EXPR_VARIETY[3].first};

// Fills the template's marker with a description: "to show {shape}." with "a sad look" becomes "to
// show a sad look." Just the first marker is replaced, and the inserted text is not searched
// again, so a template should hold exactly one.
std::string with_shape(const std::string& prompt, const std::string& shape) {
    // Works on a copy, so the shared template keeps its marker for the next call.
    std::string out = prompt;
    const std::string mark = "{shape}";
    const size_t at = out.find(mark);
    // A prompt without the marker comes back unchanged and the shape is dropped silently. The test
    // is needed because replace throws when its position lies past the end of the string, as npos
    // does.
    if (at != std::string::npos) out.replace(at, mark.size(), shape);
    return out;
}

// Searches from the top for an exact key, so 視線右 does not match 視線右小, and with duplicate keys the
// first one wins. The result refers to the string inside the table: it is valid as long as the
// table lives unchanged, so do not pass a temporary table.
const std::string& describe(const Table& table, const std::string& key) {
    // The loop must bind by reference. With a plain auto, d would belong to a copy that ends with
    // the iteration, and the returned reference would dangle.
    for (const auto& [k, d] : table)
        if (k == key) return d;
    // An unknown key, or an empty table, ends here instead of returning an empty text, which would
    // leave a gap in the prompt where the change should be described. The message names the key.
    throw std::out_of_range("no description for " + key);
}

}  // namespace prompts
