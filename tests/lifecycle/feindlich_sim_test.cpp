// Hostile child programs on the simulated Mac, where a real process is the point: a VPN client
// that prints 100 MB, and one that exits while a process it started still holds its output
// open. The bundled program runs each command that asks the client as the user runs it; every
// command must end with its documented status and line within a bound far below a hang, and
// leave a file outside the installation as it was.
#include "hilfe/dateien.h"
#include "hilfe/installation.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "location/ort.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A command that asks the client a few times (15-second limits each) must end well before a
// single one of those limits would pass twice; a hang would take the test's whole time.
constexpr auto laengsterBefehl = 25s;

struct Schritt {
    const char* befehl;
    int code;
    std::string zeile;
};

// A shell script in place of the VPN client's program; the real one stays beside it with
// ".echt" appended, so the script can hand calls over to it.
void clientErsetzen(const SimMac& mac, const std::string& skript) {
    const std::string pfad = simTailscale(mac);
    if (!fs::exists(pfad + ".echt")) fs::rename(pfad, pfad + ".echt");
    schreibe(pfad, "#!/bin/sh\n" + skript);
    fs::permissions(pfad, fs::perms::owner_all);
}

// 100 MB of output without a line break, then exit 1.
const std::string flut = "/usr/bin/head -c 104857600 /dev/zero; exit 1";

struct Fall {
    const char* name;
    // Puts the hostile client in place on a Mac whose service runs on `port` and whose
    // forwarding of `https` is on.
    std::function<void(const SimMac&, const Ort&, int port, int https)> vorbereiten;
    std::vector<Schritt> schritte;
};

const Fall faelle[] = {
    {"a client that prints 100 MB",
     [](const SimMac& mac, const Ort&, int, int) { clientErsetzen(mac, flut + "\n"); },
     {{"--status", 0, "Tailscale:  not readable"},
      {"--pruefen", 1, ""},
      {"--einrichten", 1, "Tailscale is not connected"},
      {"--entfernen", 0, "No forwarding of Tovan-Dienst"}}},
    {"a client whose child holds its output open",
     [](const SimMac& mac, const Ort&, int, int) {
         clientErsetzen(mac, "/bin/sleep 20 &\necho '{}'\nexit 0\n");
     },
     {{"--status", 0, "Tailscale:  missing"},
      {"--pruefen", 1, ""},
      {"--einrichten", 1, "Tailscale is not connected"},
      {"--entfernen", 0, "No forwarding of Tovan-Dienst"}}},
    {"a client whose serve command prints 100 MB and fails",
     [](const SimMac& mac, const Ort&, int, int https) {
         const Lauf aus = ausfuehren(simTailscale(mac), Tailscale::serveAusArgs(https), 30.0);
         ASSERT_EQ(aus.code, 0) << aus.alles();
         clientErsetzen(mac, "if [ \"$1 $2\" = 'serve --bg' ]; then " + flut +
                                 "; fi\nexec \"$0.echt\" \"$@\"\n");
     },
     {{"--einrichten", 1, "tailscale serve failed: "}}},
    {"a client whose serve off prints 100 MB and fails",
     [](const SimMac& mac, const Ort&, int, int) {
         clientErsetzen(mac, "if [ \"$1 $2\" = 'serve --yes' ]; then " + flut +
                                 "; fi\nexec \"$0.echt\" \"$@\"\n");
     },
     {{"--entfernen", 1, "Turning off tailscale serve failed: "}}},
};

} // namespace

TEST(FeindlichSim, VpnClientFlutetOderHaeltDieAusgabe) {
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        SimMac mac;
        UmgebungFuerTest sprache(sprachUmgebung("C"));
        Ort ort;
        const int port = freierPort();
        int https = freierPort();
        while (https == port)
            https = freierPort();
        vonHandEinrichten(mac, ort, port);
        weiterleitungEin(mac, ort, port, https);
        if (HasFatalFailure()) return;
        const std::string draussen = mac.heim() + "/Dokumente/brief.txt";
        schreibe(draussen, "geheim\n");
        f.vorbereiten(mac, ort, port, https);
        if (HasFatalFailure()) return;

        for (const auto& s : f.schritte) {
            SCOPED_TRACE(s.befehl);
            const auto vorher = std::chrono::steady_clock::now();
            const auto l = starte(TOVAN_PROGRAMM, {s.befehl});
            const auto dauer = std::chrono::steady_clock::now() - vorher;
            EXPECT_LT(dauer, laengsterBefehl);
            EXPECT_EQ(l.status, s.code) << l.aus << l.fehler;
            EXPECT_NE(l.aus.find(s.zeile), std::string::npos) << l.aus << l.fehler;
            EXPECT_LT(l.aus.size(), 64u * 1024) << "the client's output reached the terminal";
            EXPECT_EQ(lies(draussen), "geheim\n");
        }
    }
}
