// Removal against the simulated Mac: a real agent, a real service process, the VPN client's
// serve configuration, and the bundled program run as the user runs it.
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/installation.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sammler.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "lifecycle/entfernen.h"
#include "location/ort.h"
#include "platform/bundle.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn in UeberlebenderProzessGibtEins, so the spawned Python process starts with
// this test process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Result of one in-process removal: the lines collected while it ran and the status code that
// Dienst::entfernen returned.
struct Bericht {
    std::vector<std::string> zeilen;
    int code;
};

// The Sammler is built before the call and its zeilen are read only after the call returns, so the
// report holds what was collected during this one removal; trocken=true requests the dry run.
Bericht entfernen(const Ort& ort, bool trocken = false) {
    Sammler s;
    const int code = Dienst::entfernen(ort, trocken);
    return {s.zeilen, code};
}

bool enthaelt(const std::vector<std::string>& zeilen, const std::string& zeile) {
    return std::find(zeilen.begin(), zeilen.end(), zeile) != zeilen.end();
}

// Signal 0 sends nothing. kill only checks whether the process exists and may be signalled, so a
// PID that has ended gives false.
bool lebt(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Keeps the environment from sprachUmgebung("C") in place for each test's lifetime; the exact
// English lines compared below depend on it.
class EntfernenSim : public ::testing::Test {
  protected:
    UmgebungFuerTest sprache_{sprachUmgebung("C")};
};

} // namespace

// Pointing the removal at the home folder itself must fail with status 2 before any step runs. The
// working installation set up at ort must be left fully intact.
TEST_F(EntfernenSim, GeschuetzterOrtFasstNichtsAn) {
    SimMac mac;
    Ort ort;
    vonHandEinrichten(mac, ort, freierPort());
    // A snapshot of the launchctl log taken before the removal; comparing it afterwards shows that
    // no launchctl call was made.
    const auto launchdVorher = mac.protokoll("var/sim/launchctl.log");
    Ort fremd;
    fremd.ordner = mac.heim();
    const auto b = entfernen(fremd);
    EXPECT_EQ(b.zeilen, std::vector<std::string>{"  ✗ " + mac.heim() +
                                                 " is a general folder – choose a folder of its "
                                                 "own with --ordner."});
    EXPECT_EQ(b.code, 2);
    EXPECT_EQ(mac.protokoll("var/sim/launchctl.log"), launchdVorher);
    EXPECT_TRUE(mac.protokoll("var/sim/tailscale/aufrufe.log").empty());
    EXPECT_TRUE(Dienst::laufend(ort));
    EXPECT_TRUE(fs::exists(ort.datei("dashboard-token")));
}

// On a simulated Mac where nothing was ever set up, removal still ends with status 0, reporting
// each step as already done.
TEST_F(EntfernenSim, NichtsInstalliert) {
    SimMac mac;
    Ort ort;
    ort.ohneTailscale = true;
    ort.portWunsch = freierPort();
    const auto b = entfernen(ort);
    EXPECT_EQ(b.code, 0);
    for (const auto& z : b.zeilen) {
        // rfind(prefix, 0) == 0 is a prefix test because the search can only match at position 0.
        // Headings and the final line are skipped, and every other line must begin with a ✓ mark.
        if (z.empty() || z[0] == '\n' || z.rfind("Removing", 0) == 0 || z.rfind("Tovan", 0) == 0)
            continue;
        EXPECT_EQ(z.rfind("  ✓ ", 0), 0u) << z;
    }
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✓ No process was running"));
    EXPECT_EQ(b.zeilen.back(), "Tovan-Dienst removed.");
}

