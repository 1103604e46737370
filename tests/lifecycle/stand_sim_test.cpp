// The status report and the restart against the simulated Mac: launchd's real answers, the
// running service's info probe and the VPN client's serve configuration.
#include "hilfe/dateien.h"
#include "hilfe/installation.h"
#include "hilfe/netz.h"
#include "hilfe/sammler.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "lifecycle/stand.h"
#include "location/ort.h"
#include "platform/plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One status run as the tests see it: the printed lines in order and the returned exit code.
struct Bericht {
    std::vector<std::string> zeilen;
    int code;
};

// The Sammler exists before Dienst::status runs and is read after it returns, so it holds the
// lines of this one call.
Bericht status(const Ort& ort) {
    Sammler s;
    const int code = Dienst::status(ort);
    return {s.zeilen, code};
}

// Last line of every report with an installation in the default folder, shortened with a tilde.
const std::string ordnerZeile = "  Folder:     ~/Library/Application Support/Tovan-Dienst";

// The language environment is fixed to "C", which the English texts expected below rely on.
class StandSim : public ::testing::Test {
  protected:
    UmgebungFuerTest sprache_{sprachUmgebung("C")};
};

} // namespace

TEST_F(StandSim, NichtEingerichtet) {
    SimMac mac;
    const auto b = status(Ort());
    EXPECT_EQ(b.zeilen, (std::vector<std::string>{
                            "Tovan-Dienst status",
                            "  Not set up – set it up with: Tovan-Dienst --einrichten"}));
    EXPECT_EQ(b.code, 1);
}

// The property list exists but was never handed to launchd, so the service counts as not loaded
// despite the token file.
TEST_F(StandSim, PlistOhneLaunchd) {
    SimMac mac;
    Ort ort;
    agentSchreiben(mac, ort, 8490);
    schreibe(ort.datei("dashboard-token"), handToken);
    const auto b = status(ort);
    EXPECT_EQ(b.zeilen, (std::vector<std::string>{
                            "Tovan-Dienst status", "  Service:    stopped (not loaded)",
                            "  Response:   none", "  Address:    missing", ordnerZeile}));
    EXPECT_EQ(b.code, 1);
}

TEST_F(StandSim, GeladenOhnePidKeineProbe) {
    SimMac mac;
    const int port = freierPort();
    // A second installation in the same folder runs the service on the port; the one looked at
    // is loaded but never started, and its property list names the same port. The listener is
    // not this agent's process, so the token is not sent to it.
    Ort laufender;
    // Its own label makes the running installation a separate job sharing only the port.
    laufender.label = "de.kestrum.tovan.dienst.zweit";
    vonHandEinrichten(mac, laufender, port);
    Ort ort;
    // RunAtLoad and KeepAlive are off and the program does nothing, so the loaded job has no
    // process id.
    schreibe(ort.plist(),
             Plist::alsXml(Plist::Wert::Dict{
                 {"Label", ort.label},
                 {"ProgramArguments", Plist::Wert::Liste{mac.pfad("/usr/bin/python3"), "-c", ""}},
                 {"EnvironmentVariables", Plist::Wert::Dict{{"DASH_PORT", std::to_string(port)}}},
                 {"RunAtLoad", false},
                 {"KeepAlive", false}}));
    ASSERT_TRUE(Dienst::laden(ort));

    // The port answers, yet there is no response: without a process id of its own, nothing is
    // probed.
    const auto b = status(ort);
    EXPECT_EQ(b.zeilen, (std::vector<std::string>{
                            "Tovan-Dienst status", "  Service:    loaded, but stopped",
                            "  Response:   none", "  Address:    missing", ordnerZeile}));
    EXPECT_EQ(b.code, 1);
}

TEST_F(StandSim, LaeuftMitUndOhneToken) {
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    vonHandEinrichten(mac, ort, port);
    const auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen && geladen->pid);
    const std::string dienst = "  Service:    running (pid " + std::to_string(*geladen->pid) +
                               ", port " + std::to_string(port) + ")";

    // With the token file, the info probe succeeds and the exit code is 0.
    auto b = status(ort);
    EXPECT_EQ(b.zeilen,
              (std::vector<std::string>{"Tovan-Dienst status", dienst, "  Response:   /api/info ok",
                                        "  Address:    missing", ordnerZeile}));
    EXPECT_EQ(b.code, 0);

    const Dienst::Stand s = Dienst::stand(ort, 1.5);
    EXPECT_EQ(s, (Dienst::Stand{true, true, geladen->pid, true, std::nullopt,
                                std::string(handToken), port}));

    // Without the token the service line is unchanged, but the probe gets no answer and the code
    // returns to 1.
    std::filesystem::remove(ort.datei("dashboard-token"));
    b = status(ort);
    EXPECT_EQ(b.zeilen[1], dienst);
    EXPECT_EQ(b.zeilen[2], "  Response:   none");
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(Dienst::ausladen(ort));
}

