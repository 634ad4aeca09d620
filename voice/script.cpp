/*
 * Reads a script file into head settings, speakers and line records, and settles the engine and
 * voice for a script of one voice. parse_script passes over the rows twice: first for the head
 * lines, then for the spoken rows, because one speaker line anywhere makes each spoken row need a
 * name in front. parse_line reads emotion tags with a pattern built from the EMO table, so that
 * table rules both the words accepted and the keys written. pick then weighs command line, head
 * and character file against each other.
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

// Script word and record key. EMO_KEYS and the files written from it follow this order, so moving
// an entry changes the order of keys in the output.
const std::vector<std::pair<std::string, std::string>> EMO = {
    {"喜び", "happy"},    {"楽しみ", "fun"},       {"怒り", "angry"},       {"悲しみ", "sad"},
    {"驚き", "surprise"}, {"照れ", "shy"},         {"にっこり", "smile"},   {"ジト目", "jito"},
    {"視線右", "gaze_r"}, {"視線右小", "gaze_rs"}, {"視線左小", "gaze_ls"}, {"視線左", "gaze_l"},
    {"視線下", "gaze_d"}, {"視線上", "gaze_u"},    {"真剣", "serious"},     {"微笑", "gentle"}};

// Filled during static initialisation from EMO, which must stay defined above it: globals of one
// file are initialised in the order they are written.
const std::vector<std::string> EMO_KEYS = [] {
    std::vector<std::string> keys;
    for (const auto& [word, key] : EMO) keys.push_back(key);
    return keys;
}();

const std::vector<std::pair<std::string, std::string>> ENGINES = {{"voicevox", "VOICEVOX"},
                                                                  {"voicepeak", "VoicePeak"}};

// An id that is not in the table comes back unchanged.
std::string engine_name(const std::string& id) {
    for (const auto& [k, v] : ENGINES)
        if (k == id) return v;
    return id;
}

namespace {

// White space as the script sees it: ASCII and Unicode spaces (the ideographic space too).
const std::string WS = R"([\t\n\v\f\r \x{85}\p{Z}])";
// Must exclude exactly the characters WS lists; a change to one belongs in the other too.
const std::string NON_WS = R"([^\t\n\v\f\r \x{85}\p{Z}])";

// The value needs at least one character, so a bare "# 声:" does not match and passes as a comment.
const RE2& _head_re() {
    static const RE2 re("^#" + WS + "*(道具|声|VOICEVOXの声)" + WS + "*[:：]" + WS + "*(.+)");
    return re;
}

// "# 話者 名前: 設定": a speaker of a dialogue.
const RE2& _speaker_head_re() {
    // The lazy name ends at the first colon, so later colons stay in the settings. The settings
    // may be empty, which _speaker then reports as a missing voice.
    static const RE2 re("^#" + WS + "*話者" + WS + "+(.+?)" + WS + "*[:：]" + WS + "*((?s:.*))");
    return re;
}

// "名前: 台詞" (the colon full- or half-width): a line of a dialogue.
const RE2& _speaker_line_re() {
    // The name can hold no colon and no "[", so a row that opens with a tag is not read as a name
    // even if a colon follows. Further colons stay in the spoken text.
    static const RE2 re("^([^:：\\[]+?)" + WS + "*[:：]" + WS + "*((?s:.*))");
    return re;
}

const RE2& _tag_re() {
    // Only a bracket at the very start counts as a tag, up to the first "]". An unclosed one does
    // not match, and the whole row stays spoken text.
    static const RE2 re(R"(^\[([^\]]*)\])" + WS + "*((?s:.*))");
    return re;
}

// Emotion words longest first (equal lengths in table order), each followed by a number.
const RE2& _emo_re() {
    static const RE2 re = [] {
        std::vector<std::pair<std::string, std::string>> words = EMO;
        std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) {
            return pelmora::utf8_decode(a.first).size() > pelmora::utf8_decode(b.first).size();
        });
        // The words go into the pattern unescaped, so a word added to EMO must not contain regular
        // expression characters.
        std::string alt;
        for (const auto& [w, k] : words) alt += (alt.empty() ? "" : "|") + w;
        // Space may stand between word and number, and the digits may be full-width: "喜び50" and
        // "喜び ５０" both match, "喜び" alone does not.
        return std::string("(" + alt + ")" + WS + "*([0-9０-９]+)");
    }();
    return re;
}

// Expects just the digits _emo_re captures, as any other character would yield a meaningless
// value. "５0" gives 50 and "250" gives 100.
int _number(const std::string& digits) {
    long long n = 0;
    for (char32_t c : pelmora::utf8_decode(digits)) {
        const int d =
            c >= U'０' && c <= U'９' ? static_cast<int>(c - U'０') : static_cast<int>(c - U'0');
        // Capped at each step, so a very long run of digits cannot overflow.
        n = std::min<long long>(n * 10 + d, 1000000);
    }
    return static_cast<int>(std::min<long long>(n, 100));
}

std::string _key_of(const std::string& word) {
    for (const auto& [w, k] : EMO)
        if (w == word) return k;
    return word;
}

// std::tolower needs an unsigned char value; the bytes of Japanese text would be negative where
// char is signed, which is undefined.
std::string _lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// n counts from 0 and the message from 1: row 0 is reported as 1 行目.
std::string _row(size_t n) {
    return "台本の " + std::to_string(n + 1) + " 行目: ";
}

// A speaker's name becomes part of file names: no separators, control characters or leading dot.
bool _good_name(const std::string& name) {
    // The limit counts characters, not bytes: 40 kana take 120 bytes and still pass.
    if (name.empty() || name[0] == '.' || pelmora::utf8_decode(name).size() > 40) return false;
    // Looking at single bytes is enough, since in UTF-8 the bytes of a multibyte character are all
    // 0x80 or above and cannot equal a separator or control character.
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// "キャラ=フォルダ 声=道具/声" into the speaker; "声=" without an engine is a VOICEVOX voice.
Speaker _speaker(const std::string& name, const std::string& settings, size_t n) {
    if (!_good_name(name))
        throw Error(_row(n) + "話者の名前「" + name +
                    "」は使えない（/ や \\ を含まない 40 字までの名前にする）");
    Speaker sp{.name = name};
    // A view into `settings` that each Consume moves forward, so after the loop it holds what the
    // pattern could not read.
    re2::StringPiece rest(settings);
    // A value with spaces in it is written in double quotes (キャラ="マイ キャラ/めたん").
    static const RE2 item("^" + WS + R"*(*([^="\t\n\v\f\r \x{85}\p{Z}]+)=("[^"]*"|)*" + NON_WS +
                          "*)");
    std::string key, value;
    while (RE2::Consume(&rest, item, &key, &value)) {
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (key == "キャラ") {
            sp.character = value;
        } else if (key == "声") {
            // Only the first slash can split off an engine. "VoicePeak/女性1" gives voicepeak and
            // 女性1; "四国めたん/ノーマル" starts with no engine, so all of it is a VOICEVOX voice;
            // "VOICEVOX" alone leaves the voice empty and fails below.
            const size_t slash = value.find('/');
            const std::string first = _lower(value.substr(0, slash));
            const bool named = first == "voicevox" || first == "voicepeak";
            sp.engine = named ? first : "voicevox";
            sp.voice = named ? (slash == std::string::npos ? "" : value.substr(slash + 1)) : value;
        } else {
            throw Error(_row(n) + "話者の設定は キャラ= と 声= だけ（" + key + "= は知らない）");
        }
    }
    // A word without "=", for instance, ends the loop and is reported here instead of being
    // dropped.
    if (!pelmora::trim(std::string(rest)).empty())
        throw Error(_row(n) + "話者の設定は「キャラ=フォルダ 声=VOICEVOX/声」の形で書く: " +
                    std::string(rest));
    // Also catches settings with no 声= at all, so a returned Speaker has both engine and voice
    // set.
    if (sp.voice.empty())
        throw Error(_row(n) + "話者「" + name +
                    "」に声がない（声=VOICEVOX/四国めたん/ノーマル のように書く）");
    return sp;
}

}  // namespace

Line parse_line(const std::string& line) {
    Line rec = ojson::object();
    std::string inside, text;
    if (RE2::PartialMatch(line, _tag_re(), &inside, &text)) {
        re2::StringPiece rest(inside);
        std::string word, digits;
        // Text between matches is skipped, so unknown words in a tag pass without an error, and a
        // repeated word keeps its last number. "[喜び50 楽しみ30] x" gives happy 50, fun 30 and the
        // text "x".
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
    // Checked on all rows, comments included, before any pattern runs: RE2 reads its input as
    // UTF-8, and broken bytes could make a row quietly fail to match.
    for (size_t n = 0; n < rows.size(); ++n)
        if (!pelmora::valid_utf8(rows[n]))
            throw Error("台本の " + std::to_string(n + 1) +
                        " 行目が UTF-8 の文字ではない（UTF-8 で保存し直す）: " + path.string());
    // The head lines first: they may stand anywhere, and the speakers decide how lines read.
    std::vector<size_t> spoken;
    for (size_t n = 0; n < rows.size(); ++n) {
        const std::string line = pelmora::trim(rows[n]);
        if (line.empty()) continue;
        if (line[0] != '#') {
            spoken.push_back(n);
            continue;
        }
        std::string name, value;
        if (RE2::PartialMatch(line, _speaker_head_re(), &name, &value)) {
            Speaker sp = _speaker(pelmora::trim(name), value, n);
            // Names must be unique because speaker_of and the output files per speaker go by name
            // alone.
            if (speaker_of(s, sp.name))
                throw Error(_row(n) + "話者「" + sp.name + "」が二度書かれている");
            s.speakers.push_back(std::move(sp));
        } else if (RE2::PartialMatch(line, _head_re(), &name, &value)) {
            // A setting written twice keeps the later value; "#" rows matching neither pattern are
            // comments.
            s.head[name] = pelmora::trim(value);
        }
    }
    // Row numbers were kept rather than texts, so errors can name the row in the file.
    for (size_t n : spoken) {
        const std::string line = pelmora::trim(rows[n]);
        if (s.speakers.empty()) {
            // Without speakers a colon has no meaning and stays in the text.
            s.lines.push_back(parse_line(line));
            continue;
        }
        std::string name, text;
        if (!RE2::FullMatch(line, _speaker_line_re(), &name, &text))
            throw Error(_row(n) + "話者がない（掛け合いの台本では「名前: 台詞」と書く）");
        if (!speaker_of(s, name))
            throw Error(_row(n) + "話者「" + name + "」は頭に書かれていない（「# 話者 " + name +
                        ": キャラ=… 声=…」を足す）");
        Line rec = parse_line(text);
        rec["speaker"] = name;
        s.lines.push_back(std::move(rec));
    }
    return s;
}

// The pointer refers into s.speakers, so adding a speaker can invalidate it.
const Speaker* speaker_of(const Script& s, const std::string& name) {
    for (const auto& sp : s.speakers)
        if (sp.name == name) return &sp;
    return nullptr;
}

std::pair<std::string, std::string> pick(const std::optional<std::string>& engine,
                                         const std::optional<std::string>& voice,
                                         const std::optional<std::string>& narrator,
                                         const Head& head,
                                         const std::optional<fs::path>& char_dir) {
    // Stays an empty object without a character folder or its 声.json, so lookups simply find
    // nothing.
    ojson saved = ojson::object();
    if (char_dir && fs::exists(*char_dir / "声.json")) {
        saved = pelmora::read_json(*char_dir / "声.json");
        if (!saved.is_object())
            throw Error((*char_dir / "声.json").string() + " が JSON のオブジェクトではない");
    }
    // The first non-empty value.
    auto first = [](std::initializer_list<std::optional<std::string>> vs,
                    const std::string& fallback) {
        // An empty string counts as not given and lets the next source decide.
        for (const auto& v : vs)
            if (v && !v->empty()) return *v;
        return fallback;
    };
    auto from_head = [&](const std::string& k) -> std::optional<std::string> {
        auto it = head.find(k);
        return it == head.end() ? std::nullopt : std::optional(it->second);
    };
    auto from_saved = [&](const std::string& k) -> std::optional<std::string> {
        // A value that is not a string is treated as absent.
        return saved.contains(k) && saved[k].is_string()
                   ? std::optional(saved[k].get<std::string>())
                   : std::nullopt;
    };
    // 声.json has no say in the engine. Lowercasing lets the head write "VoicePeak" or "VOICEVOX".
    const std::string eng = _lower(first({engine, from_head("道具")}, "voicevox"));
    if (eng != "voicevox" && eng != "voicepeak")
        throw pelmora::InvalidArgument("道具は VOICEVOX か VoicePeak（指定: " + eng + "）");
    // Only the chosen engine's sources are looked at: a narrator given while the engine is
    // voicevox has no effect, and likewise a voice given with voicepeak.
    if (eng == "voicevox")
        return {eng, first({voice, from_head("VOICEVOXの声"), from_saved("VOICEVOX")}, VV_DEFAULT)};
    return {eng, first({narrator, from_head("声"), from_saved("VoicePeak")}, "女性1")};
}

}  // namespace make_voice
