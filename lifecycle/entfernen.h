// Taking an installation off the Mac: stop the agent, switch off this service's HTTPS
// forwarding, delete the data folder, and check that nothing is left.
#pragma once

#include "location/ort.h"
#include "tools/maschine.h"

#include <cstdint>

namespace Dienst {

// Removes the installation in four numbered steps, printing one line per action; with
// `trocken` it asks the same questions but only says what it would change. Returns 0 when
// everything is gone (always 0 in a dry run), 1 when something is left or an action failed,
// 2 when the location's limits refuse it (one error line, nothing touched). Only what belongs
// to the installation is deleted: the whole data folder when it is the default one or carries
// the marker, otherwise only the four service files in it; symbolic links are never followed,
// and a data folder that is itself a link is left alone. Never throws.
std::int32_t entfernen(const Ort& ort, bool trocken, const Maschine& m = Maschine::echt());

} // namespace Dienst
