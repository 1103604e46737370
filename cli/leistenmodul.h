// The menu bar, reached through its module: menu-bar mode and the "--fensterbild" command load
// it at their start; every other command runs without it.
#pragma once

#include "cli/aufruf.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Leistenmodul {

// The module's name (see Modul::dateiname).
inline constexpr const char* name = "tovan_leiste";

// Runs the menu-bar application for the invocation; its exit status. When the module cannot be
// loaded: one line on standard error and status 1.
std::int32_t starten(const Aufruf& aufruf, int& argc, char** argv);

// The path the "--fensterbild" command writes to: `png`, or "fensterbild.png" when absent, with
// a leading "~" standing for the home folder and a relative path taken from the working folder.
std::string bildPfad(const std::optional<std::string>& png);

// The "--fensterbild" command: the status menu as text, the window as PNG; 0 when written,
// 1 otherwise ("FEHLER …" when the module cannot be loaded).
std::int32_t fensterbild(const Ort& ort, const std::optional<std::string>& png);

} // namespace Leistenmodul
