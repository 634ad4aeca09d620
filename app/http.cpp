/*
 * Serves HTTP/1.0 on the loopback address, one request per connection. Server::serve polls the
 * listening socket, a wake pipe and the connections whose head is still coming; once a head is in,
 * the socket and the bytes read so far move to a detached thread running _serve_one. That thread
 * parses the head with HeadReader, asks the precheck, reads the body, calls the handler, sends the
 * answer and closes the socket. The threads share one Shared record, held by shared_ptr, so they
 * can outlast serve(). stop() ends the loop through the pipe.
 */
#include "app/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace studio::http {

using Clock = std::chrono::steady_clock;

namespace {

const char* _reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string _lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string _trim_ows(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Clamped at 0 because poll takes a negative timeout as no limit: a deadline missed by 5 ms gives
// 0, not -5.
int _ms_left(Clock::time_point deadline) {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// Sends everything, each wait for the socket limited to ms; false when the peer is gone or slow.
bool _send_all(int fd, const char* p, size_t n, int ms) {
    while (n > 0) {
        pollfd pf{fd, POLLOUT, 0};
        if (::poll(&pf, 1, ms) <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole studio.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// An answer with a plain reason as its body, for requests refused before any routing.
void _refuse(int fd, int status, int ms) {
    const std::string body = std::string("{\"error\": \"") + _reason(status) + "\"}";
    const std::string head =
        "HTTP/1.0 " + std::to_string(status) + " " + _reason(status) +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    _send_all(fd, (head + body).data(), head.size() + body.size(), ms);
}

// What the connection threads need, copied out of the Server so that a thread still answering does
// not depend on it. `active` goes up in serve() before a thread starts and down as the last step
// of _serve_one.
struct Shared {
    Handler handler;
    Precheck precheck;
    Limits limits;
    std::atomic<int> active{0};
};

// True when the bytes hold a whole request head (the blank line after at least one line), or
// more than a head line may hold: either way a thread takes the connection from there.
bool _head_ready(const std::string& buf, const Limits& lim) {
    // Leading blank lines are skipped here as in HeadReader::feed; otherwise "\r\n\r\n" before a
    // request line would count as a whole head.
    const size_t start = buf.find_first_not_of("\r\n");
    if (start == std::string::npos) return false;
    // The two searches cover bare LF and CRLF endings. A buffer over the line limit may still be
    // many short headers, so HeadReader decides in the thread whether a line was too long.
    return buf.find("\n\n", start) != std::string::npos ||
           buf.find("\n\r\n", start) != std::string::npos || buf.size() > lim.line;
}

// Reads one request, its first bytes already in `buf`; the status to refuse it with, or 0 when
// it was read. The precheck may refuse it after its head (then `early` holds the answer and 0
// is returned).
int _read_request(int fd, const Limits& lim, const Precheck& precheck, Request& req,
                  std::optional<Response>& early, std::string buf) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(lim.read_ms);
    char chunk[4096];
    HeadReader head(lim);
    // The bytes serve() collected go in first: the head may be whole already, and polling first
    // would wait for more that may never come.
    int state = head.feed(buf);
    while (state == HeadReader::more) {
        pollfd pf{fd, POLLIN, 0};
        const int left = _ms_left(deadline);
        if (left == 0 || ::poll(&pf, 1, left) <= 0) return 408;
        const ssize_t k = ::recv(fd, chunk, sizeof chunk, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;  // closed before a whole head
        state = head.feed({chunk, static_cast<size_t>(k)});
    }
    if (state != HeadReader::whole) return state;
    if (const int refused = head.request(req)) return refused;
    // Asked before the body length is looked at or more of the body is received, so a refused
    // upload is not read into memory.
    if (precheck && (early = precheck(req))) return 0;
    size_t length = 0;
    if (const int refused = body_length(req, lim, length)) return refused;
    req.body = head.rest();
    if (req.body.size() > length) req.body.resize(length);
    while (req.body.size() < length) {
        pollfd pf{fd, POLLIN, 0};
        const int left = _ms_left(deadline);
        if (left == 0 || ::poll(&pf, 1, left) <= 0) return 408;
        // Asking for no more than is missing makes the body end exactly at length: with 5000
        // stated and 1000 in, the first recv takes at most 4000 bytes.
        const ssize_t k = ::recv(fd, chunk, std::min(sizeof chunk, length - req.body.size()), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        req.body.append(chunk, static_cast<size_t>(k));
    }
    return 0;
}

void _answer(int fd, const Limits& lim, const Request& req, const Response& res) {
    std::string head =
        "HTTP/1.0 " + std::to_string(res.status) + " " + _reason(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    // For a file the length is the one the response states; it is not checked against the file, so
    // the handler must give a range that lies inside it.
    const uint64_t length = res.file ? res.length : res.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!_send_all(fd, head.data(), head.size(), lim.write_ms) || req.method == "HEAD") return;
    if (!res.file) {
        _send_all(fd, res.body.data(), res.body.size(), lim.write_ms);
        return;
    }
    const int in = ::open(res.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    std::vector<char> piece(1 << 20);
    // Pieces of up to 1 MiB: with full reads, a range of 2.5 MiB from byte 100 is read at 100,
    // 1048676 and 2097252, the last piece being half a MiB.
    uint64_t at = res.start, left = length;
    while (left > 0) {
        const ssize_t k =
            ::pread(in, piece.data(), static_cast<size_t>(std::min<uint64_t>(left, piece.size())),
                    static_cast<off_t>(at));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0 || !_send_all(fd, piece.data(), static_cast<size_t>(k), lim.write_ms))
            break;  // ended or the browser left
        at += static_cast<uint64_t>(k);
        left -= static_cast<uint64_t>(k);
    }
    ::close(in);
}

// The life of a connection after its head came in; the thread owns fd. The result of _read_request
// picks the path: a positive status is refused, `early` is the precheck's answer, 0 goes to the
// handler and -1 gets no answer at all. Each of these paths then reaches the lingering close and
// gives back its place in `active`.
void _serve_one(int fd, std::shared_ptr<Shared> sh, std::string head) {
    Request req;
    std::optional<Response> early;
    const int refused = _read_request(fd, sh->limits, sh->precheck, req, early, std::move(head));
    if (refused > 0) {
        _refuse(fd, refused, 1000);
    } else if (early) {
        _answer(fd, sh->limits, req, *early);
    } else if (refused == 0) {
        try {
            _answer(fd, sh->limits, req, sh->handler(req));
        } catch (...) {
            // A failure without an answer: the connection just ends.
        }
    }
    // A lingering close: what the client still sends is read and dropped for a moment, so that
    // the answer is not lost to a reset.
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (size_t dropped = 0; dropped < (4u << 20);) {
        pollfd pf{fd, POLLIN, 0};
        const int left = _ms_left(until);
        if (left == 0 || ::poll(&pf, 1, left) <= 0) break;
        const ssize_t k = ::recv(fd, sink, sizeof sink, 0);
        if (k <= 0) break;
        dropped += static_cast<size_t>(k);
    }
    ::close(fd);
    --sh->active;
}

}  // namespace

// Works byte by byte and keeps its state between calls, so a head may be cut anywhere, even
// between '\r' and '\n'.
int HeadReader::feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (done_) {
            rest_.append(bytes.substr(i));
            break;
        }
        const char c = bytes[i];
        if (c != '\n') {
            line_ += c;
            // The '\r' still counts at this point: at the default limit of 8192 a line ended by
            // CRLF may hold 8191 other bytes. No stored line yet means the request line, hence
            // 414.
            if (line_.size() > lim_.line) return lines_.empty() ? 414 : 431;
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (line_.empty()) {
            done_ = !lines_.empty();  // blank lines before the request line are allowed
            continue;
        }
        lines_.push_back(std::move(line_));
        line_.clear();
        if (lines_.size() > lim_.headers + 1) return 431;
    }
    return done_ ? whole : more;
}

int HeadReader::request(Request& req) const {
    if (!done_) return 400;
    // The request line.
    const std::string& rl = lines_[0];
    // Split at the first and the last space, so a target with a raw space stays in one piece: "GET
    // /a b HTTP/1.1" gives "/a b". With a single space a equals b.
    const size_t a = rl.find(' '), b = rl.rfind(' ');
    if (a == std::string::npos || b == a) return 400;
    req.method = rl.substr(0, a);
    req.target = rl.substr(a + 1, b - a - 1);
    if (rl.compare(b + 1, 7, "HTTP/1.") != 0 || req.target.empty() || req.target[0] != '/')
        return 400;
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    // Headers; a repeated Host or Content-Length is refused (requests smuggled behind them).
    for (size_t i = 1; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        const size_t c = line.find(':');
        if (c == std::string::npos || c == 0 || line[0] == ' ' || line[0] == '\t') return 400;
        const std::string name = _lower(line.substr(0, c)), value = _trim_ows(line.substr(c + 1));
        if (name.find_first_of(" \t") != std::string::npos) return 400;
        auto [it, fresh] = req.headers.emplace(name, value);
        if (!fresh) {
            if (name == "host" || name == "content-length" || name == "transfer-encoding")
                return 400;
            // Joined values no longer equal either one: two Origin headers become "a, b", which
            // fails the whole-text comparison in gate::refused.
            it->second += ", " + value;
        }
    }
    return req.headers.count("transfer-encoding") ? 501 : 0;
}

int body_length(const Request& req, const Limits& lim, size_t& length) {
    length = 0;
    const auto it = req.headers.find("content-length");
    if (it == req.headers.end()) return 0;
    const std::string& v = it->second;
    // Twelve digits at most keeps stoull far from overflow, and the digit check refuses signs and
    // inner spaces.
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
        return 400;
    const bool upload = std::find(lim.upload_paths.begin(), lim.upload_paths.end(), req.path) !=
                        lim.upload_paths.end();
    length = std::stoull(v);
    // With the defaults, 2000000 bytes pass on an upload path (50331648) and give 413 on another
    // one (1048576).
    return length > (upload ? lim.upload_body : lim.body) ? 413 : 0;
}

std::string Request::header(const std::string& name) const {
    const auto it = headers.find(_lower(name));
    return it == headers.end() ? "" : it->second;
}

Response Response::json(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Cache-Control", "no-store"}};
    r.body = text;
    return r;
}

std::unique_ptr<Server> Server::bind(int port, Handler handler, Limits limits, Precheck precheck) {
    // Close-on-exec keeps the programs started as jobs from inheriting the socket and holding the
    // port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        return nullptr;
    }
    // With port 0 the system picks the port; reading the address back is how port() learns it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::unique_ptr<Server> s(new Server());
    s->listen_fd_ = fd;
    s->port_ = ntohs(addr.sin_port);
    s->handler_ = std::move(handler);
    s->precheck_ = std::move(precheck);
    s->limits_ = std::move(limits);
    if (::pipe2(s->wake_, O_CLOEXEC) != 0) return nullptr;
    return s;
}

// stop() only signals and does not wait: serve() must have returned before the object goes, as its
// loop still uses these descriptors. Connection threads may go on; they hold Shared, not the
// Server.
Server::~Server() {
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int f : wake_)
        if (f >= 0) ::close(f);
}

void Server::serve() {
    auto sh = std::make_shared<Shared>();
    sh->handler = handler_;
    sh->precheck = precheck_;
    sh->limits = limits_;
    // Connections whose request head is still coming wait here, all in one poll: a slow or
    // silent client holds a socket for head_ms at most, never a thread. A connection gets a
    // thread of its own once its head is in.
    struct Waiting {
        int fd;
        std::string buf;
        Clock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    auto drop = [](const Waiting& w, int status) {
        if (status) {  // a short answer, never waited for
            const std::string text = "HTTP/1.0 " + std::to_string(status) + " " + _reason(status) +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] ssize_t n =
                ::send(w.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::close(w.fd);
    };
    while (!stopping_) {
        // Slot 0 is the listening socket, slot 1 the wake pipe, and waiting[i] sits at slot i + 2.
        std::vector<pollfd> pf = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // -1 waits without limit while nobody is waiting; otherwise the nearest deadline counts,
        // so 1200 and 300 ms left give 300.
        int wait_ms = -1;
        for (const auto& w : waiting) {
            pf.push_back({w.fd, POLLIN, 0});
            const int left = _ms_left(w.deadline);
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        }
        if (::poll(pf.data(), pf.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pf[1].revents) break;
        // Heads that came in (or ended, or ran out of time).
        std::vector<Waiting> still;
        // `waiting` must not change between filling pf and this pass, or i + 2 would point at
        // another connection; new ones are therefore accepted further down.
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            if (pf[i + 2].revents) {
                char chunk[4096];
                const ssize_t k = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (k <= 0 && !(k < 0 && (errno == EAGAIN || errno == EINTR))) {
                    drop(w, 0);
                    continue;
                }
                if (k > 0) w.buf.append(chunk, static_cast<size_t>(k));
            }
            if (_head_ready(w.buf, limits_)) {
                // Only this loop raises `active` and threads only lower it, so the count cannot
                // pass the limit between this test and the increase.
                if (sh->active >= limits_.connections) {
                    drop(w, 503);
                    continue;
                }
                ++sh->active;
                std::thread(_serve_one, w.fd, sh, std::move(w.buf)).detach();
            } else if (Clock::now() >= w.deadline) {
                drop(w, 408);
            } else {
                still.push_back(std::move(w));
            }
        }
        waiting = std::move(still);
        if (!(pf[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (static_cast<int>(waiting.size()) >= limits_.waiting) {  // the oldest gives way
            drop(waiting.front(), 408);
            waiting.erase(waiting.begin());
        }
        waiting.push_back({fd, "", Clock::now() + std::chrono::milliseconds(limits_.head_ms)});
    }
    for (const auto& w : waiting) ::close(w.fd);
}

// Can be called more than once, and the destructor calls it as well: exchange lets only the first
// call write to the pipe. Without that byte serve() could sleep in poll with no time limit.
void Server::stop() {
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

// One pass over the text, so decoded output is not decoded again: "%2541" gives "%41". An escape
// without two hex digits stays as written, as in "100%", and "%2B" gives a plus even in a form.
std::string url_decode(const std::string& s, bool form) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += form && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> query_fields(const std::string& query) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find_first_of("&;", at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string k = url_decode(item.substr(0, eq), true),
                              v = url_decode(item.substr(eq + 1), true);
            // emplace keeps the first value, but an empty one is skipped before that: "a=&a=2"
            // gives a = 2.
            if (!v.empty()) out.emplace(k, v);
        }
        at = end + 1;
    }
    return out;
}

std::string media_type(const fs::path& p) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".wav", "audio/x-wav"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".txt", "text/plain; charset=utf-8"},
        {".lab", "text/plain; charset=utf-8"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".srt", "application/x-subrip; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"}};
    const auto it = types.find(_lower(p.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace studio::http
