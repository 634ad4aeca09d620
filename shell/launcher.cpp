/*
 * Starts the studio's local web server and keeps it running until the user quits. run_app tries up
 * to ten ports in turn, and on each either finds a running studio and opens its page, or tries to
 * take the port for a new server, which then serves from a second thread. The main thread runs a
 * small window or, without a screen, a waiting loop. Signals only set a flag that both of these
 * poll, and both shut down through _stop_all.
 */
#include "shell/launcher.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <fontconfig/fontconfig.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/catalogue.hpp"
#include "app/jobs.hpp"
#include "app/quota.hpp"
#include "app/server.hpp"
#include "app/voices.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/pelmora_env.hpp"
#include "common/process.hpp"

namespace shell {

namespace fs = std::filesystem;
using pelmora::ojson;

namespace {

std::atomic<bool> stop_requested{false};

// Little is allowed inside a signal handler, so it only sets the flag; the real shutdown waits for
// the next poll on the main thread.
void _on_signal(int) {
    stop_requested = true;
}

struct Running;
void _stop_all(Running& r);

struct Running {
    std::unique_ptr<studio::http::Server> server;
    std::thread loop;
    std::string url;
    ~Running() { _stop_all(*this); }  // also when an error ends the launcher
};

// Children of running jobs, the server, the engine the studio started: in that order.
void _stop_all(Running& r) {
    // This also runs from the destructor of Running, and an exception leaving a destructor would
    // end the process, so failures are swallowed here.
    try {
        for (const auto& id : studio::running()) studio::cancel_job(id);
        if (r.server) r.server->stop();
        // The loop thread sits in serve(), so stop() has to come before the join. joinable() lets
        // a second call, from the destructor after the window was closed, skip it.
        if (r.loop.joinable()) r.loop.join();
    } catch (const std::exception&) {
    }
    studio::vv_stop();
}

struct Window {
    Fl_Window* win = nullptr;
    Running* running = nullptr;
};

void _quit(Fl_Widget*, void* data) {
    auto* w = static_cast<Window*>(data);
    _stop_all(*w->running);
    // Hiding the only window makes Fl::run return in run_app.
    w->win->hide();
}

void _poll_signal(void* data) {
    if (stop_requested) {
        _quit(nullptr, data);
        return;
    }
    // An FLTK timeout fires once, so each poll books the next one.
    Fl::repeat_timeout(0.2, _poll_signal, data);
}

// The window's labels are Japanese: the toolkit's sans font becomes the family that the system
// picks for Japanese text.
void _japanese_font() {
    if (!FcInit()) return;
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=ja"));
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    FcChar8* family = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
        // FLTK keeps the pointers given to set_font, so the names must outlive this function;
        // hence static. The first character is a style mark: a space for plain, B for bold. family
        // belongs to match and is copied before match is destroyed.
        static std::string normal, bold;
        normal = std::string(" ") + reinterpret_cast<const char*>(family);
        bold = std::string("B") + reinterpret_cast<const char*>(family);
        Fl::set_font(FL_HELVETICA, normal.c_str());
        Fl::set_font(FL_HELVETICA_BOLD, bold.c_str());
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
}

}  // namespace

bool _screen() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wl && *wl);
}

// The page's address as printed: with a screen the browser is opened for the user and the
// secret stays out of the terminal; without one the user opens the address, secret included.
std::string _shown(const std::string& url) {
    return _screen() ? url.substr(0, url.find("/?key=")) : url;
}

// A port counts as ours only if it answers the stored secret with status 200 and a JSON object
// holding settings; a failed connection, another status or an unreadable body gives false. The
// two-second limits keep a silent port from holding up the start for long.
bool is_ours(const studio::Places& pl, int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(2));
    cli.set_read_timeout(std::chrono::seconds(2));
    const auto secret = studio::stored_secret(pl);
    if (!secret) return false;
    const auto res = cli.Get("/api/status", {{"Authorization", "Bearer " + *secret}});
    if (!res || res->status != 200) return false;
    try {
        const ojson j = ojson::parse(res->body);
        return j.is_object() && j.contains("settings");
    } catch (const std::exception&) {
        return false;
    }
}

