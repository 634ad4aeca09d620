#pragma once
// A studio in a temporary folder (HOME included), served on a free loopback port, and a raw HTTP
// client that sends exactly the bytes a test writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/server.hpp"
#include "common/image.hpp"
#include "common/text.hpp"
#include "tests/doubles/testlib.hpp"

namespace studio_test {

namespace fs = std::filesystem;
using pelmora::ojson;

// The studio's places inside a temporary folder, HOME included.
struct Studio {
    testlib::TempDir tmp;
    studio::Places pl;
    // page: the folder of the page to serve (a stand-in page when empty).
    explicit Studio(const fs::path& page = {}) {
        fs::create_directories(tmp / "home");
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        pl = {tmp / "support/settings.json",
              {{"chars_dir", (tmp / "キャラ").string()},
               {"work_dir", (tmp / "声と動画").string()},
               {"sources_dir", (tmp / "sources").string()}},
              tmp / "cache",
              page.empty() ? tmp / "static" : page};
        if (page.empty())
            testlib::write_text(tmp / "static/index.html", "<!doctype html><title>Pelmora</title>");
    }
    fs::path character(const std::string& name) {
        const fs::path C = tmp / "キャラ" / name;
        pelmora::write_image(C / "基準.png", cv::Mat(64, 48, CV_8UC3, cv::Scalar(200, 180, 160)));
        return C;
    }
};

// The secret of the studio served on a port, for the requests of get() and post().
inline std::map<int, std::string>& secrets() {
    static std::map<int, std::string> s;
    return s;
}

// A served studio on a free port.
struct Served : Studio {
    explicit Served(const fs::path& page = {}) : Studio(page) { secrets()[port] = secret; }
    std::unique_ptr<studio::http::Server> server = studio::make_server(pl, 0);
    std::thread loop{[this] { server->serve(); }};
    int port = server->port();
    std::string secret = studio::stored_secret(pl).value_or("");
    ~Served() {
        secrets().erase(port);
        server->stop();
        loop.join();
    }
};

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    ojson json() const { return ojson::parse(body); }
};

inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("no connection");
    return fd;
}

// Sends raw bytes and reads the answer to its end.
inline Answer raw(int port, const std::string& request) {
    const int fd = connect_to(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[65536];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 5000) <= 0) break;
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        in.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    Answer a;
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.status = std::stoi(in.substr(9, 3));
    size_t at = in.find("\r\n") + 2;
    while (at < end) {
        const size_t nl = in.find("\r\n", at), c = in.find(':', at);
        std::string k = in.substr(at, c - at);
        std::transform(k.begin(), k.end(), k.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        a.headers[k] = in.substr(c + 2, nl - c - 2);
        at = nl + 2;
    }
    a.body = in.substr(end + 4);
    return a;
}

inline std::string host(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The header that carries a served studio's secret, as a script sends it.
inline std::string bearer(int port) {
    const auto it = secrets().find(port);
    return it == secrets().end() ? "" : "Authorization: Bearer " + it->second + "\r\n";
}

// Requests as the studio's own page or a script sends them (the secret included).
inline Answer get(int port, const std::string& target, const std::string& extra = "") {
    return raw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host(port) + "\r\n" + bearer(port) +
                         extra + "\r\n");
}

inline Answer post(int port, const std::string& target, const std::string& body,
                   const std::string& extra = "") {
    return raw(port, "POST " + target + " HTTP/1.1\r\nHost: " + host(port) + "\r\n" + bearer(port) +
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
}

inline std::string enc(const std::string& s) {
    return pelmora::percent_encode(s, "/");
}

}  // namespace studio_test
