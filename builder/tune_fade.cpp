/*
 * Picks the seam width for hair cut at the chin by trying candidates and counting horizontal
 * stripes in each result. For each width, with line patching on and then off, a child process runs
 * the rebuild tool, and the composite left in the character folder is compared with the base
 * picture around the chin. The setting with the fewest stripes is rebuilt once more and then
 * written to the character's settings. The rebuild command assembles the layers from drawings
 * already on disk and draws nothing. All trials share one output folder, so they must run one
 * after another.
 */
#include "builder/tune_fade.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "anim/rig.hpp"
#include "builder/longhair.hpp"
#include "checks/quality_gate.hpp"
#include "common/character.hpp"
#include "common/cli.hpp"
#include "common/error.hpp"
#include "common/image.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace tune_fade {

using pelmora::Error;
using pelmora::ojson;

namespace {

const fs::path PARTS = fs::path("部品") / "口目";

double _chin(const fs::path& C) {
    return rig::chin_line(pelmora::read_json(C / PARTS / "parts.json"));
}

std::string _patch_text(bool patch) {
    return patch ? "あり" : "なし";
}

// The rebuild as a child process (its settings hold for its own run only).
void _rebuild_child(const fs::path& C, int fade_px, bool patch) {
    std::vector<std::string> args = {C.string(), "--fade-px", std::to_string(fade_px)};
    // Only switching the patch off needs a flag. The blur is not passed on, so every trial runs
    // with the default one.
    if (!patch) args.push_back("--no-seam-patch");
    const auto r = pelmora::proc::run(pelmora_env::tool_cmd("rebuild_longhair", args),
                                      {.merge = true, .env = pelmora_env::child_env()});
    // A failed trial throws and ends the whole tuning, which leaves the stored width and patch
    // setting as they were. The message carries the last 300 characters of the child's output.
    if (r.status != 0)
        throw Error("長い髪を組み立て直せなかった（幅 " + std::to_string(fade_px) + "px・線の補修" +
                    _patch_text(patch) +
                    "）: " + pelmora::last_chars(pelmora::trim(r.output), 300));
}

}  // namespace

void rebuild(const fs::path& C, const longhair::Seam& seam) {
    const ojson spec = character::read(C);
    // Any cut other than CUT_ROOT is handled as the chin cut from here on.
    const bool root = spec.value(character::CUT, "") == character::CUT_ROOT;
    const cv::Mat base = pelmora::read_rgb(C / "基準.png");
    const fs::path pj = C / PARTS / "parts.json";
    if (!fs::is_regular_file(pj)) throw Error("口と目の部品（parts.json）が無い: " + pj.string());
    const ojson info = pelmora::read_json(pj);
    const double chin = rig::chin_line(info);
    const longhair::Plan plan = longhair::build_longhair_crops(C, base, info, root);
    // Nothing is drawn here: without the layers drawn on the crops there is nothing to assemble.
    std::string missing;
    // Names are collected over all requests, so one error lists every absent drawing.
    for (const auto& r : plan.requests)
        if (!fs::is_regular_file(r.out)) missing += " " + r.out.filename().string();
    // An empty plan also leaves the list of missing files empty, so without this check it would go
    // on to finish_longhair.
    if (plan.requests.empty())
        throw Error("塗り分けた絵に長い髪が見つからない: " + longhair::folder(C, root).string());
    if (!missing.empty())
        throw Error("長い髪の絵が無い（make_char で描かせてから組み立て直す）: " +
                    longhair::folder(C, root).string() + " の" + missing);
    longhair::finish_longhair(C, base, info, plan.green, plan.blue, plan.crops, chin, root, seam);
    pelmora::say("組み立て直した: " + (C / "部品" / "長い髪").string() +
                 "（切り方=" + (root ? "根本" : "あご") + "・あご下 " +
                 std::to_string(root ? 0 : seam.fade_px) + "px まで本体は元の髪）");
}

int rebuild_longhair_main(int argc, char** argv) {
    CLI::App app{
        "codex/ にある絵から、長い髪の部品（部品/長い髪/）を組み立て直す（Codex は使わない）。\n"
        "使い方: rebuild_longhair キャラフォルダ [--fade-px N] [--no-seam-patch] [--seam-blur N]",
        "rebuild_longhair"};
    std::string dir;
    // Left unset unless given on the command line, so that Seam's own defaults stay in force.
    std::optional<int> fade_px, seam_blur;
    bool no_patch = false;
    app.add_option("char_dir", dir)->required();
    app.add_option("--fade-px", fade_px);
    app.add_flag("--no-seam-patch", no_patch, "切り替えの行の薄い線に元の髪を戻す処理を使わない");
    app.add_option("--seam-blur", seam_blur, "切り替えをぼかす幅（px・奇数。既定15）");
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        longhair::Seam seam;
        if (fade_px) seam.fade_px = *fade_px;
        if (no_patch) seam.patch = false;
        // Setting the lowest bit makes an even width the next odd one: 14 becomes 15, and 15 stays
        // 15.
        if (seam_blur) seam.blur = *seam_blur | 1;
        rebuild(dir, seam);
        return 0;
    });
}

