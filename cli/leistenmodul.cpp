/*
 * Reaches the menu-bar module only through entry points looked up by name at run time, so every
 * other command works without loading it. eintritt asks Modul::symbol for a symbol in the module
 * named Leistenmodul::name and casts it to the expected function-pointer type. A null result
 * carries the loader's text, which each caller reports in its own way.
 */
#include "cli/leistenmodul.h"

#include "cli/meldungen.h"
#include "menubar/einstieg.h"
#include "platform/files.h"
#include "platform/modul.h"

#include <unistd.h>

namespace Leistenmodul {

namespace {

// The entry point `symbol` of the module, or nullptr with the loader's description in `fehler`.
template <typename Zeiger> Zeiger eintritt(const char* symbol, std::string& fehler) {
    // The pointer type given must match the entry point's real signature, since the cast checks
    // nothing.
    return reinterpret_cast<Zeiger>(Modul::symbol(name, symbol, &fehler));
}

} // namespace

std::int32_t starten(const Aufruf& aufruf, int& argc, char** argv) {
    std::string fehler;
    auto start = eintritt<TovanLeisteStarten>("tovan_leiste_starten", fehler);
    if (!start) {
        Ausgabe::anDeskriptor(STDERR_FILENO,
                              "Tovan-Dienst: " + L("dienst.modul_fehlt", {fehler}) + "\n");
        return 1;
    }
    // argc and argv are passed by address, so the module's code can change them.
    return start(&aufruf.ort, aufruf.fensterBeimStart, &argc, argv);
}

std::string bildPfad(const std::optional<std::string>& png) {
    return Dateien::absolut(png.value_or("fensterbild.png"));
}

std::int32_t fensterbild(const Ort& ort, const std::optional<std::string>& png) {
    std::string fehler;
    auto machen = eintritt<TovanFensterbild>("tovan_fensterbild", fehler);
    if (!machen) {
        Ausgabe::senke("FEHLER " + L("dienst.modul_fehlt", {fehler}));
        return 1;
    }
    const std::string pfad = bildPfad(png);
    return machen(&ort, &pfad);
}

} // namespace Leistenmodul
