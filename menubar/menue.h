// The status menu as data: which items it has for a state of the service, in order, with their
// titles, actions, key equivalents and enabling. The menu bar builds its menu from these items
// and the window snapshot prints them.
#pragma once

#include "lifecycle/stand.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Menue {

// What choosing an item does.
enum class Aktion {
    keine,
    fensterZeigen,
    linkKopieren,
    neuStarten,
    einrichten,
    entfernen,
    beenden
};

// One menu item; a separator has no title, action or key and is never enabled.
struct Punkt {
    bool trenner = false;
    std::string titel; // the text shown (already looked up)
    Aktion aktion = Aktion::keine;
    char taste = 0; // key equivalent, a lowercase letter; 0 for none
    bool aktiv = false;

    bool operator==(const Punkt&) const = default;
};

// The port a state has before the first probe of the service.
inline constexpr std::int64_t anfangsPort = 8490;

// The state before the first probe: not set up, nothing loaded, nothing known, port 8490.
Dienst::Stand anfangsStand();

// The message key of the state line: working, not set up, stopped, starting or running.
std::string zustandSchluessel(const Dienst::Stand& stand, bool beschaeftigt);

// The status menu's places, in menu order: every item any state can show has its own place, so
// an open menu is brought up to date by changing its items in place, never by replacing them.
inline constexpr std::size_t anzahlPlaetze = 11;

// The item of each place for the state and whether a lifecycle operation runs; none for a
// place this state does not show (the address without an address; restart and removal, or
// set-up, by whether the service is set up).
std::vector<std::optional<Punkt>> plaetze(const Dienst::Stand& stand, bool beschaeftigt);

// The items of the status menu for the state and whether a lifecycle operation runs: the
// shown places of plaetze(), in order.
std::vector<Punkt> punkte(const Dienst::Stand& stand, bool beschaeftigt);

// The item as one text line: "  ────" for a separator; otherwise two spaces, "•" (enabled) or
// "·" (disabled), a space and the title, then "  ⌘" and the key in upper case when it has one.
std::string textZeile(const Punkt& punkt);

} // namespace Menue
