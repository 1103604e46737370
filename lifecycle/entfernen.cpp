#include "lifecycle/entfernen.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "lifecycle/agent.h"
#include "lifecycle/schritte.h"
#include "lifecycle/serve.h"
#include "lifecycle/serve_abfrage.h"
#include "lifecycle/sperre.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <variant>

namespace Dienst {

namespace {

// Time limit for switching the forwarding off, in seconds.
constexpr double serveAusZeit = 30.0;

// The pid 0 and 1 (and negative ones) are never probed: they stand for process groups and
// launchd itself.
constexpr std::int32_t kleinstePid = 2;

// The service files deleted one by one from a folder that is not wholly this installation's.
constexpr const char* dienstDateien[] = {OrtKonstanten::dateiServer, OrtKonstanten::dateiToken,
                                         OrtKonstanten::dateiHttps, OrtKonstanten::dateiLog};

// The printable text of a failed removal: the short path and the system's reason.
std::string beschreibung(const Dateien::EntfernFehler& e) {
    return kurz(e.pfad) + ": " + e.code().message();
}

// True when something, a dangling link included, stands at the path.
bool da(const std::string& pfad) {
    return Dateien::eintrag(pfad) != Dateien::Eintrag::keiner;
}

// One removal run: its location, machine, printer, the values taken at its start and the
// "everything done" flag.
struct Entfernung {
    const Ort& ort;
    const Maschine& m;
    Schritte aus;
    bool trocken;
    std::int64_t port;
    std::int64_t httpsPort;
    std::optional<std::int32_t> pid; // what launchd named before the stop
    bool portBekannt;                // the port is wished or stands in the installed property list
    bool allesErledigt = true;

    void dienstStoppen(bool geladen) {
        aus.kopf("dienst.1_4_dienst_stoppen");
        if (!geladen) {
            aus.ok(L("dienst.war_nicht_geladen"));
        } else if (trocken) {
            aus.wuerde(befehlText("launchctl", {"bootout", ort.dienstZiel()}));
        } else if (ausladen(ort, m)) {
            aus.ok(pid ? L("dienst.gestoppt_pid", {std::to_string(*pid)}) : L("dienst.gestoppt"));
        } else {
            aus.fehler(L("dienst.dienst_laeuft_noch"));
            allesErledigt = false;
        }

        const std::string plist = ort.plist();
        if (!da(plist)) return;
        if (trocken) {
            aus.wuerde(L("dienst.loeschen", {kurz(plist)}));
            return;
        }
        try {
            Dateien::entferne(plist);
            aus.ok(L("dienst.plist_geloescht"));
        } catch (const Dateien::EntfernFehler& e) {
            aus.fehler(beschreibung(e));
            allesErledigt = false;
        }
    }

    void weiterleitungAus() {
        aus.kopf("dienst.2_4_tailscale_weiterleitung");
        if (ort.ohneTailscale) {
            aus.ok(L("dienst.uebersprungen_ohne_tailscale"));
            return;
        }
        const auto programm = Tailscale::cli();
        if (!programm) {
            aus.ok(L("dienst.tailscale_nicht_installiert"));
            return;
        }
        // Asked in a dry run as well: the query changes nothing.
        const auto belegung = serveBelegung(*programm, httpsPort, m);
        const auto https = std::to_string(httpsPort);
        if (istEigeneWeiterleitung(belegung)) {
            const auto args = Tailscale::serveAusArgs(static_cast<int>(httpsPort));
            if (trocken) {
                aus.wuerde(befehlText(kurz(*programm), args));
                return;
            }
            const Lauf l = m.ausfuehren(*programm, args, serveAusZeit);
            if (l.code == 0 && !l.zeitUm) {
                aus.ok(L("dienst.https_port_freigegeben", {https}));
            } else {
                aus.fehler(L("dienst.tailscale_serve_off", {clientText(l.alles())}));
                allesErledigt = false;
            }
            return;
        }
        if (belegung)
            if (const auto* w = std::get_if<Tailscale::Weiterleitung>(&*belegung)) {
                aus.ok(L("dienst.https_port_zeigt_nicht", {https, w->ziel}));
                return;
            }
        aus.ok(L("dienst.keine_weiterleitung_des_tovan"));
    }

    // True when the forwarding is this installation's: it points at its port. With the port
    // unknown (no "--port" and no property list naming it) no forwarding is known to be this
    // one's; it may be another installation's, so it stays and is reported as left in place.
    bool istEigeneWeiterleitung(const std::optional<Tailscale::Belegung>& belegung) const {
        return portBekannt && Tailscale::istUnser(belegung, static_cast<int>(port));
    }

