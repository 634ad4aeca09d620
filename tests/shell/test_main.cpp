/*
 * Runs the built program with missing, unknown or unusable arguments and checks that each refusal
 * has the right exit status and names its cause.
 */
#include <gtest/gtest.h>

#include "tests/doubles/testlib.hpp"

using testlib::run_pelmora;

TEST(Main, RunDispatch) {
    // Status 2 marks arguments that the tool or the studio cannot parse; a missing or unknown tool
    // name gives 1, and so does an input that is not there.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--run"}, 1, "道具の名前がない"},
        {{"--run", "no_such_tool"}, 1, "知らない道具: no_such_tool"},
        {{"--run", "lipsync"}, 2, "video"},  // usage of the tool
        {{"--run", "lipsync", "video", "p", "w", "o", "--fps", "x"}, 2, "--fps"},
        {{"--run", "lipsync", "video", "/nonexistent", "w.wav", "o.mp4"}, 1, "closed.png"},
        {{"--port", "x", "--run", "lipsync"},
         2,
         "--port のあとは数を書く"},  // --run only first: the studio's arguments
    };
    for (const auto& c : cases) {
        auto r = run_pelmora(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}
