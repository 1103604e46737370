// The set-up on the recording machine: each path's numbered lines, its launchctl and VPN-client
// calls, its waits on the fake clock and the files it leaves, with launchd, the VPN client and
// the service modelled by small scripted answers. The tool programs are empty executable files
// below a temporary root (only their existence is looked at; the fake answers their calls).
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/fremder.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/einrichten.h"
#include "lifecycle/pruefung.h"
#include "lifecycle/sperre.h"
#include "location/kopplung.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/sperre.h"
#include "qr/qr.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Aufruf = MaschinenAttrappe::Aufruf;

const std::string dns = "mac.tailnet-name.ts.net";
const std::string programmText = "print('dienst')\n";

// Builds the expected form of a success line: the localized marker for "dienst.ok" followed by the
// message. The expected line lists of the tests are made only from these helpers and `L`, never
// from literal marker text.
std::string ok(const std::string& t) {
    return L("dienst.ok") + t;
}
std::string hinweis(const std::string& t) {
    return L("dienst.hinweis") + t;
}
std::string fehler(const std::string& t) {
    return L("dienst.fehler") + t;
}
// The marker for what a dry run would do. It is used where `laufen(true)` is expected to describe
// a change instead of making it.
std::string wuerde(const std::string& t) {
    return L("dienst.wuerde") + t;
}
// Step headers are expected as one line element that starts with a line feed, so the empty line
// before each header is part of that element and not a separate entry.
std::string kopf(const std::string& key, const std::vector<LArg>& a = {}) {
    return "\n" + L(key, a);
}

// A serve configuration whose HTTPS port `https` forwards to `ziel`.
std::string weiterleitung(int https, const std::string& ziel) {
    const std::string p = std::to_string(https);
    return R"({"TCP": {")" + p + R"(": {"HTTPS": true}}, "Web": {")" + dns + ":" + p +
           R"(": {"Handlers": {"/": {"Proxy": ")" + ziel + R"("}}}}})";
}

