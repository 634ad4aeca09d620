/*
 * Turns parsed script lines into one voice track with labels, emotion spans and subtitles, calling
 * an engine only when the blocks on disk no longer match the lines and voices. The command line
 * settles the voice, or takes the speakers of a dialogue script, and calls make_voice. The
 * one-voice form wraps its voice in a single unnamed Speaker; an empty name on the first speaker
 * is what later code reads as "not a dialogue". make_voice brings the blocks up to date, joins
 * them in script order into a Joined, and derives sound, labels, emotions and subtitles from that
 * one value, so they share one clock.
 */
#include "voice/make_voice.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "lipsync/subtitles.hpp"
#include "lipsync/timing.hpp"
#include "voice/voice_wav.hpp"
#include "voice/voicepeak.hpp"
#include "voice/voicevox.hpp"

namespace make_voice {

using pelmora::Error;

namespace {

// A time rounded to 3 decimals, as a real number.
double _round3(double v) {
    // Going through text gives the double nearest to a three-decimal number, which prints short in
    // JSON: 1.23456 becomes "1.235" and then 1.235.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::strtod(buf, nullptr);
}

// Seconds to label units, 1e7 to the second: 0.6 becomes 6000000. Rounding to nearest matters
// because a bare cast would cut a product that lands just under a whole number down by one unit.
long long _units(double seconds) {
    return static_cast<long long>(std::nearbyint(seconds * 1e7));
}

// `f` must hold exactly one conversion that takes a double, as "%.1f" does; output past 63
// characters is cut off.
std::string _fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Records compare as data: key order does not matter.
bool _same(const ojson& a, const ojson& b) {
    // Reparsing as plain nlohmann::json puts both sides into objects sorted by key, so
    // {"a":1,"b":2} equals {"b":2,"a":1}. Array order still counts: swapping two script lines
    // makes the records differ.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The voice of every line joined.
struct Joined {
    // The running clock while joining, so it holds the start of the next line; at the end, the
    // total length.
    double seconds = 0;
    std::string frames;  // the sound's bytes
    // Times are on the joined track, not relative to the block a row came from.
    std::vector<lipsync::LabUnits> rows;
    // One object per line in script order, with times in seconds and strengths from 0 to 1.
    ojson emotions = ojson::array();
    WavData first;  // the first block, whose format every block must have
    std::vector<std::pair<size_t, size_t>> line_rows;  // each line's rows [begin, end)
};

// The blocks joined with `gap` seconds of silence and a "pau" row between lines, each line's
// span and emotions recorded.
Joined _join_blocks(const std::vector<Line>& lines,
                    const std::function<fs::path(size_t, const char*)>& block, double gap) {
    Joined j;
    double& t = j.seconds;
    std::string& frames = j.frames;
    std::vector<lipsync::LabUnits>& rows = j.rows;
    ojson& emotions = j.emotions;
    WavData& first = j.first;
    for (size_t i = 0; i < lines.size(); ++i) {
        const WavData w = read_wav(block(i, ".wav"));
        if (i == 0) first = w;
        // Frames are appended as raw bytes under the first block's header, so a block of another
        // rate, channel count or sample width would play at the wrong speed or as noise.
        if (w.rate != first.rate || w.channels != first.channels || w.width != first.width)
            throw Error("声のブロックの形式がそろっていない（" + block(i, ".wav").string() + ": " +
                        std::to_string(w.rate) + " Hz・" + std::to_string(w.channels) + " ch・" +
                        std::to_string(8 * w.width) + " bit、最初のブロック: " +
                        std::to_string(first.rate) + " Hz・" + std::to_string(first.channels) +
                        " ch・" + std::to_string(8 * first.width) + " bit）");
        const double dur = w.seconds();
        // Rounded afresh from the clock for each line, so rounding errors do not add up along the
        // script. With the clock at 2.6 s, a block row from 0 to 5000000 becomes 26000000 to
        // 31000000.
        const long long shift = _units(t);
        const size_t begin = rows.size();
        for (auto r : lipsync::read_lab_units(block(i, ".lab")))
            rows.push_back({r.start + shift, r.end + shift, r.ph});
        j.line_rows.emplace_back(begin, rows.size());
        ojson e = ojson::object();
        // Only the recorded values are rounded; t itself keeps its full precision.
        e["start"] = _round3(t);
        e["end"] = _round3(t + dur);
        e["text"] = lines[i]["text"];
        if (lines[i].contains("speaker")) e["speaker"] = lines[i]["speaker"];
        // Each key is written, as 0.0 where the tag did not set it, so _say_made can index them
        // without a check. A tag strength of 50 is stored as 0.5.
        for (const auto& k : EMO_KEYS)
            e[k] = lines[i].contains(k) ? lines[i][k].get<int>() / 100.0 : 0.0;
        emotions.push_back(e);
        frames += w.frames;
        t += dur;
        // The last line gets no gap, so the track ends with its sound: three lines have two gaps.
        // With a gap of 0 the row is still added, its start equal to its end.
        if (i + 1 < lines.size()) {
            rows.push_back({_units(t), _units(t + gap), "pau"});
            // Whole sample frames are counted before multiplying by the frame size, so the silence
            // cannot end in the middle of a frame and shift the bytes after it. A gap of 0.5 s at
            // 24000 Hz, mono, 2 bytes a sample is 12000 frames or 24000 bytes.
            frames.append(
                static_cast<size_t>(static_cast<long long>(gap * w.rate)) * w.channels * w.width,
                '\0');
            t += gap;
        }
    }
    return j;
}

// What was made, and each line's time and emotions.
void _say_made(const fs::path& out, const std::string& who, double seconds, const ojson& emotions) {
    pelmora::say((out / "voice.wav").string() + "（" + _fmt("%.1f", seconds) + "秒・" + who +
                 "）・voice.lab・emotions.json・字幕（voice.srt・voice.vtt）");
    for (const auto& e : emotions) {
        std::string s = "  " + _fmt("%5.1f", e["start"].get<double>()) + "〜" +
                        _fmt("%5.1f", e["end"].get<double>()) + "秒  " +
                        e["text"].get<std::string>() + "  ";
        // Emotions at zero are left out, so a line with only happy at 0.5 ends in "happy=0.5" and
        // a line without a tag ends after its text.
        std::string marks;
        for (const auto& k : EMO_KEYS)
            if (e[k].get<double>() != 0)
                marks += (marks.empty() ? "" : " ") + k + "=" + _fmt("%.1f", e[k].get<double>());
        pelmora::say(s + marks);
    }
}

// The label rows of one speaker of a dialogue: its own lines' rows, a pause over everyone else's.
std::vector<lipsync::LabUnits> _rows_of(const Joined& j, const std::vector<Line>& lines,
                                        const std::string& speaker) {
    // Gap rows are copied for whoever is asked for, so the result spans the same time as the full
    // label. With rows a a, pau, b b b, the speaker of the first line gets a a pau pau, and the
    // speaker of the second gets pau pau b b b.
    std::vector<lipsync::LabUnits> out;
    size_t next = 0;  // the first row not yet placed
    for (size_t i = 0; i < lines.size(); ++i) {
        // The spans were recorded by _join_blocks by line index, so `lines` must be the same list
        // that was joined.
        const auto [begin, end] = j.line_rows[i];
        out.insert(out.end(), j.rows.begin() + static_cast<long>(next),
                   j.rows.begin() + static_cast<long>(begin));  // the gap before the line
        // Another speaker's line shrinks to one pause from its first row's start to its last row's
        // end. A block without label rows has no times to take, so nothing is added for it.
        if (lines[i].value("speaker", "") == speaker)
            out.insert(out.end(), j.rows.begin() + static_cast<long>(begin),
                       j.rows.begin() + static_cast<long>(end));
        else if (begin < end)
            out.push_back({j.rows[begin].start, j.rows[end - 1].end, "pau"});
        next = end;
    }
    return out;
}

// The voices used, as voice_info.json records them: the first voice at the top (what a reader
// of one voice takes), every voice of a dialogue in "voices".
ojson _info(const std::vector<Speaker>& speakers) {
    ojson info = ojson::object();
    info["engine"] = engine_name(speakers[0].engine);
    info["voice"] = speakers[0].voice;
    // One unnamed voice: the record stops here and has no "voices" key. Reading speakers[0] relies
    // on make_voice having refused an empty list.
    if (speakers[0].name.empty()) return info;
    ojson voices = ojson::array();
    for (const auto& sp : speakers) {
        ojson v = ojson::object();
        v["speaker"] = sp.name;
        v["engine"] = engine_name(sp.engine);
        v["voice"] = sp.voice;
        if (!sp.character.empty()) v["character"] = sp.character;
        voices.push_back(v);
    }
    info["voices"] = voices;
    return info;
}

// What the block record vouches for: the voice (or the speakers) and the lines.
ojson _wanted(const std::vector<Speaker>& speakers, const std::vector<Line>& lines) {
    // The three forms use different keys, so changing from one voice to a dialogue, or from one
    // engine to the other, cannot match the old record. Gap and subtitle width are left out
    // because they act only after the blocks exist.
    ojson wanted = ojson::object();
    if (!speakers[0].name.empty()) {
        ojson sps = ojson::array();
        // The character folder is not part of the record: it is not handed to the engines, so
        // changing it leaves the blocks usable.
        for (const auto& sp : speakers)
            sps.push_back(ojson{{"name", sp.name}, {"engine", sp.engine}, {"voice", sp.voice}});
        wanted["speakers"] = sps;
    } else if (speakers[0].engine == "voicepeak") {
        wanted["narrator"] = speakers[0].voice;
    } else {
        wanted["engine"] = "VOICEVOX";
        wanted["voice"] = speakers[0].voice;
    }
    // Whole records, emotions included, so editing a tag's strength counts as a change just as
    // editing the text does.
    wanted["lines"] = lines;
    return wanted;
}

}  // namespace

void make_voice(const std::vector<Line>& lines, const fs::path& out, const std::string& engine,
                const std::string& voice, const std::string& name, double gap, int subtitle_width) {
    // Leaving the Speaker's name empty selects the one-voice path: blocks directly under "blocks",
    // `name` as their stem and no files per speaker.
    make_voice(lines, {Speaker{.engine = engine, .voice = voice}}, out, name, gap, subtitle_width);
}

void make_voice(const std::vector<Line>& lines, const std::vector<Speaker>& speakers,
                const fs::path& out, const std::string& name, double gap, int subtitle_width) {
    // This check and those that follow run before the output folder is touched, so a refused call
    // leaves earlier results as they were.
    if (speakers.empty()) throw Error("声がない");
    for (const auto& sp : speakers)
        if (sp.engine != "voicevox" && sp.engine != "voicepeak")
            throw pelmora::InvalidArgument("道具は VOICEVOX か VoicePeak（指定: " + sp.engine +
                                           "）");
    if (lines.empty()) throw Error("台本に台詞がない");
    const bool dialogue = !speakers[0].name.empty();
    // Each speaker's lines, in order (one unnamed voice speaks them all).
    std::vector<std::vector<size_t>> said(speakers.size());
    // Lines spoken by A, B, A give (0,0), (1,0), (0,1), while `said` holds {0,2} and {1}.
    std::vector<std::pair<size_t, size_t>> where(lines.size());  // (speaker, its k-th line)
    for (size_t i = 0; i < lines.size(); ++i) {
        // Outside a dialogue the search does not run and k stays 0, the one voice.
        size_t k = 0;
        while (dialogue && k < speakers.size() && speakers[k].name != lines[i].value("speaker", ""))
            ++k;
        // k can reach the end only when a dialogue's search found no such name, since the list is
        // not empty.
        if (k == speakers.size()) throw Error(std::to_string(i + 1) + " 番目の台詞の話者がいない");
        where[i] = {k, said[k].size()};
        said[k].push_back(i);
    }
    // VoicePeak is driven through its window; where that cannot be done nothing is written.
    const bool vp = std::any_of(speakers.begin(), speakers.end(),
                                [](const Speaker& sp) { return sp.engine == "voicepeak"; });
    // Null when no speaker uses VoicePeak; *kit below is reached only for a voicepeak speaker, in
    // which case vp was true.
    const std::unique_ptr<voicepeak::Kit> kit = vp ? voicepeak::make_kit() : nullptr;
    pelmora::make_dirs(out);
    const fs::path blocks = out / "blocks", record_path = out / "台本の控え.json";
    const ojson wanted = _wanted(speakers, lines);
    // A dialogue keeps each speaker's blocks in a folder of its own, named by the speaker.
    auto folder = [&](size_t k) { return dialogue ? blocks / std::to_string(k) : blocks; };
    auto stem = [&](size_t k) { return dialogue ? speakers[k].name : name; };
    // The path of line i's block, numbered within its speaker's lines. For lines by A, B, A the
    // third is blocks/0/1-A.wav; with one voice named "voice" it is blocks/2-voice.wav. The
    // engines get just the folder and stem, so the files they make must follow this same
    // numbering.
    auto block = [&](size_t i, const char* ext) {
        const auto [k, nth] = where[i];
        return folder(k) / (std::to_string(nth) + "-" + stem(k) + ext);
    };
    // Blocks are reused only while the record vouches for them: the record is removed before
    // any block is deleted or made, and written again once every block of the run exists.
    const bool vouched = fs::exists(record_path) && _same(pelmora::read_json(record_path), wanted);
    // A matching record does not prove that the files are still there. One missing .wav makes all
    // blocks again, not just that one.
    bool all_there = true;
    for (size_t i = 0; i < lines.size(); ++i) all_there = all_there && fs::exists(block(i, ".wav"));
    if (!vouched || !all_there) {
        // If an engine throws halfway, the record is already gone, so the next run does not take a
        // partial set for a finished one.
        fs::remove(record_path);
        fs::remove_all(blocks);
        // With one voice the block folder's parent is `out`, so VoicePeak's project file lies
        // outside "blocks" and needs its own removal; a dialogue's projects lie inside and go with
        // it.
        fs::remove(out / (name + ".vpp"));
        for (size_t k = 0; k < speakers.size(); ++k) {
            // A speaker without lines needs no engine call, yet later still gets a label file of
            // pauses and an empty emotions list.
            if (said[k].empty()) continue;
            // Kept in script order, so a line's position here equals the second number in `where`.
            std::vector<Line> mine;
            for (size_t i : said[k]) mine.push_back(lines[i]);
            if (speakers[k].engine == "voicepeak")
                blocks_voicepeak(*kit, mine, speakers[k].voice, folder(k), stem(k));
            else
                blocks_voicevox(mine, speakers[k].voice, folder(k), stem(k));
        }
        pelmora::write_file_atomic(record_path, pelmora::json_indent(wanted, 1));
    }

    // Joining runs whether the blocks are new or reused, which is how a changed gap takes effect
    // without making any sound again.
    const Joined j = _join_blocks(lines, block, gap);
    const ojson& emotions = j.emotions;
    pelmora::write_file_atomic(
        out / "voice.wav",
        pelmora::wav_bytes(j.frames, j.first.rate, j.first.channels, j.first.width));
    pelmora::write_file_atomic(out / "voice.lab", lipsync::lab_text(j.rows));
    pelmora::write_file_atomic(out / "emotions.json", pelmora::json_indent(emotions, 1));
    if (dialogue)
        for (const auto& sp : speakers) {
            // Entries keep their times on the whole track, so a speaker's list lines up with
            // voice.wav. Reading a missing key through a const json is undefined, so a dialogue's
            // lines must carry "speaker", which parse_script sets.
            ojson own = ojson::array();
            for (const auto& e : emotions)
                if (e["speaker"] == sp.name) own.push_back(e);
            pelmora::write_file_atomic(out / ("voice_" + sp.name + ".lab"),
                                       lipsync::lab_text(_rows_of(j, lines, sp.name)));
            pelmora::write_file_atomic(out / ("emotions_" + sp.name + ".json"),
                                       pelmora::json_indent(own, 1));
        }
    const std::vector<subtitles::Cue> cues = subtitles::cues_of(emotions, subtitle_width);
    pelmora::write_file_atomic(out / "voice.srt", subtitles::srt(cues));
    pelmora::write_file_atomic(out / "voice.vtt", subtitles::vtt(cues));
    pelmora::write_file_atomic(out / "voice_info.json", pelmora::json_line(_info(speakers)));

    // A dialogue reads like "A＝VOICEVOX x・B＝VoicePeak y"; one voice has no name in front.
    std::string who;
    for (const auto& sp : speakers)
        who += (who.empty() ? "" : "・") + (dialogue ? sp.name + "＝" : "") +
               engine_name(sp.engine) + " " + sp.voice;
    _say_made(out, who, j.seconds, emotions);
}

int make_voice_main(int argc, char** argv) {
    CLI::App app{
        "台本から声（voice.wav・voice.lab・emotions.json・voice_info.json）と字幕（voice.srt・"
        "voice.vtt）を作る。\n"
        "\n"
        "使い方: make_voice 台本.txt 出力フォルダ [--engine voicevox|voicepeak] [--char "
        "キャラフォルダ]\n"
        "\n"
        "道具: VOICEVOX（エンジンを HTTP で使う）か VoicePeak。--engine、台本の「# "
        "道具:」の順に決まり、\n"
        "どちらも無ければ VOICEVOX。\n"
        "声: --voice / --narrator、台本の「# VOICEVOXの声:」/「# 声:」、--char の 声.json "
        "の順に決まる。\n"
        "  声.json の例: {\"VOICEVOX\": \"四国めたん/ノーマル\", \"VoicePeak\": \"女性1\"}\n"
        "\n"
        "台本: 1 行が 1 台詞。空行と「#」で始まる行は飛ばす。\n"
        "  # 道具: VOICEVOX\n"
        "  # VOICEVOXの声: ずんだもん/あまあま\n"
        "  [喜び50 楽しみ30] 本当ですか？\n"
        "  [視線右小80] ちょっと考えます。\n"
        "行頭の [ ] に感情と強さ（0〜100）を書くと、表情と声のスタイルに効く。\n"
        "\n"
        "掛け合い: 話者を頭に書き、台詞の行頭に話者の名前とコロンを書く。\n"
        "  # 話者 めたん: キャラ=めたん 声=VOICEVOX/四国めたん/ノーマル\n"
        "  # 話者 ずんだ: キャラ=ずんだ 声=VOICEVOX/ずんだもん\n"
        "  めたん: [喜び50] こんにちは。\n"
        "  ずんだ：こんにちはなのだ。\n"
        "話者ごとに voice_名前.lab と emotions_名前.json も作る（rig --stage が使う）。\n"
        "読み間違える言葉はひらがなで書く。\n"
        "\n"
        "同じ台本・道具・声なら前に作ったブロックを使い回す（--gap だけの変更も使い回す）。",
        "make_voice"};
    // An empty string stands for an option not given; opt below turns it into nullopt for pick.
    std::string script, out, char_dir, engine, voice, narrator;
    double gap = GAP;
    int subtitle_width = subtitles::ROW_WIDTH;
    app.add_option("script", script, "台本（テキスト）")->required();
    app.add_option("out", out, "出力フォルダ")->required();
    // transform replaces the input with the listed spelling, so "VoicePeak" arrives as
    // "voicepeak", the id the rest of the code compares with.
    app.add_option("--engine", engine,
                   "声を作る道具。台本の「# 道具:」より優先（どちらも無ければ voicevox）")
        ->transform(CLI::IsMember({"voicevox", "voicepeak"}, CLI::ignore_case));
    app.add_option("--char", char_dir,
                   "キャラフォルダ。中の 声.json（{\"VOICEVOX\": …, \"VoicePeak\": …}）の声を使う");
    app.add_option(
        "--voice", voice,
        "VOICEVOX の声（キャラ名、または キャラ名/スタイル名）。台本の「# VOICEVOXの声:」より優先");
    app.add_option(
        "--narrator", narrator,
        "VoicePeak の声（女性1・女性2・女性3・女の子・男性1〜3）。台本の「# 声:」より優先");
    // A negative gap would become a huge byte count when _join_blocks casts it to size_t.
    app.add_option("--gap", gap, "台詞の間の無音（秒）")->check(CLI::NonNegativeNumber);
    app.add_option("--subtitle-width", subtitle_width,
                   "字幕の1行の長さ（全角の字数。半角は半分。長い台詞は2行に折る）")
        ->check(CLI::Range(4, 80));
    // A result of 0 or more is an exit code to return at once; a negative one means carry on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        Script s = parse_script(script);
        if (s.lines.empty()) throw Error("台本に台詞がない");
        if (!s.speakers.empty()) {
            if (!engine.empty() || !voice.empty() || !narrator.empty() || !char_dir.empty())
                throw pelmora::InvalidArgument(
                    "掛け合いの台本では、声とキャラは台本の「# 話者」の行で決まる（--engine・"
                    "--voice・--narrator・--char は使えない）");
            // Character folders as written are relative to the script's folder.
            for (auto& sp : s.speakers)
                if (!sp.character.empty())
                    sp.character = fs::absolute(fs::path(script).parent_path() / sp.character)
                                       .lexically_normal()
                                       .string();
            // The character folders, now absolute, go into voice_info.json, where a path relative
            // to the script would have lost its base.
            make_voice(s.lines, s.speakers, out, "voice", gap, subtitle_width);
            return 0;
        }
        auto opt = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); };
        const auto [eng, chosen] =
            pick(opt(engine), opt(voice), opt(narrator), s.head,
                 char_dir.empty() ? std::nullopt : std::optional<fs::path>(char_dir));
        make_voice(s.lines, out, eng, chosen, "voice", gap, subtitle_width);
        return 0;
    });
}

}  // namespace make_voice