// Looks only at rows from 80 above the chin to 260 below it, cut to the base picture. A chin at
// 500.7 in a picture of 1000 rows gives rows 420 to 759. The composite must have those rows too,
// since the range is clamped by the base alone. Fewer than two rows count as 0.
long stripe_score(const cv::Mat& composite, const cv::Mat& base, double chin) {
    const int y0 = std::max(0, static_cast<int>(chin) - 80),
              y1 = std::min(base.rows, static_cast<int>(chin) + 260);
    if (y1 - y0 < 2) return 0;
    return cv::countNonZero(quality_gate::stripes(quality_gate::level(composite.rowRange(y0, y1)),
                                                  quality_gate::level(base.rowRange(y0, y1)), 1));
}

// The rebuild has to come first, because it replaces the composite that is read next.
long score(const fs::path& C, int fade_px, bool patch) {
    _rebuild_child(C, fade_px, patch);
    const cv::Mat comp = pelmora::read_rgb(C / "部品" / "長い髪" / "重ねた結果.png");
    return stripe_score(comp, pelmora::read_rgb(C / "基準.png"), _chin(C));
}

Setting choose(const std::vector<Setting>& scored) {
    if (scored.empty()) throw Error("調べる幅が無い");
    const Setting* best = &scored[0];
    // On equal scores a patched setting replaces an unpatched one, otherwise the earlier one
    // stays. With 50 and 60 both patched at 12 points and 50 unpatched at 12, the patched 50 wins.
    for (const Setting& s : scored)
        if (s.score < best->score || (s.score == best->score && s.patch && !best->patch)) best = &s;
    return *best;
}

void main(const fs::path& C, const std::vector<int>& cands) {
    const ojson spec = character::read(C);
    if (!character::present(spec, character::LONG_HAIR) ||
        spec.value(character::CUT, "") != character::CUT_CHIN) {
        pelmora::say("下ろした長い髪の部品が無いので、調整しない");
        return;
    }
    std::vector<Setting> scored;
    for (bool patch : {true, false})
        for (int w : cands) {
            const long s = score(C, w, patch);
            char width[16];
            std::snprintf(width, sizeof width, "%3d", w);
            pelmora::say(std::string("  幅 ") + width + "px・線の補修" + _patch_text(patch) +
                         ": 横筋 " + std::to_string(s) + " 点");
            scored.push_back({w, patch, s});
        }
    const Setting best = choose(scored);
    // The folder still holds the last trial, so the chosen setting is built again before it is
    // recorded.
    _rebuild_child(C, best.width, best.patch);
    // Read afresh, so that anything written to the settings during the trials is kept.
    ojson j = character::read(C);
    j[character::SEAM_WIDTH] = best.width;
    j[character::SEAM_PATCH] = best.patch;
    character::write(C, j);
    pelmora::say("→ 幅 " + std::to_string(best.width) + "px・線の補修" + _patch_text(best.patch) +
                 " にした（char.json）");
}

int tune_fade_main(int argc, char** argv) {
    CLI::App app{
        "下ろした長い髪の、首の切り替えの幅を選ぶ（横筋が一番少ない幅と線の補修を char.json "
        "に書く）",
        "tune_fade"};
    std::string dir, list = "50,60,70,80,90,100,110,130";
    app.add_option("char", dir)->required();
    app.add_option("--candidates", list);
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        std::vector<int> cands;
        for (const auto& item : pelmora::split(list, ',')) {
            const std::string t = pelmora::trim(item);
            size_t used = 0;
            int v = 0;
            try {
                v = std::stoi(t, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // The whole item must be a number: "12px" stops after 2 of 4 characters and is
            // refused. An empty item needs its own test, since its length equals the 0 characters
            // used.
            if (t.empty() || used != t.size())
                throw pelmora::InvalidArgument("--candidates は整数をカンマで区切って書く: " + t);
            cands.push_back(v);
        }
        main(dir, cands);
        return 0;
    });
}

}  // namespace tune_fade
