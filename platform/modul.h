// The program's own modules, opened on demand: code with heavy libraries (the menu bar with its
// toolkit) lives in a shared module inside the bundle, so that commands which do not need it
// start without loading it. A module uses the core that the executable carries: it has no copy of
// its own, so process-wide values exist once.
#pragma once

#include <string>

namespace Modul {

// The folder the modules lie in: "Contents/PlugIns" of this process's bundle, or the
// executable's own folder when it is not inside a bundle; empty when the executable's path
// cannot be determined.
std::string ordner();

// The file name of the module `name` on this platform ("tovan_leiste" → "tovan_leiste.so").
std::string dateiname(const std::string& name);

// The address of `symbol` in the module `name` from ordner(), opened at the first call for that
// module and kept for the rest of the process. nullptr when the module cannot be opened or lacks
// the symbol; then `fehler` (when given) holds the loader's description.
void* symbol(const std::string& name, const char* symbol, std::string* fehler = nullptr);

} // namespace Modul
