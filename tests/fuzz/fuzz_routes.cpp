// The studio's routes in-process, as they stand behind the request checks: the first byte picks
// a route, the rest is its JSON body (POST) or its query (GET). The studio's folders hold one
// small character; jobs start a program that does nothing. Every request gets an answer, and no
// request removes what lies outside what it may change. (Choosing a folder is left out: it
// makes the folder typed, wherever it is.)
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>

#include "app/server.hpp"
#include "common/pelmora_env.hpp"
#include "fuzz_files.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> ROUTES = {
    {"POST", "/api/char/new"},
    {"POST", "/api/char/upload"},
    {"POST", "/api/char/build"},
    {"POST", "/api/char/sheet"},
    {"POST", "/api/char/redo"},
    {"POST", "/api/voice"},
    {"POST", "/api/voice/import"},
    {"POST", "/api/voice/delete"},
    {"POST", "/api/video"},
    {"POST", "/api/job/cancel"},
    {"POST", "/api/settings/reset"},
    {"POST", "/api/settings/dev"},
    {"POST", "/api/open"},
    {"GET", "/api/char"},
    {"GET", "/api/plan"},
    {"GET", "/api/job"},
    {"GET", "/api/chars"},
    {"GET", "/api/emotions"},
    {"GET", "/file"},
    {"GET", "/thumb"},
    {"GET", "/index.html"},
};

struct Studio {
    studio::Places pl;
    fs::path outside, base;
};

const Studio& studio_places() {
    static const Studio s = [] {
        const fs::path root = fuzz::scratch();
        // No desktop, no engine, no drawing tool: nothing the routes could start but jobs.
        setenv("HOME", root.c_str(), 1);
        setenv("PATH", (root / "bin").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("VOICEVOX_ENGINE");
        pelmora_env::use_tool_program("/bin/true");
        Studio st;
        st.pl.settings_file = root / "設定" / "settings.json";
        st.pl.defaults = {{"chars_dir", (root / "キャラ").string()},
                          {"work_dir", (root / "声と動画").string()},
                          {"sources_dir", (root / "絵").string()}};
        st.pl.cache_dir = root / "cache";
        st.pl.static_dir = root / "page";
        fs::create_directories(st.pl.static_dir);
        fuzz::as_file("<!doctype html>", "page/index.html");
        st.base = root / "キャラ" / "めたん" / "基準.png";
        fs::create_directories(st.base.parent_path());
        fs::create_directories(root / "絵");
        cv::imwrite(st.base.string(), cv::Mat(8, 6, CV_8UC3, cv::Scalar(90, 120, 200)));
        cv::imwrite((root / "絵" / "元.png").string(), cv::Mat(8, 6, CV_8UC3, cv::Scalar(9)));
        st.outside = fuzz::as_file("keep", "outside.txt");
        return st;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Studio& st = studio_places();
    std::filesystem::remove(st.pl.settings_file);  // every request meets the same folders
    const auto& [method, path] = ROUTES[data[0] % ROUTES.size()];
    studio::http::Request req;
    req.method = method;
    req.path = path;
    (method == "POST" ? req.body : req.query) = std::string(fuzz::text(data + 1, size - 1));
    req.target = path + (req.query.empty() ? "" : "?" + req.query);
    const studio::http::Response r = studio::route(st.pl, req);
    if (r.status < 200 || r.status > 599) std::abort();
    // What no request may take away: the folders' roots, a character's picture, a file outside.
    std::error_code ec;
    if (!fs::is_regular_file(st.outside, ec) || !fs::is_regular_file(st.base, ec) ||
        !fs::is_directory(studio::chars_dir(st.pl), ec) || !fs::is_directory(st.pl.static_dir, ec))
        std::abort();
    return 0;
}
