// The set-up end to end on the simulated Mac: "--einrichten" through the command dispatcher
// (in this process, lines collected from the output sink), with the launchd stand-in really
// running the service program. Waits that would take tens of seconds are shortened through
// the set-up's limits where a case calls the operation itself.
#include "cli/aufruf.h"
#include "cli/befehl.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/netz.h"
#include "hilfe/sammler.h"
#include "hilfe/sim_mac.h"
#include "hilfe/telefon.h"
#include "lifecycle/agent.h"
#include "lifecycle/einrichten.h"
#include "location/kopplung.h"
#include "location/ort.h"
#include "tools/holen.h"
#include "tools/lauf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One set-up run: the exit code, which stays -1 unless the run sets it, and every line the output
// sink received.
struct Ergebnis {
    std::int32_t code = -1;
    std::vector<std::string> zeilen;

    // Matches whole lines only, so a line that merely contains the text does not count.
    bool hat(const std::string& zeile) const {
        return std::find(zeilen.begin(), zeilen.end(), zeile) != zeilen.end();
    }
};

// "--einrichten" with the options, through the dispatcher.
Ergebnis einrichten(std::vector<std::string> optionen) {
    // The command is put first so the dispatcher sees the set-up request ahead of its options.
    optionen.insert(optionen.begin(), "--einrichten");
    // The collector is created before the run so that every line the run writes is captured.
    Sammler sammler;
    const std::int32_t code = befehlszeile(Aufruf(optionen));
    return {code, sammler.zeilen};
}

// The operation itself with shortened waits.
Ergebnis einrichtenMit(const Ort& ort, const Dienst::Fristen& fristen) {
    Sammler sammler;
    // Calls the operation directly, past argument parsing, so that the shortened Fristen can be
    // passed on the real machine.
    const std::int32_t code =
        Dienst::einrichten(ort, false, false, true, Maschine::echt(), fristen);
    return {code, sammler.zeilen};
}

// Builds the exact line the set-up prints for a success, so tests can compare whole lines.
std::string ok(const std::string& t) {
    return L("dienst.ok") + t;
}
std::string fehler(const std::string& t) {
    return L("dienst.fehler") + t;
}
std::string wuerde(const std::string& t) {
    return L("dienst.wuerde") + t;
}

// Returns 0 when stat fails, so a missing path never equals an expected mode. The mask keeps the
// permission bits together with the setuid, setgid and sticky bits.
mode_t rechte(const std::string& pfad) {
    struct stat st {};
    if (::stat(pfad.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every entry below `ordner`: relative path → kind, permissions and, for files, the bytes.
std::map<std::string, std::string> abbild(const std::string& ordner) {
    // The snapshot is compared before and after a run. An iteration error simply stops the walk
    // early.
    std::map<std::string, std::string> aus;
    std::error_code f;
    for (auto it = fs::recursive_directory_iterator(ordner, f);
         !f && it != fs::recursive_directory_iterator(); it.increment(f)) {
        const std::string pfad = it->path().string();
        // The symlink test comes first because is_directory follows links.
        std::string wert = it->is_symlink() ? "link" : it->is_directory() ? "dir" : "file";
        wert += " " + std::to_string(rechte(pfad));
        // Only plain files get their bytes appended, so any change in content changes the
        // snapshot.
        if (wert.rfind("file", 0) == 0) wert += " " + lies(pfad);
        aus[fs::relative(it->path(), ordner).string()] = wert;
    }
    return aus;
}

// Counts only the lines whose first argument is the word. For example, ["print", "gui/…"] counts
// for "print", but a line where "print" appears later does not.
std::size_t zaehle(const std::vector<std::string>& log, const std::string& wort) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& z) {
        return z.rfind("[\"" + wort + "\"", 0) == 0;
    }));
}

// False when there is no answer within 2 s, or when the answer is not 200.
bool antwortet(std::int64_t port) {
    const auto a =
        holen("http://127.0.0.1:" + std::to_string(port) + "/healthz", std::nullopt, 2.0);
    return a && a->code == 200;
}

// An Ort for the simulated home with the port wish, without the VPN.
Ort ortFuer(int port) {
    // Mirrors the Ort the set-up derives from "--port" and "--ohne-tailscale", so the test looks
    // for files where the run put them.
    Ort ort;
    ort.portWunsch = port;
    ort.ohneTailscale = true;
    return ort;
}

