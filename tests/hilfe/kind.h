// Runs a program as a child process with an argument list and a changed environment, and
// collects what it writes to standard output and standard error.
#pragma once

#include "hilfe/umgebung.h"

#include <string>
#include <sys/types.h>
#include <vector>

// How long a child may run before it is killed.
constexpr double kindZeitStandard = 60.0;

struct KindErgebnis {
    int status = -1; // exit status, 128 + signal, or -1 when it could not be started
    std::string aus;
    std::string fehler;
    bool zeitUm = false; // killed after the time limit
};

// The argument and environment lists of a child: `programm` and `argumente`, and this process's
// environment changed by `umgebung`; both lists end with a null pointer and stay valid while
// the value lives.
class KindListen {
  public:
    KindListen(const std::string& programm, const std::vector<std::string>& argumente,
               const Umgebungsaenderung& umgebung);
    KindListen(const KindListen&) = delete;
    KindListen& operator=(const KindListen&) = delete;

    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

  private:
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// Runs `programm` (a path, no search) with the arguments, standard input from /dev/null and
// this process's environment changed by `umgebung`; waits for its end or kills it after `zeit`
// seconds. Output still written after the child's end (by a grandchild holding the streams) is
// not waited for. Never throws; a failed start gives status -1.
KindErgebnis starte(const std::string& programm, const std::vector<std::string>& argumente,
                    const Umgebungsaenderung& umgebung = {}, double zeit = kindZeitStandard);

// Starts the program's executable with the arguments, without waiting, its input and output on
// the null device; its process id, or -1 when it cannot be started.
pid_t starteProgramm(const std::vector<std::string>& argumente);
