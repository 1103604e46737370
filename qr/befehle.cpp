#include "qr/befehle.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "location/kopplung.h"
#include "location/selbst.h"
#include "platform/files.h"
#include "qr/qr.h"

#include <cerrno>
#include <sys/types.h>
#include <system_error>

namespace {

// The picture carries the access token: readable by its owner only, like the token file.
constexpr mode_t bildRechte = 0600;

} // namespace

void kopplungsbildSchreiben(const Ort& ort, const std::string& pfad, std::string_view daten) {
    if (ort.istEigeneDatei(pfad)) throw Fehler(L("dienst.png_waere_eigene_datei", {pfad}));
    // Only a regular file is replaced: a link (whatever it points at) or a folder stays.
    int nummer = 0;
    switch (Dateien::eintrag(pfad)) {
    case Dateien::Eintrag::keiner:
    case Dateien::Eintrag::datei:
        break;
    case Dateien::Eintrag::link:
        nummer = ELOOP;
        break;
    case Dateien::Eintrag::ordner:
        nummer = EISDIR;
        break;
    case Dateien::Eintrag::anderes:
        nummer = EINVAL;
        break;
    }
    if (nummer != 0) throw Fehler(pfad + ": " + std::generic_category().message(nummer));
    try {
        Dateien::atomarSchreiben(pfad, daten, bildRechte);
    } catch (const std::system_error& e) {
        throw Fehler(pfad + ": " + e.code().message());
    }
}

std::int32_t Kopplungsbefehl(const std::string& befehl, const Ort& ort,
                             const std::optional<std::string>& png, std::optional<bool> farbe) {
    // The same limits as for the set-up: a general folder, the sibling's folder or one that
    // another user controls is not read at all; nor is one that others may write, since its
    // address could send the token anywhere.
    try {
        ort.pruefeGrenzen();
    } catch (const Fehler& f) {
        Ausgabe::senke("FEHLER " + f.description);
        return 2;
    }
    if (ort.ordnerOffen()) {
        Ausgabe::senke("FEHLER " +
                       L("dienst.ordner_offen_einrichten", {kurz(ort.ordner), Befehl::selbst()}));
        return 2;
    }

    // The token is only looked at when there is an address.
    const auto adresse = ort.httpsAdresse();
    const auto token = adresse ? ort.token() : std::nullopt;
    if (!adresse || !token) {
        Ausgabe::senke(L("dienst.nicht_eingerichtet_einrichten_2", {Befehl::selbst()}));
        return 1;
    }

    if (befehl == "--link") {
        Ausgabe::senke(Kopplung::link(*adresse, *token));
        return 0;
    }

    const std::string inhalt = Kopplung::qrInhalt(*adresse, *token);
    if (png) {
        const std::string pfad = Dateien::absolut(*png);
        try {
            kopplungsbildSchreiben(ort, pfad, QR::pngDaten(inhalt));
        } catch (const Fehler& f) {
            Ausgabe::senke("FEHLER " + f.description);
            return 1;
        }
        Ausgabe::senke(L("dienst.qr_code_gespeichert", {pfad}));
        return 0;
    }

    for (const auto& zeile : QR::terminal(inhalt, farbe))
        Ausgabe::senke(zeile);
    Ausgabe::senke(L("dienst.tovan_app_mac_koppeln_2", {*adresse}));
    return 0;
}