// The bundled service program, which a fresh set-up must copy byte for byte.
std::string ressource() {
    return lies(std::string(TOVAN_QUELLEN) + "/resources/tovan-dienst.py");
}

} // namespace

// A fresh set-up without the VPN must produce the following: a folder with mode 0700, a 0600 token
// file of 33 bytes (32 characters plus a newline), a marker holding the label, and an exact
// program copy. It must also give a 0644 plist carrying the port and an address file with the
// local URL. The service must answer, and there must be no VPN calls and a single bootstrap.
TEST(EinrichtenSim, FrischOhneTailscale) {
    SimMac mac;
    const int port = freierPort();
    const Ergebnis e = einrichten({"--ohne-tailscale", "--port", std::to_string(port)});
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    const Ort ort = ortFuer(port);
    EXPECT_EQ(rechte(ort.ordner), 0700u);
    const std::string token = lies(ort.datei("dashboard-token"));
    ASSERT_EQ(token.size(), 33u);
    EXPECT_EQ(token.back(), '\n');
    EXPECT_EQ(rechte(ort.datei("dashboard-token")), 0600u);
    EXPECT_EQ(lies(ort.datei(".tovan-dienst")), ort.label + "\n");
    EXPECT_EQ(lies(ort.datei("tovan-dienst.py")), ressource());
    EXPECT_EQ(rechte(ort.datei("tovan-dienst.py")), 0644u);
    EXPECT_EQ(rechte(ort.plist()), 0644u);
    EXPECT_EQ(ort.agentUmgebung()->at("DASH_PORT"), std::to_string(port));
    EXPECT_EQ(lies(ort.datei("dashboard-https")), ort.lokal() + "\n");
    EXPECT_TRUE(antwortet(port));
    // substr(0, 32) drops the token's trailing newline before it is sent.
    const auto info = wieDasTelefon(ort.lokal() + "/api/info", token.substr(0, 32), 3.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 200);
    EXPECT_TRUE(e.hat(L("dienst.link") + Kopplung::link(ort.lokal(), token.substr(0, 32))));
    EXPECT_EQ(e.zeilen.back(), L("dienst.fertig_tovan_dienst_laeuft"));
    EXPECT_TRUE(mac.protokoll("var/sim/tailscale/aufrufe.log").empty());
    EXPECT_EQ(zaehle(mac.protokoll("var/sim/launchctl.log"), "bootstrap"), 1u);
}

// A repeat run with the same options reports each step as unchanged and keeps the token. A third
// run must print exactly the same lines as the second.
TEST(EinrichtenSim, ZweiterLaufUnveraendert) {
    SimMac mac;
    const std::vector<std::string> optionen = {"--ohne-tailscale", "--port",
                                               std::to_string(freierPort())};
    ASSERT_EQ(einrichten(optionen).code, 0);
    const Ort ort = ortFuer(std::stoi(optionen[2]));
    const std::string token = lies(ort.datei("dashboard-token"));
    const auto logVorher = mac.protokoll("var/sim/launchctl.log");
    const Ergebnis zwei = einrichten(optionen);
    ASSERT_EQ(zwei.code, 0) << ::testing::PrintToString(zwei.zeilen);
    const Ergebnis drei = einrichten(optionen);
    EXPECT_EQ(drei.zeilen, zwei.zeilen);
    for (const auto& z :
         {ok("tovan-dienst.py unverändert"), ok(L("dienst.token_vorhanden_bleibt_dashboard")),
          ok(L("dienst.plist_unveraendert")),
          ok(L("dienst.dashboard_https_unveraendert", {ort.lokal()}))})
        EXPECT_TRUE(zwei.hat(z)) << z;
    const auto pid = Dienst::laufend(ort);
    ASSERT_TRUE(pid && pid->pid);
    // The reported pid must be the one launchd currently shows for the agent.
    EXPECT_TRUE(zwei.hat(ok(L("dienst.laeuft_schon_pid", {std::to_string(*pid->pid)}))));
    EXPECT_EQ(lies(ort.datei("dashboard-token")), token);
    // Only queries reached launchd.
    const auto log = mac.protokoll("var/sim/launchctl.log");
    // Only the entries added after the first run are checked, and every one of them must be a
    // print query.
    const std::vector<std::string> neu(log.begin() + static_cast<long>(logVorher.size()),
                                       log.end());
    EXPECT_EQ(zaehle(neu, "print"), neu.size()) << ::testing::PrintToString(neu);
}

