// The state snapshot, the status report and the restart on the recording machine: which
// questions are asked (launchd, the info probe, the serve configuration), the report's lines
// and exit codes, and the launchctl calls of a restart.
#include "hilfe/leerer_mac.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "lifecycle/stand.h"
#include "location/ort.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// launchctl print answers: a running agent with pid 4711, and a loaded agent with no pid.
const std::string laeuft4711 = "gui/501/x = {\n\tstate = running\n\tpid = 4711\n}";
const std::string wartet = "gui/501/x = {\n\tstate = waiting\n}";

// Fixture with an empty simulated home, a recording machine and the default location.
class StandAblauf : public ::testing::Test {
  protected:
    LeererMac mac;
    MaschinenAttrappe m;
    Ort ort;

    // The text aufrufTexte records for the launchd query of this location.
    std::string print() const { return "launchctl print " + ort.dienstZiel(); }
    // The URL of the info probe, on 8490 unless a port is given.
    std::string info(int port = 8490) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/api/info";
    }
    void plist() const { schreibe(ort.plist(), "<plist/>"); }
    void datei(const char* name, const std::string& inhalt) const {
        schreibe(ort.datei(name), inhalt);
    }
    // The lines of one status run and its exit code.
    std::pair<std::vector<std::string>, int> status(const Ort& o) {
        Sammler s;
        const int code = Dienst::status(o, m.maschine());
        return {s.zeilen, code};
    }
};

} // namespace

// A token file alone is no installation. Launchd answering 113 gives one hint line and exit 1,
// with no HTTP probe.
TEST_F(StandAblauf, NichtEingerichtetNurEineHinweiszeile) {
    m.regel("launchctl", {"print"}, lauf(113));
    datei("dashboard-token", "tok\n"); // a token alone is no installation
    const auto [zeilen, code] = status(ort);
    EXPECT_EQ(zeilen, (std::vector<std::string>{
                          "Tovan-Dienst status",
                          "  Not set up – set it up with: Tovan-Dienst --einrichten"}));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(m.aufrufTexte(), std::vector<std::string>{print()});
    EXPECT_TRUE(m.httpAufrufe.empty());
}

// The probe is sent only for a running agent with a pid and a token. Exit 0 needs a 200 answer
// from the agent's own process. When fremdePorts marks the port as another process's, the probe is
// sent but its answer is not taken. A loaded agent without its plist is still reported.
TEST_F(StandAblauf, ZustandszeileAntwortUndExitcode) {
    struct Fall {
        const char* name;
        bool plist;
        std::optional<std::string> print; // launchd's answer; none: exit 113
        bool token;
        std::optional<int> antwort; // status of the info probe; none: no answer
        const char* dienst;
        const char* antwortZeile;
        bool probe;
        int code;
        bool fremd = false; // the port is held by a process other than the agent's
    } faelle[] = {
        {"plist, not loaded", true, std::nullopt, true, 200, "stopped (not loaded)", "none", false,
         1},
        // Without a process of the agent's nobody is proven to hold the port: no token is sent.
        {"loaded without pid: no probe", true, wartet, true, 200, "loaded, but stopped", "none",
         false, 1},
        {"pid named but not running: no probe", true, "\tstate = not running\n\tpid = 12\n", true,
         200, "loaded, but stopped", "none", false, 1},
        {"running, port held by another process", true, laeuft4711, true, 200,
         "running (pid 4711, port 8490)", "none", true, 1, true},
        {"running without token: no probe", true, laeuft4711, false, 200,
         "running (pid 4711, port 8490)", "none", false, 1},
        {"running and answering", true, laeuft4711, true, 200, "running (pid 4711, port 8490)",
         "/api/info ok", true, 0},
        {"running, probe refused", true, laeuft4711, true, 401, "running (pid 4711, port 8490)",
         "none", true, 1},
        {"running, no answer", true, laeuft4711, true, std::nullopt,
         "running (pid 4711, port 8490)", "none", true, 1},
        {"loaded without plist is reported", false, laeuft4711, true, 200,
         "running (pid 4711, port 8490)", "/api/info ok", true, 0},
    };
    // Each case gets its own home, machine and location, so one case's files and rules never reach
    // the next.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        LeererMac eigenerMac;
        MaschinenAttrappe eigene;
        Ort o;
        if (f.plist) schreibe(o.plist(), "<plist/>");
        // The token is written with surrounding blanks to show it is trimmed before sending.
        if (f.token) schreibe(o.datei("dashboard-token"), "  GeheimesZeichen \n");
        eigene.regel("launchctl", {"print"}, f.print ? lauf(0, *f.print) : lauf(113));
        if (f.antwort) eigene.http(info(), Antwort{*f.antwort, "{}"});
        if (f.fremd) eigene.fremdePorts = {8490};

        Sammler s;
        const int code = Dienst::status(o, eigene.maschine());
        // No dashboard-https file gives "Address: missing". The folder lies under the home and is
        // shown with ~.
        EXPECT_EQ(s.zeilen,
                  (std::vector<std::string>{
                      "Tovan-Dienst status", std::string("  Service:    ") + f.dienst,
                      std::string("  Response:   ") + f.antwortZeile, "  Address:    missing",
                      "  Folder:     ~/Library/Application Support/Tovan-Dienst"}));
        EXPECT_EQ(code, f.code);
        // The token is sent trimmed, as read from its file.
        EXPECT_EQ(eigene.httpAufrufe,
                  f.probe ? std::vector<std::string>{info() + " token=GeheimesZeichen"}
                          : std::vector<std::string>{});
    }
}

