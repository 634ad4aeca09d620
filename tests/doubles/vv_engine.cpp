// A stand-in for the VOICEVOX engine: `vv_engine --host 127.0.0.1 --port 50021`.
// Serves GET /version, GET /speakers, POST /audio_query and POST /synthesis with the engine's
// published field names. It reads kana (hiragana and katakana), gives plausible mora lengths
// and pitches, and synthesises speech-like audio of exactly the announced lengths (whole
// frames of 1/93.75 s) as 24 kHz mono 16-bit WAV.
//
// For tests: PELMORA_VV_LOG names a file that gets one line per request served
// ("POST /synthesis"); PELMORA_VV_FAIL_SYNTHESIS_AFTER=N makes every synthesis after the
// first N answer HTTP 500.
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "common/json_forms.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "tests/doubles/speech_synth.hpp"

using pelmora::ojson;

namespace {

// At 24000 Hz one frame is 256 samples. A length of 0.1 s is 9.375 frames, which becomes 9 frames
// or 0.096 s.
constexpr double FPS = 93.75;

// An empty consonant marks a mora that is only a vowel, "N" or "cl"; this becomes null in the
// JSON.
struct Mora {
    std::string text, consonant, vowel;
};

// Kana to (consonant, vowel), hiragana; katakana is folded onto it first.
const std::map<char32_t, std::pair<const char*, const char*>>& _kana() {
    // Built once on the first call and only read afterwards, so requests handled on several
    // threads can share it. The syllabic nasal and the small tsu sit in the vowel slot, with no
    // consonant.
    static const std::map<char32_t, std::pair<const char*, const char*>> t = {
        {U'あ', {"", "a"}},   {U'い', {"", "i"}},  {U'う', {"", "u"}},   {U'え', {"", "e"}},
        {U'お', {"", "o"}},   {U'か', {"k", "a"}}, {U'き', {"k", "i"}},  {U'く', {"k", "u"}},
        {U'け', {"k", "e"}},  {U'こ', {"k", "o"}}, {U'が', {"g", "a"}},  {U'ぎ', {"g", "i"}},
        {U'ぐ', {"g", "u"}},  {U'げ', {"g", "e"}}, {U'ご', {"g", "o"}},  {U'さ', {"s", "a"}},
        {U'し', {"sh", "i"}}, {U'す', {"s", "u"}}, {U'せ', {"s", "e"}},  {U'そ', {"s", "o"}},
        {U'ざ', {"z", "a"}},  {U'じ', {"j", "i"}}, {U'ず', {"z", "u"}},  {U'ぜ', {"z", "e"}},
        {U'ぞ', {"z", "o"}},  {U'た', {"t", "a"}}, {U'ち', {"ch", "i"}}, {U'つ', {"ts", "u"}},
        {U'て', {"t", "e"}},  {U'と', {"t", "o"}}, {U'だ', {"d", "a"}},  {U'ぢ', {"j", "i"}},
        {U'づ', {"z", "u"}},  {U'で', {"d", "e"}}, {U'ど', {"d", "o"}},  {U'な', {"n", "a"}},
        {U'に', {"n", "i"}},  {U'ぬ', {"n", "u"}}, {U'ね', {"n", "e"}},  {U'の', {"n", "o"}},
        {U'は', {"h", "a"}},  {U'ひ', {"h", "i"}}, {U'ふ', {"f", "u"}},  {U'へ', {"h", "e"}},
        {U'ほ', {"h", "o"}},  {U'ば', {"b", "a"}}, {U'び', {"b", "i"}},  {U'ぶ', {"b", "u"}},
        {U'べ', {"b", "e"}},  {U'ぼ', {"b", "o"}}, {U'ぱ', {"p", "a"}},  {U'ぴ', {"p", "i"}},
        {U'ぷ', {"p", "u"}},  {U'ぺ', {"p", "e"}}, {U'ぽ', {"p", "o"}},  {U'ま', {"m", "a"}},
        {U'み', {"m", "i"}},  {U'む', {"m", "u"}}, {U'め', {"m", "e"}},  {U'も', {"m", "o"}},
        {U'や', {"y", "a"}},  {U'ゆ', {"y", "u"}}, {U'よ', {"y", "o"}},  {U'ら', {"r", "a"}},
        {U'り', {"r", "i"}},  {U'る', {"r", "u"}}, {U'れ', {"r", "e"}},  {U'ろ', {"r", "o"}},
        {U'わ', {"w", "a"}},  {U'を', {"", "o"}},  {U'ん', {"", "N"}},   {U'っ', {"", "cl"}},
        {U'ゔ', {"v", "u"}}};
    return t;
}

// An empty consonant is not in the list, so a mora starting with a vowel counts as voiced.
bool _voiceless(const std::string& c) {
    return c == "k" || c == "s" || c == "sh" || c == "t" || c == "ch" || c == "ts" || c == "h" ||
           c == "f" || c == "p";
}

// Text to clauses of moras; a clause ends at punctuation, with its kind.
struct Clause {
    // Stays in reading order; a clause without moras is open and waiting for its first one.
    std::vector<Mora> moras;
    char end = 0;  // ',' pause, '.' full stop, '?' question, 0 end of text
};

// Works on the last clause in the list, which starts out empty. Small kana change the mora before
// them instead of adding one, which is why those branches require an earlier mora.
std::vector<Clause> _read(const std::string& text) {
    std::vector<Clause> out(1);
    for (char32_t c : pelmora::utf8_decode(text)) {
        // The two kana blocks lie 0x60 apart, so カ (U+30AB) becomes か (U+304B). The long mark ー is
        // outside the range and stays as it is. Mora text therefore comes out in hiragana even for
        // katakana input.
        if (c >= U'ァ' && c <= U'ヶ') c -= 0x60;  // katakana onto hiragana
        auto& ms = out.back().moras;
        const auto& kana = _kana();
        if (auto it = kana.find(c); it != kana.end()) {
            ms.push_back(
                {pelmora::utf8_encode(std::u32string(1, c)), it->second.first, it->second.second});
        } else if ((c == U'ゃ' || c == U'ゅ' || c == U'ょ') && !ms.empty() &&
                   !ms.back().consonant.empty()) {
            // き with ゃ turns from k, i into ky, a. し with ゃ becomes sh, a, because sh, ch and j
            // already carry the y sound.
            Mora& m = ms.back();
            if (m.consonant != "sh" && m.consonant != "ch" && m.consonant != "j")
                m.consonant += "y";
            m.vowel = c == U'ゃ' ? "a" : c == U'ゅ' ? "u" : "o";
            m.text += pelmora::utf8_encode(std::u32string(1, c));
        } else if ((c == U'ぁ' || c == U'ぃ' || c == U'ぅ' || c == U'ぇ' || c == U'ぉ') &&
                   !ms.empty()) {
            // The vowel is replaced and a missing consonant becomes w: ふ with ぁ gives f, a, and う
            // with ぃ gives w, i.
            Mora& m = ms.back();
            if (m.consonant.empty()) m.consonant = "w";
            m.vowel = c == U'ぁ'   ? "a"
                      : c == U'ぃ' ? "i"
                      : c == U'ぅ' ? "u"
                      : c == U'ぇ' ? "e"
                                   : "o";
            m.text += pelmora::utf8_encode(std::u32string(1, c));
        } else if (c == U'ー' && !ms.empty()) {
            // A long mark is a mora of its own that repeats the vowel before it, so かー reads as k,
            // a and then a. After "N" or "cl" there is no vowel to repeat, and "a" is used.
            ms.push_back(
                {"ー", "",
                 ms.back().vowel == "N" || ms.back().vowel == "cl" ? "a" : ms.back().vowel});
        } else if (c == U'、' || c == U',' || c == U'，' || c == U'。' || c == U'.' || c == U'！' ||
                   c == U'!' || c == U'？' || c == U'?') {
            // Punctuation with nothing before it closes no clause, so a run such as 。。 does not
            // produce empty ones.
            if (ms.empty()) {
                if (c == U'？' || c == U'?') out.back().end = '?';
                continue;
            }
            out.back().end = (c == U'、' || c == U',' || c == U'，') ? ','
                             : (c == U'？' || c == U'?')             ? '?'
                                                                     : '.';
            out.emplace_back();
        } else if (!pelmora::is_unicode_space(c) && c != U'「' && c != U'」' && c != U'…') {
            // Characters it cannot read (kanji, latin) are spoken as a plain mora.
            ms.push_back({pelmora::utf8_encode(std::u32string(1, c)), "k", "a"});
        }
    }
    // Text that ends in punctuation leaves an empty clause open. Dropping it makes the last spoken
    // clause the last in the list, which _query relies on to leave out a final pause. Empty text
    // yields no clauses at all.
    if (out.back().moras.empty()) out.pop_back();
    return out;
}

ojson _mora_json(const Mora& m, double pitch, size_t index) {
    const bool vowel_only = m.consonant.empty();
    // Fricatives and affricates get the longest consonant, other voiceless ones a middle length,
    // and the rest the shortest.
    const double cl = m.consonant == "s" || m.consonant == "sh" || m.consonant == "ts" ||
                              m.consonant == "ch" || m.consonant == "h" || m.consonant == "f"
                          ? 0.075
                      : _voiceless(m.consonant) ? 0.055
                                                : 0.045;
    // Ordinary vowels vary by position so that speech is not perfectly even, yet the same text
    // gives the same lengths. Indexes 0 to 4 give 0.085, 0.1, 0.115, 0.0925 and 0.1075 s, and then
    // the pattern repeats.
    const double vl = m.vowel == "cl"  ? 0.08
                      : m.vowel == "N" ? 0.085
                                       : 0.085 + 0.03 * ((index * 7) % 5) / 4.0;
    ojson j = ojson::object();
    j["text"] = m.text;
    j["consonant"] = vowel_only ? ojson(nullptr) : ojson(m.consonant);
    j["consonant_length"] = vowel_only ? ojson(nullptr) : ojson(cl);
    j["vowel"] = m.vowel;
    j["vowel_length"] = vl;
    // Pitch 0 stands for unvoiced, and later steps test for it.
    j["pitch"] = m.vowel == "cl" ? 0.0 : pitch;
    return j;
}

// Cuts each clause into phrases of up to five moras and sets lengths and pitches by fixed rules,
// so a text and speaker give the same query each time.
ojson _query(const std::string& text, int speaker) {
    const std::vector<Clause> clauses = _read(text);
    ojson phrases = ojson::array();
    // Counts moras over the whole text, so the vowel length pattern does not restart with each
    // phrase.
    size_t index = 0;
    for (size_t ci = 0; ci < clauses.size(); ++ci) {
        const Clause& cl = clauses[ci];
        const size_t per = 5;  // moras per accent phrase
        for (size_t start = 0; start < cl.moras.size(); start += per) {
            // A clause of 12 moras gives phrases of 5, 5 and 2.
            const size_t end = std::min(cl.moras.size(), start + per);
            const bool last_of_clause = end == cl.moras.size();
            ojson moras = ojson::array();
            for (size_t k = start; k < end; ++k, ++index) {
                // Pitch is the natural logarithm of the frequency in Hz, which _synthesis undoes
                // with exp(). Speaker 3 has base 5.73, about 308 Hz, and a full phrase runs 5.88,
                // 5.86, 5.69, 5.67, 5.65.
                const double base = 5.55 + 0.06 * (speaker % 5);
                double pitch = base + (k - start < 2 ? 0.15 : 0.0) - 0.02 * (k - start);
                ojson m = _mora_json(cl.moras[k], pitch, index);
                // i and u between voiceless consonants, or voiceless at the end, lose their voice.
                const Mora& cur = cl.moras[k];
                // Looks at the next mora of the clause even when it belongs to the next phrase. In
                // きた the i stands before t and is devoiced; in です the u is devoiced because the
                // clause ends.
                const bool next_voiceless = k + 1 < cl.moras.size()
                                                ? _voiceless(cl.moras[k + 1].consonant)
                                                : last_of_clause;
                if ((cur.vowel == "i" || cur.vowel == "u") && _voiceless(cur.consonant) &&
                    next_voiceless) {
                    // The upper-case letter is what makes synth use faint noise instead of
                    // harmonics.
                    m["vowel"] = cur.vowel == "i" ? "I" : "U";
                    m["pitch"] = 0.0;
                    m["vowel_length"] = 0.06;
                }
                moras.push_back(m);
            }
            const bool question = last_of_clause && cl.end == '?';
            // Only a voiced last mora is raised; adding to the 0 of an unvoiced one would turn it
            // into a tiny, meaningless pitch.
            if (question && moras.back()["pitch"].get<double>() > 0)
                moras.back()["pitch"] = moras.back()["pitch"].get<double>() + 0.3;
            ojson ap = ojson::object();
            ap["moras"] = moras;
            ap["accent"] = 1;
            ap["pause_mora"] = nullptr;
            // A pause stands between clauses, on the last phrase of the earlier one, so the final
            // clause gets none. A comma gives 0.3 s, a full stop or question mark 0.42 s.
            if (last_of_clause && ci + 1 < clauses.size()) {
                ojson p = ojson::object();
                p["text"] = cl.end == ',' ? "、" : "。";
                p["consonant"] = nullptr;
                p["consonant_length"] = nullptr;
                p["vowel"] = "pau";
                p["vowel_length"] = cl.end == ',' ? 0.3 : 0.42;
                p["pitch"] = 0.0;
                ap["pause_mora"] = p;
            }
            ap["is_interrogative"] = question;
            phrases.push_back(ap);
        }
    }
    ojson q = ojson::object();
    q["accent_phrases"] = phrases;
    // Besides the phrases, _synthesis reads just the two phoneme lengths around the speech and the
    // sampling rate. Changing the scale fields or the pause length leaves the audio as it was.
    q["speedScale"] = 1.0;
    q["pitchScale"] = 0.0;
    q["intonationScale"] = 1.0;
    q["volumeScale"] = 1.0;
    q["prePhonemeLength"] = 0.1;
    q["postPhonemeLength"] = 0.1;
    q["pauseLength"] = nullptr;
    q["pauseLengthScale"] = 1.0;
    q["outputSamplingRate"] = 24000;
    q["outputStereo"] = false;
    q["kana"] = text;
    return q;
}

// The audio of a query: every phoneme a whole number of frames long, as the engine does.
std::string _synthesis(const ojson& q) {
    const int sr = q.value("outputSamplingRate", 24000);
    std::vector<testlib::Phone> phones;
    // Appends one phone, rounded to whole frames. A null length counts as 0, and a phone that
    // rounds to no frames is dropped. Pitch 0 is passed on as 0 Hz, while 5.7 becomes about 299
    // Hz.
    auto add = [&](const std::string& ph, const ojson& len, double pitch) {
        const double s = len.is_number() ? len.get<double>() : 0.0;
        const long long n = static_cast<long long>(std::nearbyint(s * FPS));
        if (n > 0) phones.push_back({ph, n / FPS, pitch > 0 ? std::exp(pitch) : 0.0});
    };
    add("pau", q.value("prePhonemeLength", ojson(0.1)), 0);
    for (const auto& ap : q["accent_phrases"]) {
        for (const auto& m : ap["moras"]) {
            const double pitch = m["pitch"].get<double>();
            if (m["consonant"].is_string())
                add(m["consonant"].get<std::string>(), m["consonant_length"], pitch);
            add(m["vowel"].get<std::string>(), m["vowel_length"], pitch);
        }
        const auto& moras = ap["moras"];
        // A question gets an extra vowel of 14 frames, pitched 0.15 above the last mora. It goes
        // in before the pause so that it joins the word, and an unvoiced ending gets none.
        if (ap.value("is_interrogative", false) && !moras.empty() &&
            moras.back()["pitch"].get<double>() > 0)
            add(moras.back()["vowel"].get<std::string>(), ojson(0.15),
                moras.back()["pitch"].get<double>() + 0.15);
        if (ap["pause_mora"].is_object()) add("pau", ap["pause_mora"]["vowel_length"], 0);
    }
    add("pau", q.value("postPhonemeLength", ojson(0.1)), 0);
    // The fixed seed makes equal queries give identical bytes.
    return pelmora::wav_bytes_pcm16(testlib::to_pcm16(testlib::synth(phones, sr, 7)), sr, 1);
}

ojson _speakers() {
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> list = {
        {"四国めたん",
         {{"ノーマル", 2},
          {"あまあま", 0},
          {"ツンツン", 6},
          {"セクシー", 4},
          {"ささやき", 36},
          {"ヒソヒソ", 37}}},
        {"ずんだもん",
         {{"ノーマル", 3},
          {"あまあま", 1},
          {"ツンツン", 7},
          {"セクシー", 5},
          {"ささやき", 22},
          {"ヒソヒソ", 38},
          {"ヘロヘロ", 75},
          {"なみだめ", 76}}},
        {"春日部つむぎ", {{"ノーマル", 8}}},
        {"雨晴はう", {{"ノーマル", 10}}},
        {"冥鳴ひまり", {{"ノーマル", 14}}}};
    ojson out = ojson::array();
    int n = 0;
    for (const auto& [name, styles] : list) {
        ojson sp = ojson::object();
        sp["name"] = name;
        // One digit completes the identifier, so it keeps its length for n from 0 to 9.
        sp["speaker_uuid"] = "00000000-0000-4000-8000-00000000000" + std::to_string(n++);
        ojson ss = ojson::array();
        // The braced name and value pairs become one JSON object per style.
        for (const auto& [sn, id] : styles)
            ss.push_back({{"name", sn}, {"id", id}, {"type", "talk"}});
        sp["styles"] = ss;
        sp["version"] = "0.14.0";
        out.push_back(sp);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 50021;
    // The bound leaves room for a value after the option, so a trailing --port without one is
    // ignored, as are unknown arguments.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--host")
            host = argv[++i];
        else if (std::string(argv[i]) == "--port")
            port = std::atoi(argv[++i]);
    }
    const char* log_path = std::getenv("PELMORA_VV_LOG");
    const char* fail = std::getenv("PELMORA_VV_FAIL_SYNTHESIS_AFTER");
    // -1 means that no failure was asked for; 0 makes every synthesis fail.
    const long fail_after = fail ? std::atol(fail) : -1;
    // The server handles requests on several threads, so the count is atomic and the log has a
    // lock.
    std::atomic<long> syntheses{0};
    std::mutex log_mu;
    httplib::Server svr;
    // Runs before a route is chosen, so requests to unknown paths are logged too. Returning
    // Unhandled lets the normal routing go on.
    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        if (log_path) {
            // The lock keeps lines whole. The file is opened and closed for each request, so a
            // test can read the line while the server is still running.
            std::lock_guard lock(log_mu);
            // The decoded text of a line follows a tab, so tests see exactly what arrived.
            std::ofstream(log_path, std::ios::app)
                << req.method << " " << req.path
                << (req.has_param("text") ? "\t" + req.get_param_value("text") : "") << "\n";
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get("/version", [](const httplib::Request&, httplib::Response& res) {
        // The inner quotes belong to the body, which is a JSON string.
        res.set_content("\"0.14.0\"", "application/json");
    });
    svr.Get("/speakers", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(pelmora::json_ascii(_speakers()), "application/json");
    });
    svr.Post("/audio_query", [](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("text") || !req.has_param("speaker")) {
            res.status = 422;
            return;
        }
        res.set_content(
            pelmora::json_ascii(_query(req.get_param_value("text"),
                                       std::atoi(req.get_param_value("speaker").c_str()))),
            "application/json");
    });
    svr.Post("/synthesis", [&](const httplib::Request& req, httplib::Response& res) {
        // The old count is compared: with N = 2 the first two requests see 0 and 1 and go on, and
        // the third sees 2 and fails. Requests with a bad body count as well.
        if (fail_after >= 0 && syntheses++ >= fail_after) {
            res.status = 500;
            return;
        }
        // Text that is not JSON, or a value of the wrong type, throws and is answered with 422
        // instead of a server error.
        try {
            res.set_content(_synthesis(ojson::parse(req.body)), "audio/wav");
        } catch (const std::exception&) {
            res.status = 422;
        }
    });
    // listen() blocks while the server runs and returns false if it cannot take the address, for
    // example when the port is in use.
    if (!svr.listen(host, port)) {
        std::cerr << "vv_engine: cannot listen on " << host << ":" << port << std::endl;
        return 1;
    }
    return 0;
}