// A changed program source, set through the variable, is copied in while the plist stays the same.
// The service is then restarted with exactly one kickstart, so it must come back under a new pid.
TEST(EinrichtenSim, NeueProgrammquelleStartetNeu) {
    SimMac mac;
    const int port = freierPort();
    const std::vector<std::string> optionen = {"--ohne-tailscale", "--port", std::to_string(port)};
    ASSERT_EQ(einrichten(optionen).code, 0);
    const Ort ort = ortFuer(port);
    const auto vorher = Dienst::laufend(ort);
    const std::string neu = mac.wurzel() + "/neu/tovan-dienst.py";
    schreibe(neu, ressource() + "\n# neu\n");
    UmgebungFuerTest server("TOVAN_DIENST_SERVER", neu);
    const Ergebnis e = einrichten(optionen);
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(ok("tovan-dienst.py kopiert")));
    EXPECT_TRUE(e.hat(ok(L("dienst.plist_unveraendert"))));
    EXPECT_TRUE(e.hat(ok(L("dienst.neu_gestartet"))));
    EXPECT_EQ(zaehle(mac.protokoll("var/sim/launchctl.log"), "kickstart"), 1u);
    EXPECT_EQ(lies(ort.datei("tovan-dienst.py")), ressource() + "\n# neu\n");
    const auto nachher = Dienst::laufend(ort);
    ASSERT_TRUE(vorher && nachher && vorher->pid && nachher->pid);
    EXPECT_NE(*vorher->pid, *nachher->pid);
    EXPECT_TRUE(antwortet(port));
}

// A new port rewrites the plist and reloads the agent. The log holds one bootout and two
// bootstraps in total (the install and the reload). The old port goes quiet, and the address file
// follows the new port.
TEST(EinrichtenSim, GeaenderterPortLaedtNeu) {
    SimMac mac;
    const int alt = freierPort();
    ASSERT_EQ(einrichten({"--ohne-tailscale", "--port", std::to_string(alt)}).code, 0);
    int neu = freierPort();
    while (neu == alt)
        neu = freierPort();
    const Ergebnis e = einrichten({"--ohne-tailscale", "--port", std::to_string(neu)});
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(ok(L("dienst.plist_geschrieben"))));
    EXPECT_TRUE(e.hat(ok(L("dienst.neu_geladen"))));
    const auto log = mac.protokoll("var/sim/launchctl.log");
    EXPECT_EQ(zaehle(log, "bootout"), 1u);
    EXPECT_EQ(zaehle(log, "bootstrap"), 2u);
    EXPECT_TRUE(antwortet(neu));
    EXPECT_FALSE(antwortet(alt));
    EXPECT_EQ(lies(ortFuer(neu).datei("dashboard-https")), ortFuer(neu).lokal() + "\n");
}

TEST(EinrichtenSim, NeuLadenScheitertWennLaunchdDenAgentenBehaelt) {
    SimMac mac;
    const int alt = freierPort();
    ASSERT_EQ(einrichten({"--ohne-tailscale", "--port", std::to_string(alt)}).code, 0);
    // launchd that ignores "bootout" (it answers 0 and keeps the agent).
    const std::string launchctl = mac.pfad("/bin/launchctl");
    // The real launchctl is moved aside, and a wrapper answers "bootout" with 0 without calling
    // it. Every other call is exec'd to the moved program, so those calls are still logged.
    fs::rename(launchctl, launchctl + ".echt");
    schreibe(launchctl, "#!" + std::string(TOVAN_PYTHON) +
                            "\nimport os, sys\nif sys.argv[1:2] == ['bootout']:\n    sys.exit(0)\n"
                            "os.execv(sys.argv[0] + '.echt', [sys.argv[0] + '.echt'] + "
                            "sys.argv[1:])\n");
    // owner_all makes the wrapper executable.
    fs::permissions(launchctl, fs::perms::owner_all);
    int neu = freierPort();
    while (neu == alt)
        neu = freierPort();
    const Ergebnis e = einrichten({"--ohne-tailscale", "--port", std::to_string(neu)});
    // The run must end with code 1, with the bootstrap failure as its last line. The log still
    // holds only the first run's bootstrap.
    EXPECT_EQ(e.code, 1);
    ASSERT_FALSE(e.zeilen.empty());
    EXPECT_EQ(e.zeilen.back(), fehler(L("dienst.launchctl_bootstrap_schlug_fehl")));
    EXPECT_FALSE(e.hat(ok(L("dienst.neu_geladen"))));
    EXPECT_EQ(zaehle(mac.protokoll("var/sim/launchctl.log"), "bootstrap"), 1u);
    // The agent is still known to launchd, because the bootout never reached it.
    EXPECT_TRUE(Dienst::laufend(ortFuer(neu))); // launchd still holds the old definition
}