TEST_F(EntfernenSim, TrockenlaufAendertNichts) {
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    const int https = freierPort();
    vonHandEinrichten(mac, ort, port);
    weiterleitungEin(mac, ort, port, https);
    const auto geladen = Dienst::laufend(ort);
    // A pid is required here because an unchanged pid after the dry run is the proof that the
    // process was neither stopped nor restarted.
    ASSERT_TRUE(geladen && geladen->pid);
    const auto dateien = namenIn(ort.ordner);
    const std::string serve = lies(serveDatei(mac));

    const auto b = entfernen(ort, true);
    EXPECT_EQ(b.code, 0);
    // The whole output is compared line by line: each of the four steps announces what it would
    // do, and nothing reports a result.
    EXPECT_EQ(b.zeilen, (std::vector<std::string>{
                            "Removing Tovan-Dienst (dry run – nothing is changed)",
                            "\n[1/4] Stop the service",
                            "  → would launchctl bootout " + ort.dienstZiel(),
                            "  → would delete ~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist",
                            "\n[2/4] Tailscale forwarding",
                            "  → would " + simTailscale(mac) +
                                " serve --yes --https=" + std::to_string(https) + " off",
                            "\n[3/4] Data folder ~/Library/Application Support/Tovan-Dienst",
                            "  → would delete the folder (token, service program, address, log)",
                            "\n[4/4] Check",
                            "Dry run finished – nothing was changed.",
                        }));
    // The serve configuration was asked, nothing was switched off or unloaded.
    EXPECT_EQ(mac.protokoll("var/sim/tailscale/aufrufe.log").back(),
              R"(["serve", "status", "--json"])");
    // No bootout in the launchctl log means the agent was never unloaded.
    for (const auto& z : mac.protokoll("var/sim/launchctl.log"))
        EXPECT_EQ(z.find("bootout"), std::string::npos) << z;
    EXPECT_EQ(lies(serveDatei(mac)), serve);
    EXPECT_EQ(namenIn(ort.ordner), dateien);
    EXPECT_TRUE(fs::exists(ort.plist()));
    const auto danach = Dienst::laufend(ort);
    ASSERT_TRUE(danach);
    EXPECT_EQ(danach->pid, geladen->pid);
}

// The whole removal as the user runs it: the bundled program after its own set-up.
TEST_F(EntfernenSim, VollstaendigNachEinrichtung) {
    // The removal as the user runs it: the bundled program first sets itself up, then is started
    // again with --entfernen, and finally with --status.
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    // The HTTPS port must differ from the service port; otherwise the "HTTPS port … released" and
    // "Port … free" lines would refer to the same number.
    int https = freierPort();
    while (https == port)
        https = freierPort();
    // The path is made canonical so that the Trash hint built from Bundle::fuer(programm) below
    // names the same bundle path the program reports.
    const std::string programm = fs::canonical(TOVAN_PROGRAMM).string();
    const auto einrichtung = starte(programm,
                                    {"--einrichten", "--port", std::to_string(port), "--https-port",
                                     std::to_string(https), "--ohne-fenster"},
                                    sprachUmgebung("C"));
    ASSERT_EQ(einrichtung.status, 0) << einrichtung.aus << einrichtung.fehler;
    // Set-up must have turned on forwarding: the serve configuration now names ":" followed by the
    // HTTPS port.
    ASSERT_NE(lies(serveDatei(mac)).find(":" + std::to_string(https)), std::string::npos);
    const auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen && geladen->pid);
    // The agent's pid is kept so the test can check after removal that this exact process has
    // ended.
    const pid_t pid = *geladen->pid;

    const auto ergebnis = starte(programm, {"--entfernen"}, sprachUmgebung("C"));
    EXPECT_EQ(ergebnis.status, 0) << ergebnis.aus << ergebnis.fehler;
    const auto zeilen = zeilenVon(ergebnis.aus);
    const std::string p = std::to_string(port);
    for (const std::string& z :
         {"  ✓ Stopped (pid " + std::to_string(pid) + ")", std::string("  ✓ plist deleted"),
          "  ✓ HTTPS port " + std::to_string(https) + " released",
          std::string("  ✓ Deleted – after a new setup the iPhone must be paired again"),
          std::string("  ✓ launchd no longer knows de.kestrum.tovan.dienst"),
          std::string("  ✓ No plist left"), "  ✓ Process " + std::to_string(pid) + " ended",
          "  ✓ Port " + p + " free",
          // The program's own bundle lies outside the home folder: its full path.
          "To remove the program itself too, move " + *Bundle::fuer(programm).bundlePfad +
              " to the Trash.",
          std::string("Tovan-Dienst removed.")})
        EXPECT_TRUE(enthaelt(zeilen, z)) << z << "\n" << ergebnis.aus;

    EXPECT_FALSE(Dienst::laufend(ort));
    EXPECT_FALSE(lebt(pid));
    EXPECT_FALSE(fs::exists(ort.plist()));
    EXPECT_FALSE(fs::exists(ort.ordner));
    EXPECT_EQ(lies(serveDatei(mac)).find(std::to_string(https)), std::string::npos)
        << lies(serveDatei(mac));
    // The last call to the client must be serve off for exactly this HTTPS port.
    EXPECT_EQ(mac.protokoll("var/sim/tailscale/aufrufe.log").back(),
              R"(["serve", "--yes", "--https=)" + std::to_string(https) + R"(", "off"])");

    // Afterwards the status says: not set up.
    const auto status = starte(programm, {"--status"}, sprachUmgebung("C"));
    // The status of an installation that is not set up exits 1 with two lines of output.
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(zeilenVon(status.aus).size(), 2u) << status.aus;
}

