#include "tools/holen.h"

#include "platform/http.h"
#include "platform/inhaber.h"
#include "platform/sockets.h"
#include "platform/text.h"

#include <cmath>

namespace {

// Longest wait for the loopback connection attempt of portFrei.
constexpr int verbindenZeitMs = 1000;
// Longest request time taken literally (one day); larger limits are cut to it.
constexpr double laengsteZeit = 86400;

// A token with a control character (CR, LF...) would change the request's header lines; such a
// token is never sent.
bool sendbarerToken(const std::string& token) {
    for (char32_t c : Text::codepunkte(token))
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    return true;
}

} // namespace

std::optional<Antwort> holen(const std::string& url, const std::optional<std::string>& token,
                             double zeit, std::optional<std::int32_t> eigner) {
    std::vector<std::pair<std::string, std::string>> kopf;
    if (token) {
        if (!sendbarerToken(*token) || !eigner) return std::nullopt;
        kopf.emplace_back("X-Token", *token);
    }
    if (!(zeit > 0)) zeit = 0; // also NaN
    if (zeit > laengsteZeit) zeit = laengsteZeit;
    // Without a token nothing needs proving.
    auto a = Http::get(url, kopf, std::lround(zeit * 1000), token ? eigner : std::nullopt);
    if (!a) return std::nullopt;
    return Antwort{a->status, Text::ersetzeUngueltiges(a->koerper)};
}

bool portGehoert(std::int64_t port, std::int32_t pid) {
    if (port < 0 || port > 65535) return false;
    return Inhaber::lauschtAllein(static_cast<std::uint16_t>(port), pid);
}

bool portFrei(std::int64_t port) {
    if (port < 0 || port > 65535) return false;
    const auto p = static_cast<std::uint16_t>(port);
    auto verbunden = Sockets::loopbackVerbindet(p, verbindenZeitMs);
    if (!verbunden || *verbunden) return false;
    return Sockets::loopbackBindbar(p);
}