// A dry run must leave the home folder and the launchd state byte-identical. It must list each
// step as "would", with a "<token>" placeholder in the link, query launchd only and start no
// service.
TEST(EinrichtenSim, TrockenlaufAendertNichts) {
    SimMac mac;
    const int port = freierPort();
    const auto vorher = abbild(mac.heim());
    const auto launchdVorher = abbild(mac.pfad("/var/sim/launchd"));
    const Ergebnis e =
        einrichten({"--ohne-tailscale", "--trocken", "--port", std::to_string(port)});
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_EQ(abbild(mac.heim()), vorher);
    EXPECT_EQ(abbild(mac.pfad("/var/sim/launchd")), launchdVorher);
    const Ort ort = ortFuer(port);
    EXPECT_EQ(e.zeilen.front(), L("dienst.tovan_dienst_einrichten_trocken"));
    for (const auto& z :
         {wuerde(L("dienst.ordner_anlegen_rechte_700")),
          wuerde(L("dienst.token_anlegen_32_zeichen")),
          wuerde(L("dienst.kennzeichen_tovan_dienst_schreiben")),
          wuerde(befehlText("launchctl",
                            {"bootstrap", "gui/" + std::to_string(::getuid()), ort.plist()})),
          wuerde(L("dienst.warten_healthz_api_info", {ort.lokal()})),
          L("dienst.link") + ort.lokal() + "/?t=<token>",
          L("dienst.trocken_fertig_nichts_geaendert")})
        EXPECT_TRUE(e.hat(z)) << z;
    const auto log = mac.protokoll("var/sim/launchctl.log");
    EXPECT_EQ(zaehle(log, "print"), log.size());
    EXPECT_FALSE(antwortet(port));
}

TEST(EinrichtenSim, PortVonAnderemProgrammBelegt) {
    SimMac mac;
    // The listener holds the port for the whole run and is closed only afterwards, so the set-up
    // sees the port taken.
    const int fd = lauscher();
    ASSERT_GE(fd, 0);
    const int port = portVon(fd);
    const Ergebnis e = einrichten({"--ohne-tailscale", "--port", std::to_string(port)});
    ::close(fd);
    // The run exits with 1, and its message names the port and port+1. No folder is created, so
    // this check comes before any write.
    EXPECT_EQ(e.code, 1);
    ASSERT_FALSE(e.zeilen.empty());
    EXPECT_EQ(e.zeilen.back(), fehler(L("dienst.port_einem_anderen_programm",
                                        {std::to_string(port), std::to_string(port + 1)})));
    EXPECT_FALSE(fs::exists(ortFuer(port).ordner));
}

// A label with the wrong prefix and a non-empty foreign folder both stop with code 2. The folder
// is shown with a home path abbreviated to "~".
TEST(EinrichtenSim, GrenzenUndFremderOrdner) {
    SimMac mac;
    schreibe(mac.heim() + "/fremd/notiz.txt", "meins");
    struct Fall {
        std::vector<std::string> optionen;
        std::string zeile;
    } faelle[] = {
        {{"--label", "org.anders.dienst"},
         fehler(L("dienst.label_muss_beginnen_war",
                  {OrtKonstanten::standardLabel, "org.anders.dienst"}))},
        {{"--ordner", mac.heim() + "/fremd"},
         fehler(L("dienst.ordner_nicht_leer_gehoert", {"~/fremd"}))},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.zeile);
        auto optionen = f.optionen;
        optionen.insert(optionen.end(),
                        {"--ohne-tailscale", "--port", std::to_string(freierPort())});
        const Ergebnis e = einrichten(optionen);
        EXPECT_EQ(e.code, 2);
        ASSERT_FALSE(e.zeilen.empty());
        EXPECT_EQ(e.zeilen.back(), f.zeile);
    }
    // The limits end it before the opening line.
    EXPECT_EQ(einrichten({"--label", "org.anders.dienst"}).zeilen.size(), 1u);
    // The foreign folder keeps exactly its one file.
    EXPECT_EQ(namenIn(mac.heim() + "/fremd"), std::vector<std::string>{"notiz.txt"});
    // launchd is either not called at all or only queried.
    EXPECT_TRUE(mac.protokoll("var/sim/launchctl.log").empty() ||
                zaehle(mac.protokoll("var/sim/launchctl.log"), "print") ==
                    mac.protokoll("var/sim/launchctl.log").size());
}

