// The one question the lifecycle asks the VPN client's serve configuration: how is the HTTPS
// port used right now.
#pragma once

#include "tools/maschine.h"
#include "vpn/tailscale.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Dienst {

// Time limit of the serve-configuration query, in seconds.
inline constexpr double serveStatusZeit = 15.0;

// Runs `programm` "serve" "status" "--json" (at most serveStatusZeit seconds) and reads how
// `httpsPort` is used; absent when the query does not end with status 0 in time or its output
// is not a JSON object. Never throws.
std::optional<Tailscale::Belegung> serveBelegung(const std::string& programm,
                                                 std::int64_t httpsPort, const Maschine& m);

} // namespace Dienst
