/*
 * Makes voice blocks through the VOICEVOX engine's HTTP interface, one WAV and one label file for
 * each line. blocks_voicevox uses an engine that already answers or starts one, resolves the
 * wanted voice once, then requests a query and its sound line by line. vv_lab works out the label
 * times from the same query that the sound was made from. These requests go through vv, which
 * turns a failed connection or an HTTP error into an Error, while vv_alive makes its own short
 * probe. The engine has to answer before vv_resolve can fetch the list of speakers.
 */
#include "voice/voicevox.hpp"

#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "voice/voice_wav.hpp"

namespace make_voice {

using pelmora::Error;

// Order matters twice in vv_style_for: an earlier key wins a tie in strength, and an earlier word
// is preferred among the styles a speaker has. Words match as parts of a style's name.
const std::vector<std::pair<std::string, std::vector<std::string>>> VV_STYLE = {
    {"happy",
     {"喜び", "わーい", "うきうき", "元気", "明るい", "たのしい", "楽々", "あまあま", "甘々"}},
    {"fun", {"たのしい", "楽々", "わーい", "うきうき", "喜び", "元気", "明るい"}},
    {"angry", {"怒り", "ツンギレ", "おこ", "不機嫌", "熱血", "ツンツン", "つよつよ"}},
    {"sad",
     {"悲しみ", "かなしみ", "哀しみ", "かなしい", "なみだめ", "泣き", "びえーん", "しっとり"}}};

// Keys and values are both encoded, so an "&" or "=" inside a spoken line cannot split the query.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& q) {
    std::string out;
    for (const auto& [k, v] : q)
        out += (out.empty() ? "" : "&") + pelmora::percent_encode(k, "", true) + "=" +
               pelmora::percent_encode(v, "", true);
    return out;
}

// The limit applies to connecting, reading and writing separately, so a whole call may take longer
// than limit.
std::string vv(const std::string& path, const std::optional<std::string>& data,
               const std::vector<std::pair<std::string, std::string>>& q,
               std::chrono::seconds limit) {
    httplib::Client cli(VV_HOST, VV_PORT);
    cli.set_connection_timeout(limit);
    cli.set_read_timeout(limit);
    cli.set_write_timeout(limit);
    // The target is form-encoded already; encoding it again would turn a space's "+" into "%2B".
    cli.set_url_encode(false);
    const std::string target = path + "?" + form_encode(q);
    // Just "/speakers" without data is fetched with GET. "/audio_query" carries everything in its
    // target and is still a POST, with no body.
    const bool post = data.has_value() || path != "/speakers";
    httplib::Result res =
        post ? (data ? cli.Post(target, *data, "application/json") : cli.Post(target))
             : cli.Get(target);
    if (!res)
        throw Error("VOICEVOX に繋がらない（" + path + ": " + httplib::to_string(res.error()) +
                    "）");
    if (res->status >= 400)
        throw Error("VOICEVOX がエラーを返した（" + path + ": HTTP " + std::to_string(res->status) +
                    "）");
    return res->body;
}

// Does not use vv, which would send a POST to this path and throw while the engine is down. The
// one-second timeouts keep the start-up loop moving.
bool vv_alive() {
    httplib::Client cli(VV_HOST, VV_PORT);
    cli.set_connection_timeout(std::chrono::seconds(1));
    cli.set_read_timeout(std::chrono::seconds(1));
    auto res = cli.Get("/version");
    return res && res->status < 400;
}

std::optional<fs::path> vv_engine_path() {
    std::vector<fs::path> cands;
    // The environment variable is tried first, but a path in it that does not exist falls through
    // to the usual install places.
    if (const char* e = std::getenv("VOICEVOX_ENGINE"); e && *e) cands.emplace_back(e);
    cands.emplace_back("/Applications/VOICEVOX.app/Contents/Resources/vv-engine/run");
    if (const char* h = std::getenv("HOME"); h && *h)
        cands.push_back(fs::path(h) / "Applications/VOICEVOX.app/Contents/Resources/vv-engine/run");
    if (const char* l = std::getenv("LOCALAPPDATA"); l && *l)
        cands.push_back(fs::path(l) / "Programs/VOICEVOX/vv-engine/run.exe");
    for (const auto& c : cands) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    return std::nullopt;
}