// `stat` follows links, so the bits are those of the target. The mask keeps the setuid, setgid and
// sticky bits as well as the nine permission bits. A path that cannot be stat'ed yields 0, which
// never equals the 0600, 0644 or 0700 the tests expect.
mode_t rechte(const std::string& pfad) {
    struct stat st {};
    if (::stat(pfad.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Prefix match through `rfind(wort, 0) == 0`. Only calls that load, unload or restart the agent or
// change the serve configuration count here. "launchctl print", "Tailscale status" and "serve
// status" only read, so a run made only of them changed nothing.
bool zustandsAenderung(const std::string& aufruf) {
    for (const char* wort : {"launchctl bootstrap", "launchctl bootout", "launchctl kickstart",
                             "Tailscale serve --bg", "Tailscale serve --yes"})
        if (aufruf.rfind(wort, 0) == 0) return true;
    return false;
}

// One modelled Mac per test. `m` answers every program and HTTP call from the scripted rules set
// up in `SetUp`, and the members below hold the state those rules read and change between calls.
class Einrichten : public ::testing::Test {
  public:
    // Declared before `heim` and `tailscale`. Members are initialized in declaration order, and
    // both of those paths are built from this root.
    TempOrdner wurzel_{"einrichten"};
    const std::string heim = wurzel_ / "Users/tester";
    UmgebungFuerTest umgebung_;
    // The fake machine. It holds rules by program name and leading arguments, HTTP answers by URL,
    // port occupancy, a fake clock `jetzt`, and the recorded calls, HTTP requests and sleeps of a
    // run.
    MaschinenAttrappe m;
    Ort ort;
    std::string quelle;
    const std::string tailscale = wurzel_ / "Applications/Tailscale.app/Contents/MacOS/Tailscale";

    // The modelled launchd: one agent, loaded or not; its process id grows with every start.
    bool geladen = false;
    // Read only by the `print` rule: true reports a running state with `pid`, false a waiting one.
    bool laeuft = true;
    bool bootoutWirkt = true; // false: launchd keeps the agent after "bootout"
    // `bootstrap` and `kickstart` add one before a start is reported, so the first load of a fresh
    // world shows pid 4712. The expected "antwortet_pid" lines rely on that value.
    int pid = 4711;
    // The modelled service: answers on its port once loaded, unless told otherwise.
    bool dienstAntwortet = true;
    // Controls the health answer on the HTTPS addresses only. The local port answers regardless of
    // this flag.
    bool zertifikatBereit = true;
    // The modelled VPN client.
    std::string status = R"({"BackendState": "Running", "Self": {"DNSName": ")" + dns + R"(."}})";
    // The configuration that "serve status --json" returns. "{}" means nothing is forwarded;
    // `serveAn` replaces it when serve is turned on.
    std::string serveKonfig = "{}";
    // The "serve --bg" rule calls through this member, so a test can change what turning serve on
    // does by assigning it, without touching the rule.
    std::function<Lauf(const Aufruf&, const Maschine::Live&, const Maschine::Abbruch&)> serveAn;

    // The output lines of the last `laufen` call, as the `Sammler` collected them.
    std::vector<std::string> zeilen;

    // Each world gets its own root. HOME, the program source and the tool files all live under it,
    // and PATH names a folder that is never created, so nothing is found through the search path.
    void SetUp() override {
        fs::create_directories(heim);
        umgebung_.setze("TOVAN_DIENST_WURZEL", wurzel_.pfad());
        umgebung_.setze("HOME", heim);
        umgebung_.setze("PATH", wurzel_ / "leer");
        // The program source the set-up copies into the data folder. TOVAN_DIENST_SERVER points
        // the set-up at it, and tests overwrite it to simulate an update.
        quelle = wurzel_ / "quelle/tovan-dienst.py";
        schreibe(quelle, programmText);
        umgebung_.setze("TOVAN_DIENST_SERVER", quelle);
        // The tool programs are empty files with owner permissions 0700. Python, tmux and the VPN
        // client sit below the root, while claude sits in the home folder, so step 1 shows it
        // shortened with "~".
        for (const std::string& p :
             {wurzel_ / "opt/homebrew/bin/python3", wurzel_ / "opt/homebrew/bin/tmux",
              heim + "/.local/bin/claude", tailscale}) {
            schreibe(p, "");
            fs::permissions(p, fs::perms::owner_all);
        }
        // Rebuilt once HOME and the variables are set, because the member was default-constructed
        // before `SetUp` ran. The tests then expect its data folder and property list below
        // `heim`.
        ort = Ort();

        // Every xcode-select call fails with exit 2, yet the first run still passes step 1, so the
        // set-up does not depend on it.
        m.regel("xcode-select", {}, lauf(2, "", "xcode-select: error"));
        m.regel("python3", {"-c"}, lauf(0, "3.12.1"));
        // Mirrors launchd: exit 113 for an unknown agent. A loaded one reports either a running
        // state with its pid or only "waiting".
        m.regel("launchctl", {"print"}, [this](const Aufruf&, auto&, auto&) {
            if (!geladen) return lauf(113, "", "Could not find service");
            return lauf(0, laeuft ? "\tstate = running\n\tpid = " + std::to_string(pid)
                                  : "\tstate = waiting");
        });
        // A second bootstrap of a loaded agent fails with exit 5, as launchd does. This is what a
        // reload runs into when the bootout did not take effect.
        m.regel("launchctl", {"bootstrap"}, [this](const Aufruf&, auto&, auto&) {
            if (geladen) return lauf(5, "", "Bootstrap failed: 5: Input/output error");
            geladen = true;
            ++pid;
            return lauf(0);
        });
        // Unloading an unknown agent fails with exit 3. With `bootoutWirkt` false the call still
        // succeeds but the agent stays loaded.
        m.regel("launchctl", {"bootout"}, [this](const Aufruf&, auto&, auto&) {
            if (!geladen) return lauf(3, "", "Boot-out failed: 3: No such process");
            if (bootoutWirkt) geladen = false;
            return lauf(0);
        });
        // Only the pid changes here. `laeuft` stays as it was unless a test installs its own rule,
        // as `GeladenAberGestopptWirdNeuGestartet` does.
        m.regel("launchctl", {"kickstart"}, [this](const Aufruf&, auto&, auto&) {
            ++pid;
            return lauf(0);
        });
        m.regel("Tailscale", {"status", "--json"},
                [this](const Aufruf&, auto&, auto&) { return lauf(0, status); });
        m.regel("Tailscale", {"serve", "status", "--json"},
                [this](const Aufruf&, auto&, auto&) { return lauf(0, serveKonfig); });
        serveAn = [this](const Aufruf& a, auto&, auto&) {
            // serve --bg --yes --https=N TARGET
            serveKonfig = weiterleitung(std::stoi(a.argumente.at(3).substr(8)), a.argumente.at(4));
            return lauf(0, "Serve started and running in the background.");
        };
        m.regel("Tailscale", {"serve", "--bg"},
                [this](const Aufruf& a, const Maschine::Live& l, const Maschine::Abbruch& b) {
                    return serveAn(a, l, b);
                });
        // The default port 8490 and the two ports that tests choose instead. Health answers only
        // while the agent is loaded and `dienstAntwortet` holds; `std::nullopt` models no
        // connection at all.
        for (int port : {8490, 8500, 8501}) {
            const std::string lokal = "http://127.0.0.1:" + std::to_string(port);
            m.http(lokal + "/healthz", [this](const auto&) -> std::optional<Antwort> {
                if (!geladen || !dienstAntwortet) return std::nullopt;
                return Antwort{200, "ok"};
            });
            // The token is compared with the file's current contents on every request, so only the
            // token the set-up wrote and then sends gets 200; anything else gets 401.
            m.http(lokal + "/api/info", [this](const std::optional<std::string>& t) {
                return Antwort{t && *t == token() ? 200 : 401, ""};
            });
        }
        // The addresses for HTTPS port 443 (no port in the URL) and for 8443. Only
        // `zertifikatBereit` decides whether they answer.
        for (const std::string& a : {"https://" + dns, "https://" + dns + ":8443"})
            m.http(a + "/healthz", [this](const auto&) -> std::optional<Antwort> {
                if (!zertifikatBereit) return std::nullopt;
                return Antwort{200, "ok"};
            });
    }

    // Clears the records before each run so that every check sees only this run's calls, requests
    // and sleeps. The fake clock is not reset, which is why the tests measure time as differences.
    // The `Sammler` collects the lines printed while it exists.
    std::int32_t laufen(bool trocken = false, bool ersetzen = false) {
        m.aufrufe.clear();
        m.httpAufrufe.clear();
        m.schlaefe.clear();
        Sammler sammler;
        const auto code = Dienst::einrichten(ort, trocken, ersetzen, true, m.maschine());
        zeilen = sammler.zeilen;
        return code;
    }

    // An empty string when the file is missing. A fresh token reads as 32 characters while the
    // file holds 33 bytes, so the line feed is not part of the value.
    std::string token() const { return lesen(ort.datei("dashboard-token")).value_or(""); }
    std::string adresse(int https = 443) const { return Tailscale::adresse(dns, https); }
    std::string lokal(int port = 8490) const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string ordnerKurz() const { return "~/Library/Application Support/Tovan-Dienst"; }

    // The recorded launchctl and VPN-client calls.
    std::vector<std::string> steuerAufrufe() const {
        std::vector<std::string> aus;
        for (const auto& t : m.aufrufTexte())
            if (t.rfind("launchctl", 0) == 0 || t.rfind("Tailscale", 0) == 0) aus.push_back(t);
        return aus;
    }
    std::string print() const { return "launchctl print " + ort.dienstZiel(); }
    // The bootstrap goes into the current user's "gui/<uid>" domain and names the property list by
    // its path.
    std::string bootstrap() const {
        return "launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + ort.plist();
    }

    // The lines of step 6 for a finished run.
    std::vector<std::string> koppeln(const std::string& a) const {
        std::vector<std::string> z = {kopf("dienst.6_6_iphone_koppeln"),
                                      L("dienst.link") + Kopplung::link(a, token()),
                                      L("dienst.tovan_app_mac_koppeln"), ""};
        for (const auto& q : QR::terminal(Kopplung::qrInhalt(a, token()), std::nullopt))
            z.push_back(q);
        z.push_back(L("dienst.fertig_tovan_dienst_laeuft"));
        return z;
    }
    // Python and tmux lie below the temporary root, not the home folder, and so appear with full
    // paths. The interpreter line also carries the version the `python3 -c` rule answers.
    std::vector<std::string> schritt1() const {
        return {kopf("dienst.1_6_voraussetzungen"),
                ok(L("dienst.python3", {"3.12.1", wurzel_ / "opt/homebrew/bin/python3"})),
                ok(L("dienst.tmux", {wurzel_ / "opt/homebrew/bin/tmux"})),
                ok(L("dienst.claude", {"~/.local/bin/claude"}))};
    }
};

// A second, fresh world inside one test, for the cases of a table.
struct Frisch : Einrichten {
    // Runs `SetUp` itself, so one table row gets its own root, environment, fake machine and model
    // state. An empty `TestBody` makes the otherwise abstract test class constructible.
    Frisch() { SetUp(); }
    void TestBody() override {}
};

// Takes `a` by value and appends `b`, so an expected list can be extended step by step without
// changing the original.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// A fresh machine with a connected client. Step 1 reads launchd state, client status and serve
// status without changing anything; then the agent is loaded, its pid read, serve turned on and
// the configuration read back to confirm the forwarding.
TEST_F(Einrichten, ErsterLaufMitTailscale) {
    ASSERT_EQ(laufen(), 0);
    auto erwartet = plus({L("dienst.tovan_dienst_einrichten")}, schritt1());
    erwartet = plus(
        erwartet,
        {ok(L("dienst.port", {"8490"})), ok(L("dienst.tailscale_verbunden", {dns})),
         kopf("dienst.2_6_dateien", {ordnerKurz()}), ok(L("dienst.ordner_angelegt")),
         ok("tovan-dienst.py kopiert"), ok(L("dienst.token_angelegt_dashboard_token")),
         kopf("dienst.3_6_autostart_launchagent", {ort.label}), ok(L("dienst.plist_geschrieben")),
         ok(L("dienst.geladen")), kopf("dienst.4_6_dienst_antwortet"),
         ok(L("dienst.antwortet_pid", {lokal(), "4712"})), kopf("dienst.5_6_sichere_adresse"),
         ok(L("dienst.tailscale_serve", {adresse(), lokal()})),
         ok(L("dienst.dashboard_https", {adresse()})), L("dienst.zertifikat_pruefen_beim_ersten"),
         ok(L("dienst.antwortet", {adresse()}))});
    EXPECT_EQ(zeilen, plus(erwartet, koppeln(adresse())));

    const std::string tailscaleServe = "Tailscale serve status --json";
    EXPECT_EQ(steuerAufrufe(),
              (std::vector<std::string>{print(), "Tailscale status --json", tailscaleServe,
                                        bootstrap(), print(), tailscaleServe,
                                        "Tailscale serve --bg --yes --https=443 " + lokal(),
                                        tailscaleServe}));
    // The time limits the set-up gives the client: 60 seconds for turning serve on and 15 for
    // every status read. Every call goes to the full path below the root.
    for (const auto& a : m.aufrufe) {
        if (a.argumente.at(0) == "serve") {
            EXPECT_EQ(a.zeit, a.argumente.at(1) == "--bg" ? 60.0 : 15.0);
            EXPECT_EQ(a.programm, tailscale);
        }
    }

    // The files and their permissions.
    EXPECT_EQ(rechte(ort.ordner), 0700u);
    EXPECT_EQ(lies(ort.datei("tovan-dienst.py")), programmText);
    EXPECT_EQ(rechte(ort.datei("tovan-dienst.py")), 0644u);
    const std::string t = lies(ort.datei("dashboard-token"));
    // 32 token characters plus one line feed.
    ASSERT_EQ(t.size(), 33u);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(rechte(ort.datei("dashboard-token")), 0600u);
    EXPECT_EQ(lies(ort.datei(".tovan-dienst")), ort.label + "\n");
    EXPECT_EQ(rechte(ort.datei(".tovan-dienst")), 0644u);
    EXPECT_EQ(lies(ort.datei("dashboard-https")), adresse() + "\n");
    EXPECT_EQ(rechte(ort.plist()), 0644u);
    // The agent's environment passes the chosen port as DASH_PORT.
    EXPECT_EQ(ort.agentUmgebung()->at("DASH_PORT"), "8490");
    // Exactly these four files and no leftover temporary files; the list is in sorted order.
    EXPECT_EQ(namenIn(ort.ordner),
              (std::vector<std::string>{".tovan-dienst", "dashboard-https", "dashboard-token",
                                        "tovan-dienst.py"}));

    // The token goes only to the service, never into a child program's arguments.
    for (const auto& a : m.aufrufe)
        for (const auto& arg : a.argumente)
            EXPECT_EQ(arg.find(token()), std::string::npos) << a.text();
    // The recorded request text is "<URL> token=<token>", so this proves the token reached the
    // service over HTTP.
    EXPECT_NE(std::find(m.httpAufrufe.begin(), m.httpAufrufe.end(),
                        lokal() + "/api/info token=" + token()),
              m.httpAufrufe.end());
}

// A second run finds every file, the loaded agent and the forwarding already in place. The pid
// stays 4712 because nothing is restarted, and because the service answers at once there is no
// polling sleep.
TEST_F(Einrichten, ZweiterLaufAendertNichts) {
    ASSERT_EQ(laufen(), 0);
    // Kept to prove the second run reuses the token rather than making a new one.
    const std::string ersterToken = token();
    ASSERT_EQ(laufen(), 0);
    auto erwartet = plus({L("dienst.tovan_dienst_einrichten")}, schritt1());
    erwartet = plus(
        erwartet,
        {ok(L("dienst.port", {"8490"})), ok(L("dienst.tailscale_verbunden", {dns})),
         kopf("dienst.2_6_dateien", {ordnerKurz()}), ok("tovan-dienst.py unverändert"),
         ok(L("dienst.token_vorhanden_bleibt_dashboard")),
         kopf("dienst.3_6_autostart_launchagent", {ort.label}), ok(L("dienst.plist_unveraendert")),
         ok(L("dienst.laeuft_schon_pid", {"4712"})), kopf("dienst.4_6_dienst_antwortet"),
         ok(L("dienst.antwortet_pid", {lokal(), "4712"})), kopf("dienst.5_6_sichere_adresse"),
         ok(L("dienst.tailscale_serve_leitet_schon", {adresse(), lokal()})),
         ok(L("dienst.dashboard_https_unveraendert", {adresse()})),
         L("dienst.zertifikat_pruefen_beim_ersten"), ok(L("dienst.antwortet", {adresse()}))});
    EXPECT_EQ(zeilen, plus(erwartet, koppeln(adresse())));
    EXPECT_EQ(token(), ersterToken);
    for (const auto& a : steuerAufrufe())
        EXPECT_FALSE(zustandsAenderung(a)) << a;
    // The service was up at once: no sleep on the way.
    EXPECT_TRUE(m.schlaefe.empty());
}

// A changed source is copied, and because the property list itself is unchanged the agent is
// restarted with "kickstart -k" instead of being reloaded. The restart line must directly follow
// the "plist unchanged" line.
TEST_F(Einrichten, NeueProgrammquelleWirdKopiertUndNeuGestartet) {
    ASSERT_EQ(laufen(), 0);
    schreibe(quelle, "print('neu')\n");
    ASSERT_EQ(laufen(), 0);
    const auto z = zeilen;
    auto nach = [&](const std::string& zeile) { return std::find(z.begin(), z.end(), zeile); };
    ASSERT_NE(nach(ok("tovan-dienst.py kopiert")), z.end());
    auto plistZeile = nach(ok(L("dienst.plist_unveraendert")));
    ASSERT_NE(plistZeile, z.end());
    EXPECT_EQ(*(plistZeile + 1), ok(L("dienst.neu_gestartet")));
    EXPECT_EQ(lies(ort.datei("tovan-dienst.py")), "print('neu')\n");
    const auto aufrufe = steuerAufrufe();
    EXPECT_EQ(
        std::count(aufrufe.begin(), aufrufe.end(), "launchctl kickstart -k " + ort.dienstZiel()),
        1);
    // Every kickstart gets a 10-second limit.
    for (const auto& a : m.aufrufe)
        if (a.argumente.at(0) == "kickstart") EXPECT_EQ(a.zeit, 10.0);
}

// After the first run the agent is loaded but reported as waiting. The replacement rule makes a
// kickstart bring it back with pid 4713, and the check line must show the pid current at that
// time.
TEST_F(Einrichten, GeladenAberGestopptWirdNeuGestartet) {
    ASSERT_EQ(laufen(), 0);
    laeuft = false;
    m.regel("launchctl", {"kickstart"}, [this](const Aufruf&, auto&, auto&) {
        laeuft = true;
        ++pid;
        return lauf(0);
    });
    ASSERT_EQ(laufen(), 0);
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), ok(L("dienst.neu_gestartet"))), zeilen.end());
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(),
                        ok(L("dienst.antwortet_pid", {lokal(), std::to_string(pid)}))),
              zeilen.end());
}

