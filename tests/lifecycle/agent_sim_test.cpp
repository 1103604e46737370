// The agent definition run for real by the simulated Mac's launchd stand-in.
#include "hilfe/dateien.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/telefon.h"
#include "lifecycle/agent.h"
#include "location/ort.h"
#include "platform/plist.h"
#include "tools/holen.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::size_t zaehle(const std::vector<std::string>& zeilen, const std::string& wort) {
    return static_cast<std::size_t>(std::count_if(zeilen.begin(), zeilen.end(), [&](const auto& z) {
        return z.find("\"" + wort + "\"") != std::string::npos;
    }));
}

// One line of the launchd stand-in's call log: the arguments as a JSON array (plain texts
// without quotes or backslashes only).
std::string aufruf(const std::vector<std::string>& argumente) {
    std::string zeile = "[";
    for (const auto& a : argumente)
        zeile += (zeile.size() > 1 ? ", \"" : "\"") + a + "\"";
    return zeile + "]";
}

// Writes a property list that runs `argumente` under launchd with the given environment.
void agentMit(const Ort& ort, const Plist::Wert::Liste& argumente) {
    Plist::Wert::Dict d{{"Label", ort.label},
                        {"ProgramArguments", argumente},
                        {"EnvironmentVariables", Plist::Wert::Dict{}},
                        {"KeepAlive", true},
                        {"ThrottleInterval", 1}};
    schreibe(ort.plist(), Plist::alsXml(d));
}

} // namespace

TEST(AgentSim, DienstprogrammLaeuftUnterLaunchdUndAntwortet) {
    SimMac mac;
    Ort ort;
    fs::create_directories(ort.ordner);
    fs::copy_file(std::string(TOVAN_QUELLEN) + "/resources/tovan-dienst.py",
                  ort.datei("tovan-dienst.py"));
    schreibe(ort.datei("dashboard-token"), "GeheimerToken123\n");
    const int port = freierPort();
    auto d = Dienst::agentPlist(ort, mac.pfad("/usr/bin/python3"), port, {});
    schreibe(ort.plist(), Plist::alsXml(d));

    ASSERT_TRUE(Dienst::laden(ort));
    std::optional<Antwort> gesund;
    const std::string basis = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 80 && !(gesund && gesund->code == 200); ++i) {
        gesund = holen(basis + "/healthz", std::nullopt, 1.0);
        if (!gesund) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(gesund);
    EXPECT_EQ(gesund->code, 200);
    auto info = wieDasTelefon(basis + "/api/info", "GeheimerToken123", 3.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 200);
    auto ohne = holen(basis + "/api/info", std::nullopt, 3.0);
    ASSERT_TRUE(ohne);
    EXPECT_NE(ohne->code, 200);

    auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen);
    EXPECT_TRUE(geladen->laeuft);
    ASSERT_TRUE(geladen->pid);
    const pid_t pid = *geladen->pid;

    EXPECT_TRUE(Dienst::ausladen(ort));
    EXPECT_FALSE(Dienst::laufend(ort));
    EXPECT_NE(::kill(pid, 0), 0) << "the service process survived the unload";
    EXPECT_FALSE(holen(basis + "/healthz", std::nullopt, 1.0));
}

TEST(AgentSim, LadenEinesGeladenenAgentenGiltOhnePause) {
    SimMac mac;
    Ort ort;
    agentMit(ort, {mac.pfad("/usr/bin/python3"), "-c", "import time; time.sleep(600)"});
    ASSERT_TRUE(Dienst::laden(ort));
    ASSERT_TRUE(Dienst::laden(ort)); // bootstrap fails with 5, the query finds the agent
    auto log = mac.protokoll("var/sim/launchctl.log");
    EXPECT_EQ(zaehle(log, "bootstrap"), 2u);
    EXPECT_EQ(zaehle(log, "print"), 1u); // one query after the failed attempt, no second try
    EXPECT_TRUE(Dienst::ausladen(ort));
}

TEST(AgentSim, AusladenEinesNichtGeladenenAgenten) {
    SimMac mac;
    Ort ort;
    EXPECT_TRUE(Dienst::ausladen(ort));
    // One query, the bootout, and the first query after it finds nothing.
    const std::vector<std::string> erwartet = {aufruf({"print", ort.dienstZiel()}),
                                               aufruf({"bootout", ort.dienstZiel()}),
                                               aufruf({"print", ort.dienstZiel()})};
    EXPECT_EQ(mac.protokoll("var/sim/launchctl.log"), erwartet);
}

TEST(AgentSim, LadenScheitertOhnePropertyList) {
    SimMac mac;
    Ort ort; // no property list written: every bootstrap fails and launchd never knows it
    EXPECT_FALSE(Dienst::laden(ort));
    // Five attempts, each failed bootstrap followed by one query.
    std::vector<std::string> erwartet;
    for (int i = 0; i < 5; ++i) {
        erwartet.push_back(aufruf({"bootstrap", "gui/" + std::to_string(::getuid()), ort.plist()}));
        erwartet.push_back(aufruf({"print", ort.dienstZiel()}));
    }
    EXPECT_EQ(mac.protokoll("var/sim/launchctl.log"), erwartet);
}

TEST(AgentSim, DienstDerSigtermIgnoriertWirdBeendet) {
    SimMac mac({"--gnadenfrist", "2"});
    Ort ort;
    agentMit(ort, {mac.pfad("/usr/bin/python3"), "-c",
                   "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                   "time.sleep(600)"});
    ASSERT_TRUE(Dienst::laden(ort));
    std::optional<Dienst::Geladen> g;
    for (int i = 0; i < 40 && !(g && g->pid); ++i) {
        g = Dienst::laufend(ort);
        if (!(g && g->pid)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(g && g->pid);
    EXPECT_TRUE(Dienst::ausladen(ort));
    EXPECT_NE(::kill(*g->pid, 0), 0);
}