TEST(EinrichtenSim, DienstKommtNichtHoch) {
    SimMac mac;
    // A service program that writes ten log lines and ends.
    const std::string kaputt = mac.wurzel() + "/kaputt/tovan-dienst.py";
    schreibe(kaputt, "import sys\nfor i in range(1, 11):\n    print('zeile %d' % i)\n"
                     "sys.stdout.flush()\nsys.exit(1)\n");
    UmgebungFuerTest server("TOVAN_DIENST_SERVER", kaputt);
    const Ort ort = ortFuer(freierPort());
    Dienst::Fristen fristen;
    // Cuts the wait for the service to 3 s.
    fristen.dienst = 3s;
    const Ergebnis e = einrichtenMit(ort, fristen);
    EXPECT_EQ(e.code, 1);
    ASSERT_GE(e.zeilen.size(), 9u);
    // The last nine lines are the error, naming the address and the log path with the home shown
    // as "~", then the log's last eight lines, "zeile 3" to "zeile 10", each indented by four
    // spaces.
    const std::vector<std::string> ende(e.zeilen.end() - 9, e.zeilen.end());
    std::vector<std::string> erwartet = {
        fehler(L("dienst.dienst_antwortet_nicht_protokoll",
                 {ort.lokal(), "~/Library/Application Support/Tovan-Dienst/tovan-dienst.log"}))};
    for (int i = 3; i <= 10; ++i)
        erwartet.push_back("    zeile " + std::to_string(i));
    EXPECT_EQ(ende, erwartet);
}

TEST(EinrichtenSim, ApiInfoLehntDenTokenAb) {
    SimMac mac;
    // A service that is healthy but accepts no token.
    const std::string dienst = mac.wurzel() + "/streng/tovan-dienst.py";
    schreibe(dienst,
             "import os\nfrom http.server import BaseHTTPRequestHandler, HTTPServer\n"
             "class H(BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        self.send_response(200 if self.path == '/healthz' else 401)\n"
             "        self.end_headers()\n"
             "HTTPServer(('127.0.0.1', int(os.environ['DASH_PORT'])), H).serve_forever()\n");
    UmgebungFuerTest server("TOVAN_DIENST_SERVER", dienst);
    const Ergebnis e = einrichten({"--ohne-tailscale", "--port", std::to_string(freierPort())});
    EXPECT_EQ(e.code, 1);
    ASSERT_FALSE(e.zeilen.empty());
    EXPECT_EQ(e.zeilen.back(), fehler("/api/info lehnt den Token ab"));
}

// ---- with the VPN client stand-in and its HTTPS address ----

namespace {

const std::string simName = "mac.tailnet-sim.localhost";

// A free local port and a free HTTPS port, different from each other.
std::pair<int, int> zweiPorts() {
    const int a = freierPort();
    int b = freierPort();
    // Draws again until the two ports differ, since the local and HTTPS ports must not collide.
    while (b == a)
        b = freierPort();
    return {a, b};
}

// ohneTailscale is left unset, so this Ort uses the VPN.
Ort ortMitVpn(int port, int https) {
    Ort ort;
    ort.portWunsch = port;
    ort.httpsPortWunsch = https;
    return ort;
}

std::vector<std::string> optionenMitVpn(int port, int https) {
    return {"--port", std::to_string(port), "--https-port", std::to_string(https)};
}

// Replaces the VPN client's program by one that waits silently on "serve --bg" and hands every
// other call to the stand-in.
void serveSchweigt(const SimMac& mac) {
    const std::string programm = mac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
    fs::rename(programm, programm + ".echt");
    schreibe(programm, "#!" + std::string(TOVAN_PYTHON) +
                           "\nimport os, sys, time\nif sys.argv[1:3] == ['serve', '--bg']:\n"
                           "    time.sleep(3600)\n"
                           "os.execv(sys.argv[0] + '.echt', [sys.argv[0] + '.echt'] + "
                           "sys.argv[1:])\n");
    fs::permissions(programm, fs::perms::owner_all);
}

} // namespace

