// launchd control on the recording machine: the launchctl calls, their time limits, the waits
// and the signals, including answers the launchd stand-in never gives (a failing or hanging
// "print", an agent that stays known, pids 0 and 1).
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "location/ort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// HOME in a temporary folder, so the default Ort's paths lie there.
class AgentAblauf : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the folder exists before umgebung_ points HOME at
    // it, and ort is made only after HOME is set.
    TempOrdner heim_{"heim"};
    UmgebungFuerTest umgebung_{"HOME", heim_.pfad()};
    MaschinenAttrappe m;
    Ort ort;

    // The expected texts follow Aufruf::text(): the program's last path component, then the
    // arguments joined by blanks.
    std::string print() const { return "launchctl print " + ort.dienstZiel(); }
    std::string bootout() const { return "launchctl bootout " + ort.dienstZiel(); }
    std::string bootstrap() const {
        // The bootstrap domain uses this process's own uid, the same one the code under test runs
        // as.
        return "launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + ort.plist();
    }
    // launchd knows the agent as running with `pid`.
    void laeuftMit(int pid) {
        // Later rules win, so this answer holds for every print until a newer print rule is added.
        m.regel(
            "launchctl", {"print"},
            lauf(0, "gui/501/x = {\n\tstate = running\n\tpid = " + std::to_string(pid) + "\n}"));
    }
    // After the first bootout, launchd forgets the agent.
    void bootoutEntlaedt() {
        // The bootout rule adds a newer print rule when it runs. Prints before bootout still see
        // the agent; every print after it gets 113.
        m.regel("launchctl", {"bootout"},
                [this](const MaschinenAttrappe::Aufruf&, const Maschine::Live&,
                       const Maschine::Abbruch&) {
                    m.regel("launchctl", {"print"}, lauf(113, "", "Could not find service"));
                    return lauf(0);
                });
    }
};

// Keeps the status and output but marks the run as stopped at its limit, so a case can check that
// a stopped run fails even with status 0.
Lauf zeitUm(Lauf l) {
    l.zeitUm = true;
    return l;
}

} // namespace

TEST_F(AgentAblauf, LaufendNurBeiErfolgreichemPrint) {
    const std::string ausgabe = "gui/0/x = {\n\tstate = running\n\tpid = 4711\n}";
    struct Fall {
        const char* name;
        Lauf antwort;
        bool geladen;
    } faelle[] = {
        {"exit 0", lauf(0, ausgabe), true},
        {"exit 113 with the same output", lauf(113, ausgabe), false},
        {"exit 1 without output", lauf(1), false},
        // Stopped at the time limit although it printed a pid.
        {"hangs", zeitUm(lauf(0, ausgabe)), false},
        {"cannot start", lauf(-1, "", "No such file"), false},
    };
    // Each case gets its own fake, so the recorded calls start empty and no rule from an earlier
    // case can win.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, f.antwort);
        const auto g = Dienst::laufend(ort, eigene.maschine());
        EXPECT_EQ(eigene.aufrufTexte(), std::vector<std::string>{print()});
        ASSERT_EQ(eigene.aufrufe.size(), 1u);
        // zeit is the time limit given with the call; print is expected to run with 5 s.
        EXPECT_EQ(eigene.aufrufe[0].zeit, 5.0);
        ASSERT_EQ(g.has_value(), f.geladen);
        if (g) {
            EXPECT_EQ(g->pid, 4711);
            EXPECT_TRUE(g->laeuft);
        }
    }
}

// A bootstrap that keeps failing, with print finding nothing, should give five bootstrap/print
// pairs and an 800 ms pause after each of them.
TEST_F(AgentAblauf, LadenFuenfVersucheMitPause) {
    m.regel("launchctl", {"bootstrap"}, lauf(5, "", "Bootstrap failed: 5: Input/output error"));
    m.regel("launchctl", {"print"}, lauf(113));
    EXPECT_FALSE(Dienst::laden(ort, m.maschine()));
    std::vector<std::string> erwartet;
    for (int i = 0; i < 5; ++i) {
        erwartet.push_back(bootstrap());
        erwartet.push_back(print());
    }
    EXPECT_EQ(m.aufrufTexte(), erwartet);
    // bootstrap is expected to run with a 10 s limit.
    EXPECT_EQ(m.aufrufe[0].zeit, 10.0);
    EXPECT_EQ(m.schlaefe, std::vector<Maschine::Uhr::duration>(5, 800ms));
}

// bootstrap fails, but print reports the agent as running. That counts as loaded at the first
// check, with no retry and no pause.
TEST_F(AgentAblauf, LadenEinesGeladenenAgentenGiltOhnePause) {
    m.regel("launchctl", {"bootstrap"}, lauf(5, "", "Bootstrap failed: 5: Input/output error"));
    laeuftMit(4711);
    EXPECT_TRUE(Dienst::laden(ort, m.maschine()));
    EXPECT_EQ(m.aufrufTexte(), (std::vector<std::string>{bootstrap(), print()}));
    EXPECT_TRUE(m.schlaefe.empty());
}

