// The entry points of the QR encoder's, the QR decoder's and the PNG encoder's modules
// (platform/module/eintritte.h), each opened at its first use and kept for the rest of the
// process: a command that draws no QR code and writes no PNG loads none of their libraries.
#pragma once

#include "platform/module/eintritte.h"

#include <optional>
#include <string>

namespace Bildmodule {

// The QR encoder's entry point; nullptr when its module cannot be opened or lacks it. The
// first call opens the module, also when several threads call at once; later calls give the
// same answer without trying again.
TovanQrKodieren qrKodierer();

// The QR decoder's entry point; nullptr and opened as for qrKodierer.
TovanQrDekodieren qrLeser();

// The PNG encoder's entry point; nullptr and opened as for qrKodierer.
TovanPngKodieren pngKodierer();

// The loader's description of the first of these modules that could not be opened or lacked
// its entry point; absent while none failed.
std::optional<std::string> fehler();

// An `ablage` for the entry points that takes the bytes into the std::string at `ziel`.
int inText(void* ziel, const unsigned char* daten, std::size_t laenge);

} // namespace Bildmodule