// The new port changes the agent's environment, so the agent is unloaded and then loaded again.
// The old forwarding to 8490 counts as the set-up's own and is moved to 8500.
TEST_F(Einrichten, GeaenderterPortLaedtNeuUndVerlegtDieWeiterleitung) {
    ASSERT_EQ(laufen(), 0);
    ort.portWunsch = 8500;
    ASSERT_EQ(laufen(), 0);
    // The forwarding to the old port counts as own in step 1; step 5 moves it.
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), ok(L("dienst.neu_geladen"))), zeilen.end());
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(),
                        ok(L("dienst.tailscale_serve", {adresse(), lokal(8500)}))),
              zeilen.end());
    const auto aufrufe = steuerAufrufe();
    const auto bootout =
        std::find(aufrufe.begin(), aufrufe.end(), "launchctl bootout " + ort.dienstZiel());
    ASSERT_NE(bootout, aufrufe.end());
    EXPECT_NE(std::find(bootout, aufrufe.end(), bootstrap()), aufrufe.end());
    EXPECT_NE(std::find(aufrufe.begin(), aufrufe.end(),
                        "Tailscale serve --bg --yes --https=443 " + lokal(8500)),
              aufrufe.end());
    EXPECT_EQ(ort.agentUmgebung()->at("DASH_PORT"), "8500");
    // After the run the serve configuration forwards 443 to port 8500 in a form `istUnser`
    // accepts.
    EXPECT_TRUE(Tailscale::istUnser(Tailscale::deuten(serveKonfig, 443), 8500));
}

// The bootout succeeds but launchd keeps the agent, and the run ends with exit 1 and the
// bootstrap-failed line. No bootstrap call follows the bootout, so the stale agent is never
// reported as reloaded.
TEST_F(Einrichten, NeuLadenOhneAusladenScheitert) {
    // launchd keeps the old definition loaded: the set-up must not claim it reloaded.
    ASSERT_EQ(laufen(), 0);
    bootoutWirkt = false;
    ort.portWunsch = 8500;
    EXPECT_EQ(laufen(), 1);
    EXPECT_EQ(zeilen.back(), fehler(L("dienst.launchctl_bootstrap_schlug_fehl")));
    EXPECT_EQ(std::find(zeilen.begin(), zeilen.end(), ok(L("dienst.neu_geladen"))), zeilen.end());
    const auto aufrufe = steuerAufrufe();
    const auto bootout =
        std::find(aufrufe.begin(), aufrufe.end(), "launchctl bootout " + ort.dienstZiel());
    ASSERT_NE(bootout, aufrufe.end());
    EXPECT_EQ(std::find(bootout, aufrufe.end(), bootstrap()), aufrufe.end());
}

// Port 8490 busy while the agent is loaded counts as the agent's own, so the port line stays a
// success. Once launchd no longer knows the agent, the same busy port is someone else's, and the
// suggestion is 8491.
TEST_F(Einrichten, EigenerDienstHaeltDenPort) {
    ASSERT_EQ(laufen(), 0);
    m.belegtePorts = {8490};
    EXPECT_EQ(laufen(), 0);
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), ok(L("dienst.port", {"8490"}))),
              zeilen.end());
    // The same port busy while launchd does not know the agent: someone else holds it.
    geladen = false;
    EXPECT_EQ(laufen(), 1);
    EXPECT_EQ(zeilen.back(), fehler(L("dienst.port_einem_anderen_programm", {"8490", "8491"})));
}

// Another process (another user's, say) holds the port while the agent is loaded: at step 1,
// or by the time the service should answer at step 4. Set-up ends with the "another program"
// line and the token is never sent.
TEST_F(Einrichten, FremderAufDemPortBekommtKeinenToken) {
    ASSERT_EQ(laufen(), 0);
    // `belegtBeimStart` decides whether the port is already busy during step 1. Otherwise only
    // `fremdePorts` marks it as held by a foreign process, and that shows up only while waiting at
    // step 4.
    struct Fall {
        const char* name;
        bool belegtBeimStart;
        std::string kopfDavor;
    } faelle[] = {
        {"step 1", true, kopf("dienst.1_6_voraussetzungen")},
        {"step 4", false, kopf("dienst.4_6_dienst_antwortet")},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        m.fremdePorts = {8490};
        m.belegtePorts.clear();
        if (f.belegtBeimStart) m.belegtePorts = {8490};
        // The fake clock before the run, for measuring how long step 4 waited.
        const auto start = m.jetzt;
        EXPECT_EQ(laufen(), 1);
        EXPECT_EQ(zeilen.back(), fehler(L("dienst.port_einem_anderen_programm", {"8490", "8491"})));
        EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), f.kopfDavor), zeilen.end());
        // No request of the failed run carries "token=", so the foreign holder was never sent the
        // token.
        for (const auto& h : m.httpAufrufe)
            EXPECT_EQ(h.find("token="), std::string::npos) << h;
        // At step 4 the agent's own process had its whole time to take the port.
        if (!f.belegtBeimStart) EXPECT_GE(m.jetzt - start, 20s);
    }
    // With the foreign holder gone, the busy port while loaded counts as the agent's own again,
    // and the run succeeds.
    m.fremdePorts.clear();
    m.belegtePorts = {8490};
    EXPECT_EQ(laufen(), 0);
}

