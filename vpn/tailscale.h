// The VPN client: where its program is, what its status says, how its serve configuration
// occupies the HTTPS port, and the argument lists that turn the forwarding on and off.
#pragma once

#include "tools/maschine.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Tailscale {

// The client's state as its status answer reports it.
struct Zustand {
    bool laeuft = false;            // backend state is exactly "Running"
    std::string backend;            // backend state as reported; "" when not reported
    std::optional<std::string> dns; // this machine's MagicDNS name without the trailing dot;
                                    // absent unless it is a host name (Url::istHostname)
    bool magicDNS = false;          // MagicDNS is on for the current tailnet
    bool zertifikate = false;       // at least one certificate domain is reported
    std::string version;            // version number without its build suffix; "" when unknown

    bool operator==(const Zustand&) const = default;
};

// How the HTTPS port is occupied in the serve configuration.
struct Frei {
    bool operator==(const Frei&) const = default;
};
struct Weiterleitung {
    std::string ziel; // the proxy target exactly as configured
    bool operator==(const Weiterleitung&) const = default;
};
struct Belegt {
    std::string beschreibung; // ready to show, localised
    bool operator==(const Belegt&) const = default;
};
using Belegung = std::variant<Frei, Weiterleitung, Belegt>;

// The host the client sends the user to when serve must first be enabled for the tailnet.
inline constexpr std::string_view anmeldeHost = "login.tailscale.com";

// Time limit for the client's status answer, in seconds.
inline constexpr double statusZeit = 15.0;

// JSON nested deeper than this is not read (the client's answers are a few levels deep).
inline constexpr int jsonTiefeGrenze = 256;

// The client's command-line program: the one inside the application bundle when it is
// executable, else "tailscale" in the tool folders; absent when neither exists.
std::optional<std::string> cli();

// Runs `programm` "status" "--json" (at most statusZeit seconds) and reads the answer with
// zustandAus; absent when the answer is not a JSON object. Never throws.
std::optional<Zustand> zustand(const std::string& programm, const Maschine& m = Maschine::echt());

// The state read from the text of a status answer; absent when the text is not a JSON object
// (or nested deeper than jsonTiefeGrenze). Missing or mistyped keys give the defaults; a
// "DNSName" that is no host name once its one trailing dot is gone counts as missing.
std::optional<Zustand> zustandAus(std::string_view text);

// How `httpsPort` is used by the serve configuration `text` ("" counts as "{}"); absent when
// the text is not a JSON object (or nested deeper than jsonTiefeGrenze). Never throws.
std::optional<Belegung> deuten(std::string_view text, int httpsPort);

// True when `belegung` is a forwarding to this service's loopback `port` ("localhost", letter
// case and trailing "/" do not matter); false for everything else, absent included.
bool istUnser(const std::optional<Belegung>& belegung, int port);

// The service's HTTPS address on the tailnet: "https://" + dns, plus ":" + port unless 443.
std::string adresse(const std::string& dns, int httpsPort);

// Arguments that make the client forward `httpsPort` to http://127.0.0.1:`port` in the
// background.
std::vector<std::string> serveArgs(int httpsPort, int port);

// Arguments that turn the forwarding of `httpsPort` off.
std::vector<std::string> serveAusArgs(int httpsPort);

// The first link on anmeldeHost in the client's output `text` (up to white space, a control
// character or a quote); absent when there is none.
std::optional<std::string> freischaltLink(std::string_view text);

} // namespace Tailscale
