// launchd control against a scripted launchctl: answers the real launchd stand-in never gives
// (a failing or hanging "print", an agent that stays known, pids 0 and 1).
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "location/ort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sched.h>
#endif

namespace {

// A simulated root whose bin/launchctl is a shell script: each call appends its arguments
// (joined by blanks) to ROOT/aufrufe.log, then `rumpf` runs with the arguments in $1, $2 ...
// and ROOT in $WURZEL. HOME lies inside the root, so the default Ort's files do too.
class LaunchctlAttrappe {
  public:
    explicit LaunchctlAttrappe(const std::string& rumpf) {
        const std::string skript = "#!/bin/sh\nWURZEL='" + wurzel_.pfad() +
                                   "'\nprintf '%s\\n' \"$*\" >> \"$WURZEL/aufrufe.log\"\n" + rumpf +
                                   "\n";
        schreibe(wurzel_ / "bin/launchctl", skript);
        std::filesystem::permissions(wurzel_ / "bin/launchctl", std::filesystem::perms::owner_all);
        umgebung_.setze("TOVAN_DIENST_WURZEL", wurzel_.pfad());
        umgebung_.setze("HOME", wurzel_ / "Users/tester");
    }

    // The calls made so far, one line each.
    std::vector<std::string> aufrufe() const {
        std::vector<std::string> zeilen;
        std::istringstream ein(lies(wurzel_ / "aufrufe.log"));
        for (std::string z; std::getline(ein, z);)
            zeilen.push_back(z);
        return zeilen;
    }

  private:
    TempOrdner wurzel_{"launchctl"};
    UmgebungFuerTest umgebung_;
};

// The pid of a process that has ended and been reaped.
pid_t beendeterProzess() {
    const pid_t kind = ::fork();
    if (kind == 0) ::_exit(0);
    int status = 0;
    ::waitpid(kind, &status, 0);
    return kind;
}

// Unloads an agent whose "print" names `pid` until "bootout" has run; 0 when ausladen gives
// true, 1 when false. Runs in its own process group, so a wrongly signalled pid 0 would end
// only this process; for pid 1 it runs as the first process of a new pid namespace (a wrongly
// sent SIGTERM is then ignored by the kernel, and the probe finds the process alive).
int ausladenMitPid(int pid, bool eigenerPidRaum) {
    ::setpgid(0, 0);
    LaunchctlAttrappe launchctl("case \"$1\" in\n"
                                "print) [ -e \"$WURZEL/weg\" ] && exit 113\n"
                                "  printf '\\tstate = running\\n\\tpid = " +
                                std::to_string(pid) +
                                "\\n'; exit 0 ;;\n"
                                "bootout) : > \"$WURZEL/weg\" ;;\n"
                                "esac");
    Ort ort;
#ifdef __linux__
    if (eigenerPidRaum) {
        if (::unshare(CLONE_NEWPID) != 0) return 2;
        const pid_t kind = ::fork();
        if (kind == 0) ::_exit(Dienst::ausladen(ort) ? 0 : 1);
        int status = 0;
        if (kind < 0 || ::waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return 3;
        return WEXITSTATUS(status);
    }
#else
    (void)eigenerPidRaum;
#endif
    return Dienst::ausladen(ort) ? 0 : 1;
}

// True when a child process may open a new pid namespace (Linux with the right privileges).
bool pidRaumMoeglich() {
#ifdef __linux__
    const pid_t kind = ::fork();
    if (kind == 0) ::_exit(::unshare(CLONE_NEWPID) == 0 ? 0 : 1);
    int status = 0;
    return kind > 0 && ::waitpid(kind, &status, 0) == kind && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
#else
    return false;
#endif
}

} // namespace

// Slow: the hanging case waits for the 5-second limit of "print".
TEST(AgentAttrappe, LaufendNurBeiErfolgreichemPrint) {
    const std::string ausgabe = "printf 'gui/0/x = {\\n\\tstate = running\\n\\tpid = 4711\\n}\\n'";
    struct Fall {
        const char* name;
        std::string rumpf;
        bool geladen;
    } faelle[] = {
        {"exit 0", ausgabe + "; exit 0", true},
        {"exit 113 with the same output", ausgabe + "; exit 113", false},
        {"exit 1 without output", "exit 1", false},
        // Stopped at the time limit although it then exits with 0 and printed a pid.
        {"hangs", ausgabe + "; trap 'kill $! 2>/dev/null; exit 0' TERM; sleep 30 & wait", false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        LaunchctlAttrappe launchctl(f.rumpf);
        Ort ort;
        const auto g = Dienst::laufend(ort);
        EXPECT_EQ(launchctl.aufrufe(), std::vector<std::string>{"print " + ort.dienstZiel()});
        ASSERT_EQ(g.has_value(), f.geladen);
        if (g) {
            EXPECT_EQ(g->pid, 4711);
            EXPECT_TRUE(g->laeuft);
        }
    }
}

// Slow: waits the full 8 seconds for launchd to forget the agent.
TEST(AgentAttrappe, AusladenFalschWennLaunchdDenAgentenBehaelt) {
    // The remembered process is already gone: the result is still false.
    const pid_t pid = beendeterProzess();
    LaunchctlAttrappe launchctl("[ \"$1\" = print ] && printf '\\tstate = running\\n\\tpid = " +
                                std::to_string(pid) + "\\n'; exit 0");
    Ort ort;
    EXPECT_FALSE(Dienst::ausladen(ort));
    const auto aufrufe = launchctl.aufrufe();
    ASSERT_GE(aufrufe.size(), 4u);
    EXPECT_EQ(aufrufe[0], "print " + ort.dienstZiel());
    EXPECT_EQ(aufrufe[1], "bootout " + ort.dienstZiel());
    EXPECT_EQ(std::count(aufrufe.begin(), aufrufe.end(), "bootout " + ort.dienstZiel()), 1);
    EXPECT_EQ(std::count(aufrufe.begin(), aufrufe.end(), "print " + ort.dienstZiel()),
              static_cast<long>(aufrufe.size()) - 1);
}

TEST(AgentAttrappe, AusladenSignalisiertPidUnterZweiNie) {
    struct Fall {
        int pid;
        bool eigenerPidRaum;
    } faelle[] = {{0, false}, {1, true}};
    const bool pidRaum = pidRaumMoeglich();
    for (const auto& f : faelle) {
        SCOPED_TRACE("pid " + std::to_string(f.pid));
        if (f.eigenerPidRaum && !pidRaum) {
            if (::getuid() == 0) {
                // As root a wrong signal would reach the machine's own init: not tried.
                std::cerr << "pid " << f.pid << " not tested: no own pid namespace\n";
                continue;
            }
            // Without privileges a signal to pid 1 cannot be delivered; run it directly.
        }
        EXPECT_EXIT(::_exit(ausladenMitPid(f.pid, f.eigenerPidRaum && pidRaum)),
                    ::testing::ExitedWithCode(0), "");
    }
}