// A dry run first, which may only send status queries. The real run must then report the
// connection, the forwarding and the address file. Because the certificate is ready at once, the
// line after the check line must be the "answers" line, and the run must take under 30 s.
TEST(EinrichtenSim, FrischMitTailscale) {
    SimMac mac;
    const auto [port, https] = zweiPorts();
    const Ort ort = ortMitVpn(port, https);
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);

    // A dry run first: it asks the client, changes nothing.
    auto trocken = optionenMitVpn(port, https);
    trocken.push_back("--trocken");
    const Ergebnis t = einrichten(trocken);
    ASSERT_EQ(t.code, 0) << ::testing::PrintToString(t.zeilen);
    EXPECT_TRUE(t.hat(wuerde(L("dienst.dashboard_https_schreiben", {adresse}))));
    for (const auto& z : mac.protokoll("var/sim/tailscale/aufrufe.log"))
        EXPECT_TRUE(z.rfind("[\"status\"", 0) == 0 || z.rfind("[\"serve\", \"status\"", 0) == 0)
            << z;

    const auto beginn = std::chrono::steady_clock::now();
    const Ergebnis e = einrichten(optionenMitVpn(port, https));
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    for (const auto& z : {ok(L("dienst.tailscale_verbunden", {simName})),
                          ok(L("dienst.tailscale_serve", {adresse, ort.lokal()})),
                          ok(L("dienst.dashboard_https", {adresse}))})
        EXPECT_TRUE(e.hat(z)) << z;
    // The certificate is ready at once: the wait ends with the first probe.
    const auto warten =
        std::find(e.zeilen.begin(), e.zeilen.end(), L("dienst.zertifikat_pruefen_beim_ersten"));
    ASSERT_NE(warten, e.zeilen.end());
    EXPECT_EQ(*(warten + 1), ok(L("dienst.antwortet", {adresse})));
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 30s);
    EXPECT_EQ(lies(ort.datei("dashboard-https")), adresse + "\n");

    const auto token = lesen(ort.datei("dashboard-token"));
    ASSERT_TRUE(token);
    // The printed link must use the HTTPS address and the stored token.
    EXPECT_TRUE(e.hat(L("dienst.link") + Kopplung::link(adresse, *token)));
    // The service through its HTTPS address, certificate checked, with the token.
    const auto info = wieDasTelefon(adresse + "/api/info", *token, 5.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 200);
    // The token never reached the client's arguments.
    for (const auto& z : mac.protokoll("var/sim/tailscale/aufrufe.log"))
        EXPECT_EQ(z.find(*token), std::string::npos) << z;
    const auto serve = mac.protokoll("var/sim/tailscale/aufrufe.log");
    // Exactly one "serve --bg" call, forwarding the HTTPS port to the local address.
    EXPECT_EQ(std::count(serve.begin(), serve.end(),
                         "[\"serve\", \"--bg\", \"--yes\", \"--https=" + std::to_string(https) +
                             "\", \"" + ort.lokal() + "\"]"),
              1);
}

// A repeat run with the VPN finds the forwarding already in place and the address file unchanged.
// A third run prints the same lines. Since the first run, launchd has only seen print queries and
// the client only status queries.
TEST(EinrichtenSim, ZweiterLaufMitTailscaleUnveraendert) {
    SimMac mac;
    const auto [port, https] = zweiPorts();
    const Ort ort = ortMitVpn(port, https);
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);
    ASSERT_EQ(einrichten(optionenMitVpn(port, https)).code, 0);
    const auto launchd = mac.protokoll("var/sim/launchctl.log").size();
    const auto vpn = mac.protokoll("var/sim/tailscale/aufrufe.log").size();
    const Ergebnis zwei = einrichten(optionenMitVpn(port, https));
    ASSERT_EQ(zwei.code, 0) << ::testing::PrintToString(zwei.zeilen);
    EXPECT_TRUE(zwei.hat(ok(L("dienst.tailscale_serve_leitet_schon", {adresse, ort.lokal()}))));
    EXPECT_TRUE(zwei.hat(ok(L("dienst.dashboard_https_unveraendert", {adresse}))));
    EXPECT_TRUE(zwei.hat(ok(L("dienst.antwortet", {adresse}))));
    const Ergebnis drei = einrichten(optionenMitVpn(port, https));
    EXPECT_EQ(drei.zeilen, zwei.zeilen);
    // Queries only.
    const auto l = mac.protokoll("var/sim/launchctl.log");
    for (auto i = launchd; i < l.size(); ++i)
        EXPECT_EQ(l[i].rfind("[\"print\"", 0), 0u) << l[i];
    const auto v = mac.protokoll("var/sim/tailscale/aufrufe.log");
    for (auto i = vpn; i < v.size(); ++i)
        EXPECT_TRUE(v[i].rfind("[\"status\"", 0) == 0 ||
                    v[i].rfind("[\"serve\", \"status\"", 0) == 0)
            << v[i];
}

