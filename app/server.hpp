#pragma once
// The studio's HTTP API and page, on the loopback address: every request is checked before any
// work (Host, Origin, Sec-Fetch-Site, JSON bodies), then routed.
#include <memory>
#include <string>

#include "app/http.hpp"
#include "app/settings.hpp"

namespace studio {

inline constexpr int PORT = 8766;

// The reading of the drawing tool's usage limits from its newest records.
ojson quota();
// Asks the drawing tool once so that its records hold fresh figures (one at a time).
void refresh_quota();
// Every request of the studio, for a server on `port`.
http::Response handle(const Places& pl, int port, const http::Request& req);
// A server bound to 127.0.0.1 and the port (0: a free one); none when it cannot be bound.
std::unique_ptr<http::Server> make_server(const Places& pl, int port = PORT);

int server_main(int argc, char** argv);

}  // namespace studio
