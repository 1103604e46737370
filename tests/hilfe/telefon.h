// Requests as the phone makes them: straight to an address with the token in the header, with no
// check of who answers (the phone reaches the service through the tailnet's forwarding).
#pragma once

#include "platform/http.h"
#include "tools/holen.h"

#include <cmath>
#include <optional>
#include <string>

inline std::optional<Antwort> wieDasTelefon(const std::string& url, const std::string& token,
                                            double zeit) {
    auto a = Http::get(url, {{"X-Token", token}}, std::lround(zeit * 1000));
    if (!a) return std::nullopt;
    return Antwort{a->status, a->koerper};
}