// A new local port with the same HTTPS port reloads the agent and points the forwarding at the new
// local address. /healthz must then answer through HTTPS.
TEST(EinrichtenSim, GeaenderterPortVerlegtDieWeiterleitung) {
    SimMac mac;
    const auto [alt, https] = zweiPorts();
    ASSERT_EQ(einrichten(optionenMitVpn(alt, https)).code, 0);
    int neu = freierPort();
    while (neu == alt || neu == https)
        neu = freierPort();
    const Ort ort = ortMitVpn(neu, https);
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);
    const Ergebnis e = einrichten(optionenMitVpn(neu, https));
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(ok(L("dienst.neu_geladen"))));
    EXPECT_TRUE(e.hat(ok(L("dienst.tailscale_serve", {adresse, ort.lokal()}))));
    EXPECT_TRUE(e.hat(ok(L("dienst.antwortet", {adresse}))));
    const auto gesund = holen(adresse + "/healthz", std::nullopt, 5.0);
    ASSERT_TRUE(gesund);
    EXPECT_EQ(gesund->code, 200);
}

TEST(EinrichtenSim, HttpsPortZeigtAnderswohin) {
    SimMac mac;
    const auto [port, https] = zweiPorts();
    const std::string fremd = "http://127.0.0.1:8484";
    schreibe(mac.pfad("/var/sim/tailscale/serve.json"),
             R"({"TCP": {")" + std::to_string(https) + R"(": {"HTTPS": true}}, "Web": {")" +
                 simName + ":" + std::to_string(https) + R"(": {"Handlers": {"/": {"Proxy": ")" +
                 fremd + R"("}}}}})");
    const Ergebnis ohne = einrichten(optionenMitVpn(port, https));
    // Without "--ersetzen", the run stops with code 1, names the foreign target and suggests
    // another HTTPS port. No folder is created.
    EXPECT_EQ(ohne.code, 1);
    ASSERT_FALSE(ohne.zeilen.empty());
    EXPECT_EQ(ohne.zeilen.back(),
              fehler(L("dienst.https_port_zeigt_schon", {std::to_string(https), fremd}) +
                     L("dienst.daneben_https_port_8443")));
    EXPECT_FALSE(fs::exists(ortMitVpn(port, https).ordner));

    auto optionen = optionenMitVpn(port, https);
    optionen.push_back("--ersetzen");
    // With "--ersetzen", the run takes over the port and sets up its own forwarding.
    const Ergebnis mit = einrichten(optionen);
    EXPECT_EQ(mit.code, 0) << ::testing::PrintToString(mit.zeilen);
    EXPECT_TRUE(
        mit.hat(ok(L("dienst.tailscale_serve", {"https://" + simName + ":" + std::to_string(https),
                                                ortMitVpn(port, https).lokal()}))));
}

// HTTPS is not yet enabled in this scenario. serveNachLink cuts the wait after the client offers
// its link. The run must exit with 3, and its last four lines are the request, the error, the
// one-time enable step and the advice to run again.
TEST(EinrichtenSim, HttpsNochNichtFreigeschaltet) {
    SimMac mac({"--szenario", "nicht_freigeschaltet"});
    const auto [port, https] = zweiPorts();
    Dienst::Fristen fristen;
    fristen.serveNachLink = 2s;
    const auto beginn = std::chrono::steady_clock::now();
    const Ergebnis e = einrichtenMit(ortMitVpn(port, https), fristen);
    EXPECT_EQ(e.code, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 40s);
    const std::string link = "https://login.tailscale.com/f/serve?node=nT3stKn0ten11CNTRL";
    ASSERT_GE(e.zeilen.size(), 4u);
    const std::vector<std::string> ende(e.zeilen.end() - 4, e.zeilen.end());
    EXPECT_EQ(ende,
              (std::vector<std::string>{L("dienst.tailscale_bittet_um_freischaltung", {link}),
                                        fehler(L("dienst.https_tailnet_noch_nicht")),
                                        L("dienst.einmalig_freischalten", {link}),
                                        L("dienst.danach_erneut_einrichten", {"Tovan-Dienst"})}));
}

