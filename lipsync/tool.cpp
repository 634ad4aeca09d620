/*
 * Parses the command line into either a parts-folder build or a video render and starts it.
 * Options are declared first with the variables they fill; cli_parse then fills them or ends the
 * run, and the chosen subcommand's work happens inside guarded, whose result is the exit code.
 */
#include "lipsync/tool.hpp"

#include <CLI/CLI.hpp>

#include "common/cli.hpp"
#include "lipsync/parts.hpp"
#include "lipsync/video.hpp"

namespace lipsync {
namespace {

// "x0,y0,x1,y1": exactly four integers.
std::optional<FaceHint> _face_hint(const std::string& s) {
    FaceHint h{};
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? s.find(',', start) : s.size();
        if (end == std::string::npos) return std::nullopt;
        const std::string piece = s.substr(start, end - start);
        size_t used = 0;
        try {
            h[i] = std::stoi(piece, &used);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // stoi stops at the first character it cannot use, so the whole piece must have been
        // consumed: for 1,2,3,4,5 the last piece is 4,5 and used is 1.
        if (used != piece.size() || piece.empty()) return std::nullopt;
        start = end + 1;
    }
    return h;
}

}  // namespace

int lipsync_main(int argc, char** argv) {
    CLI::App app{"口の形の絵と声から口パク動画を作る", "lipsync"};
    app.require_subcommand(1);

    std::string p_base, p_mouths, p_out, p_face;
    auto* parts = app.add_subcommand("parts", "口と目の部品フォルダを作る");
    parts->add_option("base", p_base)->required();
    parts->add_option("mouths", p_mouths)->required();
    parts->add_option("out", p_out)->required();
    // The check runs during parsing, so a malformed range is reported before build_parts starts,
    // and the later _face_hint call gets a string that has already passed.
    parts->add_option("--face", p_face, "口・目を探す範囲 x0,y0,x1,y1（任意）")
        ->check(CLI::Validator(
            [](std::string& s) {
                return _face_hint(s) ? std::string() : "x0,y0,x1,y1 の 4 つの整数で書く";
            },
            "x0,y0,x1,y1"));

    std::string v_parts, v_wav, v_out, v_lab;
    VideoOptions vo;
    bool no_blink = false;
    auto* video = app.add_subcommand("video", "口パク動画を作る");
    video->add_option("parts", v_parts)->required();
    video->add_option("wav", v_wav)->required();
    video->add_option("out", v_out)->required();
    video->add_option("--lab", v_lab);
    video->add_option("--fps", vo.fps)->check(CLI::PositiveNumber);
    video->add_option("--motion", vo.motion);
    video->add_flag("--no-blink", no_blink);
    video->add_option("--seed", vo.seed);

    // A result of zero or more ends the run with that code; a negative one means go on.
    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        if (*parts)
            build_parts(p_base, p_mouths, p_out,
                        p_face.empty() ? std::nullopt : _face_hint(p_face));
        if (*video) {
            if (!v_lab.empty()) vo.lab = v_lab;
            vo.blink = !no_blink;
            make_video(v_parts, v_wav, v_out, vo);
        }
        return 0;
    });
}

}  // namespace lipsync
