#include "lifecycle/einrichten.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "lifecycle/agent.h"
#include "lifecycle/schritte.h"
#include "lifecycle/serve_abfrage.h"
#include "lifecycle/sperre.h"
#include "location/kopplung.h"
#include "location/selbst.h"
#include "platform/bundle.h"
#include "platform/einzeln.h"
#include "platform/files.h"
#include "platform/mitteilung.h"
#include "platform/plist.h"
#include "platform/system.h"
#include "platform/text.h"
#include "qr/qr.h"
#include "tools/lauf.h"
#include "tools/schreiben.h"
#include "tools/suche.h"
#include "vpn/tailscale.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Dienst {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t tokenLaenge = 32;
constexpr mode_t ordnerRechte = 0700;
// Folders made on the way to another: nobody but the user may write them, whatever the mask.
constexpr mode_t tokenRechte = 0600;
constexpr mode_t dateiRechte = 0644;

constexpr double kickstartZeit = 10.0;
constexpr double healthzZeit = 1.0;
constexpr double infoZeit = 3.0;
constexpr double zertifikatProbeZeit = 5.0;
// Opening the menu-bar application, and how long a running one may take to answer the
// show-window message.
constexpr double openZeit = 10.0;
constexpr int fensterAnfrageMs = 2000;
constexpr auto healthzTakt = 250ms;
constexpr auto zertifikatTakt = 2s;
// How many of the log's last lines a service that does not come up shows.
constexpr std::size_t logZeilen = 8;
// How much of the log's end is read for those lines (the log grows without bound).
constexpr std::size_t logEndeBytes = 64 * 1024;

constexpr const char* tokenPlatzhalter = "<token>";

// The result of a step: nothing to go on, or the exit status to end with.
using Ende = std::optional<std::int32_t>;

std::string zahl(std::int64_t n) {
    return std::to_string(n);
}

// An error of a file operation with the system's description of `nummer`.
Fehler dateiFehler(const std::string& pfad, int nummer) {
    return Fehler(kurz(pfad) + ": " + std::strerror(nummer));
}

// `istUnser` for a port that may lie outside the range of a TCP port.
bool istUnser(const std::optional<Tailscale::Belegung>& belegung, std::int64_t port) {
    if (port < INT_MIN || port > INT_MAX) return false;
    return Tailscale::istUnser(belegung, static_cast<int>(port));
}

// Creates the folder (and missing parents) with `rechte` for the last one; throws Fehler.
void ordnerAnlegen(const std::string& pfad, std::optional<mode_t> rechte) {
    try {
        Dateien::ordnerAnlegen(pfad, rechte);
    } catch (const Dateien::AnlegFehler& f) {
        throw dateiFehler(f.pfad, f.code().value());
    }
}

// One set-up run: the values the steps hand on to each other.
class Einrichtung {
  public:
    Einrichtung(const Ort& ort, bool trocken, bool ersetzen, bool fenster, const Maschine& m,
                const Fristen& fristen)
        : ort_(ort), trocken_(trocken), ersetzen_(ersetzen), fenster_(fenster), m_(m),
          fristen_(fristen), s_{trocken} {}

    std::int32_t laufen() {
        try {
            ort_.pruefeGrenzen();
        } catch (const Fehler& f) {
            s_.fehler(f);
            return 2;
        }
        s_.zeile(L(trocken_ ? "dienst.tovan_dienst_einrichten_trocken"
                            : "dienst.tovan_dienst_einrichten"));
        // Held to the end, so no removal or restart of this installation runs in between. A
        // dry run changes nothing and takes no lock.
        std::optional<Sperre::Gehalten> sperre;
        if (!trocken_) {
            try {
                sperre = vorgangSperren(ort_, m_);
            } catch (const Fehler& f) {
                s_.fehler(f);
                return 1;
            }
        }
        for (auto schritt :
             {&Einrichtung::voraussetzungen, &Einrichtung::dateien, &Einrichtung::autostart,
              &Einrichtung::dienstAntwortet, &Einrichtung::sichereAdresse}) {
            try {
                if (Ende ende = (this->*schritt)()) return *ende;
            } catch (const std::exception& e) {
                s_.fehler(e);
                return 1;
            }
        }
        return koppeln();
    }

