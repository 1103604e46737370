// Removing the temporary files of writes whose process was killed: only names of the target's
// temporary-file pattern, only when their process is gone.
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The id of a process that has ended and been reaped.
pid_t toterProzess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace

TEST(Verwaist, NurTemporaereDateienToterSchreiber) {
    TempOrdner ordner;
    const std::string tot = std::to_string(toterProzess());
    const std::string lebt = std::to_string(::getppid());
    const std::string ich = std::to_string(::getpid());
    const std::vector<std::string> namen = {
        "dashboard-token",                      // the target itself
        ".dashboard-token." + tot + ".neu",     // a killed writer's: goes
        ".dashboard-token." + lebt + ".neu",    // a living writer's: stays
        ".dashboard-token." + ich + ".neu",     // this process's own: stays
        ".dashboard-token.12ab.neu",            // not a process id
        ".dashboard-token." + tot + ".neu.alt", // another pattern
        ".dashboard-tokenX." + tot + ".neu",    // another file's
        ".tovan-dienst." + tot + ".neu",        // another file's
    };
    for (const auto& n : namen)
        schreibe(ordner / n, "x");
    Dateien::verwaisteEntfernen(ordner / "dashboard-token");
    std::vector<std::string> erwartet;
    for (const auto& n : namen)
        if (n != ".dashboard-token." + tot + ".neu") erwartet.push_back(n);
    std::sort(erwartet.begin(), erwartet.end());
    EXPECT_EQ(namenIn(ordner.pfad()), erwartet);
    EXPECT_EQ(lies(ordner / "dashboard-token"), "x");
}

TEST(Verwaist, OhneOrdnerGeschiehtNichts) {
    TempOrdner ordner;
    Dateien::verwaisteEntfernen(ordner / "fehlt/dashboard-token");
    Dateien::verwaisteEntfernen("");
    EXPECT_EQ(namenIn(ordner.pfad()), std::vector<std::string>{});
}
