/*
 * Turns timed lines of text from JSON into subtitle cues and renders them as SRT or WebVTT.
 * cues_of drops unusable lines and has rows_of break each text into at most two rows; srt and vtt
 * then only format what they are given. The break is chosen by scoring the positions between
 * characters, using character kinds and Japanese line-breaking rules together with the distance
 * from the middle.
 */
#include "lipsync/subtitles.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>

#include "common/text.hpp"

namespace subtitles {

namespace {

enum class Kind { hiragana, katakana, kanji, latin, punctuation, space, other };

// The first matching test wins. Full-width digits and letters and accented Latin letters count as
// latin too, so words written with them are kept whole like ASCII ones.
Kind _kind(char32_t c) {
    if (pelmora::is_unicode_space(c)) return Kind::space;
    if (c >= 0x3041 && c <= 0x309F) return Kind::hiragana;
    if (c == 0x30FC || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
        (c >= 0xFF66 && c <= 0xFF9F))
        return Kind::katakana;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3005 || c == 0x3006)
        return Kind::kanji;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
        (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0xC0 && c <= 0x24F))
        return Kind::latin;
    static const std::u32string PUNCT =
        U"、。，．！？!?,.…‥・「」『』（）()［］[]〔〕【】〈〉《》〜～:;：；\"'“”‘’-―";
    if (PUNCT.find(c) != std::u32string::npos) return Kind::punctuation;
    return Kind::other;
}

// Half-width characters take half a column.
double _columns(char32_t c) {
    // Widths are thus measured in full-width characters: three ASCII letters and two kana take 3.5
    // columns.
    return c < 0x80 || (c >= 0xFF61 && c <= 0xFF9F) ? 0.5 : 1.0;
}

// Characters no row may start with (closing punctuation, small kana, the long-vowel mark) or
// end with (opening brackets).
bool _no_start(char32_t c) {
    static const std::u32string S =
        U"、。，．！？!?,.…‥・」』）)］]〕】〉》ーゃゅょぁぃぅぇぉっゎャュョァィゥェォッヮヵヶ〜～"
        U":;：；";
    return S.find(c) != std::u32string::npos;
}
bool _no_end(char32_t c) {
    static const std::u32string E = U"「『（(［[〔【〈《";
    return E.find(c) != std::u32string::npos;
}

// How natural a break before t[i] is: 0 best, 3 only allowed; none where it may not be.
std::optional<int> _break_class(const std::u32string& t, size_t i) {
    // Needs 1 <= i < t.size(), as it reads the characters on both sides of the break.
    const char32_t a = t[i - 1], b = t[i];
    // The prohibitions come before any ranking, so a forbidden place is never offered, however
    // natural it looks otherwise.
    if (_no_start(b) || _no_end(a)) return std::nullopt;
    const Kind ka = _kind(a), kb = _kind(b);
    if (ka == Kind::latin && kb == Kind::latin) return std::nullopt;  // inside a word
    static const std::u32string AFTER = U"、。，．！？!?,.…";
    if (AFTER.find(a) != std::u32string::npos || ka == Kind::space || kb == Kind::space) return 0;
    if (_kind(a) == Kind::punctuation && i >= 2 && AFTER.find(t[i - 2]) != std::u32string::npos)
        return 0;  // 」 after 。
    // Hiragana followed by another script usually marks the end of a word's ending or particle and
    // the start of the next word.
    if (ka == Kind::hiragana && kb != Kind::hiragana && kb != Kind::punctuation) return 1;
    if ((ka == Kind::katakana && kb == Kind::kanji) || (ka == Kind::kanji && kb == Kind::katakana))
        return 1;
    // Between two hiragana the script gives no hint, so a break after a common particle is
    // preferred to one at an arbitrary place.
    static const std::u32string PARTICLES = U"はがをにでへもとのねよ";
    if (ka == Kind::hiragana && kb == Kind::hiragana && PARTICLES.find(a) != std::u32string::npos)
        return 2;
    return 3;
}

std::string _time(double seconds, char comma) {
    // Rounds to whole milliseconds before splitting, so carries come out right: 59.9996 becomes
    // 60000 ms and prints as 00:01:00. Times that a shift makes negative are held at zero.
    const long long ms = std::max(0LL, std::llround(seconds * 1000));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, comma, ms % 1000);
    return buf;
}

