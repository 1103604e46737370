// HTTP GET through libcurl, which the process loads at its first request (platform/libcurl.h):
// one fresh connection per request, nothing stored, no proxy, no redirects followed, http and
// https only. Certificates are always verified (peer and name):
// against the system's CA bundle (System::zertifikate, below the root on the simulated Mac)
// when that file exists, else against libcurl's own default trust.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Http {

struct Antwort {
    long status = 0;
    std::string koerper; // the body's bytes as received
};

// One GET of `url` with the given extra header lines ("Name", "value"); the whole request may
// take at most `zeitMs` milliseconds (at least 1). Absent for an invalid URL, a scheme other
// than http/https, a header containing CR or LF, a transport error, a time-out, or when libcurl
// cannot be loaded; any HTTP status is an answer.
std::optional<Antwort> get(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& kopfzeilen,
                           long zeitMs);

} // namespace Http
