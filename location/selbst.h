// How the program names itself in hints ("run … --einrichten").
#pragma once

#include "platform/bundle.h"

#include <string>

namespace Befehl {

// The bundle executable's path ("~/..." inside the home folder) for the standard bundle, else
// "Tovan-Dienst".
std::string selbst();
// The same for the given bundle information.
std::string selbst(const Bundle::Info& info);

} // namespace Befehl