// A forwarding that points somewhere other than this service is left untouched.
TEST_F(EntfernenSim, FremdeWeiterleitungBleibt) {
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    vonHandEinrichten(mac, ort, port);
    // The address URL carries no port, so the forwarding it names is on port 443, the one occupied
    // by the foreign handler.
    schreibe(ort.datei("dashboard-https"), "https://mac.tailnet-name.ts.net\n");
    const std::string fremd =
        R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:443":)"
        R"({"Handlers":{"/":{"Proxy":"http://127.0.0.1:8484"}}}}})";
    schreibe(serveDatei(mac), fremd);
    const auto b = entfernen(ort);
    EXPECT_EQ(b.code, 0);
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✓ HTTPS port 443 points to http://127.0.0.1:8484, not to "
                                   "Tovan-Dienst – left in place"));
    EXPECT_EQ(lies(serveDatei(mac)), fremd);
    // Only the status query reached the client; no off command was sent.
    EXPECT_EQ(mac.protokoll("var/sim/tailscale/aufrufe.log"),
              std::vector<std::string>{R"(["serve", "status", "--json"])"});
}

TEST_F(EntfernenSim, OhnePlistBleibtDieWeiterleitungDerAnderenInstallation) {
    // Two installations side by side. The second once had the first one's HTTPS port (its
    // address file still names it) and has lost its property list: its removal does not know
    // its port, so the forwarding there, the first installation's, is not switched off.
    SimMac mac;
    // Distinct labels and folders let both agents be loaded side by side.
    const std::string standard = OrtKonstanten::standardLabel;
    Ort erste;
    erste.label = standard + ".erste";
    erste.ordner = mac.heim() + "/Projekte/erste";
    Ort zweite;
    zweite.label = standard + ".zweite";
    zweite.ordner = mac.heim() + "/Projekte/zweite";
    const int port = freierPort();
    int https = freierPort();
    // All three ports must differ: the service port and HTTPS port of the first installation, and
    // the service port of the second.
    while (https == port)
        https = freierPort();
    vonHandEinrichten(mac, erste, port);
    weiterleitungEin(mac, erste, port, https);
    int anderer = freierPort();
    while (anderer == port || anderer == https)
        anderer = freierPort();
    vonHandEinrichten(mac, zweite, anderer);
    // The second installation's address file names the first installation's HTTPS port.
    schreibe(zweite.datei("dashboard-https"), Tailscale::adresse(simDns, https) + "\n");
    // Without its plist, the removal cannot learn the second installation's own port, so it cannot
    // claim the forwarding as its own.
    fs::remove(zweite.plist());
    const std::string serve = lies(serveDatei(mac));

    const auto b = entfernen(zweite);
    EXPECT_EQ(b.code, 0) << ::testing::PrintToString(b.zeilen);
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✓ HTTPS port " + std::to_string(https) +
                                       " points to http://127.0.0.1:" + std::to_string(port) +
                                       ", not to Tovan-Dienst – left in place"))
        << ::testing::PrintToString(b.zeilen);
    EXPECT_FALSE(Dienst::laufend(zweite));
    EXPECT_FALSE(fs::exists(zweite.ordner));
    // The first installation keeps its forwarding, its agent and its files.
    EXPECT_EQ(lies(serveDatei(mac)), serve);
    // The forwarding still proxies to the first installation's port.
    EXPECT_TRUE(Tailscale::istUnser(Tailscale::deuten(lies(serveDatei(mac)), https), port));
    EXPECT_TRUE(Dienst::laufend(erste));
    EXPECT_TRUE(fs::exists(erste.datei("dashboard-token")));
    // No client call contained "off", so nothing was switched off.
    for (const auto& z : mac.protokoll("var/sim/tailscale/aufrufe.log"))
        EXPECT_EQ(z.find("off"), std::string::npos) << z;
}

