// Finding programs along PATH and the fixed tool folders; the Python interpreter; versions.
#pragma once

#include "tools/maschine.h"

#include <optional>
#include <string>
#include <vector>

namespace Suche {

struct Python {
    std::string pfad;
    std::string version;
    bool passt = false;
};

// True when the command-line developer tools are installed (xcode-select -p names a path).
bool entwicklerwerkzeuge(const Maschine& m = Maschine::echt());
// The first interpreter of 3.9 or newer among the fixed candidates, else the first that ran.
std::optional<Python> python(const Maschine& m = Maschine::echt());
// PATH's absolute folders (empty and relative entries skipped) followed by the fixed tool
// folders, without repeats.
std::vector<std::string> pfadOrdner();
// The first executable `name` in `in` (default: pfadOrdner()); absent when none.
std::optional<std::string> finde(const std::string& name,
                                 const std::optional<std::vector<std::string>>& in = std::nullopt);
// The first non-empty line the program printed for `argumente`; "" on failure or time-out.
std::string version(const std::string& programm, const std::vector<std::string>& argumente,
                    const Maschine& m = Maschine::echt());

} // namespace Suche