// A second set-up, removal or restart of the installation waits for the running one and then
// gives up with one line; a dry run changes nothing and does not wait.
TEST_F(Einrichten, WartetAufDenLaufendenVorgang) {
    ASSERT_FALSE(Sperre::privaterOrdner(Dateien::ordnerVon(Dienst::sperrDatei(ort))));
    std::error_code fehlerCode;
    // The test process holds the lock for the run's whole duration and releases it through
    // `reset`. The lock file's path comes from the same `Dienst::sperrDatei` the set-up uses.
    auto gehalten = Sperre::versuchen(Dienst::sperrDatei(ort), fehlerCode);
    ASSERT_TRUE(gehalten) << fehlerCode.message();
    const auto start = m.jetzt;
    // The run waits out `vorgangFrist` on the fake clock, by less than one extra second, then
    // prints one line after the title and stops without any program call or data folder.
    EXPECT_EQ(laufen(), 1);
    EXPECT_EQ(zeilen,
              (std::vector<std::string>{L("dienst.tovan_dienst_einrichten"),
                                        fehler(L("dienst.anderer_vorgang_laeuft", {ort.label}))}));
    EXPECT_TRUE(m.aufrufe.empty());
    EXPECT_GE(m.jetzt - start, Dienst::vorgangFrist);
    EXPECT_LT(m.jetzt - start, Dienst::vorgangFrist + 1s);
    EXPECT_FALSE(fs::exists(ort.ordner));

    // A dry run succeeds while the lock is still held and creates nothing.
    EXPECT_EQ(laufen(true), 0);
    EXPECT_FALSE(fs::exists(ort.ordner));
    gehalten.reset();
    EXPECT_EQ(laufen(), 0);
}