TEST_F(AgentAblauf, LadenNachZeitUmFragtLaunchd) {
    // A bootstrap stopped at its limit is no success, even with status 0.
    m.regel("launchctl", {"bootstrap"}, zeitUm(lauf(0)));
    m.regel("launchctl", {"print"}, lauf(113));
    EXPECT_FALSE(Dienst::laden(ort, m.maschine()));
    // Ten calls are five bootstrap/print pairs, the same as for a plain failure.
    EXPECT_EQ(m.aufrufe.size(), 10u);
}

TEST_F(AgentAblauf, AusladenFalschWennLaunchdDenAgentenBehaelt) {
    // The remembered process is already gone: the result is still false.
    laeuftMit(4711);
    m.regel("launchctl", {"bootout"}, lauf(0));
    EXPECT_FALSE(Dienst::ausladen(ort, m.maschine()));
    const auto aufrufe = m.aufrufTexte();
    ASSERT_GE(aufrufe.size(), 4u);
    EXPECT_EQ(aufrufe[0], print());
    EXPECT_EQ(aufrufe[1], bootout());
    // bootout is expected to run with a 15 s limit.
    EXPECT_EQ(m.aufrufe[1].zeit, 15.0);
    EXPECT_EQ(std::count(aufrufe.begin(), aufrufe.end(), bootout()), 1);
    EXPECT_EQ(std::count(aufrufe.begin(), aufrufe.end(), print()),
              static_cast<long>(aufrufe.size()) - 1);
    // Polled every 0.25 s for 8 s, then one last query.
    EXPECT_GE(m.vergangen(), 8s);
    EXPECT_LT(m.vergangen(), 8s + 250ms + 1ms);
    for (auto s : m.schlaefe)
        EXPECT_EQ(s, 250ms);
    // 4711 is not in lebendePids, so the probe finds it gone and no signal is sent.
    EXPECT_TRUE(m.signale.empty());
}

// With print giving 113 the agent is unknown, and bootout's status 3 still leads to true after one
// final print.
TEST_F(AgentAblauf, AusladenNichtGeladenLaeuftBootoutEinmal) {
    m.regel("launchctl", {"print"}, lauf(113));
    m.regel("launchctl", {"bootout"}, lauf(3, "", "Boot-out failed: 3: No such process"));
    EXPECT_TRUE(Dienst::ausladen(ort, m.maschine()));
    EXPECT_EQ(m.aufrufTexte(), (std::vector<std::string>{print(), bootout(), print()}));
    EXPECT_TRUE(m.schlaefe.empty());
}

TEST_F(AgentAblauf, AusladenWartetAufDenProzessUndBeendetIhn) {
    struct Fall {
        const char* name;
        bool endetVonSelbst;
        bool stur;
        bool ergebnis;
        std::vector<std::pair<std::int32_t, int>> signale;
    } faelle[] = {
        {"ends by itself", true, false, true, {}},
        {"ends after SIGTERM", false, false, true, {{4711, SIGTERM}}},
        {"survives SIGTERM", false, true, false, {{4711, SIGTERM}}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(0, "\tstate = running\n\tpid = 4711"));
        eigene.regel("launchctl", {"bootout"},
                     [&eigene, &f](const MaschinenAttrappe::Aufruf&, const Maschine::Live&,
                                   const Maschine::Abbruch&) {
                         eigene.regel("launchctl", {"print"}, lauf(113));
                         if (!f.endetVonSelbst) eigene.lebendePids.insert(4711);
                         if (f.stur) eigene.stur.insert(4711);
                         return lauf(0);
                     });
        EXPECT_EQ(Dienst::ausladen(ort, eigene.maschine()), f.ergebnis);
        EXPECT_EQ(eigene.signale, f.signale);
        // 5 s for the process to end by itself, then 3 s after SIGTERM.
        if (f.stur) {
            EXPECT_GE(eigene.vergangen(), 8s);
            EXPECT_LT(eigene.vergangen(), 9s);
        }
        if (f.endetVonSelbst) EXPECT_EQ(eigene.vergangen(), 0s);
    }
}

TEST_F(AgentAblauf, AusladenSignalisiertPidUnterZweiNie) {
    for (int pid : {0, 1, -1}) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"},
                     lauf(0, "\tstate = running\n\tpid = " + std::to_string(pid)));
        eigene.regel("launchctl", {"bootout"},
                     [&eigene](const MaschinenAttrappe::Aufruf&, const Maschine::Live&,
                               const Maschine::Abbruch&) {
                         eigene.regel("launchctl", {"print"}, lauf(113));
                         return lauf(0);
                     });
        // The fake counts every pid as alive that is listed; list them to catch a probe.
        eigene.lebendePids = {0, 1, -1};
        // The expected result is true although the fake lists the pid as alive. A pid under 2 must
        // therefore neither be signalled nor hold up the result.
        EXPECT_TRUE(Dienst::ausladen(ort, eigene.maschine()));
        EXPECT_TRUE(eigene.signale.empty());
    }
}