  private:
    // Step 1: everything is examined before anything is changed.
    Ende voraussetzungen() {
        s_.kopf("dienst.1_6_voraussetzungen");
        python_ = Suche::python(m_);
        if (!python_ || !python_->passt) {
            s_.fehler(L("dienst.python3_ab_3_9"));
            return 1;
        }
        s_.ok(L("dienst.python3", {python_->version, python_->pfad}));
        tmux_ = Suche::finde("tmux");
        claude_ = Suche::finde("claude");
        if (tmux_)
            s_.ok(L("dienst.tmux", {kurz(*tmux_)}));
        else
            s_.hinweis(L("dienst.tmux_fehlt_brew_install"));
        if (claude_)
            s_.ok(L("dienst.claude", {kurz(*claude_)}));
        else
            s_.hinweis(L("dienst.claude_fehlt_curl_fssl"));

        quelle_ = serverQuelle();
        if (!quelle_) {
            s_.fehler(L("dienst.server_datei_fehlt_programm"));
            return 1;
        }
        if (!ort_.ordnerFrei()) {
            s_.fehler(L("dienst.ordner_nicht_leer_gehoert", {kurz(ort_.ordner)}));
            return 2;
        }

        // launchd is asked once here; step 3 decides from this answer.
        geladen_ = laufend(ort_, m_);
        if (const auto umgebung = ort_.agentUmgebung()) {
            if (auto it = umgebung->find("DASH_PORT"); it != umgebung->end())
                installierterPort_ = Text::ganzzahl(it->second);
        }
        port_ = ort_.port();
        lokal_ = lokaleAdresse(port_);
        httpsPort_ = ort_.httpsPort();
        // A port held by this installation's own running service is fine; held by anyone
        // else (another program, another user's process) it is taken.
        if (!m_.portFrei(port_) && !(geladen_ && geladen_->pid && installierterPort_ == port_ &&
                                     m_.portGehoert(port_, *geladen_->pid))) {
            s_.fehler(
                L("dienst.port_einem_anderen_programm", {zahl(port_), zahl(portVorschlag(port_))}));
            return 1;
        }
        s_.ok(L("dienst.port", {zahl(port_)}));

        if (ort_.ohneTailscale) {
            s_.hinweis(L("dienst.ohne_tailscale_probelauf_adresse", {lokal_}));
            adresse_ = lokal_;
            return std::nullopt;
        }
        vpn_ = Tailscale::cli();
        if (!vpn_) {
            s_.fehler(L("dienst.tailscale_fehlt_https_tailscale"));
            return 1;
        }
        const auto zustand = Tailscale::zustand(*vpn_, m_);
        if (!zustand || !zustand->laeuft) {
            s_.fehler(L("dienst.tailscale_nicht_verbunden_tailscale"));
            return 1;
        }
        if (!zustand->dns) {
            s_.fehler(L("dienst.kein_magicdns_name_https"));
            return 1;
        }
        const auto belegung = serveLesen();
        // A forwarding to the port the agent used so far counts as own too; step 5 moves it.
        const bool unser = istUnser(belegung, port_) ||
                           (installierterPort_ && istUnser(belegung, *installierterPort_));
        if (belegung) {
            if (const auto* w = std::get_if<Tailscale::Weiterleitung>(&*belegung)) {
                if (!unser && !ersetzen_) {
                    s_.fehler(L("dienst.https_port_zeigt_schon", {zahl(httpsPort_), w->ziel}) +
                              L("dienst.daneben_https_port_8443"));
                    return 1;
                }
            } else if (const auto* b = std::get_if<Tailscale::Belegt>(&*belegung)) {
                if (!ersetzen_) {
                    s_.fehler(
                        L("dienst.https_port_belegt_nicht", {zahl(httpsPort_), b->beschreibung}));
                    return 1;
                }
            }
        }
        s_.ok(L("dienst.tailscale_verbunden", {*zustand->dns}));
        adresse_ = Tailscale::adresse(*zustand->dns, static_cast<int>(httpsPort_));
        return std::nullopt;
    }