// A folder without the .tovan-dienst marker keeps everything that is not the service's own.
TEST_F(EntfernenSim, FremderOrdnerBehaeltAndereDateien) {
    SimMac mac;
    Ort ort;
    ort.ordner = mac.heim() + "/Projekte/tovan";
    ort.ohneTailscale = true;
    vonHandEinrichten(mac, ort, freierPort(), true);
    schreibe(ort.datei("dashboard-https"), "https://mac.tailnet-name.ts.net\n");
    schreibe(ort.datei("notizen.txt"), "meins");
    fs::create_directories(ort.datei("arbeit"));
    schreibe(ort.datei("arbeit/entwurf"), "meins");

    const auto b = entfernen(ort);
    EXPECT_EQ(b.code, 0);
    EXPECT_TRUE(enthaelt(b.zeilen, "  ! The folder carries no .tovan-dienst marker – it stays; "
                                   "only the service's own files are deleted"));
    // The log may be written by the service until it stops; it goes as well.
    EXPECT_EQ(namenIn(ort.ordner), (std::vector<std::string>{"arbeit", "notizen.txt"}));
    EXPECT_EQ(lies(ort.datei("arbeit/entwurf")), "meins");
    EXPECT_FALSE(Dienst::laufend(ort));
}

// When a process survives the stop, the removal must report it and end with status 1, even though
// launchd forgot the agent.
TEST_F(EntfernenSim, UeberlebenderProzessGibtEins) {
    SimMac mac;
    Ort ort;
    ort.ohneTailscale = true;
    const int port = freierPort();
    vonHandEinrichten(mac, ort, port);

    // A process that ignores SIGTERM, and launchd naming it as the agent's process.
    pid_t zaeh = -1;
    // The script ignores SIGTERM and sleeps for 120 seconds, far longer than the test, so only
    // SIGKILL can end it.
    const std::string code =
        "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(120)";
    std::vector<std::string> argumente = {TOVAN_PYTHON, "-c", code};
    std::vector<char*> argv;
    for (auto& a : argumente)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&zaeh, TOVAN_PYTHON, nullptr, nullptr, argv.data(), environ), 0);
    // The destructor kills the process with SIGKILL, which cannot be ignored, and reaps it. It
    // also runs when an ASSERT leaves the test early.
    struct Beenden {
        pid_t pid;
        ~Beenden() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } beenden{zaeh};
    // Without this pause, the removal's SIGTERM could arrive before the handler is set and end the
    // process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the handler is installed

    std::string ordner;
    // Finds the simulated launchd state folder whose name contains "tovan"; if several match, the
    // last one iterated is used.
    for (const auto& e : fs::directory_iterator(mac.pfad("/var/sim/launchd")))
        if (e.is_directory() && e.path().filename().string().find("tovan") != std::string::npos)
            ordner = e.path().string();
    ASSERT_FALSE(ordner.empty());
    const std::string zustand = ordner + "/zustand.json";
    // Swaps the recorded pid in the agent's zustand.json for the stubborn process, so launchd
    // names it as the agent's process.
    const std::string neu = std::regex_replace(lies(zustand), std::regex(R"("pid":\s*\d+)"),
                                               "\"pid\": " + std::to_string(zaeh));
    // Writing to a side file and renaming it replaces the state file in one step, so a reader
    // never sees a half-written file.
    schreibe(zustand + ".neu", neu);
    fs::rename(zustand + ".neu", zustand);
    const auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen && geladen->pid);
    // Confirms the swap took effect before the removal runs.
    ASSERT_EQ(*geladen->pid, zaeh);

    const auto b = entfernen(ort);
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✗ The service is still running (launchctl bootout did "
                                   "not take effect)"));
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✗ Process " + std::to_string(zaeh) + " ended"));
    // launchd forgetting the label is reported separately from the process's fate.
    EXPECT_TRUE(enthaelt(b.zeilen, "  ✓ launchd no longer knows de.kestrum.tovan.dienst"));
    EXPECT_EQ(b.zeilen.back(), "Not completely removed – see the lines marked ✗ above.");
    // SIGTERM was ignored, so the process is still alive after the removal.
    EXPECT_TRUE(lebt(zaeh));
}