// The port comes from DASH_PORT in the plist (9123), not the default 8490.
TEST_F(StandAblauf, StandNimmtDieZeitgrenzeUndDenPortDerPlist) {
    // The probe goes to the installed port and gets the caller's time limit.
    schreibe(ort.plist(), "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>EnvironmentVariables</key><dict><key>DASH_PORT</key>"
                          "<string>9123</string></dict></dict></plist>");
    datei("dashboard-token", "tok");
    datei("dashboard-https", "https://mac.example.ts.net\n");
    m.regel("launchctl", {"print"}, lauf(0, laeuft4711));
    Maschine mitZeit = m.maschine();
    std::vector<double> zeiten;
    // Wraps the machine's HTTP function to record each probe's time limit, then forwards the call
    // to the recording machine.
    mitZeit.http = [&](const std::string& url, const std::optional<std::string>& t, double z,
                       std::optional<std::int32_t> eigner) {
        zeiten.push_back(z);
        return m.maschine().http(url, t, z, eigner);
    };
    m.http(info(9123), Antwort{200, "{}"});
    // stand passes its limit of 1.5 s straight to the probe. status, below, uses 3.0 s.
    const Dienst::Stand s = Dienst::stand(ort, 1.5, mitZeit);
    EXPECT_EQ(s,
              (Dienst::Stand{true, true, 4711, true, "https://mac.example.ts.net", "tok", 9123}));
    EXPECT_EQ(zeiten, std::vector<double>{1.5});

    zeiten.clear();
    Sammler sammler;
    Dienst::status(ort, mitZeit);
    EXPECT_EQ(zeiten, std::vector<double>{3.0});
}