TEST(EinrichtenSim, StillerClient) {
    SimMac mac;
    serveSchweigt(mac);
    const auto [port, https] = zweiPorts();
    Dienst::Fristen fristen;
    // This limit is given in seconds as a floating value, unlike the chrono limits in the other
    // cases.
    fristen.serve = 3.0;
    const Ergebnis e = einrichtenMit(ortMitVpn(port, https), fristen);
    EXPECT_EQ(e.code, 3);
    ASSERT_GE(e.zeilen.size(), 2u);
    // When the client stays silent, there is no link to pass on, so the one-time step points at
    // the certificate settings page instead.
    EXPECT_EQ(e.zeilen[e.zeilen.size() - 2],
              L("dienst.einmalig_freischalten",
                {"https://login.tailscale.com/admin/dns → HTTPS Certificates"}));
}

TEST(EinrichtenSim, VeralteterClientOhneWarnung) {
    SimMac mac({"--szenario", "veraltet"});
    ASSERT_EQ(mac.skript("szenario", {"veraltet", "serve_fehlertext=serve: nicht erlaubt"}), 0);
    const auto [port, https] = zweiPorts();
    const Ergebnis e = einrichten(optionenMitVpn(port, https));
    EXPECT_EQ(e.code, 1);
    ASSERT_FALSE(e.zeilen.empty());
    EXPECT_EQ(e.zeilen.back(),
              fehler(L("dienst.tailscale_serve_schlug_fehl", {"serve: nicht erlaubt"})));
}

TEST(EinrichtenSim, ZertifikatSpaeterBereit) {
    // The wait ends as soon as the address presents a valid certificate.
    SimMac mac;
    // The certificate becomes valid after 4 s. The run must wait at least that long and still
    // finish well within the default limit.
    ASSERT_EQ(mac.skript("szenario", {"verbunden", "zertifikat_bereit_nach=4"}), 0);
    const auto [port, https] = zweiPorts();
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);
    const auto beginn = std::chrono::steady_clock::now();
    const Ergebnis e = einrichten(optionenMitVpn(port, https));
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    ASSERT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(ok(L("dienst.antwortet", {adresse}))));
    EXPECT_GE(dauer, 4s);
    EXPECT_LT(dauer, 40s);
}

TEST(EinrichtenSim, ZertifikatNieBereit) {
    SimMac mac({"--szenario", "zertifikat_unfertig"});
    const auto [port, https] = zweiPorts();
    const Ort ort = ortMitVpn(port, https);
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);
    Dienst::Fristen fristen;
    // The certificate wait is cut to 3 s. A certificate that never becomes ready is only a hint:
    // the run still exits with 0, ends with its finished line and writes the address file.
    fristen.zertifikat = 3s;
    const Ergebnis e = einrichtenMit(ort, fristen);
    EXPECT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(L("dienst.hinweis") + L("dienst.antwortet_noch_nicht_1", {adresse})));
    EXPECT_EQ(e.zeilen.back(), L("dienst.fertig_tovan_dienst_laeuft"));
    EXPECT_EQ(lies(ort.datei("dashboard-https")), adresse + "\n");
}

// Runs with the default certificate wait, so the run must take at least 60 s and under 150 s.
TEST(EinrichtenSim, ZertifikatNieBereitMitEchterFrist) {
    // The one case with the real wait: about 60 s.
    SimMac mac({"--szenario", "zertifikat_unfertig"});
    const auto [port, https] = zweiPorts();
    const std::string adresse = "https://" + simName + ":" + std::to_string(https);
    const auto beginn = std::chrono::steady_clock::now();
    const Ergebnis e = einrichten(optionenMitVpn(port, https));
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    EXPECT_EQ(e.code, 0) << ::testing::PrintToString(e.zeilen);
    EXPECT_TRUE(e.hat(L("dienst.hinweis") + L("dienst.antwortet_noch_nicht_1", {adresse})));
    EXPECT_GE(dauer, 60s);
    EXPECT_LT(dauer, 150s);
}
