#include "app/gate.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace studio::gate {

using http::Request;
using http::Response;

namespace {

constexpr const char* KEY_COOKIE = "pelmora_key";

// The value of one cookie of the request; empty when it has none.
std::string _cookie(const Request& req, const std::string& name) {
    for (const std::string& part : pelmora::split(req.header("cookie"), ';')) {
        const std::string kv = pelmora::trim(part);
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
            kv[name.size()] == '=')
            return kv.substr(name.size() + 1);
    }
    return "";
}

// Equal texts, compared in a time that does not depend on where they first differ.
bool _same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The API and the user's files answer only the studio's own page (its cookie) or a script
// that read the secret (Authorization: Bearer).
bool _needs_secret(const std::string& path) {
    return path.rfind("/api/", 0) == 0 || path == "/file" || path == "/thumb";
}

bool _has_secret(const Gate& g, const Request& req) {
    const std::string auth = req.header("authorization");
    const std::string bearer = auth.rfind("Bearer ", 0) == 0 ? pelmora::trim(auth.substr(7)) : "";
    return _same_secret(_cookie(req, KEY_COOKIE), g.secret) || _same_secret(bearer, g.secret);
}

}  // namespace

// The studio's own origin and nothing else: DNS rebinding (a foreign Host) and pages of other
// sites (their Origin or Sec-Fetch-Site) are refused before any work, and so is a request for
// the API or the user's files without the secret.
std::optional<Refusal> refused(const Gate& g, const Request& req) {
    const std::string p = std::to_string(g.port);
    const std::string host = req.header("host");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p)
        return Refusal{403, "この窓口はこの機械の Pelmora の画面からだけ使える"};
    const std::string site = req.header("sec-fetch-site");
    if (site == "cross-site" || site == "same-site")
        return Refusal{403, "ほかのサイトからの呼び出しは受けない"};
    if (req.headers.count("origin")) {
        const std::string origin = req.header("origin");
        if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p)
            return Refusal{403, "ほかのサイトからの呼び出しは受けない"};
    }
    if (req.method == "POST") {
        std::string type = req.header("content-type");
        type = pelmora::trim(type.substr(0, type.find(';')));
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (type != "application/json") return Refusal{415, "本文は application/json で送る"};
    } else if (req.method != "GET" && req.method != "HEAD") {
        return Refusal{405, "GET と POST だけ受ける"};
    }
    if (_needs_secret(req.path) && !_has_secret(g, req))
        return Refusal{403, "合言葉がない。Pelmora の窓の［ブラウザで開く］から開き直してください"};
    return std::nullopt;
}

// The page opened with ?key=<secret>: the secret becomes the page's cookie and the address
// loses it (so it stays out of the history and the screen).
std::optional<Response> key_to_cookie(const Gate& g, const Request& req) {
    if (req.method != "GET" || _needs_secret(req.path)) return std::nullopt;
    const auto q = http::query_fields(req.query);
    const auto key = q.find("key");
    if (key == q.end() || !_same_secret(key->second, g.secret)) return std::nullopt;
    Response r;
    r.status = 303;
    r.headers = {{"Location", req.path.empty() ? "/" : req.path},
                 {"Set-Cookie",
                  std::string(KEY_COOKIE) + "=" + g.secret + "; Path=/; HttpOnly; SameSite=Strict"},
                 {"Cache-Control", "no-store"}};
    return r;
}

}  // namespace studio::gate
