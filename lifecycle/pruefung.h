// The prerequisite check: what the Mac still lacks for the service, as a list of points, its
// aligned table, and the "--pruefen" command.
#pragma once

#include "location/ort.h"
#include "tools/maschine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One result of the check.
struct Punkt {
    enum class Art {
        ok,     // present and usable
        fehlt,  // missing or unusable; counts against the verdict
        hinweis // a notice that does not count
    };
    Art art = Art::ok;
    std::string name;                   // what the point is about
    std::string text;                   // what was found, or why it is missing
    std::optional<std::string> abhilfe; // what the user can do; shown for missing points only

    bool operator==(const Punkt&) const = default;
};

namespace Pruefung {

// The points for `ort` in their fixed order: macOS, Python, tmux, claude, the service port,
// then the VPN client (skipped, missing, silent, not connected, or connected with name,
// certificates and HTTPS port). Prints nothing, never throws.
std::vector<Punkt> punkte(const Ort& ort, const Maschine& m = Maschine::echt());

// Prints the points as a table whose texts start in one column (widths counted in
// user-perceived characters), with a remedy line under each missing point that has one.
void drucken(const std::vector<Punkt>& punkte);

// The "--pruefen" command: heading, table and verdict. Returns 0 when nothing is missing, 1
// when a point is missing, 2 (after one "FEHLER" line, nothing else) when the location's
// limits refuse it.
std::int32_t befehl(const Ort& ort, const Maschine& m = Maschine::echt());

// "major.minor.patch" of a version text such as "14.2": missing or non-numeric parts count
// as 0; "0.0.0" for no text.
std::string dreiteilig(const std::optional<std::string>& version);

} // namespace Pruefung
