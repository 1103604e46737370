#include "platform/bildmodule.h"

#include "platform/modul.h"

#include <mutex>

namespace Bildmodule {

namespace {

std::mutex fehlerSperre;
std::optional<std::string> ersterFehler;

// The entry point `symbol` of the module `name`; nullptr after noting the loader's reason.
template <typename Zeiger> Zeiger laden(const char* name, const char* symbol) {
    std::string grund;
    auto zeiger = reinterpret_cast<Zeiger>(Modul::symbol(name, symbol, &grund));
    if (!zeiger) {
        std::lock_guard<std::mutex> halten(fehlerSperre);
        if (!ersterFehler) ersterFehler = grund.empty() ? std::string(name) : grund;
    }
    return zeiger;
}

} // namespace

TovanQrKodieren qrKodierer() {
    // A function-local static is initialised once, and callers that arrive meanwhile wait.
    static const TovanQrKodieren zeiger =
        laden<TovanQrKodieren>(qrKodiererModul, qrKodiererEintritt);
    return zeiger;
}

TovanQrDekodieren qrLeser() {
    static const TovanQrDekodieren zeiger = laden<TovanQrDekodieren>(qrLeserModul, qrLeserEintritt);
    return zeiger;
}

TovanPngKodieren pngKodierer() {
    static const TovanPngKodieren zeiger = laden<TovanPngKodieren>(pngModul, pngEintritt);
    return zeiger;
}

std::optional<std::string> fehler() {
    std::lock_guard<std::mutex> halten(fehlerSperre);
    return ersterFehler;
}

int inText(void* ziel, const unsigned char* daten, std::size_t laenge) {
    try {
        static_cast<std::string*>(ziel)->assign(reinterpret_cast<const char*>(daten), laenge);
        return 1;
    } catch (...) {
        // Out of memory: the entry point reports failure.
        return 0;
    }
}

} // namespace Bildmodule
