// The `rig` tool: the command line of the render pipeline.
#include <CLI/CLI.hpp>

#include "anim/credits.hpp"
#include "anim/render.hpp"
#include "anim/stage.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/files.hpp"

namespace render {

namespace {

// A usage error: the usage and the message on standard error, status 2.
int _usage(const CLI::App& app, const std::string& message) {
    // The usage text is built after the options are added, so it lists all of them; std::endl
    // flushes it before the process leaves with the status.
    std::cerr << app.help() << app.get_name() << ": error: " << message << std::endl;
    return 2;
}

}  // namespace

// Loads the folder, builds the layers it names, puts the caller's overrides on top and then
// replaces s.layers as a whole. The caller's paths therefore have to be in s.layers before this
// call; set afterwards, they would overwrite the merged result instead of taking part in it.
void use_character(Settings& s, const fs::path& dir) {
    character::Character c = character::load(dir);
    rig::Layers l = rig::Layers::of(c);
    // Each pair joins a path from the command line with the same field of the character. Only a
    // set path is copied: with --bangs alone, the bangs come from the option while the tint, the
    // bangs layer and the long hair stay the folder's.
    for (auto [given, own] :
         {std::pair(&s.layers.bangs, &l.bangs), std::pair(&s.layers.bangs_tint, &l.bangs_tint),
          std::pair(&s.layers.bangs_layer, &l.bangs_layer),
          std::pair(&s.layers.longhair, &l.longhair)})
        if (*given) *own = *given;
    // The fill is carried over without a test, since the assignment below would otherwise lose the
    // --fill choice.
    l.fill = s.layers.fill;
    // Whatever else s.layers held before, such as parts or under, is dropped here in favour of the
    // character's.
    s.layers = std::move(l);
    // Moved last, because the layers above are built from c. prepare later takes the mascot and
    // the matte from s.character, and plan_video the kinds of expressions.
    s.character = std::move(c);
}

namespace {

// The command line as given, before it becomes Settings.
struct ToolArgs {
    // Options that need no conversion write straight into this. CLI11 keeps references to the
    // bound fields, so the ToolArgs must stay in place until parsing is over.
    Settings s;
    std::vector<std::string> files, credit, sub_speakers;
    // An empty string means the option was not given; _settings turns it into an empty optional.
    std::string char_dir, lab, debug, bangs, bangs_tint, bangs_layer, longhair, emotions;
    // The first two are switches held as numbers: 0 is off and other values are on.
    int mouth_morph = 1, blink_smooth = 1, subtitle_width = subtitles::ROW_WIDTH;
    double gesture = 0.5, g_tilt = 1.0, g_shift = 1.0, g_face = 0.3, g_wander = 1.0;
    bool no_credit = false, preview = false;
    std::string alpha, stage;
    std::string subs = "none", sub_fill = "#ffffff", sub_outline = "#181818",
                sub_position = "bottom", sub_font;
};

// The inputs (character, voice, parts) and the main strengths.
void _add_input_options(CLI::App& app, ToolArgs& a) {
    // Only the presence of files is enforced here. How many there must be, 2 or 4, depends on
    // --char and --stage, so _usage_problem counts them after parsing.
    app.add_option("files", a.files,
                   "<部品フォルダ> <髪を取り除いた絵> <声.wav> <出力.mp4>。--char のときは "
                   "<声.wav> <出力.mp4> だけ")
        ->required();
    app.add_option("--char", a.char_dir,
                   "キャラフォルダ（make_char の出力。char.json の中の部品を全部使う）");
    app.add_option("--alpha", a.alpha,
                   "背景を透明にする: webm（VP9・透明つき）・mov（ProRes 4444）・png（連番の PNG の"
                   "フォルダと 音声.wav）。無ければ白い背景の mp4")
        ->check(CLI::IsMember({"webm", "mov", "png"}));
    app.add_option("--stage", a.stage,
                   "掛け合いの配置（json）。make_voice の掛け合いの声を、配置の話者ごとのキャラで"
                   "1本の動画にする。このときは <声.wav> <出力.mp4> だけ");
    app.add_flag("--preview", a.preview,
                 "手早い下見: 半分の大きさで、速い設定で作り、作りながら再生できる形（断片に分けた "
                 "mp4）で書く");
    app.add_option("--lab", a.lab);
    app.add_option("--fps", a.s.fps)->check(CLI::PositiveNumber);
    app.add_option("--motion", a.s.motion);
    app.add_option("--hair", a.s.hair);
    app.add_option("--seed", a.s.seed);
    app.add_option("--debug", a.debug);
    app.add_option("--fill", a.s.layers.fill, "髪の後ろに敷く絵")
        ->check(CLI::IsMember({"inpaint", "codex"}));
    app.add_option("--bangs", a.bangs, "前髪だけを取り除いた絵（Codex）。あれば前髪も揺らす");
    app.add_option("--bangs-tint", a.bangs_tint,
                   "前髪だけを緑に塗った絵（Codex）。前髪の範囲になる（--bangs と一緒に必須）");
    app.add_option("--bangs-amount", a.s.bangs_amount);
    app.add_option("--bangs-layer", a.bangs_layer,
                   "前髪パーツの画像（透明な背景）。無ければ元の絵の緑の所を切り抜く");
    app.add_option("--longhair", a.longhair,
                   "長い髪の部品フォルダ（試験14 pavoline の出力）。あれば "
                   "ボブの本体＋前の髪＋後ろ髪 で動かす");
    // The default in the help is computed on this machine and matches what rig_main stores before
    // parsing. With 1 the frames are drawn one after another on the calling thread; 0 or less
    // makes encode fall back to WORKERS().
    app.add_option(
        "--workers", a.s.workers,
        "動画の絵づくりを同時に進める数（既定 " + std::to_string(WORKERS()) + "。1＝順番に）");
    app.add_option("--emotions", a.emotions,
                   "台詞ごとの感情の json [{start, end, happy, fun, angry, "
                   "sad}]（秒・0〜1）。--char の表情の部品を使う");
}

// The mouth, blinks, gestures, credits and variety.
void _add_look_options(CLI::App& app, ToolArgs& a) {
    app.add_option("--mouth-mix", a.s.mouth.mix,
                   "形が変わるコマに入れる中間の絵の混ぜ具合（0＝入れない）");
    app.add_option("--mouth-lead", a.s.mouth.lead, "口の切り替えを声より何コマ早めるか");
    app.add_option("--mouth-smooth", a.s.mouth.smooth,
                   "形の移り変わりを前後に広げる幅（コマ。0＝使わない＝従来の切り替え。既定 0.8）");
    app.add_option("--mouth-dyn", a.s.mouth.dyn,
                   "声の大きさで開き具合を変える強さ（0〜1。0＝変えない）");
    app.add_option("--mouth-ghost", a.s.mouth.ghost,
                   "前後の口の残像を消す強さ（0〜1。--mouth-smooth と一緒に。0＝消さない）");
    app.add_option(
        "--mouth-morph", a.mouth_morph,
        "1＝形の間の途中の口を、混ぜずに変形で作る（既定。輪郭が二重にならない）。0＝混ぜる");
    app.add_option("--blink-smooth", a.blink_smooth,
                   "1＝まばたきを、開く・半分・閉じの間を変形でつないでなめらかに（既定）。0＝従来"
                   "の絵の切り替え");
    // The strength gates the four multipliers below: at 0 or less _settings passes none of them
    // on. plan_video also needs label rows before it applies gestures.
    app.add_option("--gesture", a.gesture,
                   "顔の向き・小首・うつむきなどの動きの強さ（既定 "
                   "0.5。0＝足さない。1＝試験22のB案で、おっとりでは少しオーバー。"
                   "2026-10-30 利用者が 0.3〜1.8 を見比べて 0.5 を選んだ）");
    app.add_option("--gesture-tilt", a.g_tilt, "ジェスチャーの傾きの倍率");
    app.add_option("--gesture-shift", a.g_shift, "頭ごとのずれの倍率（髪も一緒に動く）");
    app.add_option("--gesture-face", a.g_face,
                   "顔の中身だけを頭に対してずらす量の倍率（0＝頭ごとだけ）");
    app.add_option("--gesture-wander", a.g_wander,
                   "話していないときの、向きのゆるいさまよいの倍率");
    // An option bound to a vector would otherwise go on taking the words after it: in `--credit
    // text voice.wav out.mp4` the two files would become credits.
    app.add_option("--credit", a.credit,
                   "動画の最後に入れるクレジットの文字（何本でも）。無ければ、声の隣の "
                   "voice_info.json から、クレジットが必須の声のときだけ自動で入れる")
        ->allow_extra_args(false);  // one text per --credit
    app.add_flag("--no-credit", a.no_credit, "動画の最後のクレジットを入れない");
    app.add_option("--credit-sec", a.s.credit_sec, "クレジットを見せる秒数（既定 3）");
    // Has an effect only above 0, with emotions given and a character whose spec has expressions;
    // otherwise plan_video leaves the emotions as they are.
    app.add_option("--variety", a.s.variety,
                   "ふつうの台詞に、視線・真剣・微笑のバリエーションを自動で入れる強さ（0＝入れない"
                   "。1＝標準。--emotions "
                   "と、キャラの表情の部品が要る）");
    app.add_option("--blink-rate", a.s.blink_rate, "まばたきの頻度（倍率。1＝今まで、2＝約2倍）");
}

void _add_subtitle_options(CLI::App& app, ToolArgs& a) {
    // A CLI11 validator returns an empty string to accept and a message to refuse. It only checks
    // the text; the colour itself is parsed again in _usage_problem.
    const CLI::Validator colour(
        [](std::string& v) { return captions::parse_colour(v) ? "" : "色は #rrggbb で書く: " + v; },
        "#RRGGBB");
    app.add_option("--subtitles", a.subs,
                   "字幕: none（入れない・既定）・track（切り替え式の字幕トラック）・burn（絵に"
                   "焼き込む）。台詞の時間は --emotions（無ければ声の隣の emotions.json）から")
        ->check(CLI::IsMember({"none", "track", "burn"}));
    app.add_option("--subtitle-size", a.s.subtitle_style.size,
                   "焼き込む字の高さ（動画の高さに対する割合。既定 0.045。長すぎる行は縮める）")
        ->check(CLI::Range(0.01, 0.2));
    app.add_option("--subtitle-colour", a.sub_fill, "字の色（既定 #ffffff）")->check(colour);
    app.add_option("--subtitle-outline-colour", a.sub_outline, "縁取りの色（既定 #181818）")
        ->check(colour);
    app.add_option("--subtitle-outline", a.s.subtitle_style.outline_width,
                   "縁取りの太さ（字の高さに対する割合。既定 0.07。0＝縁取りなし）")
        ->check(CLI::Range(0.0, 0.3));
    app.add_option("--subtitle-position", a.sub_position,
                   "字幕の位置: bottom（下・既定）か top（上）")
        ->check(CLI::IsMember({"bottom", "top"}));
    // Unlike the style options, this shapes the cues themselves through cues_of, so it also acts
    // on a soft track and the WebVTT file.
    app.add_option("--subtitle-width", a.subtitle_width,
                   "字幕の1行の長さ（全角の字数。半角は半分。長い台詞は2行に折る）")
        ->check(CLI::Range(4, 80));
    app.add_option("--subtitle-speaker-colour", a.sub_speakers,
                   "話者ごとの字の色（名前=#rrggbb。何本でも）")
        ->allow_extra_args(false);
    app.add_option("--subtitle-font", a.sub_font, "字幕のフォント（既定 IPAexゴシック）");
}

// What the command line lacks or has wrong, in words; the subtitle style taken from it.
std::optional<std::string> _usage_problem(ToolArgs& a) {
    // Besides checking, this fills in the subtitle mode, the style and the output format, so it
    // has to run before _settings, which reads s.subtitles and indexes a.files by the counts
    // checked here.
    Settings& s = a.s;
    s.subtitles = a.subs == "track"  ? Subtitles::track
                  : a.subs == "burn" ? Subtitles::burn
                                     : Subtitles::none;
    // Dereferenced without a test because the validator has already refused bad text. Defaults are
    // not typed by the user, so a new default colour must be one parse_colour accepts.
    s.subtitle_style.fill = *captions::parse_colour(a.sub_fill);
    s.subtitle_style.outline = *captions::parse_colour(a.sub_outline);
    s.subtitle_style.top = a.sub_position == "top";
    if (!a.alpha.empty() && a.preview) return "--preview と --alpha は一緒に使えない";
    // Relies on the IsMember list of --alpha: a name added there must also be known to format_of.
    if (!a.alpha.empty()) s.format = *pelmora::format_of(a.alpha);
    if (a.preview) s.format = pelmora::Format::preview;
    if (!a.sub_font.empty()) s.subtitle_style.font = a.sub_font;
    for (const auto& sc : a.sub_speakers) {
        // Split at the last '=', so a name may contain one: `A=B=#ff0000` gives the speaker `A=B`
        // and the colour `#ff0000`.
        const size_t eq = sc.rfind('=');
        const auto c =
            eq == std::string::npos ? std::nullopt : captions::parse_colour(sc.substr(eq + 1));
        // Refuses a missing '=', a colour that does not parse and an empty name (eq is 0). A name
        // given twice keeps its last colour.
        if (!c || eq == 0) return "--subtitle-speaker-colour は 名前=#rrggbb で書く: " + sc;
        s.subtitle_style.speaker_fill[sc.substr(0, eq)] = *c;
    }
    if (!a.stage.empty() && (!a.char_dir.empty() || !a.alpha.empty()))
        return "--stage は --char・--alpha と一緒に使えない（キャラは配置が決める）";
    if (!a.stage.empty() && a.files.size() != 2)
        return "--stage のときは <声.wav> <出力.mp4> の2つ";
    // Leaves before the checks for a single character; a stage has two files and no --char, which
    // the four-file rule below would refuse.
    if (!a.stage.empty()) return std::nullopt;
    if (!a.char_dir.empty() && a.files.size() != 2)
        return "--char のときは <声.wav> <出力.mp4> の2つ";
    if (a.char_dir.empty() && a.files.size() != 4)
        return "<部品フォルダ> <髪を取り除いた絵> <声.wav> <出力.mp4> の4つ（または --char）";
    // Not asked with --char, where the folder may supply the bangs itself.
    if (!a.bangs_layer.empty() && a.bangs.empty() && a.char_dir.empty())
        return "--bangs-layer には --bangs と --bangs-tint "
               "も要る（前髪の下地と範囲がないと重ねられない）";
    return std::nullopt;
}

// The settings of a checked command line, its files read.
Settings _settings(ToolArgs& a) {
    // A reference into a, so the return at the end hands out a copy.
    Settings& s = a.s;
    // An empty path inside an optional would still count as set, and use_character would then
    // replace the character's own layer with it.
    auto opt = [](const std::string& v) {
        return v.empty() ? std::nullopt : std::optional<fs::path>(v);
    };
    // Built as a json object from the name and value pairs. When the strength is not above 0,
    // s.gesture stays null.
    if (a.gesture > 0)
        s.gesture = {{"strength", a.gesture},
                     {"tilt", a.g_tilt},
                     {"shift", a.g_shift},
                     {"face", a.g_face},
                     {"wander", a.g_wander}};
    s.mouth.morph = a.mouth_morph != 0;
    s.mouth.blink_smooth = a.blink_smooth != 0;
    s.lab = opt(a.lab);
    s.debug = opt(a.debug);
    // These four are set before use_character below, which keeps a path only if it is already
    // there.
    s.layers.bangs = opt(a.bangs);
    s.layers.bangs_tint = opt(a.bangs_tint);
    s.layers.bangs_layer = opt(a.bangs_layer);
    s.layers.longhair = opt(a.longhair);
    if (!a.stage.empty()) {
        s.wav = a.files[0];
        s.out_mp4 = a.files[1];
    } else if (!a.char_dir.empty()) {
        use_character(s, a.char_dir);
        s.wav = a.files[0];
        s.out_mp4 = a.files[1];
    } else {
        s.layers.parts = a.files[0];
        s.layers.under = a.files[1];
        s.wav = a.files[2];
        s.out_mp4 = a.files[3];
    }
    // read_lines throws unless the file is an array of objects with numeric start and end.
    if (!a.emotions.empty()) s.emotions = read_lines(a.emotions);
    if (s.subtitles != Subtitles::none) {
        // The lines' times: the emotions given, else those made with the voice.
        const fs::path beside = fs::absolute(s.wav).parent_path() / "emotions.json";
        // The file beside the voice serves only for the cue times; it is not stored in s.emotions,
        // so asking for subtitles does not by itself make the face change expression.
        if (!s.emotions && !fs::is_regular_file(beside))
            throw pelmora::InvalidArgument(
                "字幕には台詞の時間が要る（--emotions、または声の隣の emotions.json）");
        s.cues =
            subtitles::cues_of(s.emotions ? *s.emotions : read_lines(beside), a.subtitle_width);
    }
    // The voice is always checked, the label file only when one was named. Checking here reports a
    // wrong path before the longer work of preparing and encoding begins.
    for (const auto& p : {std::optional<fs::path>(s.wav), s.lab})
        if (p && !fs::is_regular_file(*p))
            throw pelmora::Error("ファイルが見つからない: " + p->string());
    // Texts given with --credit replace the ones looked up for the voice rather than adding to
    // them. If the list ends up empty, encode makes no closing card.
    if (!a.no_credit)
        s.credit_lines =
            a.credit.empty() ? credits::credits_for(credits::read_info(s.wav)) : a.credit;
    return s;
}

}  // namespace

// Runs in three stages: parsing, checking the combination of options, then reading files and
// rendering. The first two end early with their own status and touch no output.
int rig_main(int argc, char** argv) {
    CLI::App app{"キャラクターと声から、しゃべる動画を作る", "rig"};
    ToolArgs a;
    // Set before parsing, so that --workers can overwrite it.
    a.s.workers = WORKERS();
    _add_input_options(app, a);
    _add_look_options(app, a);
    _add_subtitle_options(app, a);
    // A result of 0 or more is an exit status and ends the run; a negative one means parsing went
    // through and the work goes on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    if (const auto problem = _usage_problem(a)) return _usage(app, *problem);
    // _settings and the rendering report failures by throwing, so both run inside guarded, whose
    // result becomes the exit status.
    return pelmora::guarded([&] {
        Settings s = _settings(a);
        if (a.stage.empty())
            make_video(std::move(s));
        else {
            // The layout needs s.wav, so it is read before s is moved away on the next line.
            const stage::Layout layout = stage::read_layout(a.stage, s.wav);
            stage::make_stage_video(std::move(s), layout);
        }
        return 0;
    });
}

}  // namespace render
