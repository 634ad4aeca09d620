/*
 * Reads a script into head settings and line records, and settles which engine and voice will
 * speak them. parse_script checks the encoding of the whole text, then sorts its rows into
 * settings, comments and speech, and hands each spoken row to parse_line. The emotion table EMO
 * feeds the tag pattern, the lookup from word to key and EMO_KEYS, so the three stay in step when
 * an entry is added. pick weighs the parsed head against the command line and the character's
 * saved voices.
 */
#include "voice/script.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "voice/voicevox.hpp"

namespace make_voice {

using pelmora::Error;

const std::vector<std::pair<std::string, std::string>> EMO = {
    {"喜び", "happy"},    {"楽しみ", "fun"},       {"怒り", "angry"},       {"悲しみ", "sad"},
    {"驚き", "surprise"}, {"照れ", "shy"},         {"にっこり", "smile"},   {"ジト目", "jito"},
    {"視線右", "gaze_r"}, {"視線右小", "gaze_rs"}, {"視線左小", "gaze_ls"}, {"視線左", "gaze_l"},
    {"視線下", "gaze_d"}, {"視線上", "gaze_u"},    {"真剣", "serious"},     {"微笑", "gentle"}};

// Stands below EMO on purpose: globals of one source file are initialised from top to bottom, and
// this one reads EMO as it starts.
const std::vector<std::string> EMO_KEYS = [] {
    std::vector<std::string> keys;
    for (const auto& [word, key] : EMO) keys.push_back(key);
    return keys;
}();

const std::vector<std::pair<std::string, std::string>> ENGINES = {{"voicevox", "VOICEVOX"},
                                                                  {"voicepeak", "VoicePeak"}};

std::string engine_name(const std::string& id) {
    for (const auto& [k, v] : ENGINES)
        if (k == id) return v;
    return id;
}

namespace {

// White space as the script sees it: ASCII and Unicode spaces (the ideographic space too).
const std::string WS = R"([\t\n\v\f\r \x{85}\p{Z}])";

// The value needs at least one character, so a setting with nothing after its colon does not match
// and parse_script passes it over like a comment.
const RE2& _head_re() {
    static const RE2 re("^#" + WS + "*(道具|声|VOICEVOXの声)" + WS + "*[:：]" + WS + "*(.+)");
    return re;
}

const RE2& _tag_re() {
    static const RE2 re(R"(^\[([^\]]*)\])" + WS + "*((?s:.*))");
    return re;
}

// Emotion words longest first (equal lengths in table order), each followed by a number.
const RE2& _emo_re() {
    // The number is required, so "視線右小50" cannot be taken as 視線右: 小 is neither white space nor a
    // digit. A word without a number is no match either.
    static const RE2 re = [] {
        std::vector<std::pair<std::string, std::string>> words = EMO;
        std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
            return pelmora::utf8_decode(a.first).size() > pelmora::utf8_decode(b.first).size();
        });
        std::string alt;
        for (const auto& [w, k] : words) alt += (alt.empty() ? "" : "|") + w;
        return std::string("(" + alt + ")" + WS + "*([0-9０-９]+)");
    }();
    return re;
}

// Takes ASCII and full-width digits, also mixed, and limits the result to 100: "１５0" goes 1, 15,
// 150 and comes back as 100.
int _number(const std::string& digits) {
    long long n = 0;
    for (char32_t c : pelmora::utf8_decode(digits)) {
        const int d =
            c >= U'０' && c <= U'９' ? static_cast<int>(c - U'０') : static_cast<int>(c - U'0');
        // Capping at each step keeps n * 10 + d far from overflow however many digits the script
        // holds.
        n = std::min<long long>(n * 10 + d, 1000000);
    }
    return static_cast<int>(std::min<long long>(n, 100));
}

std::string _key_of(const std::string& word) {
    for (const auto& [w, k] : EMO)
        if (w == word) return k;
    return word;
}

