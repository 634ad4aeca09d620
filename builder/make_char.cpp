/*
 * Builds a character folder from one base picture and then judges the result. build is the spine:
 * it settles the hair type, has drawings made in batches through run_codex, cuts parts from them,
 * writes char.json and ends with quality_gate. Each batch is planned from what the one before it
 * left on disk, so their order is fixed. Files in the character folder are the shared state: an
 * existing drawing, hair record or parts.json counts as finished work and is not asked for again.
 * make_char_main only turns the command line into Options and the gate's verdict into an exit
 * code.
 */
#include "builder/make_char.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "anim/rig.hpp"
#include "builder/bangs.hpp"
#include "builder/codex.hpp"
#include "builder/expressions.hpp"
#include "builder/longhair.hpp"
#include "builder/parts_lib.hpp"
#include "builder/prompts.hpp"
#include "builder/tune_fade.hpp"
#include "checks/quality_gate.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/drawings.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/matte.hpp"
#include "common/memory.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"
#include "lipsync/parts.hpp"

namespace make_char {

using builder::Request;
using pelmora::Error;
using pelmora::ojson;

namespace {

// The description of an expression name, from whichever table holds it.
const std::string& _shape(const std::string& name) {
    // The tables are walked through pointers and their entries bound by reference, so the returned
    // string belongs to the table and is not a copy. If a name stood in two tables, the earlier
    // table would win.
    for (const auto* t : {&prompts::EXPR, &prompts::EXPR_EXTRA, &prompts::EXPR_VARIETY})
        for (const auto& [k, d] : *t)
            if (k == name) return d;
    // build looks up every name before it touches the disk, so an unknown one ends the run before
    // any drawing is asked for.
    throw pelmora::InvalidArgument("知らない表情: " + name);
}

// The base picture, checked before anything is asked for (its size from the header, before
// it is decoded).
cv::Mat _checked_base(const fs::path& p) {
    const cv::Size size = pelmora::checked_size(p, pelmora::MAX_BASE_SIDE, "元の絵");
    // The shorter side decides: a picture of 1200×60 is refused although it is wide enough.
    if (std::min(size.width, size.height) < 64)
        throw pelmora::InvalidArgument("元の絵が小さすぎる（" + std::to_string(size.width) + "×" +
                                       std::to_string(size.height) +
                                       "。縦横とも 64 ピクセル以上）: " + p.string());
    // A decoding failure is rethrown as a bad argument, so the message names the file and the
    // formats to hand in.
    try {
        return pelmora::read_rgb(p);
    } catch (const Error&) {
        throw pelmora::InvalidArgument("元の絵を読めない（PNG・JPEG・WebP の絵を渡す）: " +
                                       p.string());
    }
}

}  // namespace

// Order matters here, since the result sets the order of the requests in the batches: basic names,
// then extras, then the chosen variations.
std::vector<std::string> expression_list(bool expressions, bool extra,
                                         const std::vector<std::string>& variety) {
    std::vector<std::string> out;
    // A repeated name keeps its first place, so a variation given twice on the command line is
    // drawn once. The linear search is enough for lists this short.
    auto add = [&](const std::string& n) {
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    for (const auto& n : drawings::BASIC_EXPRESSIONS) add(n);
    // The basic names are returned even with expressions off. build still uses them to find
    // expression drawings already in the folder and passes them to finish_brows.
    if (!expressions) return out;
    if (extra)
        for (const auto& n : drawings::EXTRA_EXPRESSIONS) add(n);
    for (const auto& n : variety) add(n);
    return out;
}

// Starts one thread per missing drawing, waits for all of them, and only then reports, so one
// failure does not stop the others. A file that already exists counts as done without being opened
// here.
void run_codex(const std::vector<Request>& requests) {
    // The pointers refer into requests, which the caller keeps alive until the threads have been
    // joined.
    std::vector<const Request*> todo;
    for (const auto& r : requests)
        if (!fs::exists(r.out)) todo.push_back(&r);
    if (todo.empty()) return;
    pelmora::say("Codex: " + std::to_string(todo.size()) + " 枚（作り済み " +
                 std::to_string(requests.size() - todo.size()) + " 枚は飛ばす）");
    // Folders are made here, on one thread, before any worker writes into them.
    for (const Request* r : todo) pelmora::make_dirs(r->out.parent_path());
    // One slot per drawing, sized before the threads start. Each worker writes only its own slot,
    // so no lock is needed; an empty slot means success.
    std::vector<std::string> failed(todo.size());
    std::vector<std::thread> workers;
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // Everything else is captured by reference, which holds only because the threads are joined
    // within this function.
    for (size_t i = 0; i < todo.size(); ++i)
        workers.emplace_back([&, i] {
            const Request& r = *todo[i];
            // An exception that left a thread's function would terminate the whole program, so
            // each one is turned into text in the slot.
            try {
                codex_gen::generate(r.prompt, r.out, r.refs);
                // A reply that is no picture is a failed drawing, not a crash of a later step.
                try {
                    pelmora::read_rgb(r.out);
                } catch (const Error&) {
                    // The unreadable file has to go, because its mere existence would make the
                    // next run skip this drawing. The error_code form keeps a failing removal from
                    // throwing.
                    std::error_code ec;
                    fs::remove(r.out, ec);
                    failed[i] = "絵として読めない答え";
                }
            } catch (const std::exception& e) {
                failed[i] = e.what();
                // An exception with an empty message would otherwise look like a success.
                if (failed[i].empty()) failed[i] = "?";
            }
        });
    // The slots may be read only after this point; the joins make the workers' writes visible
    // here.
    for (auto& w : workers) w.join();
    std::string done;
    for (const Request* r : todo)
        if (fs::exists(r->out)) done += " " + r->out.filename().string();
    if (!done.empty()) pelmora::say("  できた:" + done);
    int k = 0;
    std::string first, list;
    for (size_t i = 0; i < todo.size(); ++i) {
        if (failed[i].empty()) continue;
        // The first failure in request order is quoted, not the first one in time.
        if (k++ == 0) first = failed[i];
        list += "\n  " + todo[i]->out.filename().string();
    }
    if (k == 0) return;
    // A known usage limit takes the place of the single error text, since it explains the whole
    // batch better than one drawing's message.
    const auto limit = codex_gen::codex_limit();
    const std::string reason = limit ? "Codex の利用上限（" + *limit + "）"
                                     : "描けなかった（" + pelmora::first_chars(first, 120) + "）";
    // Finished drawings stay on disk when this is thrown. If 3 of 10 fail, the same command run
    // again asks for those 3 alone.
    throw BatchFailed(
        std::to_string(k) + " 枚が" + reason +
        "。時間をおいて同じコマンドをもう一度打てば、描き終わった絵は飛ばして続きから作る:" + list);
}

// The text file under codex is the memory of the choice. A given type overwrites it, so a later
// run with auto follows the last explicit choice instead of asking again.
std::string hair_type(const fs::path& C, const fs::path& base, const std::string& given) {
    const fs::path file = C / "codex" / "髪型.txt";
    if (given != "auto") {
        pelmora::write_file_atomic(file, given + "\n");
        return given;
    }
    if (!fs::exists(file)) {
        // If the question throws, nothing has been written yet, and the next run asks again.
        std::string answer = codex_gen::ask_codex(prompts::HAIR_QUESTION, {base});
        // The cast to unsigned char matters: toupper is undefined for negative values, which the
        // bytes of Japanese text become where char is signed.
        std::transform(answer.begin(), answer.end(), answer.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        // An answer with none of the three words falls back to loose hair.
        std::string kind = "loose";
        // The order of the words decides when several occur: "Loose, not short" gives loose,
        // because LOOSE is looked for before SHORT.
        for (const char* w : {"TIED", "LOOSE", "SHORT"})
            if (answer.find(w) != std::string::npos) {
                kind = w;
                std::transform(kind.begin(), kind.end(), kind.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                break;
            }
        pelmora::write_file_atomic(file, kind + "\n");
        pelmora::say("髪型（Codex の判断）: " + kind +
                     "（答え: " + pelmora::quoted(pelmora::first_chars(answer, 60)) + "）");
    }
    // A fresh answer and an old record both come back through the file. The trim removes the
    // newline written with it, without which the comparison with "tied" would fail.
    return pelmora::trim(pelmora::read_file(file));
}

// The first batch: the mouth and eye drawings (unless the parts exist), the picture without
// the long hair (cut at the root for tied hair), without the bangs, and the bangs and the long
// hair painted.
std::vector<Request> _first_batch(const fs::path& codex, const fs::path& base_p, bool mouth_eyes,
                                  bool root) {
    // Finished parts make the mouth and eye drawings unnecessary, even if the drawings themselves
    // have been deleted since.
    std::vector<Request> b1;
    if (mouth_eyes) {
        for (const auto& [k, d] : prompts::MOUTH)
            b1.push_back(
                {prompts::with_shape(prompts::MOUTH_PROMPT, d), codex / (k + ".png"), {base_p}});
        for (const auto& [k, d] : prompts::EYES)
            b1.push_back(
                {prompts::with_shape(prompts::EYES_PROMPT, d), codex / (k + ".png"), {base_p}});
    }
    // Asked for with short hair too: build hands this picture to the rig whatever the hair type.
    b1.push_back({root ? prompts::NO_LONGHAIR_ROOT : prompts::NO_LONGHAIR,
                  codex / drawings::no_long_hair(root),
                  {base_p}});
    b1.push_back({prompts::NO_BANGS, codex / drawings::NO_BANGS, {base_p}});
    b1.push_back({prompts::TINT_BANGS, codex / drawings::TINT_BANGS, {base_p}});
    // Also needed for short hair, since _hair_parts reads it before it looks at the type.
    b1.push_back({root ? prompts::TINT_LONGHAIR_ROOT : prompts::TINT_LONGHAIR,
                  codex / drawings::tint_long_hair(root),
                  {base_p}});
    return b1;
}

// The figure's matte, in the parts folder.
constexpr const char* MATTE_FILE = "切り抜き.png";

// char.json of a build, in its key order: the parts found, the hair, the expressions' kinds
// (none when expressions were not made) and the brows.
ojson _char_json(const std::string& hair, bool has_bangs, bool long_hair,
                 const std::optional<ojson>& kinds, const std::optional<ojson>& brows) {
    // Only tied hair is cut at the root. Short hair is recorded with the chin cut as well, which
    // has no effect in quality_gate because its long-hair entry is null.
    const bool root = hair == "tied";
    const std::string codex = "codex/";
    ojson j = ojson::object();
    using namespace character;
    j[BASE] = "基準.png";
    j[MOUTH_EYES] = "部品/口目";
    j[UNDER_HAIR] = codex + drawings::no_long_hair(root);
    // A part that the character lacks is written as null rather than left out. Both branches must
    // have the type ojson for the conditional to compile.
    j[BANGS] = has_bangs ? ojson{{NO_BANGS, codex + drawings::NO_BANGS},
                                 {TINT, codex + drawings::TINT_BANGS},
                                 {LAYER, "部品/前髪.png"}}
                         : ojson(nullptr);
    j[LONG_HAIR] = long_hair ? ojson("部品/長い髪") : ojson(nullptr);
    j[HAIR] = hair;
    j[CUT] = root ? CUT_ROOT : CUT_CHIN;
    // Unlike the hair parts, the expressions key is missing altogether when none were made.
    if (kinds) {
        ojson e = ojson::object();
        // Must name the same picture that _second_batch drew the expressions from: the one without
        // bangs if there are bangs, else the base.
        e[SOURCE] = has_bangs ? codex + drawings::NO_BANGS : "基準.png";
        e[UNDER_BANGS] = has_bangs;
        e[KINDS] = *kinds;
        // The laugh settings refer to both of these expressions, so they are written only when
        // both were made.
        if (kinds->contains("にっこり") && kinds->contains("喜び"))
            e[LAUGH] = {{"にっこりの割合", 0.7}, {"大笑いのしきい値", 0.8}};
        j[EXPRESSIONS] = e;
    }
    j[BROWS] = brows ? *brows : ojson(nullptr);
    j[MATTE] = std::string("部品/") + MATTE_FILE;
    return j;
}

namespace {

// Which hair parts the character has: bangs where the tint drawing is green, long hair where
// the split drawing has its two hues.
struct HairParts {
    bool bangs, long_hair;
};
// Decides by the share of painted pixels, so a few stray coloured dots do not count as hair. Both
// tint drawings must exist, whatever the options say.
HairParts _hair_parts(const cv::Mat& base, const fs::path& codex, const std::string& hair,
                      bool no_bangs) {
    const double area = static_cast<double>(base.cols) * base.rows;
    // The drawing is aligned to the base first, because the mask compares the two pictures pixel
    // by pixel.
    const cv::Mat tint = lipsync::align(base, pelmora::read_rgb(codex / drawings::TINT_BANGS));
    // More than 0.3% of the picture must be marked: over 3000 pixels for a base of 1000×1000. The
    // option no_bangs overrules the count.
    const bool has_bangs =
        cv::countNonZero(rig::Rig::green_mask(base, tint)) > 0.003 * area && !no_bangs;
    const cv::Mat hair_tint =
        lipsync::align(base, pelmora::read_rgb(codex / drawings::tint_long_hair(hair == "tied")));
    // The two masks are joined before counting, so a pixel in both counts once. The bar is 1%, or
    // over 10000 pixels of a 1000×1000 base; hair of type short has no such part whatever was
    // painted.
    const bool long_hair =
        hair != "short" &&
        cv::countNonZero(parts_lib::hue_mask(base, hair_tint, 60) |
                         parts_lib::hue_mask(base, hair_tint, 120)) > 0.01 * area;
    pelmora::say(std::string("前髪: ") + (has_bangs ? "あり" : "なし") +
                 " / 長い髪: " + (long_hair ? "あり" : "なし"));
    return {has_bangs, long_hair};
}

// The second batch of drawings (from the picture without bangs when there are bangs), with the
// plans of the bangs and long-hair parts it draws for.
struct SecondBatch {
    std::vector<Request> requests;
    // Both plans are kept past the drawing step because the finishing step needs the same boxes
    // and masks that the requests were made with. Each is empty when the character lacks the part.
    std::optional<bangs::Plan> bangs;
    std::optional<longhair::Plan> hair;
};
// Can run only after the first batch, whose picture without bangs is the source for most of what
// is asked here when there are bangs.
SecondBatch _second_batch(const fs::path& C, const cv::Mat& base, const ojson& info,
                          const HairParts& has, bool root,
                          const std::optional<std::vector<std::string>>& expressions) {
    const fs::path codex = C / "codex", nb = codex / drawings::NO_BANGS;
    // The one face that brows and expressions are drawn from, so that they all fit the same
    // picture.
    const fs::path face = has.bangs ? nb : C / "基準.png";
    SecondBatch b;
    if (has.bangs) {
        // The eyes are drawn again without bangs. They go into a folder of their own because their
        // file names are the same as in the first batch.
        for (const auto& [k, d] : prompts::EYES)
            b.requests.push_back({prompts::with_shape(prompts::EYES_PROMPT, d),
                                  codex / drawings::NO_BANGS_FOLDER / (k + ".png"),
                                  {nb}});
        b.bangs = bangs::build_bangs(C, base, info);
        b.requests.push_back(b.bangs->request);
    }
    if (has.long_hair) {
        b.hair = longhair::build_longhair_crops(C, base, info, root);
        // The requests are copied, so the plan stays whole for build to use later.
        b.requests.insert(b.requests.end(), b.hair->requests.begin(), b.hair->requests.end());
    }
    // Both brow file names depend on whether there are bangs, matching the face they are drawn
    // from.
    b.requests.push_back({prompts::TINT_BROWS, codex / drawings::tint_brows(has.bangs), {face}});
    b.requests.push_back({prompts::NO_BROWS, codex / drawings::no_brows(has.bangs), {face}});
    // Empty when expressions are off; the brow drawings above are asked for either way.
    if (expressions)
        for (const auto& n : *expressions)
            b.requests.push_back({prompts::with_shape(prompts::EXPR_PROMPT, _shape(n)),
                                  codex / drawings::expression(n),
                                  {face}});
    return b;
}

}  // namespace

// Each step reads files that the steps before it wrote, so the order cannot be changed freely. A
// failed batch throws out of here before char.json is written.
bool build(const fs::path& base_path, const fs::path& C, const Options& o) {
    // The expression list, the folders, the base picture.
    const std::vector<std::string> names = expression_list(o.expressions, o.extra, o.variety);
    // Called only for its exception; the descriptions are looked up again when the requests are
    // made.
    for (const auto& n : names) _shape(n);
    // The result is dropped: this call refuses a bad picture before any folder is created.
    _checked_base(base_path);
    const fs::path codex = C / "codex", parts = C / "部品", base_p = C / "基準.png";
    pelmora::make_dirs(codex);
    pelmora::make_dirs(parts);
    // The copy is made once. A later run keeps it even if base_path names another picture, so the
    // base stays the one that the existing drawings were made from.
    if (!fs::exists(base_p)) pelmora::write_file_atomic(base_p, pelmora::read_file(base_path));
    // The copy may come from an earlier run, so it is checked in its own right.
    const cv::Mat base = _checked_base(base_p);
    // The hair.
    const std::string hair = hair_type(C, base_p, o.hair);
    const bool root = hair == "tied";
    pelmora::say(std::string("長い髪の切り方: ") + (root              ? "根本（結んだ髪）"
                                                    : hair == "short" ? "なし（短い髪）"
                                                                      : "あご（下ろした長い髪）"));
    // The first batch of drawings, then the mouth and eye parts.
    const fs::path parts_json = parts / "口目" / "parts.json";
    // parts.json marks the mouth and eye parts as built. While it is missing, their drawings are
    // requested here and cut into parts on the next line.
    run_codex(_first_batch(codex, base_p, !fs::exists(parts_json), root));
    if (!fs::exists(parts_json)) lipsync::build_parts(base_p, codex, parts / "口目");
    // The rig, and which hair parts the character has.
    const ojson info = pelmora::read_json(parts_json);
    const fs::path under = codex / drawings::no_long_hair(root);
    // The first rig checks the picture behind the hair; of it the build keeps only the chin line
    // (a rig holds a dozen full-size layers).
    const double chin = rig::Rig(parts / "口目", under).base().chin;
    const HairParts has = _hair_parts(base, codex, hair, o.no_bangs);
    // The second batch, then the expressions' brows painted.
    const SecondBatch b2 = _second_batch(C, base, info, has, root,
                                         o.expressions ? std::optional(names) : std::nullopt);
    run_codex(b2.requests);
    std::vector<Request> b3;
    // Goes by the files rather than the options, so expression drawings left by an earlier run get
    // their brows painted even with expressions off. With none there the batch is empty and
    // run_codex returns at once.
    for (const auto& n : names)
        if (const fs::path e = codex / drawings::expression(n); fs::exists(e))
            b3.push_back({prompts::TINT_BROWS, codex / drawings::expression_brows(n), {e}});
    run_codex(b3);
    // The parts.
    const fs::path nb = codex / drawings::NO_BANGS;
    // This rig also takes the picture without bangs and the tint drawing, so it is built only when
    // there are bangs.
    if (b2.bangs) {
        const rig::Rig second(parts / "口目", under, "inpaint", nb, codex / drawings::TINT_BANGS);
        bangs::finish_bangs(C, base, second, b2.bangs->target, b2.bangs->box);
    }
    if (b2.hair)
        longhair::finish_longhair(C, base, info, b2.hair->green, b2.hair->blue, b2.hair->crops,
                                  chin, root);
    // An empty value tells the expression and brow steps that there is no picture without bangs.
    const std::optional<fs::path> face_raw = has.bangs ? std::optional(nb) : std::nullopt;
    ojson kinds;
    // kinds stays null when expressions are off, and _char_json is then given no value at all
    // instead of that null.
    if (o.expressions) kinds = expressions::finish_expressions(C, base, face_raw, info, names);
    pelmora::make_dirs(parts / "眉");
    const std::optional<ojson> brows = expressions::finish_brows(C, base, face_raw, info, names);
    // The figure apart from the background, for videos with transparency.
    pelmora::write_image(parts / MATTE_FILE, matte::of_picture(base, matte::face_boxes(info)));
    const ojson j = _char_json(hair, has.bangs, has.long_hair,
                               o.expressions ? std::optional(kinds) : std::nullopt, brows);
    ::quality_gate::forget_restore_record(C);  // an old text must never come back over this one
    // Written after all the parts, so the paths it names are in place by the time it appears.
    character::write(C, j);
    pelmora::say("できた: " + (C / character::CHAR_JSON).string());
    // The quality gate.
    return !o.gate || quality_gate(C);
}

// Inside this namespace the name means this function, so the checking code's namespace of the same
// name is reached with a leading ::.
bool quality_gate(const fs::path& C) {
    // Prepared ahead of the try block because the failure message quotes it.
    const std::string command =
        pelmora_env::command_text(pelmora_env::tool_cmd("quality_gate", {C.string()}));
    ::quality_gate::Checked r;
    // Any standard exception from tuning or checking becomes a plain "not passed", so the finished
    // parts stay and the gate can be run again alone.
    try {
        const ojson j = character::read(C);
        // Tuning needs long hair, the chin cut and no recorded seam width. _char_json writes no
        // width, while a later call of the gate alone keeps one that is already there.
        if (character::present(j, character::LONG_HAIR) &&
            j.value(character::CUT, "") == character::CUT_CHIN &&
            !j.contains(character::SEAM_WIDTH)) {
            pelmora::say("");
            pelmora::say("── 首の横線の幅を自動で選ぶ（tune_fade）──");
            tune_fade::main(C);
        }
        pelmora::say("");
        pelmora::say("── 品質ゲート（元の絵との比較）──");
        // Runs after the tuning so that it judges the result with the chosen seam.
        r = ::quality_gate::check(C);
    } catch (const std::exception& e) {
        pelmora::say(std::string("⚠ 品質ゲートを動かせなかった（") + e.what() +
                     "）＝完成扱いにしない。あとで " + command + " を実行すること");
        return false;
    }
    std::string line;
    // The measured numbers are joined into one line with full-width spaces and shown whether the
    // check passes or not.
    for (const auto& [k, v] : r.numbers.items())
        line += "\u3000" + k + " " + ::quality_gate::number_text(v);
    pelmora::say(line + "\u3000（確認用の絵: " + (C / "確認_品質ゲート.jpg").string() + "）");
    for (const auto& p : r.problems) pelmora::say("   " + p);
    // The verdict rests on the list of problems alone; the numbers are only for the reader.
    if (r.problems.empty()) {
        pelmora::say("品質ゲート: ✅ 合格");
        return true;
    }
    pelmora::say("品質ゲート: ❌ 不合格（上の問題を直して、" +
                 pelmora_env::command_text(pelmora_env::tool_cmd("quality_gate", {})) +
                 " を通すまで、完成扱いにしない）");
    return false;
}

// Maps the outcome to exit codes: 0 when build returns true, 2 when the gate did not pass.
int make_char_main(int argc, char** argv) {
    pelmora::hand_back_freed_blocks();
    CLI::App app{
        "1枚の絵からキャラフォルダ（部品と char.json）を作る。\n"
        "使い方: make_char 基準の絵 キャラフォルダ [--hair auto|tied|loose|short] …\n"
        "描き終わった絵は飛ばすので、止まったら同じコマンドをもう一度打てば続きから作る。",
        "make_char"};
    // The default "auto" must be one of the values that the check on --hair accepts and the one
    // that hair_type compares with.
    std::string base, dir, variety_keys, hair = "auto";
    bool no_expressions = false, variety = false, no_bangs = false, no_variety = false,
         no_gate = false, no_extra = false;
    app.add_option("base", base)->required();
    app.add_option("char_dir", dir)->required();
    app.add_flag("--no-expressions", no_expressions,
                 "表情（喜び・怒り・悲しみ）の部品を作らない（既定は作る。Codex 3枚）");
    app.add_option("--variety-keys", variety_keys,
                   "ふつうの顔のバリエーションのうち、これだけ作る（カンマ区切り 例: "
                   "視線右,視線左,視線右小,視線左小）");
    app.add_flag(
        "--variety", variety,
        "ふつうの顔のバリエーション8種（視線右・左・右小・左小・下・上・真剣・微笑）を全部作る（Cod"
        "ex "
        "16枚）。指定しないときは、標準の視線4種（右・左・右小・左小。Codex 8枚）だけ作る");
    app.add_flag("--no-bangs", no_bangs,
                 "前髪の部品を作らない（額を出した髪型・男性など。生え際の髪が別に動いて、かつらの"
                 "ように見えるのを防ぐ）");
    app.add_flag("--no-variety", no_variety, "ふつうの顔のバリエーションを作らない");
    app.add_flag("--no-gate", no_gate,
                 "できたあとの品質ゲート（首の横線の自動調整＋元の絵との比較）を走らせない");
    app.add_flag("--no-extra-expressions", no_extra,
                 "追加の表情（驚き・照れ・にっこり・ジト目）を作らない（既定は作る。Codex 8枚）");
    app.add_option("--hair", hair,
                   "髪型。auto＝Codex "
                   "に絵を見せて判断（既定）／tied＝結んだ髪（ツインテール・ポニーテール。根本から"
                   "部品に）／"
                   "loose＝下ろした長い髪（あごで切る。根本で切ると頭の髪まで取れて坊主頭になる）／"
                   "short＝長い髪の部品なし")
        ->check(CLI::IsMember({"auto", "tied", "loose", "short"}));
    // A result of zero or more ends the program with that code; a negative one means that the run
    // goes on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        Options o{.expressions = !no_expressions,
                  .hair = hair,
                  .extra = !no_extra,
                  .no_bangs = no_bangs,
                  .gate = !no_gate};
        // The options are ranked: named keys win over --variety, and that wins over --no-variety.
        // With both of the last two given, all variations are made.
        if (!variety_keys.empty()) {
            for (const auto& k : pelmora::split(variety_keys, ',')) {
                const std::string name = pelmora::trim(k);
                // Names are trimmed first, so spaces after the commas do no harm. Only names from
                // the variation table pass, and the error lists them all.
                const bool known =
                    std::any_of(prompts::EXPR_VARIETY.begin(), prompts::EXPR_VARIETY.end(),
                                [&](const auto& e) { return e.first == name; });
                if (!known) {
                    std::string all;
                    for (const auto& [n, d] : prompts::EXPR_VARIETY)
                        all += (all.empty() ? "" : "・") + n;
                    throw pelmora::InvalidArgument("--variety-keys に知らない名前「" + name +
                                                   "」（使える名前: " + all + "）");
                }
                // Repeats may enter here; expression_list drops them later.
                o.variety.push_back(name);
            }
        } else if (variety) {
            for (const auto& [n, d] : prompts::EXPR_VARIETY) o.variety.push_back(n);
        } else if (!no_variety) {
            o.variety = prompts::STD_VARIETY;
        }
        return build(base, dir, o) ? 0 : 2;
    });
}

}  // namespace make_char
