#pragma once
// Subtitles from a voice: one cue per spoken line, its time the line's span in the joined
// voice, its text broken into at most two rows; written as SRT or WebVTT.
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"

namespace subtitles {

using pelmora::ojson;

// Row width in full-width characters (half-width ones count half).
inline constexpr int ROW_WIDTH = 16;

struct Cue {
    double start = 0, end = 0;  // seconds
    std::vector<std::string> rows;
    std::string speaker;  // empty for a voice of one speaker
};

// The text in at most two rows of `width`: one row when it fits, else broken at the most natural
// point that lets both rows fit (after 、。！？ or a space, then where a word of kanji or
// katakana follows kana, then after a particle inside a kana run, then anywhere that leaves no
// row starting with closing punctuation or a small kana), the nearest to the middle first. A
// text too long for two rows is broken the same way near its middle, its rows longer than the
// width.
std::vector<std::string> rows_of(std::string_view text, int width = ROW_WIDTH);
// Whether a line's text has anything to read (not only spaces and punctuation).
bool readable(std::string_view text);
// The cues of a voice's lines (emotions.json: start, end, text, optionally speaker), one for
// every line with something to read.
std::vector<Cue> cues_of(const ojson& lines, int width = ROW_WIDTH);
// The cues as files, every time moved by `shift` seconds (a video's lead-in).
std::string srt(const std::vector<Cue>& cues, double shift = 0);
std::string vtt(const std::vector<Cue>& cues, double shift = 0);

}  // namespace subtitles