// Each row breaks one condition of step 1 in a fresh world. The run must end with the row's line
// and exit code, having written neither the property list nor the default data folder and made no
// state-changing call.
TEST_F(Einrichten, FehlerInSchrittEins) {
    struct Fall {
        const char* name;
        std::function<void(Einrichten&)> vorher;
        std::string zeile; // the last line
        std::int32_t code;
    };
    const Fall faelle[] = {
        {"no interpreter",
         [](Einrichten& t) { fs::remove(t.wurzel_ / "opt/homebrew/bin/python3"); },
         fehler(L("dienst.python3_ab_3_9")), 1},
        {"interpreter too old",
         [](Einrichten& t) { t.m.regel("python3", {"-c"}, lauf(0, "3.8.10")); },
         fehler(L("dienst.python3_ab_3_9")), 1},
        {"folder of something else",
         [](Einrichten& t) {
             // Points the data folder at a folder that already holds a foreign file. This is the
             // only row with exit 2, and the folder is shown shortened as "~/anders".
             t.ort.ordner = t.heim + "/anders";
             schreibe(t.heim + "/anders/notiz.txt", "meins");
         },
         fehler(L("dienst.ordner_nicht_leer_gehoert", {"~/anders"})), 2},
        {"port busy", [](Einrichten& t) { t.m.belegtePorts = {8490}; },
         fehler(L("dienst.port_einem_anderen_programm", {"8490", "8491"})), 1},
        {"VPN client missing", [](Einrichten& t) { fs::remove(t.tailscale); },
         fehler(L("dienst.tailscale_fehlt_https_tailscale")), 1},
        {"not connected",
         [](Einrichten& t) { t.status = R"({"BackendState": "Stopped", "Self": {}})"; },
         fehler(L("dienst.tailscale_nicht_verbunden_tailscale")), 1},
        {"no status answer",
         [](Einrichten& t) {
             // A status call that fails outright must end the run the same way a stopped client
             // does.
             t.m.regel("Tailscale", {"status"}, lauf(1, "", "failed to connect"));
         },
         fehler(L("dienst.tailscale_nicht_verbunden_tailscale")), 1},
        {"no MagicDNS name",
         [](Einrichten& t) {
             t.status = R"({"BackendState": "Running", "Self": {"DNSName": ""}})";
         },
         fehler(L("dienst.kein_magicdns_name_https")), 1},
        // A name that is no host name is no usable name: none of it reaches the address file.
        {"name with an escape sequence",
         [](Einrichten& t) {
             // Each of these names has the trailing dot of a real one, but holds a character or an
             // empty label that no host name may contain, and must end in the "no MagicDNS name"
             // line.
             t.status = R"({"BackendState": "Running", "Self": {"DNSName": "mac\u001b[2J.x."}})";
         },
         fehler(L("dienst.kein_magicdns_name_https")), 1},
        {"name with a slash",
         [](Einrichten& t) {
             t.status = R"({"BackendState": "Running", "Self": {"DNSName": "mac.x/evil."}})";
         },
         fehler(L("dienst.kein_magicdns_name_https")), 1},
        {"name with a hash",
         [](Einrichten& t) {
             t.status = R"({"BackendState": "Running", "Self": {"DNSName": "mac.x#t=."}})";
         },
         fehler(L("dienst.kein_magicdns_name_https")), 1},
        {"name with an empty label",
         [](Einrichten& t) {
             t.status = R"({"BackendState": "Running", "Self": {"DNSName": "mac..x."}})";
         },
         fehler(L("dienst.kein_magicdns_name_https")), 1},
        {"HTTPS port forwarded elsewhere",
         [](Einrichten& t) { t.serveKonfig = weiterleitung(443, "http://127.0.0.1:8484"); },
         fehler(L("dienst.https_port_zeigt_schon", {"443", "http://127.0.0.1:8484"}) +
                L("dienst.daneben_https_port_8443")),
         1},
        {"HTTPS port used otherwise",
         [](Einrichten& t) {
             // Port 443 carries a plain TCP forward rather than HTTPS, and the line describes that
             // use through its own localized phrase.
             t.serveKonfig = R"({"TCP": {"443": {"TCPForward": "127.0.0.1:22"}}})";
         },
         fehler(L("dienst.https_port_belegt_nicht",
                  {"443", L("dienst.tcp_weiterleitung_nach", {"127.0.0.1:22"})})),
         1},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Frisch t;
        f.vorher(t);
        EXPECT_EQ(t.laufen(), f.code);
        ASSERT_FALSE(t.zeilen.empty());
        EXPECT_EQ(t.zeilen.back(), f.zeile);
        // Everything is examined before anything changes.
        EXPECT_FALSE(fs::exists(t.ort.plist()));
        EXPECT_FALSE(fs::exists(t.heim + "/Library/Application Support/Tovan-Dienst"));
        for (const auto& a : t.steuerAufrufe())
            EXPECT_FALSE(zustandsAenderung(a)) << a;
    }
}

// Each row takes a busy port. The set-up's failure line and the check's "Port" point must both
// suggest the same replacement.
TEST_F(Einrichten, PortVorschlagWieBeiDerPruefung) {
    // With the port taken, the set-up's failure line and the check's remedy suggest the same
    // port for "--port": one that "--port" accepts.
    struct Fall {
        std::int64_t port;
        const char* vorschlag;
    } faelle[] = {
        {8483, "8485"}, // the port plus one would be the sibling dashboard's
        {8490, "8491"},
        {9000, "9001"},
        {65535, "65534"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.port);
        Frisch t;
        t.ort.portWunsch = f.port;
        t.m.belegtePorts = {f.port};
        EXPECT_EQ(t.laufen(), 1);
        EXPECT_EQ(t.zeilen.back(), fehler(L("dienst.port_einem_anderen_programm",
                                            {std::to_string(f.port), f.vorschlag})));
        // The check runs against the same world after the failed set-up. Its fifth point is
        // asserted to be "Port".
        const auto punkte = Pruefung::punkte(t.ort, t.m.maschine());
        ASSERT_GE(punkte.size(), 5u);
        EXPECT_EQ(punkte[4].name, "Port");
        EXPECT_EQ(punkte[4].abhilfe, L("dienst.anderen_port_waehlen_einrichten", {f.vorschlag}));
    }
}

TEST_F(Einrichten, GrenzenVerletztEineZeile) {
    // A label that only starts with the required prefix is rejected. It gives exactly one line,
    // exit 2 and no program call.
    ort.label = "de.kestrum.tovan.dienstX";
    EXPECT_EQ(laufen(), 2);
    ASSERT_EQ(zeilen.size(), 1u);
    EXPECT_EQ(zeilen[0], fehler(L("dienst.label_muss_beginnen_war",
                                  {"de.kestrum.tovan.dienst", "de.kestrum.tovan.dienstX"})));
    EXPECT_TRUE(m.aufrufe.empty());
}

// With `ersetzen` the set-up takes port 443 over from any other use. Both a foreign HTTPS
// forwarding and a TCP forward end up forwarding to 8490.
TEST_F(Einrichten, ErsetzenUebernimmtDenHttpsPort) {
    const std::string belegungen[] = {weiterleitung(443, "http://127.0.0.1:8484"),
                                      R"({"TCP": {"443": {"TCPForward": "127.0.0.1:22"}}})"};
    for (const auto& belegung : belegungen) {
        SCOPED_TRACE(belegung);
        serveKonfig = belegung;
        // Each row starts with the agent unloaded; otherwise the second row would begin with the
        // agent still loaded from the first row's run.
        geladen = false;
        EXPECT_EQ(laufen(false, true), 0);
        EXPECT_TRUE(Tailscale::istUnser(Tailscale::deuten(serveKonfig, 443), 8490));
        const auto aufrufe = steuerAufrufe();
        EXPECT_NE(std::find(aufrufe.begin(), aufrufe.end(),
                            "Tailscale serve --bg --yes --https=443 " + lokal()),
                  aufrufe.end());
    }
}

// A failing "serve status" counts as a free port in step 1. Turning serve on then succeeds, but
// reading back the configuration fails too, so the run ends in the "does not show the forwarding"
// line with exit 1.
TEST_F(Einrichten, ServeStatusFehlschlagGiltAlsFrei) {
    // Step 1 goes on; the check after turning it on cannot read the configuration either.
    m.regel("Tailscale", {"serve", "status"}, lauf(1, "", "error"));
    EXPECT_EQ(laufen(), 1);
    EXPECT_EQ(zeilen.back(), fehler(L("dienst.tailscale_serve_zeigt_nicht", {lokal()})));
}

TEST_F(Einrichten, FehlerInSchrittVierUndFuenf) {
    using Verlauf = MaschinenAttrappe::Verlauf;
    const std::string link = "https://login.tailscale.com/f/serve?node=nT3stKn0ten11CNTRL";
    const std::string warnung = "Warning: client version \"1.76.1\" != tailscaled server version "
                                "\"1.80.0\"";
    // `mindestens` is the least fake time the run must take. A row passes if the elapsed time lies
    // in [mindestens, mindestens + 3 s).
    struct Fall {
        const char* name;
        std::function<void(Einrichten&)> vorher;
        std::vector<std::string> ende; // the last lines
        std::int32_t code;
        MaschinenAttrappe::Uhr::duration mindestens;
    };
    const Fall faelle[] = {
        {"service never up, with a log",
         [](Einrichten& t) {
             // The log has ten non-blank lines. Blank lines are left out, the last eight are shown
             // ("z3" up to the traceback line), each indented by four spaces, and " z9" keeps its
             // own leading space.
             t.dienstAntwortet = false;
             schreibe(t.heim + "/Library/Application Support/Tovan-Dienst/tovan-dienst.log",
                      "z1\nz2\n\nz3\nz4\nz5\nz6\nz7\nz8\n\n z9\nTraceback: kaputt\n\n");
         },
         {fehler(L("dienst.dienst_antwortet_nicht_protokoll",
                   {"http://127.0.0.1:8490",
                    "~/Library/Application Support/Tovan-Dienst/tovan-dienst.log"})),
          "    z3", "    z4", "    z5", "    z6", "    z7", "    z8", "     z9",
          "    Traceback: kaputt"},
         1,
         20s},
        {"service never up, no log",
         [](Einrichten& t) { t.dienstAntwortet = false; },
         {L("dienst.ok") + L("dienst.geladen"), kopf("dienst.4_6_dienst_antwortet"),
          fehler(L("dienst.dienst_antwortet_nicht_protokoll",
                   {"http://127.0.0.1:8490",
                    "~/Library/Application Support/Tovan-Dienst/tovan-dienst.log"}))},
         1,
         20s},
        {"token refused",
         [](Einrichten& t) {
             // Health answers, but the local info endpoint refuses any token, so the failure comes
             // without waiting.
             t.m.http("http://127.0.0.1:8490/api/info", Antwort{401, ""});
         },
         {fehler("/api/info lehnt den Token ab")},
         1,
         0s},
        {"client fails with a version warning",
         [&](Einrichten& t) {
             // The client exits 1 after a version warning and a reason. The failure line shows
             // only "serve config denied", without the warning.
             t.m.regel("Tailscale", {"serve", "--bg"},
                       Verlauf{{}, {{0s, warnung + "\nserve config denied\n"}}, {{0s, 1}}});
         },
         {fehler(L("dienst.tailscale_serve_schlug_fehl", {"serve config denied"}))},
         1,
         0s},
        {"client fails silently",
         [](Einrichten& t) {
             // A client that fails without output is reported by its exit status as "Exit 1".
             t.m.regel("Tailscale", {"serve", "--bg"}, lauf(1));
         },
         {fehler(L("dienst.tailscale_serve_schlug_fehl", {"Exit 1"}))},
         1,
         0s},
        {"client says ok, configuration unchanged",
         [](Einrichten& t) {
             // Exit 0 that leaves the configuration unchanged is still a failure, found by reading
             // the configuration back.
             t.m.regel("Tailscale", {"serve", "--bg"}, lauf(0));
         },
         {fehler(L("dienst.tailscale_serve_zeigt_nicht", {"http://127.0.0.1:8490"}))},
         1,
         0s},
        {"HTTPS not enabled, link",
         [&](Einrichten& t) {
             // The client prints an enabling link and never exits on its own. The run passes the
             // link on first, ends with exit 3 and takes at least 45 seconds.
             t.m.regel("Tailscale", {"serve", "--bg"},
                       Verlauf{{{0s, "To enable, visit:\n\n         " + link + "\n"}}, {}, {}});
         },
         {L("dienst.tailscale_bittet_um_freischaltung", {link}),
          fehler(L("dienst.https_tailnet_noch_nicht")), L("dienst.einmalig_freischalten", {link}),
          L("dienst.danach_erneut_einrichten", {"Tovan-Dienst"})},
         3,
         45s},
        {"HTTPS not enabled, silent client",
         [](Einrichten& t) {
             // No output and no exit at all. The run lasts the full 60-second limit and points to
             // the general HTTPS certificate setting instead of a link.
             t.m.regel("Tailscale", {"serve", "--bg"}, Verlauf{{}, {}, {}});
         },
         {kopf("dienst.5_6_sichere_adresse"), fehler(L("dienst.https_tailnet_noch_nicht")),
          L("dienst.einmalig_freischalten",
            {"https://login.tailscale.com/admin/dns → HTTPS Certificates"}),
          L("dienst.danach_erneut_einrichten", {"Tovan-Dienst"})},
         3,
         60s},
        {"certificate never ready",
         [](Einrichten& t) { t.zertifikatBereit = false; },
         {L("dienst.zertifikat_pruefen_beim_ersten"),
          hinweis(L("dienst.antwortet_noch_nicht_1", {"https://mac.tailnet-name.ts.net"})),
          kopf("dienst.6_6_iphone_koppeln")},
         0,
         60s},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Frisch t;
        f.vorher(t);
        EXPECT_EQ(t.laufen(), f.code);
        // The fake time since this fresh world was made.
        const auto zeitGesamt = t.m.vergangen();
        EXPECT_GE(zeitGesamt, f.mindestens);
        EXPECT_LT(zeitGesamt, f.mindestens + 3s);
        if (f.code == 0) {
            // The note does not end the set-up: step 6 follows in full.
            const auto start = std::find(t.zeilen.begin(), t.zeilen.end(), f.ende.front());
            ASSERT_NE(start, t.zeilen.end());
            EXPECT_EQ(std::vector<std::string>(start, start + static_cast<long>(f.ende.size())),
                      f.ende);
            EXPECT_EQ(t.zeilen.back(), L("dienst.fertig_tovan_dienst_laeuft"));
            // Polling the HTTPS address sleeps 2 seconds each time.
            for (auto s : t.m.schlaefe)
                EXPECT_EQ(s, 2s);
        } else {
            // For failures the expected lines must be the very last ones of the run.
            ASSERT_GE(t.zeilen.size(), f.ende.size());
            EXPECT_EQ(std::vector<std::string>(t.zeilen.end() - static_cast<long>(f.ende.size()),
                                               t.zeilen.end()),
                      f.ende);
        }
    }
}

// The replacement bootstrap rule installs a health answer that starts 3 seconds after loading.
// Polling every 0.25 s then stops after at least 3 s and less than 3.3 s of fake time.
TEST_F(Einrichten, DienstBrauchtDreiSekunden) {
    // Polled every 0.25 s until it answers.
    dienstAntwortet = false;
    m.regel("launchctl", {"bootstrap"}, [this](const Aufruf&, auto&, auto&) {
        geladen = true;
        const auto start = m.jetzt;
        m.http(lokal() + "/healthz", [this, start](const auto&) -> std::optional<Antwort> {
            if (m.jetzt - start < 3s) return std::nullopt;
            return Antwort{200, "ok"};
        });
        return lauf(0);
    });
    EXPECT_EQ(laufen(), 0);
    EXPECT_GE(m.vergangen(), 3s);
    EXPECT_LT(m.vergangen(), 3s + 300ms);
    for (auto s : m.schlaefe)
        EXPECT_EQ(s, 250ms);
}

// A dry run on an empty machine only reads. The link shows "<token>" and the QR line uses "TOKEN",
// because no token exists yet. No home "Library" folder appears, and no request or sleep happens.
TEST_F(Einrichten, TrockenlaufAufLeeremRechner) {
    EXPECT_EQ(laufen(true), 0);
    auto erwartet = plus({L("dienst.tovan_dienst_einrichten_trocken")}, schritt1());
    erwartet = plus(
        erwartet,
        {ok(L("dienst.port", {"8490"})), ok(L("dienst.tailscale_verbunden", {dns})),
         kopf("dienst.2_6_dateien", {ordnerKurz()}), wuerde(L("dienst.ordner_anlegen_rechte_700")),
         wuerde("tovan-dienst.py kopieren (16 Bytes, aus " + quelle + ")"),
         wuerde(L("dienst.token_anlegen_32_zeichen")),
         wuerde(L("dienst.kennzeichen_tovan_dienst_schreiben")),
         kopf("dienst.3_6_autostart_launchagent", {ort.label}),
         wuerde(
             L("dienst.schreiben_dash_port_dash",
               {"~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist",
                wurzel_ / "opt/homebrew/bin/python3", ordnerKurz() + "/tovan-dienst.py", "8490"})),
         wuerde(befehlText("launchctl",
                           {"bootstrap", "gui/" + std::to_string(::getuid()), ort.plist()})),
         kopf("dienst.4_6_dienst_antwortet"),
         wuerde(L("dienst.warten_healthz_api_info", {lokal()})), kopf("dienst.5_6_sichere_adresse"),
         wuerde(befehlText(tailscale, Tailscale::serveArgs(443, 8490))),
         wuerde(L("dienst.dashboard_https_schreiben", {adresse()})),
         kopf("dienst.6_6_iphone_koppeln"), L("dienst.link") + adresse() + "/?t=<token>",
         L("dienst.trocken_qr", {Kopplung::qrInhalt(adresse(), "TOKEN")}),
         L("dienst.trocken_fertig_nichts_geaendert")});
    EXPECT_EQ(zeilen, erwartet);
    EXPECT_FALSE(fs::exists(heim + "/Library"));
    EXPECT_EQ(steuerAufrufe(), (std::vector<std::string>{print(), "Tailscale status --json",
                                                         "Tailscale serve status --json",
                                                         "Tailscale serve status --json"}));
    EXPECT_TRUE(m.httpAufrufe.empty());
    EXPECT_TRUE(m.schlaefe.empty());
}

// Dry run with an existing token and a changed source. The link line may show the real token, but
// the QR content line uses "…" in its place.
TEST_F(Einrichten, TrockenlaufZeigtDenTokenNieImQrInhalt) {
    ASSERT_EQ(laufen(), 0);
    schreibe(quelle, "print('neu')\n"); // a pending update with a running agent
    const auto vorher = lies(ort.datei("tovan-dienst.py"));
    EXPECT_EQ(laufen(true), 0);
    const std::string qr = L("dienst.trocken_qr", {Kopplung::qrInhalt(adresse(), "…")});
    EXPECT_EQ(zeilen[zeilen.size() - 2], qr);
    EXPECT_EQ(qr.find(token()), std::string::npos);
    // The link line carries the real token.
    EXPECT_EQ(zeilen[zeilen.size() - 3], L("dienst.link") + Kopplung::link(adresse(), token()));
    // Step 3 sees no program change in a dry run.
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), ok(L("dienst.laeuft_schon_pid", {"4712"}))),
              zeilen.end());
    EXPECT_EQ(lies(ort.datei("tovan-dienst.py")), vorher);
    for (const auto& a : steuerAufrufe())
        EXPECT_FALSE(zustandsAenderung(a)) << a;
}

