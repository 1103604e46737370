// Entry point: parses the arguments and runs the command.
#include "cli/befehl.h"
#include "cli/fehler.h"
#include "cli/leistenmodul.h"
#include "cli/meldungen.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Set once at start and never changed.
std::vector<std::string> argumente;
Aufruf aufruf;

// Exit status of an argument error.
constexpr int statusAufruf = 2;

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    argumente.assign(argv + 1, argv + argc);
    try {
        aufruf = Aufruf(argumente);
    } catch (const Fehler& f) {
        Ausgabe::anDeskriptor(STDERR_FILENO, "Tovan-Dienst: " + f.description + "\n");
        return statusAufruf;
    }
    if (aufruf.befehl) return befehlszeile(aufruf);

    // Menu-bar mode: the status item, its menu and the pairing window, from the menu-bar module.
    return Leistenmodul::starten(aufruf, argc, argv);
}