std::string _lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// "[喜び50 怒り２０] やあ" gives happy 50, angry 20 and the text "やあ". Without a closed bracket at the
// start, the whole line is spoken text.
Line parse_line(const std::string& line) {
    Line rec = ojson::object();
    std::string inside, text;
    if (RE2::PartialMatch(line, _tag_re(), &inside, &text)) {
        re2::StringPiece rest(inside);
        std::string word, digits;
        // Each match moves rest past itself, so unknown words between matches are skipped. When a
        // word comes twice, the later number replaces the earlier one.
        while (RE2::FindAndConsume(&rest, _emo_re(), &word, &digits))
            rec[_key_of(word)] = _number(digits);
    } else {
        text = line;
    }
    rec["text"] = text;
    return rec;
}

Script parse_script(const fs::path& path) {
    if (!fs::is_regular_file(path)) throw Error("台本が見つからない: " + path.string());
    Script s;
    std::string text = pelmora::read_file(path);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);  // a byte-order mark, as some editors write
    const std::vector<std::string> rows = pelmora::split_lines(text);
    // Done before any row is parsed, as the patterns and the digit decoding work on UTF-8. The
    // count includes blank and comment rows, so the number agrees with a text editor's.
    for (size_t n = 0; n < rows.size(); ++n)
        if (!pelmora::valid_utf8(rows[n]))
            throw Error("台本の " + std::to_string(n + 1) +
                        " 行目が UTF-8 の文字ではない（UTF-8 で保存し直す）: " + path.string());
    for (const auto& raw : rows) {
        const std::string line = pelmora::trim(raw);
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::string name, value;
            // A setting given twice keeps its last value.
            if (RE2::PartialMatch(line, _head_re(), &name, &value))
                s.head[name] = pelmora::trim(value);
            continue;
        }
        s.lines.push_back(parse_line(line));
    }
    return s;
}

std::pair<std::string, std::string> pick(const std::optional<std::string>& engine,
                                         const std::optional<std::string>& voice,
                                         const std::optional<std::string>& narrator,
                                         const Head& head,
                                         const std::optional<fs::path>& char_dir) {
    ojson saved = ojson::object();
    if (char_dir && fs::exists(*char_dir / "声.json")) {
        saved = pelmora::read_json(*char_dir / "声.json");
        if (!saved.is_object())
            throw Error((*char_dir / "声.json").string() + " が JSON のオブジェクトではない");
    }
    // The first non-empty value.
    auto first = [](std::initializer_list<std::optional<std::string>> vs,
                    const std::string& fallback) {
        // An empty string counts as not given, so an empty option falls through to the next
        // source.
        for (const auto& v : vs)
            if (v && !v->empty()) return *v;
        return fallback;
    };
    auto from_head = [&](const std::string& k) -> std::optional<std::string> {
        auto it = head.find(k);
        return it == head.end() ? std::nullopt : std::optional(it->second);
    };
    // An entry that is not a string is ignored rather than reported.
    auto from_saved = [&](const std::string& k) -> std::optional<std::string> {
        return saved.contains(k) && saved[k].is_string()
                   ? std::optional(saved[k].get<std::string>())
                   : std::nullopt;
    };
    // Lower-casing lets the head write "VOICEVOX" or "VoicePeak". The saved file has no say in the
    // engine, just in the voice.
    const std::string eng = _lower(first({engine, from_head("道具")}, "voicevox"));
    if (eng != "voicevox" && eng != "voicepeak")
        throw pelmora::InvalidArgument("道具は VOICEVOX か VoicePeak（指定: " + eng + "）");
    // Order of sources: command line, head, saved file, default. voice counts for this engine
    // alone, and narrator for the other one.
    if (eng == "voicevox")
        return {eng, first({voice, from_head("VOICEVOXの声"), from_saved("VOICEVOX")}, VV_DEFAULT)};
    return {eng, first({narrator, from_head("声"), from_saved("VoicePeak")}, "女性1")};
}

}  // namespace make_voice