TEST_F(StandAblauf, VpnZeile) {
    const std::string adresse = "https://mac.tailnet-name.ts.net";
    auto web = [](const std::string& ziel) {
        return R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:443":)"
               R"({"Handlers":{"/":{"Proxy":")" +
               ziel + R"("}}}}})";
    };
    struct Fall {
        const char* name;
        Lauf serve;
        std::string zeile;
    } faelle[] = {
        {"own forwarding via localhost", lauf(0, web("http://localhost:8490/")),
         adresse + " → http://127.0.0.1:8490"},
        {"another target", lauf(0, web("http://127.0.0.1:9000")),
         "points to http://127.0.0.1:9000, not to Tovan-Dienst"},
        {"used otherwise", lauf(0, R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})"),
         "in use: TCP forwarding to 127.0.0.1:22"},
        {"empty configuration", lauf(0, "{}"),
         "missing – set it up with: Tovan-Dienst --einrichten"},
        {"not JSON", lauf(0, "nope"), "not readable"},
        {"query fails", lauf(1, web("http://127.0.0.1:8490")), "not readable"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        LeererMac eigenerMac;
        eigenerMac.tailscaleApp();
        MaschinenAttrappe eigene;
        Ort o;
        schreibe(o.plist(), "<plist/>");
        schreibe(o.datei("dashboard-token"), "tok");
        schreibe(o.datei("dashboard-https"), adresse + "\n");
        eigene.regel("launchctl", {"print"}, lauf(0, laeuft4711));
        eigene.http(info(), Antwort{200, "{}"});
        eigene.regel("Tailscale", {"serve"}, f.serve);

        Sammler s;
        // The VPN line never changes the exit code.
        EXPECT_EQ(Dienst::status(o, eigene.maschine()), 0);
        ASSERT_EQ(s.zeilen.size(), 6u);
        EXPECT_EQ(s.zeilen[3], "  Address:    " + adresse);
        EXPECT_EQ(s.zeilen[5], "  Tailscale:  " + f.zeile);
        ASSERT_EQ(eigene.aufrufe.size(), 2u);
        EXPECT_EQ(eigene.aufrufe[1].programm,
                  eigenerMac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale"));
        EXPECT_EQ(eigene.aufrufe[1].argumente,
                  (std::vector<std::string>{"serve", "status", "--json"}));
        EXPECT_EQ(eigene.aufrufe[1].zeit, 15.0);
    }
}

