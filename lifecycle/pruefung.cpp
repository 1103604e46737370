/*
 * Gathers the prerequisite check as a list of points and prints it. punkte asks for the macOS
 * version, Python, tmux, claude and the service port in a fixed order, each through a helper that
 * returns one Punkt. It then lets vpnPunkte append the VPN points, which stop at the first point
 * that blocks the rest. drucken measures the widest name once and lays every line out against it.
 * befehl refuses early when the location's limits fail, then counts only the missing points for
 * its exit code.
 */
#include "lifecycle/pruefung.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "lifecycle/agent.h"
#include "lifecycle/serve_abfrage.h"
#include "location/selbst.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/suche.h"
#include "vpn/tailscale.h"

#include <algorithm>
#include <variant>

namespace Pruefung {

namespace {

// The oldest macOS major version the service runs on.
constexpr std::int64_t kleinstesMacos = 14;

// The VPN client's application folder; its presence decides which remedy fits.
constexpr std::string_view tailscaleAppOrdner = "/Applications/Tailscale.app";

// Blanks in front of a remedy line besides the name column: two, the marker's five, two.
constexpr std::size_t abhilfeEinzug = 9;

using Art = Punkt::Art;

// Shorthands: an ok point never carries a remedy, while a fehlt point always does.
Punkt ok(std::string name, std::string text) {
    return {Art::ok, std::move(name), std::move(text), std::nullopt};
}
Punkt fehlt(std::string name, std::string text, std::string abhilfe) {
    return {Art::fehlt, std::move(name), std::move(text), std::move(abhilfe)};
}

// The version is normalized first, so the major is the digits before the first dot. "13.6.1" gives
// 13, which is below 14, so the point is fehlt. An unreadable version becomes "0.0.0" and fails
// too. The remedy is attached either way, but drucken shows it only for fehlt.
Punkt macos() {
    const std::string version = dreiteilig(System::macosVersion());
    const auto major = Text::ganzzahl(version.substr(0, version.find('.'))).value_or(0);
    return {major < kleinstesMacos ? Art::fehlt : Art::ok, "macOS", version,
            L("dienst.macos_14_oder_neuer")};
}

Punkt python(const Maschine& m) {
    const auto py = Suche::python(m);
    if (!py)
        return fehlt("python3", L("dienst.nicht_gefunden"),
                     L("dienst.apple_entwicklerwerkzeuge_installier"));
    // A Python that was found but does not fit (passt false) still shows its version and path; it
    // is marked missing with the version remedy.
    return {py->passt ? Art::ok : Art::fehlt, "python3", py->version + " (" + py->pfad + ")",
            L("dienst.python_3_9_oder")};
}

Punkt tmux(const Maschine& m) {
    const auto pfad = Suche::finde("tmux");
    if (!pfad)
        return fehlt("tmux", L("dienst.nicht_gefunden"), L("dienst.brew_install_tmux_homebrew"));
    std::string version = Suche::version(*pfad, {"-V"}, m);
    const std::string weg = "tmux ";
    // Every "tmux " in the output is cut out, so "tmux 3.4" shows as "3.4". The search restarts at
    // the same position because the erase has already moved the rest forward.
    for (auto i = version.find(weg); i != std::string::npos; i = version.find(weg, i))
        version.erase(i, weg.size());
    // Any tmux that is found counts as ok; its version is only shown, never compared.
    return ok("tmux", version + " (" + kurz(*pfad) + ")");
}

Punkt claude(const Maschine& m) {
    const auto pfad = Suche::finde("claude");
    if (!pfad)
        return fehlt("claude", L("dienst.nicht_gefunden"),
                     L("dienst.claude_code_installieren_curl"));
    const std::string zeile = Suche::version(*pfad, {"--version"}, m);
    std::string wort;
    // Only the first blank-separated word of the version line is kept, plus one blank. "  2.0.1
    // extra" yields the text "2.0.1 (path)". An empty or all-blank line leaves just "(path)".
    if (const auto a = zeile.find_first_not_of(' '); a != std::string::npos)
        wort = zeile.substr(a, zeile.find(' ', a) - a) + " ";
    return ok("claude", wort + "(" + kurz(*pfad) + ")");
}

Punkt dienstPort(const Ort& ort, const Maschine& m) {
    const auto geladen = Dienst::laufend(ort, m);
    const std::int64_t port = ort.port();
    const std::string text = std::to_string(port);
    // A free port is fine. Only when the port is taken does it matter who holds it.
    if (m.portFrei(port)) return ok("Port", L("dienst.frei", {text}));
    // Held by the agent's own process; a listener of anyone else takes the port.
    if (geladen && geladen->pid && m.portGehoert(port, *geladen->pid))
        return ok("Port", L("dienst.tovan_dienst_belegt", {text}));
    // Otherwise the point is missing with a suggested other port. This covers no loaded agent, a
    // loaded agent without a pid, or a listener owned by another process.
    return fehlt(
        "Port", L("dienst.einem_anderen_programm_belegt", {text}),
        L("dienst.anderen_port_waehlen_einrichten", {std::to_string(portVorschlag(port))}));
}

// Chooses between two remedies: the app's menu when the app folder exists, a command-line start
// when it does not.
bool tailscaleApp() {
    return Dateien::istOrdner(System::pfad(tailscaleAppOrdner));
}

// The VPN points; the list ends early when the client is missing, silent or not connected.
void vpnPunkte(const Ort& ort, const Maschine& m, std::vector<Punkt>& liste) {
    const std::string name = "Tailscale";
    if (ort.ohneTailscale) {
        liste.push_back({Art::hinweis, name, L("dienst.uebersprungen_ohne_tailscale"), {}});
        return;
    }
    const auto programm = Tailscale::cli();
    if (!programm) {
        liste.push_back(fehlt(name, L("dienst.nicht_installiert"),
                              L("dienst.tailscale_installieren_anmelden_http")));
        return;
    }
    const auto zustand = Tailscale::zustand(*programm, m);
    if (!zustand) {
        liste.push_back(fehlt(name, L("dienst.antwortet_nicht", {kurz(*programm)}),
                              tailscaleApp() ? L("dienst.tailscale_app_oeffnen_programme")
                                             : L("dienst.tailscale_starten_sudo_brew")));
        return;
    }
    liste.push_back(ok(name, zustand->version + " (" + kurz(*programm) + ")"));

    const std::string verbunden = L("dienst.verbunden");
    // Not connected: the client's backend state is shown, or "unknown" when it reports none. With
    // the app installed, the remedy points to its menu bar; otherwise it points to the up command
    // of the client found.
    if (!zustand->laeuft) {
        const std::string backend =
            zustand->backend.empty() ? L("allgemein.unbekannt") : zustand->backend;
        liste.push_back(fehlt(verbunden, L("dienst.nein_x", {backend}),
                              tailscaleApp() ? L("dienst.tailscale_app_menueleiste_anmelden")
                                             : L("dienst.up", {kurz(*programm)})));
        return;
    }

    // A name counts only when MagicDNS is on and a DNS name is reported. If either is missing, the
    // MagicDNS point is added instead.
    if (zustand->dns && zustand->magicDNS)
        liste.push_back(ok(verbunden, *zustand->dns));
    else
        liste.push_back(
            fehlt("MagicDNS", L("dienst.kein_name"), L("dienst.magicdns_einschalten_https_login")));

    if (zustand->zertifikate)
        liste.push_back(ok("HTTPS", L("dienst.zertifikate_eingeschaltet")));
    else
        liste.push_back(fehlt("HTTPS", L("dienst.zertifikate_aus"),
                              L("dienst.einmalig_einschalten_https_login")));

    const std::string weiterleitung = L("dienst.weiterleitung");
    const std::int64_t httpsPort = ort.httpsPort();
    const std::string https = std::to_string(httpsPort);
    // The serve status is read for the HTTPS port, but istUnser below compares against the service
    // port ort.port().
    const auto belegung = Dienst::serveBelegung(*programm, httpsPort, m);
    // A serve status that cannot be read is only a notice, so it does not count against the
    // verdict.
    if (!belegung) {
        liste.push_back({Art::hinweis, weiterleitung, L("dienst.stand_tailscale_serve_nicht"), {}});
    } else if (std::holds_alternative<Tailscale::Frei>(*belegung)) {
        liste.push_back(ok(weiterleitung, L("dienst.https_port_frei", {https})));
    } else if (Tailscale::istUnser(belegung, static_cast<int>(ort.port()))) {
        liste.push_back(ok(weiterleitung, L("dienst.https_port_tovan_dienst", {https})));
    } else if (const auto* w = std::get_if<Tailscale::Weiterleitung>(&*belegung)) {
        liste.push_back(fehlt(weiterleitung, L("dienst.https_port_zeigt_schon_2", {https, w->ziel}),
                              L("dienst.daneben_einrichten_einrichten_https")));
    } else {
        // Whatever is neither free, ours, nor a forwarding is read as Belegt and reported with its
        // description.
        const auto& b = std::get<Tailscale::Belegt>(*belegung);
        liste.push_back(fehlt(weiterleitung, L("dienst.https_port_belegt", {https, b.beschreibung}),
                              L("dienst.daneben_einrichten_einrichten_https_2")));
    }
}

std::string marker(Art art) {
    switch (art) {
    case Art::ok:
        return L("dienst.ok_2");
    case Art::fehlt:
        return L("dienst.fehlt");
    case Art::hinweis:
        return L("dienst.info");
    }
    // Returned for a value outside the enum, so the switch needs no default case.
    return "";
}

} // namespace

std::string dreiteilig(const std::optional<std::string>& version) {
    std::int64_t teile[3] = {0, 0, 0};
    if (version) {
        std::size_t i = 0;
        // At most three pieces are read. i may equal the size, so a trailing dot still yields an
        // empty piece: "14." gives 14.0.0. "14.2" stops after two pieces and gives "14.2.0".
        // "15.0.1-beta" keeps the leading "1" of its last piece.
        for (int n = 0; n < 3 && i <= version->size(); ++n) {
            auto j = version->find('.', i);
            if (j == std::string::npos) j = version->size();
            // The leading decimal digits of the piece; none (or too many) count as 0.
            const std::string stueck = version->substr(i, j - i);
            const auto ziffern = stueck.find_first_not_of("0123456789");
            teile[n] = Text::ganzzahl(stueck.substr(0, ziffern)).value_or(0);
            i = j + 1;
        }
    }
    return std::to_string(teile[0]) + "." + std::to_string(teile[1]) + "." +
           std::to_string(teile[2]);
}

std::vector<Punkt> punkte(const Ort& ort, const Maschine& m) {
    std::vector<Punkt> liste;
    liste.push_back(macos());
    liste.push_back(python(m));
    liste.push_back(tmux(m));
    liste.push_back(claude(m));
    liste.push_back(dienstPort(ort, m));
    // The order is fixed. vpnPunkte appends one point when it skips or fails early, two when the
    // client is not connected, and four otherwise.
    vpnPunkte(ort, m, liste);
    return liste;
}

void drucken(const std::vector<Punkt>& punkte) {
    if (punkte.empty()) return;
    std::size_t breite = 0;
    for (const auto& p : punkte)
        breite = std::max(breite, Text::zeichenAnzahl(p.name));
    // The extra column guarantees at least one blank of fill. With "macOS" (5) and "Tailscale"
    // (9), breite is 10: "macOS" gets 5 blanks and "Tailscale" gets 1, then the separating blank.
    breite += 1;
    for (const auto& p : punkte) {
        const std::size_t fuellung = breite - Text::zeichenAnzahl(p.name);
        Ausgabe::senke("  " + marker(p.art) + "  " + p.name + std::string(fuellung, ' ') + " " +
                       p.text);
        if (p.art == Art::fehlt && p.abhilfe)
            Ausgabe::senke(std::string(abhilfeEinzug + breite, ' ') + " → " + *p.abhilfe);
    }
}

std::int32_t befehl(const Ort& ort, const Maschine& m) {
    try {
        // The limits are checked before any output, so a refused location prints only the FEHLER
        // line.
        ort.pruefeGrenzen();
    } catch (const Fehler& f) {
        Ausgabe::senke("FEHLER " + f.description);
        return 2;
    }
    Ausgabe::senke(L("dienst.tovan_dienst_voraussetzungen"));
    const auto liste = punkte(ort, m);
    drucken(liste);
    // Only fehlt points count; a hinweis, such as a skipped VPN, leaves the verdict at 0.
    const auto fehlend = std::count_if(liste.begin(), liste.end(),
                                       [](const Punkt& p) { return p.art == Art::fehlt; });
    if (fehlend > 0) {
        Ausgabe::senke(L("dienst.punkte_fehlen", {static_cast<std::int64_t>(fehlend)}));
        return 1;
    }
    Ausgabe::senke(L("dienst.alles_da_weiter_einrichten", {Befehl::selbst()}));
    return 0;
}

} // namespace Pruefung
