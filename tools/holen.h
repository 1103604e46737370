// Probes of the local HTTP service and of TCP ports on the loopback address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Antwort {
    long code = 0;
    std::string text; // the body as UTF-8, "" when there was none
};

// One GET of `url` (http or https; no proxy, no redirects followed, nothing stored), with
// "X-Token: token" when a token is given; any HTTP status is an answer, the body decoded as
// UTF-8 with bad sequences replaced. Absent when no HTTP answer came within `zeit` seconds
// (refused, timed out, invalid URL...) and, without sending anything, for a token holding a
// control character such as CR or LF. Runs on the calling thread; never longer than zeit + 2 s.
std::optional<Antwort> holen(const std::string& url, const std::optional<std::string>& token,
                             double zeit);

// True when a service could listen on 127.0.0.1:port (nothing listens there and a bind works);
// false for ports outside 0..65535.
bool portFrei(std::int64_t port);
