/*
 * Serializes one installation's lifecycle operations through a lock file named after the
 * location's label, under the user's caches folder. vorgangSperren has Sperre::privaterOrdner vet
 * that folder, then polls Sperre::versuchen until it holds the lock or the deadline on m's clock
 * passes.
 */
#include "lifecycle/sperre.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "platform/files.h"
#include "platform/system.h"

namespace Dienst {

namespace {

using namespace std::chrono_literals;

constexpr const char* sperrOrdnerImHeim = "Library/Caches/de.kestrum.tovan.dienst";
constexpr auto sperrTakt = 100ms;

} // namespace

std::string sperrDatei(const Ort& ort) {
    return Dateien::verbinde(Dateien::verbinde(System::heimOrdner(), sperrOrdnerImHeim),
                             ort.label + ".lock");
}

Sperre::Gehalten vorgangSperren(const Ort& ort, const Maschine& m, Maschine::Uhr::duration frist) {
    const std::string datei = sperrDatei(ort);
    // A folder that fails the check throws at once, before any lock attempt.
    if (const auto fehler = Sperre::privaterOrdner(Dateien::ordnerVon(datei)))
        throw Fehler(L("dienst.sperre_nicht_verwendbar",
                       {kurz(Dateien::ordnerVon(datei)), fehler->message()}));
    const auto bis = m.jetzt() + frist;
    for (;;) {
        std::error_code fehler;
        if (auto gehalten = Sperre::versuchen(datei, fehler)) return std::move(*gehalten);
        // Only "try again" means another holder; any other error is final.
        if (fehler != std::errc::resource_unavailable_try_again)
            throw Fehler(L("dienst.sperre_nicht_verwendbar", {kurz(datei), fehler.message()}));
        // The deadline is checked after each attempt, so even a zero frist tries once. Fifteen
        // seconds at 100 ms gives about 150 tries.
        if (m.jetzt() >= bis) throw Fehler(L("dienst.anderer_vorgang_laeuft", {ort.label}));
        m.schlafen(sperrTakt);
    }
}

} // namespace Dienst