// There is no VPN line, and no client call beyond launchd, with --ohne-tailscale, a plain http
// address, no address, or no installed client.
TEST_F(StandAblauf, KeineVpnZeile) {
    struct Fall {
        const char* name;
        const char* adresse; // nullptr: no address file
        bool ohneTailscale;
        bool client;
    } faelle[] = {
        {"--ohne-tailscale", "https://mac.example.ts.net", true, true},
        {"http address", "http://mac.example.ts.net", false, true},
        {"no address", nullptr, false, true},
        {"client missing", "https://mac.example.ts.net", false, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        LeererMac eigenerMac;
        if (f.client) eigenerMac.tailscaleApp();
        MaschinenAttrappe eigene;
        Ort o;
        o.ohneTailscale = f.ohneTailscale;
        schreibe(o.plist(), "<plist/>");
        if (f.adresse) schreibe(o.datei("dashboard-https"), f.adresse);
        eigene.regel("launchctl", {"print"}, lauf(113));
        Sammler s;
        EXPECT_EQ(Dienst::status(o, eigene.maschine()), 1);
        EXPECT_EQ(s.zeilen.size(), 5u);
        EXPECT_EQ(eigene.aufrufTexte(), std::vector<std::string>{print()});
    }
}

TEST_F(StandAblauf, AdresseNurAlsHttpsAdresse) {
    // Only "https://" with a host name and a port from 1 to 65535 (or none) is an address: the
    // report shows anything else as missing and asks the VPN client nothing about it.
    struct Fall {
        const char* name;
        std::string inhalt;
        bool adresse;
    } faelle[] = {
        {"host name", "https://mac.example.ts.net", true},
        {"with port and path", "https://mac.example.ts.net:8443/basis/", true},
        {"highest port", "https://mac.example.ts.net:65535", true},
        {"script", "javascript:alert(1)//", false},
        {"script behind https", "javascript:alert(1)//https://mac.example.ts.net", false},
        {"plain http", "http://mac.example.ts.net", false},
        {"another scheme", "ftp://mac.example.ts.net", false},
        {"port past 65535", "https://mac.example.ts.net:70000", false},
        {"port 0", "https://mac.example.ts.net:0", false},
        {"empty port", "https://mac.example.ts.net:", false},
        {"no host", "https://:8443", false},
        {"user part", "https://nutzer@mac.example.ts.net", false},
        {"host with underscore", "https://mac_1.example.ts.net", false},
        {"percent in the host", "https://mac%2F.example.ts.net", false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        LeererMac eigenerMac;
        eigenerMac.tailscaleApp();
        MaschinenAttrappe eigene;
        Ort o;
        schreibe(o.plist(), "<plist/>");
        schreibe(o.datei("dashboard-https"), f.inhalt + "\n");
        eigene.regel("launchctl", {"print"}, lauf(113));
        eigene.regel("Tailscale", {"serve"}, lauf(0, "{}"));
        const auto stand = Dienst::stand(o, 1.0, eigene.maschine());
        // The trailing newline written to the file is not part of the address stand returns.
        EXPECT_EQ(stand.adresse, f.adresse ? std::optional<std::string>(f.inhalt) : std::nullopt);
        Sammler s;
        EXPECT_EQ(Dienst::status(o, eigene.maschine()), 1);
        ASSERT_GE(s.zeilen.size(), 4u);
        EXPECT_EQ(s.zeilen[3], "  Address:    " + (f.adresse ? f.inhalt : std::string("missing")));
        EXPECT_EQ(s.zeilen.size(), f.adresse ? 6u : 5u) << "the VPN line only for an address";
    }
}

TEST_F(StandAblauf, TailscaleAufDemPfadWirdGefunden) {
    // Without the application, "tailscale" in the tool folders answers.
    const std::string programm = mac.programm("/usr/local/bin/tailscale");
    plist();
    datei("dashboard-https", "https://mac.example.ts.net");
    m.regel("launchctl", {"print"}, lauf(113));
    m.regel("tailscale", {"serve"}, lauf(0, "{}"));
    const auto [zeilen, code] = status(ort);
    ASSERT_EQ(zeilen.size(), 6u);
    EXPECT_EQ(m.aufrufe.back().programm, programm);
}

// A folder outside the home is shown with its full path, not with ~.
TEST_F(StandAblauf, OrdnerAusserhalbDesHeimsVoll) {
    m.regel("launchctl", {"print"}, lauf(113));
    plist();
    Ort o;
    o.ordner = mac.pfad("/srv/tovan");
    const auto [zeilen, code] = status(o);
    ASSERT_EQ(zeilen.size(), 5u);
    EXPECT_EQ(zeilen[4], "  Folder:     " + mac.pfad("/srv/tovan"));
}

// A loaded agent is restarted with kickstart -k. A plist that is not loaded is bootstrapped into
// the gui domain of this user. With neither, only print is asked. A failing or timed-out call
// returns false, and nothing is printed either way.
TEST_F(StandAblauf, NeuStarten) {
    const std::string kickstart = "launchctl kickstart -k " + ort.dienstZiel();
    const std::string bootstrap =
        "launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + ort.plist();
    // This run counts as having used up its time limit.
    Lauf zeitUm = lauf(0);
    zeitUm.zeitUm = true;
    struct Fall {
        const char* name;
        bool geladen;
        bool plist;
        std::optional<Lauf> antwort; // kickstart or bootstrap
        bool ergebnis;
        std::vector<std::string> aufrufe;
    } faelle[] = {
        {"neither agent nor plist", false, false, std::nullopt, false, {print()}},
        {"plist, not loaded: loaded", false, true, lauf(0), true, {print(), bootstrap}},
        {"loaded: kickstart", true, true, lauf(0), true, {print(), kickstart}},
        {"loaded without plist: kickstart", true, false, lauf(0), true, {print(), kickstart}},
        {"kickstart fails", true, true, lauf(113), false, {print(), kickstart}},
        {"kickstart hangs", true, true, zeitUm, false, {print(), kickstart}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        // The fixture's location is shared by all cases, so the plist is removed before each one.
        std::filesystem::remove(ort.plist());
        if (f.plist) plist();
        eigene.regel("launchctl", {"print"}, f.geladen ? lauf(0, laeuft4711) : lauf(113));
        if (f.antwort) {
            // Both rules get the same answer. The loaded state decides which command is actually
            // called.
            eigene.regel("launchctl", {"kickstart"}, *f.antwort);
            eigene.regel("launchctl", {"bootstrap"}, *f.antwort);
        }
        Sammler s;
        EXPECT_EQ(Dienst::neuStarten(ort, eigene.maschine()), f.ergebnis);
        EXPECT_EQ(eigene.aufrufTexte(), f.aufrufe);
        EXPECT_TRUE(s.zeilen.empty());
        for (const auto& a : eigene.aufrufe)
            if (a.argumente[0] == "kickstart") EXPECT_EQ(a.zeit, 15.0);
    }
}
