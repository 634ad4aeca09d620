#pragma once
// Who may use the studio: the page served on this machine, from the studio's own address, holding
// its secret (a cookie the page is given, or a Bearer header for scripts).
#include <optional>
#include <string>

#include "app/http.hpp"

namespace studio::gate {

// What every request is held against: the port the studio serves on and its secret.
struct Gate {
    int port = 0;
    std::string secret;
};

struct Refusal {
    int status;
    std::string message;
};

// Why a request is refused before any work: a foreign Host (DNS rebinding), a page of another
// site (its Origin or Sec-Fetch-Site), a method or body type the studio does not take, or no
// secret for the API and the user's files. None when it may go on.
std::optional<Refusal> refused(const Gate& g, const http::Request& req);
// The page opened with ?key=<secret>: the secret becomes the page's cookie (HttpOnly,
// SameSite=Strict) and the address loses it, so it stays out of the history and the screen.
std::optional<http::Response> key_to_cookie(const Gate& g, const http::Request& req);

}  // namespace studio::gate
