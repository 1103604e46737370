// HTTP GET through libcurl, which the process loads at its first request (platform/libcurl.h):
// one fresh connection per request, nothing stored, no proxy, no redirects followed, http and
// https only. Certificates are always verified (peer and name):
// against the system's CA bundle (System::zertifikate, below the root on the simulated Mac)
// when that file exists, else against libcurl's own default trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Http {

struct Antwort {
    long status = 0;
    std::string koerper; // the body's bytes as received
};

// The largest body taken: the answers of the local service and of the certificate probe are a
// few hundred bytes; a longer one counts as no answer.
inline constexpr std::size_t groessterKoerper = 64 * 1024;

// One GET of `url` with the given extra header lines ("Name", "value"); the whole request may
// take at most `zeitMs` milliseconds (at least 1). With `eigner`, the request (and with it every
// header line) is sent only over a loopback connection whose far end is held by that process of
// this user (Inhaber::verbindungGehoert); otherwise the connection is dropped unsent. Absent for
// an invalid URL, a scheme other than http/https, a header containing CR or LF, a transport
// error, a time-out, a body longer than groessterKoerper, a far end that is not `eigner`'s, or
// when libcurl cannot be loaded; any HTTP status is an answer.
std::optional<Antwort> get(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& kopfzeilen,
                           long zeitMs, std::optional<std::int32_t> eigner = std::nullopt);

} // namespace Http