    void ordnerLoeschen() {
        // One spelling of the folder for every test and deletion: "." and ".." resolved as
        // written, so the folder looked at is the folder deleted.
        const std::string ordner = Dateien::standardisiert(ort.ordner);
        aus.kopf("dienst.3_4_datenordner", {kurz(ordner)});
        const auto art = Dateien::eintrag(ordner);
        if (art == Dateien::Eintrag::keiner) {
            aus.ok(L("dienst.gibt_nicht"));
            return;
        }
        const bool marke = Dateien::eintrag(Dateien::verbinde(ordner, OrtKonstanten::dateiMarke)) ==
                           Dateien::Eintrag::datei;
        if (art == Dateien::Eintrag::link) {
            linkLoeschen(ordner, marke);
            return;
        }
        if (ort.istStandard() || marke) {
            if (trocken) {
                aus.wuerde(L("dienst.ordner_loeschen_token_server"));
                return;
            }
            try {
                // The marker goes last: a removal stopped half-way leaves it behind as long as
                // anything else is left, so the next run still knows the folder as its own.
                Dateien::entferneOrdner(ordner, OrtKonstanten::dateiMarke);
                aus.ok(L("dienst.geloescht_iphone_muss_nach"));
            } catch (const Dateien::EntfernFehler& e) {
                aus.fehler(beschreibung(e));
                allesErledigt = false;
            }
            return;
        }

        // Not wholly ours: the folder and whatever else is in it stay.
        aus.hinweis(L("dienst.ordner_traegt_kein_kennzeichen"));
        for (const char* name : dienstDateien) {
            const std::string pfad = Dateien::verbinde(ordner, name);
            const auto a = Dateien::eintrag(pfad);
            if (a == Dateien::Eintrag::keiner || a == Dateien::Eintrag::ordner) continue;
            if (trocken) {
                aus.wuerde(L("dienst.loeschen", {std::string(name)}));
                continue;
            }
            try {
                Dateien::entferne(pfad);
            } catch (const Dateien::EntfernFehler&) {
                // A file that stays is not reported: the folder is not this installation's.
            }
        }
    }

    // A link in place of the folder: what it points at is emptied only when it carries the
    // marker (links inside it go as links), then the link goes; the folder it points at stays.
    // Without the marker nothing behind it is touched.
    void linkLoeschen(const std::string& link, bool marke) {
        if (!marke) {
            aus.fehler(L("dienst.ordner_ist_link"));
            allesErledigt = false;
            return;
        }
        if (trocken) {
            aus.wuerde(L("dienst.ordner_hinter_link_leeren"));
            return;
        }
        try {
            Dateien::leereOrdner(link, OrtKonstanten::dateiMarke);
            Dateien::entferne(link);
            aus.ok(L("dienst.geloescht_iphone_muss_nach"));
        } catch (const Dateien::EntfernFehler& e) {
            aus.fehler(beschreibung(e));
            allesErledigt = false;
        }
    }

    std::int32_t kontrolle() {
        aus.kopf("dienst.4_4_kontrolle");
        if (trocken) {
            aus.zeile(L("dienst.trocken_fertig_nichts_geaendert"));
            return 0;
        }
        // Asked afresh: the actions' own results are not trusted.
        const bool nochGeladen = laufend(ort, m).has_value();
        const bool prozessLebt = pid && *pid >= kleinstePid && m.lebt(*pid);
        const bool plistDa = da(ort.plist());
        const bool portFrei = m.portFrei(port);

        const auto zeile = [this](bool gut, const std::string& text) {
            gut ? aus.ok(text) : aus.fehler(text);
        };
        zeile(!nochGeladen, L("dienst.launchd_kennt_nicht_mehr", {ort.label}));
        zeile(!plistDa, L("dienst.keine_plist"));
        zeile(!prozessLebt,
              pid ? L("dienst.prozess_beendet", {std::to_string(*pid)}) : L("dienst.kein_prozess"));
        // Informative only: another program may hold the port.
        zeile(portFrei, L("dienst.port_frei", {std::to_string(port)}));
        allesErledigt = allesErledigt && !nochGeladen && !plistDa && !prozessLebt;

        if (ort.istStandard()) {
            const Bundle::Info info = Bundle::prozess();
            if (info.kennung == OrtKonstanten::standardLabel && info.bundlePfad)
                aus.zeile(L("dienst.programm_selbst_papierkorb_legen", {kurz(*info.bundlePfad)}));
        }
        if (allesErledigt) {
            aus.zeile(L("dienst.entfernt"));
            return 0;
        }
        aus.zeile(L("dienst.nicht_vollstaendig_entfernt_siehe"));
        return 1;
    }
};

} // namespace

std::int32_t entfernen(const Ort& ort, bool trocken, const Maschine& m) {
    Schritte aus{trocken};
    try {
        ort.pruefeGrenzen();
    } catch (const Fehler& f) {
        aus.fehler(f);
        return 2;
    }
    aus.zeile(
        L(trocken ? "dienst.tovan_dienst_entfernen_trocken" : "dienst.tovan_dienst_entfernen"));
    // Held to the end, so no set-up or restart of this installation runs in between. A dry run
    // changes nothing and takes no lock.
    std::optional<Sperre::Gehalten> sperre;
    if (!trocken) {
        try {
            sperre = vorgangSperren(ort, m);
        } catch (const Fehler& f) {
            aus.fehler(f);
            return 1;
        }
    }

    // Both ports are taken before anything is deleted: they are read from the property list
    // and the address file. The pid is the one launchd names before the stop.
    const std::int64_t port = ort.port();
    const std::int64_t httpsPort = ort.httpsPort();
    const auto geladen = laufend(ort, m);
    const auto umgebung = ort.agentUmgebung();
    const bool portBekannt =
        ort.portWunsch || (umgebung && umgebung->count("DASH_PORT") &&
                           Text::ganzzahl(umgebung->at("DASH_PORT")).has_value());
    Entfernung lauf{
        ort, m, aus, trocken, port, httpsPort, geladen ? geladen->pid : std::nullopt, portBekannt};

    lauf.dienstStoppen(geladen.has_value());
    lauf.weiterleitungAus();
    lauf.ordnerLoeschen();
    return lauf.kontrolle();
}

} // namespace Dienst