    // Step 2: data folder, service program, access token, marker.
    Ende dateien() {
        s_.kopf("dienst.2_6_dateien", {kurz(ort_.ordner)});
        if (!Dateien::existiert(ort_.ordner)) {
            if (trocken_) {
                s_.wuerde(L("dienst.ordner_anlegen_rechte_700"));
            } else {
                ordnerAnlegen(ort_.ordner, ordnerRechte);
                s_.ok(L("dienst.ordner_angelegt"));
            }
        }
        // What stands there now is still the user's alone (nobody slipped a folder in before
        // it was made); one that others may write is closed to them.
        ort_.pruefeBesitz();
        if (ort_.ordnerOffen()) {
            if (trocken_) {
                s_.wuerde(L("dienst.ordner_schliessen_700"));
            } else {
                ort_.ordnerSchliessen();
                s_.ok(L("dienst.ordner_geschlossen_700"));
            }
        }
        if (!trocken_) {
            // Temporary files of a run that was killed while writing.
            for (const char* name : {OrtKonstanten::dateiServer, OrtKonstanten::dateiToken,
                                     OrtKonstanten::dateiMarke, OrtKonstanten::dateiHttps})
                Dateien::verwaisteEntfernen(ort_.datei(name));
        }

        // The service program.
        errno = 0;
        const auto quellBytes = Dateien::lesen(*quelle_);
        if (!quellBytes)
            throw dateiFehler(*quelle_,
                              errno ? errno : (Dateien::istOrdner(*quelle_) ? EISDIR : EIO));
        const std::string ziel = ort_.datei(OrtKonstanten::dateiServer);
        if (Dateien::lesen(ziel) == quellBytes) {
            s_.ok("tovan-dienst.py unverändert");
        } else if (trocken_) {
            s_.wuerde("tovan-dienst.py kopieren (" +
                      zahl(static_cast<std::int64_t>(quellBytes->size())) + " Bytes, aus " +
                      kurz(*quelle_) + ")");
        } else {
            schreiben(Text::ersetzeUngueltiges(*quellBytes), ziel, dateiRechte);
            s_.ok("tovan-dienst.py kopiert");
            programmNeu_ = true;
        }

        // The access token; an existing one is never replaced, not even one that cannot serve.
        const std::string tokenDatei = ort_.datei(OrtKonstanten::dateiToken);
        const Ort::TokenDatei tokenZustand = ort_.tokenDatei();
        if (tokenZustand == Ort::TokenDatei::unbrauchbar) {
            s_.fehler(L("dienst.token_unbrauchbar", {Text::sichtbar(kurz(tokenDatei))}));
            return 1;
        }
        if (tokenZustand == Ort::TokenDatei::brauchbar) {
            // Only the file itself: token() refuses a link in its place.
            if (!trocken_) Dateien::rechteSetzen(tokenDatei, tokenRechte);
            s_.ok(L("dienst.token_vorhanden_bleibt_dashboard"));
        } else if (trocken_) {
            s_.wuerde(L("dienst.token_anlegen_32_zeichen"));
        } else {
            schreiben(neuerToken(tokenLaenge) + "\n", tokenDatei, tokenRechte);
            s_.ok(L("dienst.token_angelegt_dashboard_token"));
        }

        // The marker, rewritten silently when it holds anything else.
        const std::string marke = ort_.datei(OrtKonstanten::dateiMarke);
        if (lesen(marke) != ort_.label) {
            if (trocken_)
                s_.wuerde(L("dienst.kennzeichen_tovan_dienst_schreiben"));
            else
                schreiben(ort_.label + "\n", marke, dateiRechte);
        }
        return std::nullopt;
    }