TEST_F(StandSim, VpnZeile) {
    SimMac mac;
    Ort ort;
    agentSchreiben(mac, ort, 8490);
    const std::string adresse = "https://mac.tailnet-name.ts.net";
    schreibe(ort.datei("dashboard-https"), adresse + "\n");
    // Serve configuration forwarding HTTPS on 443 for the host to the given target through a root
    // proxy.
    auto web = [](const std::string& ziel) {
        return R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:443":)"
               R"({"Handlers":{"/":{"Proxy":")" +
               ziel + R"("}}}}})";
    };
    struct Fall {
        const char* name;
        std::string serve;
        bool abfrageScheitert;
        std::string zeile;
    } faelle[] = {
        {"own forwarding", web("http://localhost:8490/"), false,
         adresse + " → http://127.0.0.1:8490"},
        {"another target", web("http://127.0.0.1:8484"), false,
         "points to http://127.0.0.1:8484, not to Tovan-Dienst"},
        {"used otherwise", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})", false,
         "in use: TCP forwarding to 127.0.0.1:22"},
        {"empty configuration", "", false, "missing – set it up with: Tovan-Dienst --einrichten"},
        {"not readable", "{kaputt", false, "not readable"},
        {"query fails", web("http://localhost:8490/"), true, "not readable"},
    };
    // "localhost:8490/" counts as the service's own target and prints in loopback form. Other
    // targets, TCP forwards, empty or broken files and failed queries each get their own text.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        schreibe(serveDatei(mac), f.serve);
        ASSERT_EQ(
            mac.skript("szenario", {"verbunden", std::string("serve_status_fehlschlag=") +
                                                     (f.abfrageScheitert ? "true" : "false")}),
            0);
        const auto b = status(ort);
        // The service is not running here, so the code is 1 whatever the VPN line says.
        ASSERT_EQ(b.zeilen.size(), 6u);
        EXPECT_EQ(b.zeilen[5], "  Tailscale:  " + f.zeile);
        EXPECT_EQ(b.code, 1);
    }
    EXPECT_EQ(mac.protokoll("var/sim/tailscale/aufrufe.log").back(),
              R"(["serve", "status", "--json"])");

    // No VPN line without the forwarding or with an address that is not HTTPS.
    Ort ohne;
    ohne.ohneTailscale = true;
    // Switching the VPN client off drops the line, even with the address file still in the shared
    // default folder.
    EXPECT_EQ(status(ohne).zeilen.size(), 5u);
    schreibe(ort.datei("dashboard-https"), "http://mac.tailnet-name.ts.net\n");
    EXPECT_EQ(status(ort).zeilen.size(), 5u);
}

TEST_F(StandSim, NeuStarten) {
    SimMac mac;
    Ort ort;
    // With nothing installed, the restart fails after a single print query.
    EXPECT_FALSE(Dienst::neuStarten(ort));
    EXPECT_EQ(mac.protokoll("var/sim/launchctl.log"),
              std::vector<std::string>{R"(["print", ")" + ort.dienstZiel() + R"("])"});

    // Not loaded, property list present: loaded from it.
    const int port = freierPort();
    vonHandEinrichten(mac, ort, port);
    // Unloaded with the list kept, the restart loads the job from it.
    ASSERT_TRUE(Dienst::ausladen(ort));
    EXPECT_TRUE(Dienst::neuStarten(ort));
    auto vorher = Dienst::laufend(ort);
    ASSERT_TRUE(vorher && vorher->pid);

    // Loaded and running: one query and the kickstart give a new process.
    const auto logVorher = mac.protokoll("var/sim/launchctl.log").size();
    EXPECT_TRUE(Dienst::neuStarten(ort));
    const auto log = mac.protokoll("var/sim/launchctl.log");
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(logVorher), log.end()),
              (std::vector<std::string>{R"(["print", ")" + ort.dienstZiel() + R"("])",
                                        R"(["kickstart", "-k", ")" + ort.dienstZiel() + R"("])"}));
    auto nachher = Dienst::laufend(ort);
    ASSERT_TRUE(nachher && nachher->pid);
    // kickstart -k replaces the process, so its id changes.
    EXPECT_NE(*nachher->pid, *vorher->pid);
    EXPECT_TRUE(Dienst::ausladen(ort));
}
