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

// The name of the temporary file that the process `pid` uses for the file `name`.
std::string temporaer(const std::string& name, const std::string& pid) {
    const std::string eigener = Dateien::temporaerName(name);
    const std::string ende = std::to_string(::getpid()) + ".neu";
    return eigener.substr(0, eigener.size() - ende.size()) + pid + ".neu";
}

} // namespace

TEST(Verwaist, NurTemporaereDateienToterSchreiber) {
    TempOrdner ordner;
    const std::string tot = std::to_string(toterProzess());
    const std::string lebt = std::to_string(::getppid());
    const std::string ich = std::to_string(::getpid());
    const std::vector<std::string> namen = {
        "dashboard-token",                          // the target itself
        temporaer("dashboard-token", tot),          // a killed writer's: goes
        temporaer("dashboard-token", lebt),         // a living writer's: stays
        temporaer("dashboard-token", ich),          // this process's own: stays
        temporaer("dashboard-token", "12ab"),       // not a process id
        temporaer("dashboard-token", tot) + ".alt", // another pattern
        temporaer("dashboard-tokenX", tot),         // another file's
        temporaer("tovan-dienst", tot),             // another file's
        ".dashboard-token." + tot + ".neu",         // not this naming
    };
    for (const auto& n : namen)
        schreibe(ordner / n, "x");
    Dateien::verwaisteEntfernen(ordner / "dashboard-token");
    std::vector<std::string> erwartet;
    for (const auto& n : namen)
        if (n != temporaer("dashboard-token", tot)) erwartet.push_back(n);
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