    // Step 3: the agent's property list and loading the agent.
    Ende autostart() {
        s_.kopf("dienst.3_6_autostart_launchagent", {ort_.label});
        std::vector<std::string> werkzeuge;
        for (const auto& w : {tmux_, claude_, std::optional<std::string>(python_->pfad)})
            if (w) werkzeuge.push_back(*w);
        const std::string xml = Plist::alsXml(agentPlist(ort_, python_->pfad, port_, werkzeuge));
        if (xml.empty()) {
            s_.fehler(L("dienst.plist_laesst_sich_nicht"));
            return 1;
        }
        const std::string plist = ort_.plist();
        const bool unveraendert = Dateien::lesen(plist) == xml;
        if (unveraendert) {
            s_.ok(L("dienst.plist_unveraendert"));
        } else {
            const std::string text = L("dienst.schreiben_dash_port_dash",
                                       {kurz(plist), python_->pfad,
                                        kurz(ort_.datei(OrtKonstanten::dateiServer)), zahl(port_)});
            if (trocken_) {
                s_.wuerde(text);
            } else {
                ordnerAnlegen(Dateien::ordnerVon(plist), std::nullopt);
                Dateien::verwaisteEntfernen(plist);
                schreiben(Text::ersetzeUngueltiges(xml), plist, dateiRechte);
                s_.ok(L("dienst.plist_geschrieben"));
            }
        }

        const std::string domaene = benutzerDomaene();
        const std::string ziel = ort_.dienstZiel();
        if (!geladen_) {
            if (trocken_) {
                s_.wuerde(befehlText("launchctl", {"bootstrap", domaene, plist}));
            } else if (!laden(ort_, m_)) {
                s_.fehler(L("dienst.launchctl_bootstrap_schlug_fehl"));
                return 1;
            } else {
                s_.ok(L("dienst.geladen"));
            }
        } else if (unveraendert) {
            if (!programmNeu_ && geladen_->laeuft) {
                if (geladen_->pid)
                    s_.ok(L("dienst.laeuft_schon_pid", {zahl(*geladen_->pid)}));
                else
                    s_.ok(L("dienst.laeuft_schon"));
            } else if (trocken_) {
                s_.wuerde(befehlText("launchctl", {"kickstart", "-k", ziel}));
            } else {
                // Whether the service answers afterwards is step 4's question.
                m_.ausfuehren(System::pfad(System::launchctl), {"kickstart", "-k", ziel},
                              kickstartZeit);
                s_.ok(L("dienst.neu_gestartet"));
            }
        } else if (trocken_) {
            s_.wuerde(befehlText("launchctl", {"bootout", ziel}) + L("dienst.neu_laden"));
        } else {
            // While the old definition is still loaded a bootstrap would count as done, so a
            // failed unload ends the reload here.
            if (!ausladen(ort_, m_) || !laden(ort_, m_)) {
                s_.fehler(L("dienst.launchctl_bootstrap_schlug_fehl"));
                return 1;
            }
            s_.ok(L("dienst.neu_geladen"));
        }
        return std::nullopt;
    }

    // Step 4: the service is up and accepts the token.
    Ende dienstAntwortet() {
        s_.kopf("dienst.4_6_dienst_antwortet");
        if (trocken_) {
            s_.wuerde(L("dienst.warten_healthz_api_info", {lokal_}));
            return std::nullopt;
        }
        const std::string healthz = lokal_ + "/healthz";
        // Who answers "/healthz": nobody, a process other than the agent's, or the agent's own
        // process (`pid`), the only one the token may go to.
        enum class Bereit { nein, fremd, eigen };
        std::optional<std::int32_t> pid;
        auto bereit = [&] {
            const auto a = m_.holen(healthz, std::nullopt, healthzZeit);
            if (!a || a->code != 200) return Bereit::nein;
            const auto jetzt = laufend(ort_, m_);
            pid = jetzt ? jetzt->pid : std::nullopt;
            return pid && m_.portGehoert(port_, *pid) ? Bereit::eigen : Bereit::fremd;
        };
        const auto frist = m_.jetzt() + fristen_.dienst;
        Bereit b = bereit();
        while (b != Bereit::eigen) {
            m_.schlafen(healthzTakt);
            if (m_.jetzt() >= frist) break;
            b = bereit();
        }
        if (b != Bereit::eigen) b = bereit(); // one last probe after the deadline
        if (b == Bereit::fremd) {
            s_.fehler(
                L("dienst.port_einem_anderen_programm", {zahl(port_), zahl(portVorschlag(port_))}));
            return 1;
        }
        if (b == Bereit::nein) {
            const std::string log = ort_.datei(OrtKonstanten::dateiLog);
            s_.fehler(L("dienst.dienst_antwortet_nicht_protokoll", {lokal_, kurz(log)}));
            if (auto text = Dateien::ende(log, logEndeBytes)) {
                // A cut first line is not shown; the lines may hold what a request carried,
                // so control characters never reach the terminal.
                if (text->size() == logEndeBytes) {
                    const auto umbruch = text->find('\n');
                    text->erase(0, umbruch == std::string::npos ? text->size() : umbruch + 1);
                }
                auto zeilen = Text::teilen(Text::trimmen(*text), "\n");
                for (auto& z : zeilen)
                    z = Text::sichtbar(z);
                const std::size_t ab = zeilen.size() > logZeilen ? zeilen.size() - logZeilen : 0;
                for (std::size_t i = ab; i < zeilen.size(); ++i)
                    s_.zeile("    " + zeilen[i]);
            }
            return 1;
        }
        const std::string token = ort_.token().value_or("");
        const auto info = m_.holen(lokal_ + "/api/info", token, infoZeit, pid);
        if (!info || info->code != 200) {
            s_.fehler("/api/info lehnt den Token ab");
            return 1;
        }
        s_.ok(L("dienst.antwortet_pid", {lokal_, zahl(*pid)}));
        return std::nullopt;
    }