void install_sample(const studio::Places& pl) {
    const fs::path sample = pelmora_env::SRC() / "sample" / "お試し";
    if (!fs::is_directory(sample)) return;
    bool done = false;
    try {
        const ojson file = pelmora::read_json(pl.settings_file);
        done = file.is_object() && file.contains("sample_installed") &&
               file["sample_installed"] == true;
    } catch (const std::exception&) {
    }
    try {
        const fs::path target = studio::chars_dir(pl) / "お試し";
        // symlink_status does not follow links, so even a broken link at the target counts as
        // existing. Once the setting is saved, a sample the user has deleted is not copied again.
        if (!done && !fs::exists(fs::symlink_status(target)))
            fs::copy(sample, target, fs::copy_options::recursive);
        studio::save_setting(pl, "sample_installed", true);
    } catch (const std::exception& e) {
        throw pelmora::Error(std::string("お試しのキャラを置けなかった: ") + e.what());
    }
}

int run_app(int argc, char** argv) {
    int first = studio::PORT;
    bool sample = pelmora_env::FROZEN;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            try {
                first = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                std::cerr << "--port のあとは数を書く（既定 " << studio::PORT << "）: " << argv[i]
                          << std::endl;
                return 2;
            }
        } else if (std::strcmp(argv[i], "--install-sample") == 0) {
            sample = true;
        }
    }
    pelmora_env::setup_path();
    const studio::Places pl = studio::Places::standard();
    Running r;
    // is_ours is asked before make_server on each port, so a second start opens the running page
    // when it reaches that port, instead of moving on to the next.
    for (int port = first; port < first + 10 && !r.server; ++port) {
        if (is_ours(pl, port)) {
            const std::string url = studio::page_address(pl, port);
            std::cout << "すでに起動しています：" << _shown(url) << std::endl;
            studio::open_browser(url);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 0;
        }
        if ((r.server = studio::make_server(pl, port))) r.url = studio::page_address(pl, port);
    }
    if (!r.server) {
        std::cout << "使えるポートが見つからない" << std::endl;
        return 1;
    }
    // Reached only with a new server in hand, so a start that finds a running studio leaves the
    // characters alone.
    if (sample) install_sample(pl);
    r.loop = std::thread([&r] { r.server->serve(); });
    std::thread(studio::refresh_quota).detach();
    struct sigaction sa {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::cout << "Pelmoraを起動しました：" << _shown(r.url) << "（止めるときは［終了］か Ctrl+C）"
              << std::endl;
    if (!_screen()) {
        // No screen: the studio serves until it is stopped.
        studio::open_browser(r.url);
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _stop_all(r);
        return 0;
    }

    _japanese_font();
    // Widgets made from here to end() become children of win. The callbacks hold pointers to w and
    // r.url, which stay valid because Fl::run returns before these locals are destroyed.
    Fl_Window win(360, 150, "Pelmora");
    Window w{&win, &r};
    Fl_Box title(0, 16, 360, 26, "Pelmora 動作中");
    title.labelsize(16);
    title.labelfont(FL_HELVETICA_BOLD);
    Fl_Box note(0, 44, 360, 44,
                "画面はブラウザで開いています。\n使い終わったら［終了］を押してください。");
    note.labelcolor(fl_rgb_color(0x55, 0x55, 0x55));
    note.labelsize(13);
    Fl_Button open(180 - 6 - 130, 100, 130, 30, "ブラウザで開く");
    Fl_Button quit(180 + 6, 100, 80, 30, "終了");
    open.callback(
        [](Fl_Widget*, void* url) { studio::open_browser(*static_cast<std::string*>(url)); },
        &r.url);
    quit.callback(_quit, &w);
    win.callback(_quit, &w);
    win.end();
    win.position((Fl::w() - 360) / 2, (Fl::h() - 150) / 3);
    win.show();
    Fl::add_timeout(
        0.8, [](void* url) { studio::open_browser(*static_cast<std::string*>(url)); }, &r.url);
    Fl::add_timeout(0.2, _poll_signal, &w);
    Fl::run();
    return 0;
}

}  // namespace shell
