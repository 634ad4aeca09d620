#include "lipsync/tool.hpp"

#include <CLI/CLI.hpp>

#include "common/cli.hpp"
#include "lipsync/video.hpp"

namespace lipsync {

int lipsync_main(int argc, char** argv) {
    CLI::App app{"口の形の絵と声から口パク動画を作る", "lipsync"};
    app.require_subcommand(1);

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

    if (int rc = pelmora::cli_parse(app, argc, argv); rc >= 0) return rc;
    return pelmora::guarded([&] {
        if (*video) {
            if (!v_lab.empty()) vo.lab = v_lab;
            vo.blink = !no_blink;
            make_video(v_parts, v_wav, v_out, vo);
        }
        return 0;
    });
}

}  // namespace lipsync