    // Step 5: the forwarding, the address file and the certificate.
    Ende sichereAdresse() {
        s_.kopf("dienst.5_6_sichere_adresse");
        if (!vpn_) {
            s_.ok(L("dienst.uebersprungen_ohne_tailscale"));
        } else if (Ende ende = weiterleiten()) {
            return ende;
        }

        const std::string datei = ort_.datei(OrtKonstanten::dateiHttps);
        if (lesen(datei) == adresse_) {
            s_.ok(L("dienst.dashboard_https_unveraendert", {adresse_}));
        } else if (trocken_) {
            s_.wuerde(L("dienst.dashboard_https_schreiben", {adresse_}));
            return std::nullopt;
        } else {
            schreiben(adresse_ + "\n", datei, dateiRechte);
            s_.ok(L("dienst.dashboard_https", {adresse_}));
        }
        if (vpn_ && !trocken_) zertifikatAbwarten();
        return std::nullopt;
    }

    Ende weiterleiten() {
        const auto args =
            Tailscale::serveArgs(static_cast<int>(httpsPort_), static_cast<int>(port_));
        if (istUnser(serveLesen(), port_)) {
            s_.ok(L("dienst.tailscale_serve_leitet_schon", {adresse_, lokal_}));
            return std::nullopt;
        }
        if (trocken_) {
            s_.wuerde(befehlText(kurz(*vpn_), args));
            return std::nullopt;
        }
        const ServeErgebnis ergebnis =
            serveEin(*vpn_, args, m_, fristen_.serve, fristen_.serveNachLink);
        if (std::holds_alternative<Ok>(ergebnis)) {
            if (!istUnser(serveLesen(), port_)) {
                s_.fehler(L("dienst.tailscale_serve_zeigt_nicht", {lokal_}));
                return 1;
            }
            s_.ok(L("dienst.tailscale_serve", {adresse_, lokal_}));
            return std::nullopt;
        }
        if (const auto* f = std::get_if<Fehlgeschlagen>(&ergebnis)) {
            s_.fehler(L("dienst.tailscale_serve_schlug_fehl", {f->text}));
            return 1;
        }
        const auto& link = std::get<Freischalten>(ergebnis).link;
        s_.fehler(L("dienst.https_tailnet_noch_nicht"));
        s_.zeile(L("dienst.einmalig_freischalten",
                   {link ? *link
                         : "https://" + std::string(Tailscale::anmeldeHost) +
                               "/admin/dns → HTTPS Certificates"}));
        s_.zeile(L("dienst.danach_erneut_einrichten", {Befehl::selbst()}));
        return 3;
    }