// Without the VPN client the address is the local one. Step 5 reports itself skipped, the address
// file holds the local URL, and no VPN-client call is made at all.
TEST_F(Einrichten, OhneTailscale) {
    ort.ohneTailscale = true;
    fs::remove(tailscale);
    EXPECT_EQ(laufen(), 0);
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(),
                        hinweis(L("dienst.ohne_tailscale_probelauf_adresse", {lokal()}))),
              zeilen.end());
    const auto schritt5 =
        std::find(zeilen.begin(), zeilen.end(), kopf("dienst.5_6_sichere_adresse"));
    ASSERT_NE(schritt5, zeilen.end());
    EXPECT_EQ(std::vector<std::string>(schritt5 + 1, schritt5 + 3),
              (std::vector<std::string>{ok(L("dienst.uebersprungen_ohne_tailscale")),
                                        ok(L("dienst.dashboard_https", {lokal()}))}));
    EXPECT_EQ(*(schritt5 + 3), kopf("dienst.6_6_iphone_koppeln"));
    EXPECT_EQ(*(schritt5 + 4), L("dienst.link") + Kopplung::link(lokal(), token()));
    EXPECT_EQ(lies(ort.datei("dashboard-https")), lokal() + "\n");
    for (const auto& a : m.aufrufTexte())
        EXPECT_NE(a.rfind("Tailscale", 0), 0u) << a;
}

// With 8443 wished for, the forwarding and the address file use that port.
TEST_F(Einrichten, HttpsPort8443) {
    ort.httpsPortWunsch = 8443;
    EXPECT_EQ(laufen(), 0);
    EXPECT_EQ(lies(ort.datei("dashboard-https")), "https://" + dns + ":8443\n");
    const auto aufrufe = steuerAufrufe();
    EXPECT_NE(std::find(aufrufe.begin(), aufrufe.end(),
                        "Tailscale serve --bg --yes --https=8443 " + lokal()),
              aufrufe.end());
    // Without the wish, the address file keeps the port from now on.
    ort.httpsPortWunsch.reset();
    EXPECT_EQ(laufen(), 0);
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(),
                        ok(L("dienst.dashboard_https_unveraendert", {adresse(8443)}))),
              zeilen.end());
}

// Each row pre-places a token with permissions 0644, a marker carrying another label, and an
// address file that already matches.
TEST_F(Einrichten, VorhandeneDateienWerdenGeprueft) {
    // A token of blanks counts as missing; a marker with another label is rewritten silently;
    // an existing token file gets 0600; an address file with a line feed counts as equal.
    struct Fall {
        const char* name;
        std::string token;
        mode_t tokenRechte;
    } faelle[] = {{"blank token", "   \n", 0644}, {"kept token", "EinAlterToken\n", 0644}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Frisch t;
        schreibe(t.ort.datei("dashboard-token"), f.token);
        fs::permissions(t.ort.datei("dashboard-token"), static_cast<fs::perms>(f.tokenRechte));
        schreibe(t.ort.datei(".tovan-dienst"), "de.kestrum.tovan.dienst.anders\n");
        schreibe(t.ort.datei("dashboard-https"), t.adresse() + "\n");
        EXPECT_EQ(t.laufen(), 0);
        // The blank token is replaced by a new 32-character one; "EinAlterToken\n" is kept and
        // reads as 13 characters. Either way the file ends up with 0600.
        const bool leer = f.token == "   \n";
        EXPECT_NE(std::find(t.zeilen.begin(), t.zeilen.end(),
                            ok(L(leer ? "dienst.token_angelegt_dashboard_token"
                                      : "dienst.token_vorhanden_bleibt_dashboard"))),
                  t.zeilen.end());
        if (!leer) EXPECT_EQ(lies(t.ort.datei("dashboard-token")), f.token);
        EXPECT_EQ(t.token().size(), leer ? 32u : 13u);
        EXPECT_EQ(rechte(t.ort.datei("dashboard-token")), 0600u);
        EXPECT_EQ(lies(t.ort.datei(".tovan-dienst")), t.ort.label + "\n");
        EXPECT_NE(std::find(t.zeilen.begin(), t.zeilen.end(),
                            ok(L("dienst.dashboard_https_unveraendert", {t.adresse()}))),
                  t.zeilen.end());
    }
}

// The first run makes the folder and files. Then temporary files are placed as if an ended writer
// had left them, next to one that belongs to a living process.
TEST_F(Einrichten, VerwaisteTemporaereDateienVerschwinden) {
    // A run killed while writing left its temporary files; the next run removes them.
    ASSERT_EQ(laufen(), 0);
    // A process id that does not exist: a child that has ended and been reaped.
    const pid_t tot = ::fork();
    if (tot == 0) ::_exit(0);
    ASSERT_GT(tot, 0);
    int status = 0;
    ::waitpid(tot, &status, 0);
    // The name a writer with process id `pid` uses for the file at `pfad`.
    auto temporaer = [](const std::string& pfad, pid_t pid) {
        const std::string eigener = Dateien::temporaerName(pfad);
        const std::string ende = std::to_string(::getpid()) + ".neu";
        return eigener.substr(0, eigener.size() - ende.size()) + std::to_string(pid) + ".neu";
    };
    const std::string plist = heim + "/Library/LaunchAgents/de.kestrum.tovan.dienst.plist";
    schreibe(temporaer(ort.datei("dashboard-token"), tot), "halb");
    schreibe(temporaer(ort.datei("tovan-dienst.py"), tot), "halb");
    schreibe(temporaer(plist, tot), "halb");
    // One of a living process stays.
    const std::string lebend = temporaer(ort.datei("dashboard-token"), ::getppid());
    schreibe(lebend, "halb");
    // A new port makes the set-up rewrite the property list, so the launch-agents folder's
    // leftover is handled as well.
    ort.portWunsch = 8500; // the property list is rewritten
    EXPECT_EQ(laufen(), 0);
    std::vector<std::string> erwartet = {std::filesystem::path(lebend).filename().string(),
                                         ".tovan-dienst", "dashboard-https", "dashboard-token",
                                         "tovan-dienst.py"};
    std::sort(erwartet.begin(), erwartet.end());
    EXPECT_EQ(namenIn(ort.ordner), erwartet);
    EXPECT_EQ(namenIn(heim + "/Library/LaunchAgents"),
              std::vector<std::string>{"de.kestrum.tovan.dienst.plist"});
}

