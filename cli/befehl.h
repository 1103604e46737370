// Command words, version text, the program's own name, and the dispatcher.
#pragma once

#include "cli/aufruf.h"

#include <cstdint>
#include <set>
#include <string>

namespace Befehl {

// The twelve command words.
const std::set<std::string>& befehle();

// "short version (build)" from the bundle's information dictionary; "? (?)" without one.
std::string version();

// How the program names itself in hints: the bundle executable's path ("~/..." inside the home
// folder) for the standard bundle, else "Tovan-Dienst".
std::string selbst();

} // namespace Befehl

// Runs the invocation's command and returns the exit status (2 without a command).
std::int32_t befehlszeile(const Aufruf& aufruf);
