// A set-up killed (SIGKILL) after each of its changes, then run again: the real executable on
// the simulated Mac, stopped from outside when its next change shows (a folder or file appears,
// the service answers, the VPN stand-in stores the forwarding) — the program carries no hook for
// it. Every re-run must end with 0, keep the token written first and leave no temporary file
// behind.
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tools/holen.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a set-up may take before the test gives up on its kill point.
constexpr auto hoechstens = 60s;
// The simulated tailnet's name of the machine.
const std::string simName = "mac.tailnet-sim.localhost";
// Size of the comment that makes a program copy slow enough to be caught mid-write.
constexpr std::size_t grosseQuelleBytes = 16u << 20;

bool antwortet(const Ort& ort) {
    const auto a = holen(ort.lokal() + "/healthz", std::nullopt, 0.5);
    return a && a->code == 200;
}

// The temporary files of interrupted writes below the folder (one level).
std::vector<std::string> temporaere(const std::string& ordner) {
    std::vector<std::string> aus;
    for (const auto& name : namenIn(ordner))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".neu") == 0) aus.push_back(name);
    return aus;
}

bool temporaerDa(const Ort& ort, const std::string& datei) {
    // Every writer's temporary name for the file begins like this process's own, up to its pid.
    const std::string eigener =
        std::filesystem::path(Dateien::temporaerName(ort.datei(datei))).filename().string();
    const std::string anfang =
        eigener.substr(0, eigener.size() - (std::to_string(::getpid()) + ".neu").size());
    for (const auto& name : temporaere(ort.ordner))
        if (name.rfind(anfang, 0) == 0) return true;
    return false;
}

// The kill points: the change after which the set-up is killed.
struct Fall {
    const char* name;
    std::function<bool(const Ort&)> erreicht;
    bool grosseQuelle = false; // a program source so large that its copy takes a while
    bool vpn = false;          // with the VPN stand-in (else --ohne-tailscale)
};

const Fall faelle[] = {
    {"after the folder", [](const Ort& o) { return fs::exists(o.ordner); }},
    {"while the program copy is written",
     [](const Ort& o) { return temporaerDa(o, "tovan-dienst.py"); }, true},
    {"after the program copy", [](const Ort& o) { return fs::exists(o.datei("tovan-dienst.py")); }},
    {"after the token", [](const Ort& o) { return fs::exists(o.datei("dashboard-token")); }},
    {"after the marker", [](const Ort& o) { return fs::exists(o.datei(".tovan-dienst")); }},
    {"after the property list", [](const Ort& o) { return fs::exists(o.plist()); }},
    {"after the load", [](const Ort& o) { return antwortet(o); }},
    {"after the address file", [](const Ort& o) { return fs::exists(o.datei("dashboard-https")); }},
    {"after the forwarding",
     [](const Ort& o) {
         return Tailscale::istUnser(
             Tailscale::deuten(lies(System::pfad("/var/sim/tailscale/serve.json")),
                               static_cast<int>(*o.httpsPortWunsch)),
             static_cast<int>(*o.portWunsch));
     },
     false, true},
};

// Names the case in gtest's messages.
void PrintTo(const Fall& f, std::ostream* os) {
    *os << f.name;
}

// One case per kill point, so each runs (and times out) on its own.
class EinrichtenAbbruchSim : public ::testing::TestWithParam<Fall> {};

} // namespace

TEST_P(EinrichtenAbbruchSim, NaechsterLaufHeilt) {
    const Fall& f = GetParam();
    SCOPED_TRACE(f.name);
    SimMac mac;
    TempOrdner laufzeit("laufzeit");
    UmgebungFuerTest server("XDG_RUNTIME_DIR", laufzeit.pfad());
    if (f.grosseQuelle) {
        const std::string gross = mac.wurzel() + "/gross/tovan-dienst.py";
        schreibe(gross, lies(std::string(TOVAN_QUELLEN) + "/resources/tovan-dienst.py") +
                            std::string(grosseQuelleBytes, '#') + "\n");
        server.setze("TOVAN_DIENST_SERVER", gross);
    }
    Ort ort;
    ort.portWunsch = freierPort();
    std::vector<std::string> argumente = {"--einrichten", "--port",
                                          std::to_string(*ort.portWunsch)};
    std::string adresse = ort.lokal();
    if (f.vpn) {
        ort.httpsPortWunsch = freierPort();
        while (ort.httpsPortWunsch == ort.portWunsch)
            ort.httpsPortWunsch = freierPort();
        argumente.insert(argumente.end(), {"--https-port", std::to_string(*ort.httpsPortWunsch)});
        adresse = Tailscale::adresse(simName, static_cast<int>(*ort.httpsPortWunsch));
    } else {
        argumente.push_back("--ohne-tailscale");
    }
    const pid_t pid = starteProgramm(argumente);
    ASSERT_GT(pid, 0);
    // Watch for the change and kill the set-up as soon as it shows.
    bool getroffen = false;
    int roh = 0;
    bool beendet = false;
    const auto ende = std::chrono::steady_clock::now() + hoechstens;
    while (std::chrono::steady_clock::now() < ende) {
        if (f.erreicht(ort)) {
            ::kill(pid, SIGKILL);
            getroffen = true;
            break;
        }
        if (::waitpid(pid, &roh, WNOHANG) == pid) {
            beendet = true;
            break;
        }
        std::this_thread::sleep_for(100us);
    }
    if (!beendet) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &roh, 0);
    }
    // A set-up that ended before its change showed has nothing left to heal.
    ASSERT_TRUE(getroffen) << "the set-up ended before the change showed";
    EXPECT_TRUE(WIFSIGNALED(roh));
    const auto ersterToken = lesen(ort.datei("dashboard-token"));

    // What the killed run may have asked "open" for before its end does not count.
    fs::remove(mac.pfad("/var/sim/open.log"));
    const KindErgebnis wieder = starte(TOVAN_PROGRAMM, argumente);
    EXPECT_EQ(wieder.status, 0) << wieder.aus << wieder.fehler;
    if (ersterToken) EXPECT_EQ(lesen(ort.datei("dashboard-token")), ersterToken);
    EXPECT_EQ(lies(ort.datei("dashboard-token")).size(), 33u);
    EXPECT_EQ(temporaere(ort.ordner), std::vector<std::string>{});
    EXPECT_EQ(temporaere(mac.heim() + "/Library/LaunchAgents"), std::vector<std::string>{});
    EXPECT_EQ(lies(ort.datei("dashboard-https")), adresse + "\n");
    EXPECT_TRUE(antwortet(ort));
    // The bundle's program set up the standard installation: it ends with its last line and,
    // with no menu bar running (a socket folder of its own), has the simulated Mac's "open"
    // start the application with its window, once, for the run that got through.
    EXPECT_EQ(wieder.aus.substr(wieder.aus.rfind('\n', wieder.aus.size() - 2) + 1),
              L("dienst.fertig_tovan_dienst_laeuft") + "\n");
    const std::string app =
        fs::canonical(TOVAN_PROGRAMM).parent_path().parent_path().parent_path().string();
    EXPECT_EQ(mac.protokoll("var/sim/open.log"),
              std::vector<std::string>{"[\"" + app + "\", \"--args\", \"--fenster\"]"});
}

INSTANTIATE_TEST_SUITE_P(Abbruchpunkte, EinrichtenAbbruchSim, ::testing::ValuesIn(faelle),
                         [](const ::testing::TestParamInfo<Fall>& i) {
                             return std::to_string(i.index);
                         });
