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
// UTF-8 with bad sequences replaced. A token is sent only to a loopback listener held by
// process `eigner` of this user (the service's own process); without an `eigner` no token is
// sent at all. Absent when no HTTP answer came within `zeit` seconds (refused, timed out,
// invalid URL, a body past Http::groessterKoerper...) and, without sending anything, for a token
// holding a control character such as CR or LF, a token without `eigner`, and a port held by
// anyone but `eigner`. Runs on the calling thread; never longer than zeit + 2 s.
std::optional<Antwort> holen(const std::string& url, const std::optional<std::string>& token,
                             double zeit, std::optional<std::int32_t> eigner = std::nullopt);

// True when something listens on 127.0.0.1:port and every listener there is held by process
// `pid` of this user (Inhaber::lauschtAllein); false for ports outside 0..65535.
bool portGehoert(std::int64_t port, std::int32_t pid);

// True when a service could listen on 127.0.0.1:port (nothing listens there and a bind works);
// false for ports outside 0..65535.
bool portFrei(std::int64_t port);
