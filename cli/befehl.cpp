/*
 * Maps each command word of the invocation to its handler and turns the handler's outcome into an
 * exit status. The parser accepts a word as a command only when it is in the set befehle returns,
 * and befehlszeile then searches the handler table row by row for that word. The two lists must
 * therefore be changed together: a word in the set with no row gives status 2, and a row whose
 * word is missing from the set is never reached. A Fehler thrown by a handler becomes one "FEHLER"
 * line through the output sink.
 */
#include "cli/befehl.h"

#include "cli/fehler.h"
#include "cli/leistenmodul.h"
#include "cli/meldungen.h"
#include "lifecycle/einrichten.h"
#include "lifecycle/entfernen.h"
#include "lifecycle/pruefung.h"
#include "lifecycle/stand.h"
#include "location/ort.h"
#include "qr/befehle.h"
#include "selftest/selbsttest.h"

#include <string_view>

namespace {

// The name the program uses for itself outside its standard bundle.
constexpr const char* programmName = "Tovan-Dienst";

std::int32_t hilfe(const Aufruf&) {
    Ausgabe::senke(
        L("dienst.hilfe", {Befehl::version(), Befehl::selbst(), OrtKonstanten::standardLabel}));
    return 0;
}

std::int32_t versionZeigen(const Aufruf&) {
    // Prints the program name, a space and the version text, for example the name followed by "1.2
    // (34)" for short version 1.2 and build 34.
    Ausgabe::senke(std::string(programmName) + " " + Befehl::version());
    return 0;
}

using Handler = std::int32_t (*)(const Aufruf&);

struct Eintrag {
    std::string_view wort;
    Handler handler;
};

// Command word → handler. A command of another module is one more row here (plus the include
// of its header), for example
//   {"--status", [](const Aufruf& a) { return Dienst::status(a.ort); }},
// A command word without a row returns 2.
const Eintrag handler[] = {
    {"--hilfe", hilfe},
    {"--help", hilfe},
    {"-h", hilfe},
    {"--version", versionZeigen},
    {"--link", [](const Aufruf& a) { return Kopplungsbefehl("--link", a.ort, a.png, a.farbe); }},
    {"--qr", [](const Aufruf& a) { return Kopplungsbefehl("--qr", a.ort, a.png, a.farbe); }},
    {"--selbsttest", [](const Aufruf&) { return Selbsttest::laufen(); }},
    {"--einrichten",
     [](const Aufruf& a) { return Dienst::einrichten(a.ort, a.trocken, a.ersetzen, a.fenster); }},
    {"--status", [](const Aufruf& a) { return Dienst::status(a.ort); }},
    {"--entfernen", [](const Aufruf& a) { return Dienst::entfernen(a.ort, a.trocken); }},
    {"--pruefen", [](const Aufruf& a) { return Pruefung::befehl(a.ort); }},
    {"--fensterbild", [](const Aufruf& a) { return Leistenmodul::fensterbild(a.ort, a.png); }},
};

} // namespace

namespace Befehl {

// A function-local static, built on the first call and shared by every later one.
const std::set<std::string>& befehle() {
    static const std::set<std::string> woerter = {
        "--pruefen", "--einrichten", "--link", "--qr",      "--status",     "--entfernen",
        "--hilfe",   "--help",       "-h",     "--version", "--selbsttest", "--fensterbild",
    };
    return woerter;
}

std::string version(const Bundle::Info& info) {
    // Each missing value shows as "?", so bundle information without either key gives "? (?)".
    return info.kurzeVersion.value_or("?") + " (" + info.buildNummer.value_or("?") + ")";
}

std::string version() {
    return version(Bundle::prozess());
}

} // namespace Befehl

std::int32_t befehlszeile(const Aufruf& aufruf) {
    if (!aufruf.befehl) return 2;
    for (const Eintrag& e : handler) {
        if (e.wort != *aufruf.befehl) continue;
        try {
            // Only Fehler is caught here; any other exception thrown by a handler leaves
            // befehlszeile.
            return e.handler(aufruf);
        } catch (const Fehler& f) {
            Ausgabe::senke("FEHLER " + f.description);
            return 1;
        }
    }
    return 2;
}
