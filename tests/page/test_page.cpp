#include <gtest/gtest.h>

#include "app/voices.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"
#include "tests/app/client.hpp"
#include "tests/doubles/chargen.hpp"

using namespace studio_test;

// The studio page in Chromium against a studio served from this process: its tools are the
// built program, the drawing-tool stand-in and the engine stand-in. Screenshots of every screen
// at both widths are kept in the build's artefact folder.
TEST(Page, AUserMakesACharacterAVoiceAndAVideo) {
    pelmora_env::use_tool_program(PELMORA_EXE);
    ::setenv("VOICEVOX_ENGINE", VV_ENGINE, 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("CODEX_STANDIN_CHAR", "size=640x960", 1);
    ::setenv("CODEX_STANDIN_MISALIGN", "1", 1);
    Served s(fs::path(PELMORA_SOURCE_ROOT) / "app/static");
    const fs::path start = s.tmp / "ミク.png";
    pelmora::write_image(start, chargen::Character({.width = 640, .height = 960}).draw());
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port);
    ::setenv("PELMORA_KEY", s.secret.c_str(), 1);
    auto page = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"node", PELMORA_SOURCE_ROOT "/tests/page/page.mjs", url,
                                         PELMORA_ARTIFACTS "/page"};
        argv.insert(argv.end(), args.begin(), args.end());
        return pelmora::proc::run(argv, {.timeout = std::chrono::minutes(15), .merge = true});
    };
    // Without the drawing tool a build is refused with the reason.
    auto r = page({"refusal"});
    EXPECT_EQ(r.status, 0) << r.output;
    ::setenv("PATH", (std::string(CODEX_BIN) + ":/usr/bin:/bin").c_str(), 1);
    r = page({"main", start.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    // A dialogue with a second character, already built.
    chargen::write_character_folder(chargen::Character({.hair = chargen::Hair::tied,
                                                        .light_hair = true,
                                                        .width = 640,
                                                        .height = 960,
                                                        .seed = 3}),
                                    s.tmp / "キャラ/リン", {.expressions = {"喜び"}});
    r = page({"dialogue"});
    EXPECT_EQ(r.status, 0) << r.output;
    studio::vv_stop();
    // The video deleted on the page is in the Trash.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const fs::path trash = (xdg && *xdg ? fs::path(xdg) : s.tmp / "home/.local/share") / "Trash";
    std::error_code ec;
    bool trashed = false;
    for (const auto& f : fs::recursive_directory_iterator(trash / "files", ec))
        trashed = trashed || f.path().extension() == ".mp4";
    EXPECT_TRUE(trashed) << "no video in " << trash;
}
