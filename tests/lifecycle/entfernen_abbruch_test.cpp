// A removal killed (SIGKILL) after each of its changes, then run again: the real executable on
// the simulated Mac after its own set-up. The kill comes from a stand-in that replaces launchd's
// or the VPN client's program for one call and kills its caller right after (or instead of)
// that call, or, inside the folder removal, from the test when the folder has begun to empty.
// Every re-run must end with 0 and leave nothing of the installation: no agent, no process, no
// property list, no data folder, and no forwarding. A re-run that has lost the property list no
// longer knows the installation's port: it leaves the forwarding in place and says so, and a
// run that names the ports ("--port", "--https-port") takes it off.
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "location/ort.h"
#include "platform/system.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a removal may take before the test gives up on its kill point.
constexpr auto hoechstens = 60s;
// Folders left in the data folder (say, by the service) that make its removal take a while.
constexpr int resteOrdner = 2000;
// The kill inside the folder removal comes once no more than this many of them are left.
constexpr int resteBeimAbbruch = 500;

// Puts a stand-in in place of the program at `pfad` (which moves to `pfad` + ".echt"): for the
// first call whose arguments satisfy the shell test `bedingung` it kills its caller, after that
// call (`danach`) or instead of it; every other call goes to the real program.
void toetenBei(const std::string& pfad, const std::string& bedingung, bool danach) {
    fs::rename(pfad, pfad + ".echt");
    const std::string merker = pfad + ".getoetet";
    std::string text = "#!/bin/sh\n"
                       "if [ -e '" +
                       merker + "' ] || ! { " + bedingung +
                       "; }; then exec \"$0.echt\" \"$@\"; fi\n"
                       ": > '" +
                       merker + "'\n";
    if (danach)
        text += "\"$0.echt\" \"$@\"\nstatus=$?\nkill -9 $PPID\nexit $status\n";
    else
        text += "kill -9 $PPID\nexit 1\n";
    schreibe(pfad, text);
    fs::permissions(pfad, fs::perms::owner_all);
}

struct Fall {
    const char* name;
    // Prepares the kill point once the set-up is done.
    std::function<void(const SimMac&, const Ort&)> vorbereiten;
    // For a kill from the test: true once the removal has reached its point.
    std::function<bool(const Ort&)> erreicht;
    // The re-run no longer knows the port and leaves the forwarding in place.
    bool weiterleitungBleibt = false;
};

std::string launchctl(const SimMac& mac) {
    return mac.pfad("/bin/launchctl");
}
std::string tailscale(const SimMac& mac) {
    return mac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
}

// Number of sub-folders in the folder, from its link count; -1 when it is gone.
long unterordner(const std::string& ordner) {
    struct stat st {};
    if (::stat(ordner.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_nlink) - 2;
}

const Fall faelle[] = {
    {"after the unload",
     [](const SimMac& mac, const Ort&) { toetenBei(launchctl(mac), "[ \"$1\" = bootout ]", true); },
     nullptr},
    {"after the property list is gone",
     // The VPN client is first asked after the property list was deleted.
     [](const SimMac& mac, const Ort&) {
         toetenBei(tailscale(mac), "[ \"$1\" = serve ] && [ \"$2\" = status ]", false);
     },
     nullptr, true},
    {"after the forwarding is off",
     [](const SimMac& mac, const Ort&) {
         toetenBei(tailscale(mac), "[ \"$1\" = serve ] && [ \"$2\" = --yes ]", true);
     },
     nullptr},
    {"inside the folder removal",
     [](const SimMac&, const Ort& ort) {
         for (int i = 0; i < resteOrdner; ++i) {
             const std::string rest = ort.datei("rest-" + std::to_string(i));
             fs::create_directories(rest);
             for (const char* name : {"a", "b", "c"})
                 schreibe(rest + "/" + name, "x");
         }
     },
     [](const Ort& ort) {
         const long n = unterordner(ort.ordner);
         return (n >= 0 && n <= resteBeimAbbruch) || !fs::exists(ort.datei(".tovan-dienst"));
     }},
};

// Names the case in gtest's messages.
void PrintTo(const Fall& f, std::ostream* os) {
    *os << f.name;
}

// One case per kill point, so each runs (and times out) on its own.
class EntfernenAbbruchSim : public ::testing::TestWithParam<Fall> {};

} // namespace

