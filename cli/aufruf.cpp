#include "cli/aufruf.h"

#include "cli/befehl.h"
#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// Reads the arguments left to right; each method throws Fehler on the first problem.
class Leser {
  public:
    explicit Leser(const std::vector<std::string>& argumente) : a(argumente) {}

    void alles(Aufruf& aufruf) {
        for (i = 0; i < a.size(); ++i) {
            const std::string& arg = a[i];
            if (Befehl::befehle().contains(arg)) {
                if (aufruf.befehl && *aufruf.befehl != arg)
                    throw Fehler(L("dienst.nur_ein_befehl_einmal", {*aufruf.befehl, arg}));
                aufruf.befehl = arg;
            } else if (option(aufruf, arg)) {
            } else if (arg.starts_with("-psn_")) {
                // The process serial number older systems pass to applications.
            } else if (arg.starts_with("-NS") || arg.starts_with("-Apple")) {
                ++i; // a user-defaults override: key and value
            } else {
                throw Fehler(L("dienst.unbekannt_hilfe_hilfe", {arg}));
            }
        }
    }

  private:
    const std::vector<std::string>& a;
    std::size_t i = 0;

    // The next argument as the option's value; one beginning with "--" is no value.
    std::string wert(const std::string& option) {
        ++i;
        if (i >= a.size() || a[i].starts_with("--"))
            throw Fehler(L("dienst.braucht_einen_wert", {option}));
        return a[i];
    }

    std::int64_t zahl(const std::string& option) {
        const std::string text = wert(option);
        auto z = Text::ganzzahl(text);
        if (!z) throw Fehler(L("dienst.keine_zahl", {option, text}));
        return *z;
    }

    // Applies an option; false when `arg` is none.
    bool option(Aufruf& aufruf, const std::string& arg) {
        if (arg == "--port")
            aufruf.ort.portWunsch = zahl(arg);
        else if (arg == "--https-port")
            aufruf.ort.httpsPortWunsch = zahl(arg);
        else if (arg == "--trocken")
            aufruf.trocken = true;
        else if (arg == "--ersetzen")
            aufruf.ersetzen = true;
        else if (arg == "--ohne-fenster")
            aufruf.fenster = false;
        else if (arg == "--png")
            aufruf.png = wert(arg);
        else if (arg == "--farbe")
            aufruf.farbe = true;
        else if (arg == "--ohne-farbe")
            aufruf.farbe = false;
        else if (arg == "--label")
            aufruf.ort.label = wert(arg);
        else if (arg == "--ordner") {
            // "~" expanded, relative to the working folder, "." and ".." resolved.
            const std::string text = wert(arg);
            aufruf.ort.ordner =
                Dateien::standardisiert(Dateien::absolut(text.empty() ? "." : text));
        } else if (arg == "--ohne-tailscale")
            aufruf.ort.ohneTailscale = true;
        else if (arg == "--fenster")
            aufruf.fensterBeimStart = true;
        else
            return false;
        return true;
    }
};

} // namespace

Aufruf::Aufruf(const std::vector<std::string>& argumente) {
    Leser(argumente).alles(*this);
}
