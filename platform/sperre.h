// An exclusive lock between processes: a lock file in a folder only this user can reach. The
// system drops the lock when its holder ends, also when it is killed, so a lock is never left
// behind by a process that is gone.
#pragma once

#include "platform/deskriptor.h"

#include <optional>
#include <string>
#include <system_error>

namespace Sperre {

// A held lock; given back when the value goes.
struct Gehalten {
    Deskriptor datei;
};

// Makes `ordner` (and missing parents) a folder of this user's that others cannot reach: a
// folder that exists must be this user's (a symbolic link in its place is refused); one open
// to others is closed to 0700. The error, or nothing when the folder is ready.
std::optional<std::error_code> privaterOrdner(const std::string& ordner);

// Tries once to take the lock on `datei` (created 0600 when missing; a symbolic link in its
// place is refused). The held lock; else the error: std::errc::resource_unavailable_try_again
// while another process holds it, or the reason it could not be opened.
std::optional<Gehalten> versuchen(const std::string& datei, std::error_code& fehler);

} // namespace Sperre
