// The "--fensterbild" command's work: the status menu printed as text and the pairing window
// drawn offscreen into a PNG file, for the current state of an installation, without starting
// the menu-bar application.
#pragma once

#include "location/ort.h"

#include <cstdint>
#include <string>

namespace Fensterbild {

// Time limit of the state probe, in seconds.
inline constexpr double probeZeit = 2.0;

// True when the window is drawn dark: TOVAN_DIENST_DUNKEL is exactly "1".
bool dunkel();

// Probes `ort`, prints the status menu's items (one line each), draws the window with the
// probed state and a two-line sample log and writes it as PNG (mode 0600: its QR code carries
// the access token) to the absolute path `nach`, atomically replacing a regular file there but
// never one of the installation's own files. Needs a QApplication. 0 and
// "Fensterbild: PATH (W×H)" (size in points) when written; 1 when the window cannot be drawn or
// encoded (nothing printed) or the file may not or cannot be written ("FEHLER " and the
// reason, as kopplungsbildSchreiben gives it).
std::int32_t machen(const Ort& ort, const std::string& nach);

} // namespace Fensterbild