TEST_P(EntfernenAbbruchSim, NaechsterLaufEntferntAlles) {
    const Fall& f = GetParam();
    SCOPED_TRACE(f.name);
    SimMac mac;
    UmgebungFuerTest sprache(sprachUmgebung("C"));
    Ort ort;
    ort.ordner = mac.heim() + "/Projekte/tovan";
    const int port = freierPort();
    int https = freierPort();
    while (https == port)
        https = freierPort();
    const KindErgebnis einrichtung = starte(
        TOVAN_PROGRAMM, {"--einrichten", "--ordner", ort.ordner, "--port", std::to_string(port),
                         "--https-port", std::to_string(https), "--ohne-fenster"});
    ASSERT_EQ(einrichtung.status, 0) << einrichtung.aus << einrichtung.fehler;
    const auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen && geladen->pid);
    const pid_t dienst = *geladen->pid;
    const std::string serve = mac.pfad("/var/sim/tailscale/serve.json");
    ASSERT_TRUE(Tailscale::istUnser(Tailscale::deuten(lies(serve), https), port)) << lies(serve);

    f.vorbereiten(mac, ort);
    // The removal is run as the user runs it: the port comes from the property list.
    const std::vector<std::string> entfernen = {"--entfernen", "--ordner", ort.ordner};
    const pid_t pid = starteProgramm(entfernen);
    ASSERT_GT(pid, 0);
    int roh = 0;
    bool beendet = false;
    const auto ende = std::chrono::steady_clock::now() + hoechstens;
    while (std::chrono::steady_clock::now() < ende) {
        if (f.erreicht && f.erreicht(ort)) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::waitpid(pid, &roh, WNOHANG) == pid) {
            beendet = true;
            break;
        }
        std::this_thread::sleep_for(f.erreicht ? 50us : 10ms);
    }
    if (!beendet) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &roh, 0);
    }
    ASSERT_TRUE(WIFSIGNALED(roh) && WTERMSIG(roh) == SIGKILL)
        << "the removal ended before its kill point";
    if (f.erreicht) {
        ASSERT_TRUE(fs::exists(ort.ordner)) << "the folder went before the kill";
    }

    const KindErgebnis wieder = starte(TOVAN_PROGRAMM, entfernen);
    EXPECT_EQ(wieder.status, 0) << wieder.aus << wieder.fehler;
    EXPECT_FALSE(Dienst::laufend(ort));
    EXPECT_NE(::kill(dienst, 0), 0) << "the service process " << dienst << " still runs";
    EXPECT_FALSE(fs::exists(ort.plist()));
    EXPECT_FALSE(fs::exists(ort.ordner))
        << ::testing::PrintToString(namenIn(ort.ordner)).substr(0, 300) << "\n"
        << wieder.aus;
    if (f.weiterleitungBleibt) {
        const std::string zeile = "HTTPS port " + std::to_string(https) +
                                  " points to http://127.0.0.1:" + std::to_string(port) +
                                  ", not to Tovan-Dienst – left in place";
        EXPECT_NE(wieder.aus.find(zeile), std::string::npos) << wieder.aus;
        EXPECT_TRUE(Tailscale::istUnser(Tailscale::deuten(lies(serve), https), port))
            << lies(serve);
        const KindErgebnis mitPorts =
            starte(TOVAN_PROGRAMM, {"--entfernen", "--ordner", ort.ordner, "--port",
                                    std::to_string(port), "--https-port", std::to_string(https)});
        EXPECT_EQ(mitPorts.status, 0) << mitPorts.aus << mitPorts.fehler;
    }
    EXPECT_EQ(Tailscale::deuten(lies(serve), https), Tailscale::Belegung(Tailscale::Frei{}))
        << lies(serve) << "\n"
        << wieder.aus;
}

INSTANTIATE_TEST_SUITE_P(Abbruchpunkte, EntfernenAbbruchSim, ::testing::ValuesIn(faelle),
                         [](const ::testing::TestParamInfo<Fall>& i) {
                             return std::to_string(i.index);
                         });
