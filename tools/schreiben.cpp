#include "tools/schreiben.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "platform/files.h"

#include <sys/stat.h>

void schreiben(const std::string& text, const std::string& nach, mode_t rechte) {
    try {
        Dateien::atomarSchreiben(nach, text, rechte);
    } catch (const Dateien::SchreibFehler& f) {
        if (f.schritt == Dateien::SchreibFehler::Schritt::anlegen)
            throw Fehler(L("dienst.kann_nicht_schreiben", {f.temp}));
        throw Fehler(L("dienst.kann_nicht_ersetzen", {nach, f.code().message()}));
    }
    // The temporary file had exactly `rechte` before its first byte was written; the final
    // name is never changed afterwards (a chmod by name could follow a link put there).
}
