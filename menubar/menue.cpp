/*
 * Describes the status menu as plain data for a probed state and a busy flag. plaetze() always
 * yields the same eleven places in the same order, putting an empty optional where a state hides
 * an item. That fixed layout lets the menu bar keep one QAction per place and change it in place.
 * punkte() drops the empty places, and textZeile() renders one item as a line of the text
 * snapshot.
 */
#include "menubar/menue.h"

#include "cli/meldungen.h"

#include <cctype>

namespace Menue {

Dienst::Stand anfangsStand() {
    Dienst::Stand s;
    s.port = anfangsPort;
    return s;
}

// The checks run in priority order, so the busy flag wins over everything else. For example, a
// state that is set up and has a pid but does not yet answer yields the starting key.
std::string zustandSchluessel(const Dienst::Stand& stand, bool beschaeftigt) {
    if (beschaeftigt) return "dienst.tovan_dienst_arbeitet";
    if (!stand.eingerichtet) return "dienst.tovan_dienst_nicht_eingerichtet";
    if (!stand.pid) return "dienst.tovan_dienst_gestoppt";
    if (!stand.antwortet) return "dienst.tovan_dienst_startet";
    return "dienst.tovan_dienst_laeuft";
}

namespace {

Punkt eintrag(std::string titel, Aktion aktion, char taste, bool aktiv) {
    Punkt p;
    p.titel = std::move(titel);
    p.aktion = aktion;
    p.taste = taste;
    p.aktiv = aktiv;
    return p;
}

} // namespace

// Every branch pushes exactly one entry so the indices stay fixed. When the service is not set up,
// places 7 and 9 are empty and place 8 holds set-up. When it is set up, it is the other way round.
std::vector<std::optional<Punkt>> plaetze(const Dienst::Stand& stand, bool beschaeftigt) {
    Punkt trenner;
    trenner.trenner = true;
    const bool eingerichtet = stand.eingerichtet;
    std::vector<std::optional<Punkt>> p;
    p.emplace_back(eintrag(L(zustandSchluessel(stand, beschaeftigt)), Aktion::keine, 0, false));
    if (stand.adresse)
        p.emplace_back(eintrag(*stand.adresse, Aktion::keine, 0, false));
    else
        p.emplace_back(std::nullopt);
    p.emplace_back(trenner);
    p.emplace_back(eintrag(L("dienst.qr_code_zum_koppeln"), Aktion::fensterZeigen, 'k', true));
    // Copying the link is enabled only when both the address and the token are known.
    p.emplace_back(eintrag(L("dienst.link_kopieren"), Aktion::linkKopieren, 'c',
                           stand.adresse.has_value() && stand.token.has_value()));
    p.emplace_back(trenner);
    const std::optional<Punkt> nichts;
    // While a lifecycle operation runs, all three lifecycle items stay visible but disabled, so a
    // second operation cannot be started.
    p.push_back(eingerichtet ? std::optional(eintrag(L("dienst.neu_starten"), Aktion::neuStarten, 0,
                                                     !beschaeftigt))
                             : nichts);
    p.push_back(eingerichtet ? nichts
                             : std::optional(eintrag(L("dienst.einrichten"), Aktion::einrichten, 0,
                                                     !beschaeftigt)));
    p.push_back(eingerichtet ? std::optional(eintrag(L("dienst.entfernen"), Aktion::entfernen, 0,
                                                     !beschaeftigt))
                             : nichts);
    p.emplace_back(trenner);
    p.emplace_back(eintrag(L("dienst.beenden"), Aktion::beenden, 'q', true));
    return p;
}

std::vector<Punkt> punkte(const Dienst::Stand& stand, bool beschaeftigt) {
    std::vector<Punkt> p;
    for (auto& platz : plaetze(stand, beschaeftigt))
        if (platz) p.push_back(std::move(*platz));
    return p;
}

std::string textZeile(const Punkt& punkt) {
    if (punkt.trenner) return "  ────";
    // For example, an enabled item titled Quit with key 'q' becomes "  • Quit  ⌘Q".
    std::string zeile = std::string("  ") + (punkt.aktiv ? "•" : "·") + " " + punkt.titel;
    if (punkt.taste) {
        zeile += "  ⌘";
        // The cast to unsigned char keeps std::toupper defined for byte values above 127.
        zeile += static_cast<char>(std::toupper(static_cast<unsigned char>(punkt.taste)));
    }
    return zeile;
}

} // namespace Menue
