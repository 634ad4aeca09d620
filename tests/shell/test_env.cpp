/*
 * Checks how the studio finds its tools and starts them: the PATH it builds from Node folders
 * under the home folder, the choice between a shipped and an installed ffmpeg, the variables
 * handed to child processes, and tools run inside this process. Environment variables and the PATH
 * set-up belong to the whole process, so tests that change HOME, PATH or PELMORA_EPHEMERAL go
 * through the EnvTest fixture, which saves them before and puts them back after. The functions in
 * env::detail take the mode, and where needed the folders, as arguments, so one build can test
 * both development mode (false) and the other mode.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/error.hpp"
#include "common/pelmora_env.hpp"
#include "common/text.hpp"
#include "tests/doubles/testlib.hpp"

namespace env = pelmora_env;
namespace fs = std::filesystem;
using testlib::TempDir;

namespace {

void make_exe(const fs::path& p, const std::string& script) {
    testlib::write_text(p, "#!/bin/sh\n" + script + "\n");
    // A newly written text file normally has no execute permission, and without it the script
    // could not be run as a tool.
    fs::permissions(p, fs::perms::owner_all);
}

// Keeps HOME, PATH and PELMORA_EPHEMERAL as they were and lets the PATH set-up run again.
class EnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* n : {"HOME", "PATH", "PELMORA_EPHEMERAL"}) {
            const char* v = std::getenv(n);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // TearDown can unset the first and restore the second.
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
        env::detail::reset_path_setup();
    }
    void TearDown() override {
        for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
        // Without this second reset a later test could find the set-up already done for a HOME
        // that is no longer in force.
        env::detail::reset_path_setup();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TempDir tmp;
};

}  // namespace

TEST_F(EnvTest, PathSetUpOrderAndDuplicates) {
    const fs::path home = tmp / "home";
    for (auto v : {"22.0.0", "9.0.0"})
        fs::create_directories(home / ".nvm/versions/node" / v / "bin");
    fs::create_directories(home / ".fnm/node-versions/v20/installation/bin");
    fs::create_directories(home / ".local/bin");
    const std::string local = (home / ".local/bin").string();
    // One entry for each case: two real system folders, a folder that does not exist, an empty
    // entry between the two colons, and a folder that the home search would add again. Only three
    // of the five survive, in their old order, which gives parts[0] to parts[2] below.
    const std::string current = "/usr/bin:" + (tmp / "gone").string() + "::" + local + ":/bin";

    auto parts = pelmora::split(env::detail::extended_path(current, home, false), ':');
    const std::string nvm9 = (home / ".nvm/versions/node/9.0.0/bin").string();
    const std::string nvm22 = (home / ".nvm/versions/node/22.0.0/bin").string();
    const std::string fnm = (home / ".fnm/node-versions/v20/installation/bin").string();
    // For a folder that is not in the list, find returns end(), so pos equals parts.size(); the
    // check for the dropped folder relies on this.
    auto pos = [&](const std::string& d) {
        return std::find(parts.begin(), parts.end(), d) - parts.begin();
    };

    EXPECT_EQ(parts[0], "/usr/bin");
    EXPECT_EQ(parts[1], local);  // kept once, at its old place
    EXPECT_EQ(parts[2], "/bin");
    EXPECT_EQ(std::count(parts.begin(), parts.end(), local), 1);
    EXPECT_EQ(pos((tmp / "gone").string()), static_cast<long>(parts.size()));  // dropped
    EXPECT_LT(pos(nvm9), pos(nvm22));  // text order, descending: "9" sorts after "2"
    EXPECT_LT(pos(nvm22), pos(fnm));
    EXPECT_EQ(std::count(parts.begin(), parts.end(), ""), 0);
}

TEST_F(EnvTest, FindsNodeInNvmFolderWithAMinimalPath) {
    const fs::path bin = tmp / "home/.nvm/versions/node/v22.1.0/bin";
    make_exe(bin / "node", "exit 0");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    // A desktop-like minimal PATH (this machine's /usr/bin may hold a node of its own).
    fs::create_directories(tmp / "sysbin");
    ::setenv("PATH", (tmp / "sysbin").c_str(), 1);
    // PATH names only an empty folder at this point and setup_path() has not been called by the
    // test, so the lookup itself has to bring in the .nvm folder under HOME.
    EXPECT_EQ(env::find_tool("node"), (bin / "node").string());
    EXPECT_EQ(env::find_tool("surely-no-such-tool"), std::nullopt);
    // The set-up ran once: a second call leaves PATH as it is.
    const std::string after = std::getenv("PATH");
    env::setup_path();
    EXPECT_EQ(after, std::getenv("PATH"));
}

TEST_F(EnvTest, ShippedFfmpegMustAnswerVersion) {
    const fs::path bad = tmp / "res", good = tmp / "bin", in_path = tmp / "path";
    make_exe(bad / "ffmpeg", "exit 1");
    make_exe(good / "ffmpeg", "exit 0");
    make_exe(in_path / "ffmpeg", "exit 0");
    ::setenv("PATH", in_path.c_str(), 1);
    // Shipped folders are tried in the order given, ahead of PATH, and a copy that exits with 1 is
    // passed over: bad comes first, yet good is chosen.
    EXPECT_EQ(env::detail::find_tool("ffmpeg", true, {bad, good}), (good / "ffmpeg").string());
    // With no working copy among the shipped folders, the search falls back to PATH.
    EXPECT_EQ(env::detail::find_tool("ffmpeg", true, {bad}), (in_path / "ffmpeg").string());
    // Development mode never looks at shipped copies.
    EXPECT_EQ(env::detail::find_tool("ffmpeg", false, {good}), (in_path / "ffmpeg").string());
}

TEST_F(EnvTest, ChildEnvironmentByMode) {
    using pelmora::proc::env_get;
    ::unsetenv("PELMORA_EPHEMERAL");
    EXPECT_EQ(env_get(env::detail::child_env(true), "PELMORA_EPHEMERAL"), "1");
    EXPECT_EQ(env_get(env::detail::child_env(false), "PELMORA_EPHEMERAL"), std::nullopt);
    EXPECT_EQ(env_get(env::detail::child_env(false), env::UNBUFFERED_VAR), "1");
    // A value that is already set wins in both modes, and an empty string counts as set: only an
    // unset variable gets the default "1" checked above.
    for (const char* v : {"0", ""}) {
        ::setenv("PELMORA_EPHEMERAL", v, 1);
        EXPECT_EQ(env_get(env::detail::child_env(true), "PELMORA_EPHEMERAL"), v);
        EXPECT_EQ(env_get(env::detail::child_env(false), "PELMORA_EPHEMERAL"), v);
    }
}

TEST_F(EnvTest, RunCmdStartsOnlyStudioTools) {
    auto cmd = env::run_cmd("rig", {"--char", "x"});
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.end()),
              (std::vector<std::string>{"--run", "rig", "--char", "x"}));
    EXPECT_EQ(cmd[0], env::exe_path().string());
    try {
        // The name "lipsync" is accepted after --run on the command line, but run_cmd refuses it
        // while building the command, before any process exists. FAIL() is reached only if nothing
        // is thrown.
        env::run_cmd("lipsync", {});
        FAIL();
    } catch (const pelmora::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "知らない部品: lipsync");
    }
}

TEST_F(EnvTest, FoldersOfDevelopmentMode) {
    EXPECT_EQ(env::detail::support_dir(false), env::SRC() / "app");
    EXPECT_EQ(env::default_dirs().at("chars_dir"), (env::SRC() / "キャラ").string());
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::unsetenv("APPDATA");
    EXPECT_EQ(env::detail::support_dir(true), tmp / "home" / "Pelmora");
    // The folder has to exist when cache_dir() returns, so a caller can write into it at once.
    EXPECT_TRUE(fs::is_directory(env::cache_dir()));
}

TEST(EnvLoginShell, OnlyTheLastLineCounts) {
    // The greeting line is ignored, the last line is split at its colons, and the empty entries
    // after "/opt/x/bin" are dropped, which leaves two folders.
    EXPECT_EQ(env::detail::login_shell_dirs("Welcome!\n/usr/bin:/opt/x/bin::\n"),
              (std::vector<std::string>{"/usr/bin", "/opt/x/bin"}));
    EXPECT_TRUE(env::detail::login_shell_dirs("  \n").empty());
}

TEST(EnvInline, ToolStatusComesThrough) {
    // The status 7 proves two things at once: argv[0] is the tool's name, and argc counts it, so
    // one argument makes 2. If either were wrong the result would be 99.
    env::register_tool("exit7", [](int argc, char** argv) {
        return std::string(argv[0]) == "exit7" && argc == 2 ? 7 : 99;
    });
    // An exception must not leave run_tool_inline; it comes back as status 1.
    env::register_tool("throws", [](int, char**) -> int { throw pelmora::Error("だめ"); });
    EXPECT_EQ(env::run_tool_inline("exit7", {"x"}), 7);
    EXPECT_EQ(env::run_tool_inline("throws", {}), 1);
}