std::string _escaped(const std::string& s) {
    std::string out;
    // Goes byte by byte, which suits UTF-8 because these three characters never occur inside a
    // multi-byte sequence. Each input byte is handled once, so the added & is not escaped again.
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> rows_of(std::string_view text, int width) {
    const std::u32string t = pelmora::utf8_decode(pelmora::trim(text));
    // Running sums give the width of either row for any break with one subtraction.
    std::vector<double> upto(t.size() + 1, 0.0);  // columns before each character
    for (size_t i = 0; i < t.size(); ++i) upto[i + 1] = upto[i] + _columns(t[i]);
    const double total = upto.back();
    if (total <= width || t.size() < 2) return {pelmora::utf8_encode(t)};
    // (does not fit, class, distance from the middle): the smallest wins.
    std::optional<std::tuple<bool, double, double>> best;
    size_t at = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        const auto cls = _break_class(t, i);
        if (!cls) continue;
        const bool fits = upto[i] <= width && total - upto[i] <= width;
        const double dist = std::abs(upto[i] - total / 2);
        // When both rows fit, the class decides and distance only breaks ties: at width 10 and
        // total 16, class 0 at column 6 beats class 3 at column 8. Otherwise balance matters more,
        // and each class step costs two columns: class 0 at distance 5 scores 5 and beats class 2
        // at distance 2, which scores 6.
        const auto key = fits ? std::tuple(false, static_cast<double>(*cls), dist)
                              : std::tuple(true, 0.0, dist + 2.0 * *cls);
        if (!best || key < *best) best = key, at = i;
    }
    // No break is permitted anywhere, as in one long Latin word, so the text is halved by
    // character count. A row may then exceed the width.
    if (!best) at = t.size() / 2;
    return {pelmora::trim(pelmora::utf8_encode(t.substr(0, at))),
            pelmora::trim(pelmora::utf8_encode(t.substr(at)))};
}

// Text such as "……！" has nothing to read and gets no cue.
bool readable(std::string_view text) {
    for (char32_t c : pelmora::utf8_decode(text))
        if (_kind(c) != Kind::space && _kind(c) != Kind::punctuation) return true;
    return false;
}

std::vector<Cue> cues_of(const ojson& lines, int width) {
    std::vector<Cue> out;
    if (!lines.is_array()) return out;
    for (const auto& l : lines) {
        // Malformed entries are skipped, not reported. contains has to come before [], since a
        // const object cannot add a missing key.
        if (!l.is_object() || !l.contains("text") || !l["text"].is_string() ||
            !l.contains("start") || !l["start"].is_number() || !l.contains("end") ||
            !l["end"].is_number())
            continue;
        const std::string text = l["text"].get<std::string>();
        if (!readable(text)) continue;
        Cue c{l["start"].get<double>(), l["end"].get<double>(), rows_of(text, width), ""};
        if (l.contains("speaker") && l["speaker"].is_string())
            c.speaker = l["speaker"].get<std::string>();
        // Drops cues that last no time or end before they start.
        if (c.end > c.start) out.push_back(std::move(c));
    }
    return out;
}

std::string srt(const std::vector<Cue>& cues, double shift) {
    std::string out;
    for (size_t i = 0; i < cues.size(); ++i) {
        const Cue& c = cues[i];
        out += std::to_string(i + 1) + "\n" + _time(c.start + shift, ',') + " --> " +
               _time(c.end + shift, ',') + "\n";
        // The speaker goes on the first row only, and rows_of did not count it in the width.
        for (size_t r = 0; r < c.rows.size(); ++r)
            out += (r == 0 && !c.speaker.empty() ? c.speaker + "：" : "") + c.rows[r] + "\n";
        out += "\n";
    }
    return out;
}

std::string vtt(const std::vector<Cue>& cues, double shift) {
    std::string out = "WEBVTT\n\n";
    for (const Cue& c : cues) {
        out += _time(c.start + shift, '.') + " --> " + _time(c.end + shift, '.') + "\n";
        // Here the speaker becomes a voice tag, so names and rows are escaped to keep their own <
        // and & from being read as markup.
        for (size_t r = 0; r < c.rows.size(); ++r)
            out += (r == 0 && !c.speaker.empty() ? "<v " + _escaped(c.speaker) + ">" : "") +
                   _escaped(c.rows[r]) + "\n";
        out += "\n";
    }
    return out;
}

}  // namespace subtitles