TEST_F(Einrichten, DateifehlerWirdZurFehlerzeile) {
    // A plain file stands where the data folder's parent belongs: the folder cannot be made.
    schreibe(heim + "/Library/Application Support", "kein Ordner");
    EXPECT_EQ(laufen(), 1);
    EXPECT_EQ(zeilen.back(),
              fehler("~/Library/Application Support: " + std::string(std::strerror(ENOTDIR))));
    EXPECT_EQ(*(zeilen.end() - 2), kopf("dienst.2_6_dateien", {ordnerKurz()}));
}

TEST_F(Einrichten, OhneQrImMenue) {
    // Started from the menu bar: no terminal QR code, the empty line stays.
    Ausgabe::ohneQR = true;
    const auto code = laufen();
    Ausgabe::ohneQR = false;
    EXPECT_EQ(code, 0);
    ASSERT_GE(zeilen.size(), 3u);
    // The QR rows are gone but the empty line after the app line stays.
    EXPECT_EQ(std::vector<std::string>(zeilen.end() - 3, zeilen.end()),
              (std::vector<std::string>{L("dienst.tovan_app_mac_koppeln"), "",
                                        L("dienst.fertig_tovan_dienst_laeuft")}));
}

// Missing tmux and claude only give hints, directly after the Python line, and the run still
// succeeds.
TEST_F(Einrichten, OhneTmuxUndClaude) {
    fs::remove(wurzel_ / "opt/homebrew/bin/tmux");
    fs::remove(heim + "/.local/bin/claude");
    EXPECT_EQ(laufen(), 0);
    const auto python =
        std::find(zeilen.begin(), zeilen.end(),
                  ok(L("dienst.python3", {"3.12.1", wurzel_ / "opt/homebrew/bin/python3"})));
    ASSERT_NE(python, zeilen.end());
    EXPECT_EQ(std::vector<std::string>(python + 1, python + 3),
              (std::vector<std::string>{hinweis(L("dienst.tmux_fehlt_brew_install")),
                                        hinweis(L("dienst.claude_fehlt_curl_fssl"))}));
    // The service's search path holds only the interpreter's folder besides the fixed ones.
    EXPECT_EQ(ort.agentUmgebung()->at("PATH"),
              "/opt/homebrew/bin:/usr/local/bin:" + (wurzel_ / "opt/homebrew/bin") +
                  ":/usr/bin:/bin:/usr/sbin:/sbin");
}

// Every row must end in one line with exit 2, for both a real and a dry run. It must make no
// program call and no property list, and leave the data folder as it found it: absent stays
// absent, and one that exists stays empty.
TEST_F(Einrichten, OrdnerEinesAnderenWirdAbgelehnt) {
    // The data folder, or a folder on the way to it, is another user's or open to others: one
    // line naming the folder and the unsafe spot, exit 2, nothing made or written.
    std::string grund;
    // Can fail; `grund` then says why, and rows needing the other user are skipped with a printed
    // line.
    const auto fremd = fremderBenutzer(grund);
    struct Fall {
        const char* name;
        bool brauchtFremden;
        // Sets the row up; gives the unsafe spot as the message shows it.
        std::function<std::string(Einrichten&, const FremderBenutzer*)> vorher;
    };
    // `lchown` changes the owner of the path itself, not of anything behind a link.
    const auto geben = [](const std::string& p, const FremderBenutzer* f) {
        EXPECT_EQ(::lchown(p.c_str(), f->uid, f->gid), 0) << p;
    };
    const Fall faelle[] = {
        {"folder made open to all by the other user", true,
         [](Einrichten& t, const FremderBenutzer* f) {
             // In the shared temporary folder, as the other user would make it there.
             const std::string pfad =
                 fs::temp_directory_path().string() + "/tovan-fremd-" + std::to_string(::getpid());
             fs::remove_all(pfad);
             // Made as the other user; `chmod` follows `mkdir` because the umask can clear bits
             // that `mkdir` asks for. Returns 0 only if both calls succeed.
             EXPECT_EQ(alsFremder(*f,
                                  [&] {
                                      return ::mkdir(pfad.c_str(), 0777) == 0 &&
                                                     ::chmod(pfad.c_str(), 0777) == 0
                                                 ? 0
                                                 : 1;
                                  }),
                       0);
             t.ort.ordner = pfad;
             return pfad;
         }},
        {"parent of the other user", true,
         [geben](Einrichten& t, const FremderBenutzer* f) {
             fs::create_directories(t.heim + "/geteilt");
             geben(t.heim + "/geteilt", f);
             t.ort.ordner = t.heim + "/geteilt/Tovan";
             return std::string("~/geteilt");
         }},
        {"parent open to all", false,
         [](Einrichten& t, const FremderBenutzer*) {
             fs::create_directories(t.heim + "/offen");
             ::chmod((t.heim + "/offen").c_str(), 0777);
             t.ort.ordner = t.heim + "/offen/Tovan";
             return std::string("~/offen");
         }},
        {"default folder in a home of the other user", true,
         [geben](Einrichten& t, const FremderBenutzer* f) {
             // The whole home folder becomes the other user's, so the reported spot is `heim` in
             // full.
             geben(t.heim, f);
             return t.heim; // the home folder itself is shown unshortened
         }},
        {"default folder below a Library open to all", false,
         [](Einrichten& t, const FremderBenutzer*) {
             // The data folder itself is private to the test user; only "~/Library" on the way to
             // it is open to all.
             fs::create_directories(t.heim + "/Library/Application Support/Tovan-Dienst");
             ::chmod((t.heim + "/Library").c_str(), 0777);
             return std::string("~/Library");
         }},
        {"default folder of the other user", true,
         [geben](Einrichten& t, const FremderBenutzer* f) {
             fs::create_directories(t.ort.ordner);
             geben(t.ort.ordner, f);
             return t.ordnerKurz();
         }},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.brauchtFremden && !fremd) {
            std::cout << "[ SKIPPED  ] row \"" << f.name << "\": " << grund << "\n";
            continue;
        }
        for (const bool trocken : {false, true}) {
            SCOPED_TRACE(trocken ? "dry run" : "real run");
            Frisch t;
            // `fremd ? &*fremd : nullptr` hands rows that do not need the other user a null
            // pointer, which they never use.
            const std::string stelle = f.vorher(t, fremd ? &*fremd : nullptr);
            const bool vorhanden = fs::exists(t.ort.ordner);
            EXPECT_EQ(t.laufen(trocken), 2);
            EXPECT_EQ(t.zeilen, std::vector<std::string>{fehler(L("dienst.ordner_nicht_sicher",
                                                                  {kurz(t.ort.ordner), stelle}))});
            EXPECT_TRUE(t.m.aufrufe.empty());
            EXPECT_FALSE(fs::exists(t.ort.plist()));
            EXPECT_EQ(fs::exists(t.ort.ordner), vorhanden);
            if (vorhanden) {
                EXPECT_TRUE(namenIn(t.ort.ordner).empty());
            }
            // Only the row in the shared temporary folder lies outside `heim`, and it is removed
            // here before the next pass.
            if (t.ort.ordner.rfind(t.heim, 0) != 0) fs::remove_all(t.ort.ordner);
        }
    }
}