// Returns null when an engine already answers, so the caller holds, and later stops, just an
// engine started here.
std::unique_ptr<pelmora::proc::Child> vv_start() {
    if (vv_alive()) return nullptr;
    const auto path = vv_engine_path();
    if (!path)
        throw Error(std::string("VOICEVOX が見つからない。") + VV_DOWNLOAD +
                    " から入れるか、環境変数 VOICEVOX_ENGINE にエンジンの場所を書く");
    auto child = std::make_unique<pelmora::proc::Child>(
        std::vector<std::string>{path->string(), "--host", VV_HOST, "--port",
                                 std::to_string(VV_PORT)},
        pelmora::proc::Options{.out = pelmora::proc::Out::discard});
    // 120 rounds with half a second between them give the engine about a minute, plus the time the
    // probes take. The loop ends early if the process has exited.
    for (int i = 0; i < 120; ++i) {
        if (vv_alive()) return child;
        if (!child->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    child->terminate();
    throw Error("VOICEVOX のエンジンが起動しなかった");
}

// spec may be a style id, a speaker's name, or "name/style". A name alone takes the speaker's
// first style.
Voice vv_resolve(const std::string& spec) {
    const ojson speakers = pelmora::parse_json(vv("/speakers"), "VOICEVOX の声の一覧");
    auto styles_of = [](const ojson& sp) {
        std::vector<Style> out;
        for (const auto& st : sp["styles"])
            out.emplace_back(st["name"].get<std::string>(), st["id"].get<int>());
        return out;
    };
    const bool digits = !spec.empty() && std::all_of(spec.begin(), spec.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        // An id of more than nine digits becomes -1 instead of risking an overflow in std::stoll.
        // A number that matches no style is then tried as a speaker's name.
        const long long id = spec.size() > 9 ? -1 : std::stoll(spec);
        for (const auto& sp : speakers)
            for (const auto& st : styles_of(sp))
                if (st.second == id) return {sp["name"].get<std::string>(), st, styles_of(sp)};
    }
    const size_t slash = spec.find('/');
    const std::string name = spec.substr(0, slash);
    const std::optional<std::string> style =
        slash == std::string::npos ? std::nullopt : std::optional(spec.substr(slash + 1));
    std::string all;
    for (const auto& sp : speakers) {
        // Names are gathered on the way so that the error at the end can list the speakers there
        // are.
        all += (all.empty() ? "" : "・") + sp["name"].get<std::string>();
        if (sp["name"] != name) continue;
        const auto styles = styles_of(sp);
        if (styles.empty()) throw Error("VOICEVOX の " + name + " にスタイルが無い");
        if (!style) return {name, styles.front(), styles};
        std::string names;
        for (const auto& st : styles) {
            if (st.first == *style) return {name, st, styles};
            names += (names.empty() ? "" : "・") + st.first;
        }
        throw pelmora::InvalidArgument("VOICEVOX の " + name + " にスタイル「" + *style +
                                       "」は無い（ある: " + names + "）");
    }
    throw pelmora::InvalidArgument("VOICEVOX に「" + name + "」はいない（いる: " + all + "）");
}

// Picks the strongest of the four emotions in VV_STYLE and looks for a style to suit it. Other
// emotion keys in the line have no effect here.
Style vv_style_for(const ojson& line, const Style& base, const std::vector<Style>& styles) {
    std::string best;
    int strength = -1;
    for (const auto& [key, words] : VV_STYLE) {
        const int v = line.contains(key) ? line[key].get<int>() : 0;
        // The strict comparison leaves a tie with the earlier entry: happy 50 and fun 50 choose
        // happy.
        if (v > strength) strength = v, best = key;
    }
    if (strength >= EMO_MIN) {
        for (const auto& [key, words] : VV_STYLE) {
            if (key != best) continue;
            // Words form the outer loop, so their order beats the engine's order of styles: for
            // happy, a speaker with あまあま and then 元気 gets 元気, which stands earlier in the list.
            for (const auto& w : words)
                for (const auto& st : styles)
                    if (st.first.find(w) != std::string::npos) return st;
        }
    }
    // Reached when the emotion is too weak or the speaker has no style to match it.
    return base;
}

// Lengths are rounded to whole frames and t counts frames. Start and end both come from t, so each
// row begins exactly where the one before it ended and rounding to label units does not add up.
std::vector<LabUnits> vv_lab(const ojson& q, bool upspeak) {
    std::vector<LabUnits> rows;
    long long t = 0;
    auto add = [&](const std::string& ph, double s) {
        // In the default rounding mode a half goes to the even number: 2.5 frames become 2. A
        // sound that rounds to no frames gets no row.
        const long long n = static_cast<long long>(std::nearbyint(s * FRAME));
        if (n <= 0) return;
        rows.push_back({static_cast<long long>(std::nearbyint(t / FRAME * 1e7)),
                        static_cast<long long>(std::nearbyint((t + n) / FRAME * 1e7)), ph});
        t += n;
    };
    // A null or other non-number counts as a length of 0, which add then drops.
    auto num = [](const ojson& v) { return v.is_number() ? v.get<double>() : 0.0; };
    add("pau", num(q.value("prePhonemeLength", ojson(0.0))));
    for (const auto& ap : q.value("accent_phrases", ojson::array())) {
        const ojson& moras = ap["moras"];
        for (const auto& m : moras) {
            if (m.contains("consonant") && m["consonant"].is_string() &&
                !m["consonant"].get<std::string>().empty())
                add(m["consonant"].get<std::string>(),
                    num(m.value("consonant_length", ojson(0.0))));
            add(m["vowel"].get<std::string>(), num(m["vowel_length"]));
        }
        // A question whose last mora has a pitch above 0 gets that vowel once more, for UPSPEAK
        // seconds. It must come before the phrase's pause to keep the rows in spoken order.
        if (upspeak && ap.value("is_interrogative", false) && !moras.empty() &&
            num(moras.back()["pitch"]) > 0)
            add(moras.back()["vowel"].get<std::string>(), UPSPEAK);
        if (ap.contains("pause_mora") && ap["pause_mora"].is_object())
            add("pau", num(ap["pause_mora"]["vowel_length"]));
    }
    add("pau", num(q.value("postPhonemeLength", ojson(0.0))));
    return rows;
}

void blocks_voicevox(const std::vector<ojson>& lines, const std::string& spec,
                     const fs::path& blocks, const std::string& name) {
    // An engine this run started is stopped when the run ends, however it ends.
    const std::unique_ptr<pelmora::proc::Child> engine = vv_start();
    const Voice voice = vv_resolve(spec);
    pelmora::make_dirs(blocks);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = lines[i]["text"].get<std::string>();
        const Style st = vv_style_for(lines[i], voice.base, voice.styles);
        const std::string id = std::to_string(st.second);
        std::string query, wav;
        try {
            query = vv("/audio_query", std::nullopt, {{"text", text}, {"speaker", id}});
            // The query is sent back just as it was received, so the sound is made from the very
            // lengths that vv_lab reads below.
            wav = vv("/synthesis", query, {{"speaker", id}});
        } catch (const Error& e) {  // which line failed, for the user to mend or shorten it
            throw Error(std::to_string(i + 1) + " 番目の台詞「" + pelmora::first_chars(text, 30) +
                        "」で: " + e.what());
        }
        const fs::path stem = blocks / (std::to_string(i) + "-" + name);
        // Appending to a copy of stem, not replacing an extension, keeps a name with a dot whole:
        // "a.b" gives "0-a.b.wav".
        pelmora::write_file_atomic(fs::path(stem) += ".wav", wav);
        const auto rows = vv_lab(pelmora::parse_json(query, "VOICEVOX の答え"));
        pelmora::write_file_atomic(fs::path(stem) += ".lab", lipsync::lab_text(rows));

        std::string say = "  VOICEVOX " + voice.speaker + "/" + st.first + ": " + text;
        const WavData w = parse_wav(wav, (fs::path(stem) += ".wav").string());
        // Label times are in units of 100 ns, 1e7 to a second. A sound of 2.500 s with a last end
        // of 24960000 differs by +0.004 s, which is over the limit and is added to the message;
        // the run goes on.
        const double d = w.seconds() - (rows.empty() ? 0.0 : rows.back().end / 1e7);
        if (std::abs(d) > 0.002) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%+.3f", d);
            say += std::string("  （声と時刻表の長さが ") + buf + "秒 違う）";
        }
        pelmora::say(say);
    }
}

}  // namespace make_voice
