// The studio's request head reader, fed in pieces as a slow client would send them: the first
// byte sets the piece size. A head that is read must be one the router can trust.
#include <cstdint>
#include <cstdlib>

#include "app/http.hpp"
#include "fuzz_files.hpp"

using studio::http::HeadReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    studio::http::Limits lim;
    lim.line = 256;  // small limits so the fuzzer reaches them
    lim.headers = 8;
    lim.body = 64;
    lim.upload_paths = {"/up"};
    const size_t piece = 1 + data[0] % 16;
    const std::string_view bytes = fuzz::text(data + 1, size - 1);
    HeadReader head(lim);
    int state = HeadReader::more;
    for (size_t at = 0; at < bytes.size() && state == HeadReader::more; at += piece)
        state = head.feed(bytes.substr(at, piece));
    if (state != HeadReader::whole) return 0;
    studio::http::Request req;
    if (head.request(req) != 0) return 0;
    // What the router relies on.
    if (req.target.empty() || req.target[0] != '/' || req.target.rfind(req.path, 0) != 0 ||
        req.path.find('?') != std::string::npos || req.headers.size() > lim.headers)
        std::abort();
    for (const auto& [name, value] : req.headers)
        if (name.empty() || name.find_first_of(" \t:ABCDEFGHIJKLMNOPQRSTUVWXYZ") != name.npos ||
            value.find('\n') != value.npos)
            std::abort();
    size_t length = 0;
    if (studio::http::body_length(req, lim, length) == 0 &&
        length > (req.path == "/up" ? lim.upload_body : lim.body))
        std::abort();
    return 0;
}