// A folder directly in the temporary folder with 0700 is used as it is. Folders with any group or
// other bits are closed to 0700 with a line, and a dry run only says it would close them.
TEST_F(Einrichten, EigenerOrdnerImTempOrdnerUndOffenerOrdner) {
    // A folder of the user's own directly in the shared temporary folder (sticky: others cannot
    // rename it) is taken as it is; one open to others is closed to 0700 with a line.
    struct Fall {
        const char* name;
        const char* imHeim; // the folder below the home folder; nullptr: one in the temporary
                            // folder; "": the default folder
        mode_t vorher;
        bool trocken;
    } faelle[] = {
        {"own folder in the temporary folder", nullptr, 0700, false},
        {"own folder open to all", "Offen", 0777, false},
        {"own folder open to the group", "Offen", 0770, false},
        {"own folder open to all, dry run", "Offen", 0777, true},
        {"default folder open to all", "", 0777, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Frisch t;
        TempOrdner eigen("eigen");
        // nullptr means the `TempOrdner` folder, a non-empty name means a folder below the home,
        // and "" keeps the default data folder.
        if (!f.imHeim)
            t.ort.ordner = eigen.pfad();
        else if (*f.imHeim)
            t.ort.ordner = t.heim + "/" + f.imHeim;
        const std::string ordner = t.ort.ordner;
        fs::create_directories(ordner);
        ::chmod(ordner.c_str(), f.vorher);
        EXPECT_EQ(t.laufen(f.trocken), 0) << ::testing::PrintToString(t.zeilen);
        const auto kopfZeile =
            std::find(t.zeilen.begin(), t.zeilen.end(), kopf("dienst.2_6_dateien", {kurz(ordner)}));
        ASSERT_NE(kopfZeile, t.zeilen.end());
        // 0770 and 0777 are open, 0700 is not. For 0700 the line after the step 2 header must not
        // be the closing line.
        const bool offen = (f.vorher & 077) != 0;
        const std::string zeile = f.trocken ? wuerde(L("dienst.ordner_schliessen_700"))
                                            : ok(L("dienst.ordner_geschlossen_700"));
        EXPECT_EQ(*(kopfZeile + 1) == zeile, offen) << *(kopfZeile + 1);
        // A dry run leaves the permissions untouched.
        EXPECT_EQ(rechte(ordner), f.trocken ? f.vorher : 0700u);
        if (!f.trocken) {
            EXPECT_EQ(t.token().size(), 32u);
        }
    }
}

TEST_F(Einrichten, TokenDerNichtTaugtBleibtUnveraendert) {
    // A token file that exists but cannot serve is never replaced: the set-up stops with a line
    // that says what to do, exit 1, and the file stays exactly as it was. A blank one counts as
    // missing; a readable one-line token of any characters is kept.
    const std::string draussen = heim + "/Dokumente/brief.txt";
    // A well-formed 32-character token reached only through a link; even that link is refused.
    const std::string guterToken = "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue\n";
    enum class Art { datei, link, ordner, fifo };
    struct Fall {
        const char* name;
        Art art;
        std::string inhalt;   // a file's bytes or a link's target
        std::string ergebnis; // "" for the refusal, else the token step's line
    };
    const std::string angelegt = ok(L("dienst.token_angelegt_dashboard_token"));
    const std::string bleibt = ok(L("dienst.token_vorhanden_bleibt_dashboard"));
    const Fall faelle[] = {
        {"link to a file outside", Art::link, draussen, ""},
        {"link to a usable token", Art::link, heim + "/token", ""},
        {"dangling link", Art::link, heim + "/nirgends", ""},
        {"control character", Art::datei,
         "abc\x1b]0;x\x07"
         "def\n",
         ""},
        {"line break inside", Art::datei, "abcdef\nghijkl\n", ""},
        {"carriage return inside", Art::datei, "abcdef\rghijkl\n", ""},
        {"bytes that are no UTF-8", Art::datei, "abc\xff\xfe\n", ""},
        {"past the one-value bound", Art::datei, std::string(64 * 1024 + 1, 'A'), ""},
        {"folder", Art::ordner, "", ""},
        {"FIFO", Art::fifo, "", ""},
        {"empty file", Art::datei, "", angelegt},
        {"blanks and line feeds", Art::datei, " \n\t\n", angelegt},
        {"hand-made token with + and /", Art::datei, "ab+cd/ef==\n", bleibt},
        {"long token", Art::datei, std::string(4000, 'T') + "\n", bleibt},
    };
    for (const auto& f : faelle) {
        for (const bool trocken : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (trocken ? " (dry run)" : ""));
            Frisch t;
            // Rewritten for each pass, so its check below proves this run neither wrote nor
            // replaced it.
            schreibe(draussen, "geheim\n");
            schreibe(heim + "/token", guterToken);
            const std::string datei = t.ort.datei("dashboard-token");
            fs::create_directories(t.ort.ordner);
            switch (f.art) {
            case Art::datei:
                schreibe(datei, f.inhalt);
                ::chmod(datei.c_str(), 0644);
                break;
            case Art::link:
                fs::create_symlink(f.inhalt, datei);
                break;
            case Art::ordner:
                // A folder with one file inside, placed where the token file belongs.
                schreibe(datei + "/inhalt", "x");
                break;
            case Art::fifo:
                // A FIFO at the token path.
                ASSERT_EQ(::mkfifo(datei.c_str(), 0644), 0);
                break;
            }
            const auto code = t.laufen(trocken);
            // Accepted rows end in exit 0. In a dry run "created" appears as "would create", and a
            // kept token must stay byte for byte.
            if (!f.ergebnis.empty()) {
                EXPECT_EQ(code, 0) << ::testing::PrintToString(t.zeilen);
                EXPECT_NE(std::find(t.zeilen.begin(), t.zeilen.end(),
                                    trocken && f.ergebnis == angelegt
                                        ? wuerde(L("dienst.token_anlegen_32_zeichen"))
                                        : f.ergebnis),
                          t.zeilen.end())
                    << ::testing::PrintToString(t.zeilen);
                if (f.ergebnis == bleibt) {
                    EXPECT_EQ(lies(datei), f.inhalt);
                }
                continue;
            }
            EXPECT_EQ(code, 1);
            ASSERT_FALSE(t.zeilen.empty());
            EXPECT_EQ(t.zeilen.back(), fehler(L("dienst.token_unbrauchbar", {kurz(datei)})));
            // Exactly as it was: kind, bytes or target, permissions.
            struct stat st {};
            ASSERT_EQ(::lstat(datei.c_str(), &st), 0);
            switch (f.art) {
            case Art::datei:
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(lies(datei), f.inhalt);
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                break;
            case Art::link:
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(fs::read_symlink(datei).string(), f.inhalt);
                break;
            case Art::ordner:
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(namenIn(datei), std::vector<std::string>{"inhalt"});
                break;
            case Art::fifo:
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                break;
            }
            EXPECT_EQ(lies(draussen), "geheim\n");
            EXPECT_EQ(lies(heim + "/token"), guterToken);
            // Nothing was loaded or forwarded on the way.
            for (const auto& a : t.steuerAufrufe())
                EXPECT_FALSE(zustandsAenderung(a)) << a;
        }
    }
}

// The link stays in place and the files land in its target. An open target is closed to 0700, and
// a target owned by the other user ends the run with exit 2, naming both the link and the target.
TEST_F(Einrichten, DatenordnerAlsLink) {
    // The data folder may be a link, for a folder kept elsewhere: the set-up works behind it, and
    // the folder it points at passes the same checks as any folder.
    std::string grund;
    const auto fremd = fremderBenutzer(grund);
    struct Fall {
        const char* name;
        bool standard;
        mode_t zielRechte;
        bool zielFremd; // the folder behind the link is the other user's
        std::int32_t code;
    } faelle[] = {
        {"default folder as a link", true, 0700, false, 0},
        {"folder given as a link", false, 0700, false, 0},
        {"link to a folder open to all", false, 0777, false, 0},
        {"link to a folder of the other user", false, 0700, true, 2},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.zielFremd && !fremd) {
            std::cout << "[ SKIPPED  ] row \"" << f.name << "\": " << grund << "\n";
            continue;
        }
        Frisch t;
        const std::string ziel = t.heim + "/Volumes/Extern/Tovan";
        fs::create_directories(ziel);
        ::chmod(ziel.c_str(), f.zielRechte);
        // Only the row that needs the other user reaches this line, and such rows are skipped when
        // no other user is available.
        if (f.zielFremd) ASSERT_EQ(::chown(ziel.c_str(), fremd->uid, fremd->gid), 0);
        if (!f.standard) t.ort.ordner = t.heim + "/Tovan-Link";
        // For the default folder this creates "Library/Application Support" below the home folder,
        // so that the link can be placed there.
        fs::create_directories(fs::path(t.ort.ordner).parent_path());
        fs::create_directory_symlink(ziel, t.ort.ordner);

        EXPECT_EQ(t.laufen(), f.code) << ::testing::PrintToString(t.zeilen);
        EXPECT_TRUE(fs::is_symlink(t.ort.ordner));
        EXPECT_EQ(fs::read_symlink(t.ort.ordner).string(), ziel);
        if (f.code != 0) {
            EXPECT_EQ(t.zeilen,
                      std::vector<std::string>{fehler(
                          L("dienst.ordner_nicht_sicher", {kurz(t.ort.ordner), kurz(ziel)}))});
            EXPECT_TRUE(namenIn(ziel).empty());
            continue;
        }
        // The target receives the four files, and its permissions are 0700 even when it started at
        // 0777.
        EXPECT_EQ(namenIn(ziel), (std::vector<std::string>{".tovan-dienst", "dashboard-https",
                                                           "dashboard-token", "tovan-dienst.py"}));
        EXPECT_EQ(rechte(ziel), 0700u);
        EXPECT_EQ(t.token().size(), 32u);
        // Run again: everything is found in place.
        const std::string token = t.token();
        EXPECT_EQ(t.laufen(), 0);
        EXPECT_EQ(t.token(), token);
        EXPECT_NE(std::find(t.zeilen.begin(), t.zeilen.end(), ok("tovan-dienst.py unverändert")),
                  t.zeilen.end());
    }
}
