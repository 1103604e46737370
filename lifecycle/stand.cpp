/*
 * Reads the installation's state and acts on it. stand builds a Stand from the location's files
 * and the agent state reported by laufend. Only when there is a token and a running pid does it
 * ask the local service's /api/info. status prints that snapshot and adds a VPN line for HTTPS
 * addresses. neuStarten restarts or loads the agent while holding the operation lock.
 */
#include "lifecycle/stand.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "lifecycle/agent.h"
#include "lifecycle/serve_abfrage.h"
#include "lifecycle/sperre.h"
#include "location/selbst.h"
#include "platform/files.h"
#include "platform/system.h"
#include "vpn/tailscale.h"

#include <variant>

namespace Dienst {

namespace {

// Time limit of "launchctl kickstart -k", in seconds.
constexpr double kickstartZeit = 15.0;

// The fixed text of the answer line when the service answered.
constexpr const char* infoOk = "/api/info ok";

// The text of the VPN line for the snapshot `s`; absent when the client is not installed.
std::optional<std::string> vpnText(const Ort& ort, const Stand& s, const Maschine& m) {
    const auto programm = Tailscale::cli();
    if (!programm) return std::nullopt;
    const auto belegung = serveBelegung(*programm, ort.httpsPort(), m);
    // istUnser takes the optional itself, so it is asked before an absent answer is handled.
    if (Tailscale::istUnser(belegung, static_cast<int>(s.port)))
        return *s.adresse + " → " + lokaleAdresse(s.port);
    if (!belegung) return L("dienst.nicht_lesbar");
    if (const auto* w = std::get_if<Tailscale::Weiterleitung>(&*belegung))
        return L("dienst.zeigt_nicht_tovan_dienst", {w->ziel});
    if (const auto* b = std::get_if<Tailscale::Belegt>(&*belegung))
        return L("dienst.belegt", {b->beschreibung});
    // Any other use, the free port among them, ends here with the set-up hint.
    return L("dienst.fehlt_einrichten", {Befehl::selbst()});
}

} // namespace

Stand stand(const Ort& ort, double zeit, const Maschine& m) {
    Stand s;
    // Set up means the plist exists, independent of whether the agent is loaded.
    s.eingerichtet = Dateien::existiert(ort.plist());
    s.port = ort.port();
    s.adresse = ort.httpsAdresse();
    s.token = ort.token();
    const auto geladen = laufend(ort, m);
    if (!geladen) return s;
    s.geladen = true;
    // A pid is kept only while the agent runs, so a loaded but stopped agent has none.
    if (geladen->laeuft) s.pid = geladen->pid;
    // The token goes only to the agent's own process: without a process, or with the port held
    // by anyone else, the service does not answer.
    if (s.token && s.pid) {
        const auto antwort = m.holen(lokaleAdresse(s.port) + "/api/info", s.token, zeit, s.pid);
        // Only HTTP 200 counts as an answer; no reply or any other code leaves antwortet false.
        s.antwortet = antwort && antwort->code == 200;
    }
    return s;
}

std::int32_t status(const Ort& ort, const Maschine& m) {
    const Stand s = stand(ort, statusProbeZeit, m);
    Ausgabe::senke(L("dienst.tovan_dienst_status"));
    // Neither a plist nor a loaded agent: nothing more is printed, and the exit code is 1.
    if (!s.eingerichtet && !s.geladen) {
        Ausgabe::senke(L("dienst.nicht_eingerichtet_einrichten", {Befehl::selbst()}));
        return 1;
    }

    std::string zustand;
    if (s.pid)
        zustand = L("dienst.laeuft_pid_port", {std::to_string(*s.pid), std::to_string(s.port)});
    else if (s.geladen)
        zustand = L("dienst.geladen_aber_gestoppt");
    else
        zustand = L("dienst.gestoppt_nicht_geladen");
    Ausgabe::senke(L("dienst.dienst", {zustand}));
    Ausgabe::senke(
        L("dienst.status_antwort", {s.antwortet ? std::string(infoOk) : L("dienst.keine")}));
    Ausgabe::senke(L("dienst.status_adresse", {s.adresse.value_or(L("dienst.fehlt_klein"))}));
    Ausgabe::senke(L("dienst.ordner", {kurz(ort.ordner)}));

    // The VPN line is added only for HTTPS addresses and when the VPN is not switched off.
    if (!ort.ohneTailscale && s.adresse && s.adresse->rfind("https://", 0) == 0)
        if (const auto text = vpnText(ort, s, m)) Ausgabe::senke(L("dienst.tailscale", {*text}));

    // Success needs both a running pid and an answering service.
    return s.pid && s.antwortet ? 0 : 1;
}

bool neuStarten(const Ort& ort, const Maschine& m) {
    // The lock lives in this optional until return, so it covers the load or the restart.
    std::optional<Sperre::Gehalten> sperre;
    try {
        sperre = vorgangSperren(ort, m);
    } catch (const Fehler&) {
        return false;
    }
    // Not loaded: the agent is loaded from its plist, or the restart fails when no plist exists.
    if (!laufend(ort, m)) {
        if (!Dateien::existiert(ort.plist())) return false;
        return laden(ort, m);
    }
    // With -k, launchctl stops the running instance before starting it again; a timeout counts as
    // failure.
    const Lauf l = m.ausfuehren(System::pfad(System::launchctl),
                                {"kickstart", "-k", ort.dienstZiel()}, kickstartZeit);
    return l.code == 0 && !l.zeitUm;
}

} // namespace Dienst
