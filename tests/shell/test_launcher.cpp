#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "common/cli.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "shell/launcher.hpp"
#include "tests/doubles/testlib.hpp"

namespace fs = std::filesystem;

namespace {

// A port of this machine held by something that is not a studio: it listens and never answers.
struct Held {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    explicit Held(int port) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("port in use");
    }
    ~Held() { ::close(fd); }
};

// An X server of the test's own.
struct Xvfb {
    std::string display = ":" + std::to_string(70 + std::random_device{}() % 200);
    pelmora::proc::Child x{{"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                           {.out = pelmora::proc::Out::discard}};
    Xvfb() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
    ~Xvfb() { x.terminate(); }
};

bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The processes whose environment holds this NAME=value entry.
std::vector<std::string> processes_with(const std::string& entry) {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator("/proc")) {
        std::ifstream in(d.path() / "environ", std::ios::binary);
        std::string e;
        while (std::getline(in, e, '\0'))
            if (e == entry) out.push_back(d.path().filename().string());
    }
    return out;
}

}  // namespace

TEST(Launcher, WindowPortsASecondStartAndStopping) {
    Xvfb x;
    testlib::TempDir tmp;
    const int first = 20000 + static_cast<int>(std::random_device{}() % 20000);
    pelmora::proc::Env env = pelmora::proc::current_env();
    pelmora::proc::env_set(env, "DISPLAY", x.display);
    pelmora::proc::env_set(env, "HOME", (tmp / "home").string());
    // The browser is a recorder of the addresses it is asked to open.
    testlib::write_text(tmp / "bin" / "xdg-open",
                        "#!/bin/sh\necho \"$1\" >> \"" + (tmp / "opened.txt").string() + "\"\n");
    fs::permissions(tmp / "bin" / "xdg-open", fs::perms::owner_all);
    pelmora::proc::env_set(env, "PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    const std::string mark = "PELMORA_TEST_RUN=" + std::to_string(first);
    pelmora::proc::env_set(env, "PELMORA_TEST_RUN", std::to_string(first));
    const std::string port = std::to_string(first);
    const std::string next = "http://127.0.0.1:" + std::to_string(first + 1);
    std::optional<pelmora::proc::Child> app;
    std::string secret;
    {
        Held held(first);
        app.emplace(std::vector<std::string>{PELMORA_EXE, "--port", port},
                    pelmora::proc::Options{.out = pelmora::proc::Out::merge, .env = env});
        std::string line;
        ASSERT_TRUE(
            app->read_line(line, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        EXPECT_EQ(line, "Pelmoraを起動しました：" + next + "（止めるときは［終了］か Ctrl+C）");
        // (In development mode the studio keeps its settings and secret in the source tree's app/.)
        const fs::path secret_file =
            fs::path(PELMORA_TEST_DATA).parent_path().parent_path() / "app/.studio_secret";
        secret = pelmora::read_file(secret_file);
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_EQ(fs::status(secret_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // The window, with its title, centred across and a third down.
        std::string tree;
        for (int i = 0; i < 50 && !has(tree, "\"Pelmora\""); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            tree = pelmora::proc::run({"xwininfo", "-root", "-tree"}, {.env = env}).output;
        }
        EXPECT_TRUE(has(tree, "\"Pelmora\": (\"FLTK\" \"FLTK\")  360x150+460+216")) << tree;
        fs::create_directories(PELMORA_ARTIFACTS);
        pelmora::proc::run({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                            "1280x800", "-i", x.display, "-frames:v", "1", "-vf",
                            "crop=400:190:440:196", PELMORA_ARTIFACTS "/launcher.png"},
                           {.env = env});
        // A second start finds the running studio and only opens the browser there.
        const auto second =
            pelmora::proc::run({PELMORA_EXE, "--port", port},
                               {.timeout = std::chrono::seconds(30), .merge = true, .env = env});
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.output, "すでに起動しています：" + next + "\n");
    }
    // A click on 終了 (the window's button, 226,115 inside it): the studio is gone with its
    // window, and no process of this run is left.
    const auto clicked = pelmora::proc::run({"xdotool", "mousemove", "686", "331", "click", "1"},
                                            {.merge = true, .env = env});
    EXPECT_EQ(clicked.status, 0) << clicked.output;
    EXPECT_EQ(app->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              std::optional<int>(0));
    const auto again = pelmora::proc::run({"xwininfo", "-root", "-tree"}, {.env = env}).output;
    EXPECT_FALSE(has(again, "\"Pelmora\"")) << again;
    EXPECT_EQ(processes_with(mark), std::vector<std::string>{});
    // The browser was opened twice at the studio's address with its secret: by the window, by
    // the second start (which read the first one's secret).
    const std::string with_key = next + "/?key=" + secret;
    EXPECT_EQ(pelmora::read_file(tmp / "opened.txt"), with_key + "\n" + with_key + "\n");

    // Ten ports held: no studio.
    std::vector<std::unique_ptr<Held>> all;
    for (int p = first; p < first + 10; ++p) all.push_back(std::make_unique<Held>(p));
    const auto none =
        pelmora::proc::run({PELMORA_EXE, "--port", port},
                           {.timeout = std::chrono::seconds(60), .merge = true, .env = env});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output, "使えるポートが見つからない\n");
}

// A sample that cannot be placed (its folder under a file) is reported as every launcher error
// is: a message naming the cause and status 1, never an abort; it is not marked as placed.
TEST(Launcher, SampleThatCannotBePlacedIsReported) {
    testlib::TempDir tmp;
    testlib::write_text(tmp / "a file", "x");
    const studio::Places pl{tmp / "settings.json",
                            {{"chars_dir", (tmp / "a file/キャラ").string()},
                             {"work_dir", (tmp / "work").string()},
                             {"sources_dir", (tmp / "sources").string()}},
                            tmp / "cache",
                            tmp / "static"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pelmora::guarded([&] {
                  shell::install_sample(pl);
                  return 0;
              }),
              1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "お試しのキャラを置けなかった: ")) << err;
    EXPECT_FALSE(fs::exists(tmp / "settings.json"));
}
