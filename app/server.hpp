#pragma once
// The studio's HTTP API and page, on the loopback address: every request is checked before any
// work (Host, Origin, Sec-Fetch-Site, JSON bodies), then routed.
#include <memory>
#include <string>

#include "app/http.hpp"
#include "app/settings.hpp"

namespace studio {

inline constexpr int PORT = 8766;

// A server bound to 127.0.0.1 and the port (0: a free one), with a new secret stored (see
// new_secret); none when it cannot be bound (and the stored secret is left as it is). The API
// and the user's files answer only requests with the secret: the cookie that the page gets
// when it is opened at page_address, or an "Authorization: Bearer <secret>" header.
std::unique_ptr<http::Server> make_server(const Places& pl, int port = PORT);
// The answer to a request that passed the studio's checks (host, origin, content type,
// secret): the page's files and the API. Every request gets an answer: a refusal of bad input
// is a 400, an unexpected failure a 500 with its message.
http::Response route(const Places& pl, const http::Request& req);
// The page's address with the stored secret (?key=…), which gives the browser its cookie.
std::string page_address(const Places& pl, int port);

int server_main(int argc, char** argv);

}  // namespace studio
