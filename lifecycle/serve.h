// Turning on the VPN client's HTTPS forwarding ("serve") and reading what happened: on, the
// tailnet must first allow HTTPS certificates (the client prints an enable link and waits), or
// failed with the client's message.
#pragma once

#include "tools/maschine.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Dienst {

// The client finished with status 0 in time: the forwarding is on.
struct Ok {
    bool operator==(const Ok&) const = default;
};
// HTTPS is not enabled for the tailnet; `link` is the enable link the client printed, absent
// when it printed none before it was stopped.
struct Freischalten {
    std::optional<std::string> link;
    bool operator==(const Freischalten&) const = default;
};
// The client failed; `text` is its condensed output, never empty.
struct Fehlgeschlagen {
    std::string text;
    bool operator==(const Fehlgeschlagen&) const = default;
};
using ServeErgebnis = std::variant<Ok, Freischalten, Fehlgeschlagen>;

// How long the client may run at most, in seconds.
inline constexpr double serveZeit = 60.0;
// How long the user gets after the enable link first showed up before the client is stopped.
inline constexpr std::chrono::seconds serveNachLink{45};

// Runs the VPN client `programm` with the forwarding arguments `args` (at most `zeit` seconds;
// stopped `nachLink` after the enable link first appears in the first 64 KiB of its output)
// and classifies the run. While the client waits, the enable link is printed once as the plain
// line "dienst.tailscale_bittet_um_freischaltung". Never throws; prints nothing else.
ServeErgebnis serveEin(const std::string& programm, const std::vector<std::string>& args,
                       const Maschine& m = Maschine::echt(), double zeit = serveZeit,
                       Maschine::Uhr::duration nachLink = serveNachLink);

// The client's output `alles` as one line may show it: the non-empty lines of its first 64 KiB
// joined by one blank, control characters and ill-formed bytes shown as U+FFFD, at most 500
// characters (then "…"). Empty when there is no output.
std::string clientText(const std::string& alles);

// The condensed text of a failed client's output `alles`: clientText without the client's
// version-mismatch notices; "Exit " + `code` when nothing is left.
std::string serveFehlertext(const std::string& alles, std::int32_t code);

} // namespace Dienst
