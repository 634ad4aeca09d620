/*
 * Runs small system programs through proc::Child and proc::run to check line splitting, input,
 * exit status, time limits, failures and the environment.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/process.hpp"

using namespace pelmora;
using namespace std::chrono_literals;

TEST(Process, OutputLinesEndAtLfCrAndCrLf) {
    // The printf program turns the escapes into control bytes. CR LF must count as one line end,
    // and d, which has none, must still be given.
    proc::Child c({"printf", "a\\rb\\r\\nc\\nd"}, {.out = proc::Out::capture});
    std::vector<std::string> lines;
    std::string line;
    while (c.read_line(line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(c.wait(), 0);
}

TEST(Process, RunPassesInputMergesErrorsAndGivesStatus) {
    auto r = proc::run({"cat"}, {.input = std::string("x\ny\n")});
    EXPECT_EQ(r.output, "x\ny\n");
    EXPECT_EQ(r.status, 0);
    r = proc::run({"sh", "-c", "echo out; echo err >&2; exit 3"}, {.merge = true});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.output.find("err"), std::string::npos);
    // A large input to a child that echoes it cannot dead-lock the two sides.
    std::string big(1 << 20, 'z');
    r = proc::run({"cat"}, {.input = big});
    // This input does not end in LF and comes back one byte longer; the one above that did came
    // back unchanged.
    EXPECT_EQ(r.output.size(), big.size() + 1);
}

TEST(Process, TimeLimitTerminatesTheChild) {
    auto start = proc::Clock::now();
    auto r = proc::run({"sleep", "30"}, {.timeout = 200ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(proc::Clock::now() - start, 5s);
}

TEST(Process, MissingProgramAndClosedInputAreReported) {
    EXPECT_THROW(proc::run({"/nonexistent/program"}), Error);
    proc::Child c({"true"}, {.in = proc::In::pipe, .out = proc::Out::discard});
    // Once the child has ended nobody reads the pipe, so the write must return false, not end this
    // process with SIGPIPE.
    c.wait();
    std::string frame(1 << 20, 'x');
    EXPECT_FALSE(c.write(frame));
}

TEST(Process, EnvironmentIsTheOneGiven) {
    proc::Env env = {"PATH=/usr/bin:/bin", "ONLY_THIS=1"};
    auto r = proc::run({"env"}, {.env = env});
    EXPECT_NE(r.output.find("ONLY_THIS=1"), std::string::npos);
    EXPECT_EQ(r.output.find("HOME="), std::string::npos);
}
