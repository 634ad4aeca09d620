#pragma once
// A small HTTP/1.0 server for the studio's page, on the loopback address only: one request per
// connection; request heads are read for all connections in one loop and a connection gets a
// thread once its head is in (up to a cap), time limits on reading and writing, and
// limits on the request line, header lines, header count and body. Files are streamed in
// pieces, never read whole.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio::http {

namespace fs = std::filesystem;

struct Request;
struct Response;

struct Limits {
    size_t line = 8192;              // request line and each header line
    size_t headers = 100;            // header lines
    size_t body = 1 << 20;           // bytes
    size_t upload_body = 48u << 20;  // bytes, for the paths of upload_paths
    std::vector<std::string> upload_paths;
    int head_ms = 5000;    // for the request head, from the connection on
    int waiting = 1024;    // connections whose head is still coming
    int read_ms = 10000;   // for the rest of the request, from its head on
    int write_ms = 30000;  // for each piece of the answer
    int connections = 64;  // served at once; more are answered 503
};

struct Request {
    std::string method, target, path, query;     // path and query still percent-encoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A part of a file instead of body: [start, start + length).
    std::optional<fs::path> file;
    uint64_t start = 0, length = 0;
    static Response json(int status, const std::string& text);
};

// A request head as its bytes come in: split into lines (each within the line limit, at most
// the header limit of them), then read into a Request.
class HeadReader {
  public:
    static constexpr int more = -2, whole = -3;
    explicit HeadReader(const Limits& lim) : lim_(lim) {}
    // Takes the next bytes: `more` while the head goes on, `whole` once it is in (the bytes
    // after it are kept in rest()), or the status to refuse the request with.
    int feed(std::string_view bytes);
    // The request line and headers of a whole head read into req: 0, or the status to refuse
    // the request with.
    int request(Request& req) const;
    const std::string& rest() const { return rest_; }

  private:
    const Limits& lim_;
    std::vector<std::string> lines_;
    std::string line_, rest_;
    bool done_ = false;
};

// The body's length from Content-Length (0 without one): 0, or the status to refuse the
// request with (400 for a malformed length, 413 over the limit for its path).
int body_length(const Request& req, const Limits& lim, size_t& length);

using Handler = std::function<Response(const Request&)>;
// Looks at a request's head before its body is read; an answer refuses it there.
using Precheck = std::function<std::optional<Response>(const Request&)>;

class Server {
  public:
    // Bound to 127.0.0.1:port (0: any free port); none when the port cannot be bound.
    static std::unique_ptr<Server> bind(int port, Handler handler, Limits limits = {},
                                        Precheck precheck = nullptr);
    ~Server();
    int port() const { return port_; }
    // Serves until stop() (from another thread or a signal-safe flag).
    void serve();
    void stop();

  private:
    Server() = default;
    void _connection(int fd);
    int listen_fd_ = -1, port_ = 0;
    int wake_[2] = {-1, -1};
    Handler handler_;
    Precheck precheck_;
    Limits limits_;
    std::atomic<bool> stopping_{false};
};

// Percent-decoding ("+" stays as it is unless form is true).
std::string url_decode(const std::string& s, bool form = false);
// The query's fields: decoded, the first value of a key, empty values left out.
std::map<std::string, std::string> query_fields(const std::string& query);
// The media type of a file's extension.
std::string media_type(const fs::path& p);

}  // namespace studio::http