    // The first request to a new HTTPS name makes the VPN fetch its certificate.
    void zertifikatAbwarten() {
        s_.zeile(L("dienst.zertifikat_pruefen_beim_ersten"));
        const std::string url = adresse_ + "/healthz";
        auto antwortet = [&] {
            const auto a = m_.holen(url, std::nullopt, zertifikatProbeZeit);
            return a && a->code == 200;
        };
        const auto frist = m_.jetzt() + fristen_.zertifikat;
        bool ja = antwortet();
        while (!ja) {
            m_.schlafen(zertifikatTakt);
            if (m_.jetzt() >= frist) break;
            ja = antwortet();
        }
        if (!ja) ja = antwortet(); // one last probe after the deadline
        if (ja)
            s_.ok(L("dienst.antwortet", {adresse_}));
        else
            s_.hinweis(L("dienst.antwortet_noch_nicht_1", {adresse_}));
    }

    // Step 6: the pairing link and QR code.
    std::int32_t koppeln() {
        s_.kopf("dienst.6_6_iphone_koppeln");
        const std::string token = ort_.token().value_or(trocken_ ? tokenPlatzhalter : "");
        const std::string link = token == tokenPlatzhalter
                                     ? Kopplung::trimmen(adresse_) + "/?t=" + tokenPlatzhalter
                                     : Kopplung::link(adresse_, token);
        s_.zeile(L("dienst.link") + link);
        if (trocken_) {
            // A dry run never puts a real token into the QR content.
            const std::string platzhalter = token.rfind('<', 0) == 0 ? "TOKEN" : "…";
            s_.zeile(L("dienst.trocken_qr", {Kopplung::qrInhalt(adresse_, platzhalter)}));
            s_.zeile(L("dienst.trocken_fertig_nichts_geaendert"));
            return 0;
        }
        s_.zeile(L("dienst.tovan_app_mac_koppeln"));
        s_.zeile("");
        if (!Ausgabe::ohneQR)
            for (const auto& zeile :
                 QR::terminal(Kopplung::qrInhalt(adresse_, token), std::nullopt))
                s_.zeile(zeile);
        if (fenster_ && ort_.istStandard()) fensterZeigen(m_);
        s_.zeile(L("dienst.fertig_tovan_dienst_laeuft"));
        return 0;
    }

    // How the serve configuration occupies the HTTPS port; absent when it cannot be read.
    std::optional<Tailscale::Belegung> serveLesen() { return serveBelegung(*vpn_, httpsPort_, m_); }

    const Ort& ort_;
    const bool trocken_;
    const bool ersetzen_;
    const bool fenster_;
    const Maschine& m_;
    const Fristen fristen_;
    const Schritte s_;

    std::optional<Suche::Python> python_;
    std::optional<std::string> tmux_, claude_, quelle_;
    std::optional<Geladen> geladen_;
    std::optional<std::int64_t> installierterPort_;
    std::int64_t port_ = 0;
    std::int64_t httpsPort_ = 0;
    std::string lokal_;
    std::optional<std::string> vpn_;
    std::string adresse_;
    bool programmNeu_ = false;
};

} // namespace

std::int32_t einrichten(const Ort& ort, bool trocken, bool ersetzen, bool fenster,
                        const Maschine& m, const Fristen& fristen) {
    return Einrichtung(ort, trocken, ersetzen, fenster, m, fristen).laufen();
}

void fensterZeigen(const Maschine& m) {
    fensterZeigen(Bundle::prozess(), m);
}

void fensterZeigen(const Bundle::Info& bundle, const Maschine& m) {
    // Only the program inside its own application bundle can show the window.
    if (!bundle.bundlePfad || bundle.kennung != OrtKonstanten::standardLabel) return;
    if (Einzeln::fensterAnfordern(fensterAnfrageMs)) {
        // An instance runs (the socket answers; a distributed notification has no receipt).
        // Where the system has distributed notifications, the request goes out as one, and
        // every running instance shows its window.
        Mitteilung::senden(Mitteilung::fenster);
        return;
    }
    // No instance took it (or this user has no safe socket folder): start the application,
    // which opens its pairing window because of "--fenster". What the start gives is not shown.
    if (System::appsUeberOpen())
        m.ausfuehren(System::pfad(System::open), {*bundle.bundlePfad, "--args", "--fenster"},
                     openZeit);
    else
        m.loslassen(bundle.ausfuehrbar, {"--fenster"});
}

} // namespace Dienst
