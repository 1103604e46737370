// Command words, version text and the dispatcher (the program's own name is Befehl::selbst of
// location/selbst.h).
#pragma once

#include "cli/aufruf.h"
#include "location/selbst.h"
#include "platform/bundle.h"

#include <cstdint>
#include <set>
#include <string>

namespace Befehl {

// The twelve command words.
const std::set<std::string>& befehle();

// "short version (build)" from the bundle's information dictionary; "? (?)" without one.
std::string version();
// The same for the given bundle information.
std::string version(const Bundle::Info& info);

} // namespace Befehl

// Runs the invocation's command and returns the exit status: 2 without a command or for a
// command that has no handler; a Fehler escaping a handler is printed as "FEHLER " + text
// and gives 1.
std::int32_t befehlszeile(const Aufruf& aufruf);
