// The command line: arguments are the input's pieces between NUL bytes. An accepted invocation
// is written back as arguments, which must give the same invocation again.
#include "cli/aufruf.h"
#include "cli/fehler.h"
#include "fuzz/hilfe.h"

#include <string>
#include <vector>

namespace {

// Arguments that state everything `a` holds.
std::vector<std::string> alsArgumente(const Aufruf& a) {
    std::vector<std::string> aus;
    if (a.befehl) aus.push_back(*a.befehl);
    // Each optional field is written only when set, so an absent port stays absent on the second
    // parse.
    if (a.ort.portWunsch) aus.insert(aus.end(), {"--port", std::to_string(*a.ort.portWunsch)});
    if (a.ort.httpsPortWunsch)
        aus.insert(aus.end(), {"--https-port", std::to_string(*a.ort.httpsPortWunsch)});
    // Label and folder are always written; the folder is already absolute, so the standardising
    // done for --ordner must give it back unchanged.
    aus.insert(aus.end(), {"--label", a.ort.label, "--ordner", a.ort.ordner});
    if (a.png) aus.insert(aus.end(), {"--png", *a.png});
    // Absent farbe writes neither word, so the second parse leaves it absent too.
    if (a.farbe) aus.push_back(*a.farbe ? "--farbe" : "--ohne-farbe");
    if (a.trocken) aus.push_back("--trocken");
    if (a.ersetzen) aus.push_back("--ersetzen");
    if (!a.fenster) aus.push_back("--ohne-fenster");
    if (a.fensterBeimStart) aus.push_back("--fenster");
    if (a.ort.ohneTailscale) aus.push_back("--ohne-tailscale");
    return aus;
}

// Compares field by field, the members of Ort included.
bool gleich(const Aufruf& a, const Aufruf& b) {
    return a.befehl == b.befehl && a.ort.label == b.ort.label && a.ort.ordner == b.ort.ordner &&
           a.ort.portWunsch == b.ort.portWunsch && a.ort.httpsPortWunsch == b.ort.httpsPortWunsch &&
           a.ort.ohneTailscale == b.ort.ohneTailscale && a.trocken == b.trocken &&
           a.ersetzen == b.ersetzen && a.fenster == b.fenster &&
           a.fensterBeimStart == b.fensterBeimStart && a.png == b.png && a.farbe == b.farbe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const std::vector<std::string> argumente = Fuzz::anNulGeteilt(Fuzz::text(daten, groesse));
    Aufruf aufruf;
    try {
        aufruf = Aufruf(argumente);
    } catch (const Fehler& f) {
        // Every refusal must carry a message text.
        FUZZ_PRUEFE(!f.description.empty());
        return 0;
    }
    // Whatever the arguments, the parsed folder must be an absolute path.
    FUZZ_PRUEFE(!aufruf.ort.ordner.empty() && aufruf.ort.ordner.front() == '/');
    try {
        const Aufruf wieder(alsArgumente(aufruf));
        FUZZ_PRUEFE(gleich(wieder, aufruf));
    } catch (const Fehler&) {
        // Negating a string literal gives false, so reaching this line always fails the check and
        // names the reason.
        FUZZ_PRUEFE(!"the written-back arguments are refused");
    }
    return 0;
}
