// One operation at a time per installation, across processes: set-up, removal and restart hold
// the installation's lock from start to end, so a removal never runs into a set-up half done.
#pragma once

#include "location/ort.h"
#include "platform/sperre.h"
#include "tools/maschine.h"

#include <chrono>
#include <string>

namespace Dienst {

// How long an operation waits for another one of the same installation to end.
inline constexpr auto vorgangFrist = std::chrono::seconds(15);

// The installation's lock file: home + "/Library/Caches/de.kestrum.tovan.dienst/" + label +
// ".lock", in a folder only the user can reach.
std::string sperrDatei(const Ort& ort);

// Takes the lock of the installation's operations, trying again every 100 ms (on the clock of
// `m`) for up to `frist`. The held lock; throws Fehler when another operation still holds it
// after that, or with the reason when the lock file or its folder cannot be used.
Sperre::Gehalten vorgangSperren(const Ort& ort, const Maschine& m = Maschine::echt(),
                                Maschine::Uhr::duration frist = vorgangFrist);

} // namespace Dienst
