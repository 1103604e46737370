/*
 * Runs the service's self-test as a fixed sequence of cases: pairing content and link, token
 * generation, the QR raster and its renderings, Tailscale serve configurations and arguments, the
 * limits of the installation location, and the launch agent's property list. Each case reports
 * through `pruefe`, which prints an "ok" or "FEHLER" line and increments the shared counter
 * `fehler`. `laufen` compares the counter before and after the run, so a second run in the same
 * process counts only its own failures. `fall` runs each check through `sicher`, so an exception
 * fails that one case instead of aborting the run. `QRQuellen` supplies the raster and image
 * functions; `laufen()` passes the real ones.
 */
#include "selftest/selbsttest.h"

#include "cli/meldungen.h"
#include "lifecycle/agent.h"
#include "location/kopplung.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/url.h"
#include "vpn/tailscale.h"

#include <exception>
#include <map>
#include <regex>
#include <set>
#include <vector>

namespace Selbsttest {

// Never reset: each run works on the difference between its start and end values.
std::int64_t fehler = 0;

namespace {

constexpr const char* prefixOk = "  ok     ";
constexpr const char* prefixFehler = "  FEHLER ";
constexpr const char* kopfzeile = "Selbsttest Tovan-Dienst";
constexpr const char* allesGruen = "Alles grün.";
constexpr const char* mal = "×"; // U+00D7

// Test data: an address on a MagicDNS host (34 characters), the same with a trailing "/", an
// address with a short host and port 8443 (22 characters), and two tokens.
const std::string hostA1 = "studio-mac.tail4f7e.ts.net";
const std::string a1 = "https://" + hostA1;
const std::string a2 = a1 + "/";
const std::string hostA3 = "m.ts.net";
// The port and trailing slash let case 2 show that the port survives percent-encoded and the final
// "/" is dropped.
const std::string a3 = "https://" + hostA3 + ":8443/";
const std::string k1 = "aB3x9";
const std::string k2 = "Q";

// Serve configurations and the client's enable prompt.
const std::string c1 = R"({"TCP":{"443":{"HTTPS":true}},"Web":{")" + hostA1 +
                       R"(:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8484"}}}}})";
// Proxies to the service's own port 8490 via "localhost" with a trailing "/", the spelling case 17
// must still accept as ours.
const std::string c2 =
    R"({"Web":{"mini.tail4f7e.ts.net:443":{"Handlers":{"/":{"Proxy":"http://localhost:8490/"}}}}})";
// A raw TCP forward on 443 with no web handler, which case 18 expects to count as occupied.
const std::string tcpWeiterleitung = R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})";
const std::string freischaltLinkText =
    "https://" + std::string(Tailscale::anmeldeHost) + "/f/serve?node=abc123";
// Mimics the client's indented enable prompt, from which `freischaltLink` must extract exactly the
// link.
const std::string f = "To enable, visit:\n\n         " + freischaltLinkText + "\n";

constexpr std::int64_t tokenLaenge = 32;
constexpr std::size_t tokenAnzahl = 200;
constexpr const char* qrStufe = "M";
constexpr std::int64_t bildModul = 12;
constexpr std::int64_t bildRand = 4;
constexpr std::int64_t terminalRand = 2;
constexpr std::int64_t suchmusterSeite = 7;
// Case 8 requires a side greater than this, i.e. at least 21.
constexpr std::int64_t kleinsterRaster = 20;
constexpr std::int64_t versionsSchritt = 4; // QR sides are 17 + 4 × version

constexpr std::int64_t eigenerPort = 8490;
// The port `c1` forwards to, also refused as a wish in case 22.
constexpr std::int64_t nachbarPort = 8484;
constexpr std::int64_t probePort = 8591;
constexpr int httpsStandard = 443;
constexpr int httpsDaneben = 8443;
const std::string probeLabel = "de.kestrum.tovan.dienst.probe";
const std::string privatesLabel = "de.kestrum.sorvel.dashboard";
const std::string privaterOrdner = ".sorvel";
const std::string python = "/usr/bin/python3";
// Case 29 expects the folder of the second tool to appear in the agent's PATH.
const std::vector<std::string> werkzeuge = {"/opt/homebrew/bin/tmux", "/Users/x/.local/bin/claude"};

// The check's result; a check that raises has failed.
bool sicher(const std::function<bool()>& pruefung) {
    // Every exception type is swallowed, not just std::exception, so nothing escapes a case.
    try {
        return pruefung();
    } catch (...) {
        return false;
    }
}

void fall(const std::string& name, const std::function<bool()>& pruefung) {
    pruefe(sicher(pruefung), name);
}

// True when the location's limits hold; a raised error counts as a refusal.
bool erlaubt(const Ort& ort) {
    // Only the absence of an exception counts as allowed.
    try {
        ort.pruefeGrenzen();
        return true;
    } catch (...) {
        return false;
    }
}

bool istAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A coloured terminal line without its escape sequences and with the glyphs swapped, so that
// it reads like the plain line of the same modules.
std::string wieOhneFarbe(const std::string& zeile) {
    // Removes SGR sequences, ESC "[" followed by digits and semicolons and "m", i.e. the colour
    // start and reset.
    static const std::regex sequenz("\x1B\\[[0-9;]*m");
    const std::string ohne = std::regex_replace(zeile, sequenz, "");
    // Colour mode draws dark modules and plain mode draws light ones. Inverting each cell
    // therefore swaps full with blank and upper half with lower half.
    static const std::map<std::string, std::string> tausch = {
        {"█", " "}, {" ", "█"}, {"▀", "▄"}, {"▄", "▀"}};
    std::string aus;
    for (const std::string& z : Text::zeichen(ohne)) {
        auto t = tausch.find(z);
        aus += t == tausch.end() ? z : t->second;
    }
    return aus;
}

// A text-to-text dictionary; anything else is empty.
std::map<std::string, std::string> textDict(const Plist::Wert::Dict& liste,
                                            const std::string& schluessel) {
    auto e = liste.find(schluessel);
    // A missing key or a non-dictionary value gives an empty map, so the cases reading it fail
    // instead of throwing.
    if (e == liste.end() || !e->second.dict()) return {};
    std::map<std::string, std::string> aus;
    for (const auto& [name, wert] : *e->second.dict()) {
        // One non-text entry empties the whole result; a partial map is never returned.
        if (!wert.text()) return {};
        aus.emplace(name, *wert.text());
    }
    return aus;
}

// The cases 7 to 12 on one raster of the pairing content for a fresh token.
void qrFaelle(const QRQuellen& quellen) {
    std::string inhalt;
    std::optional<QR::Raster> raster;
    try {
        // If the content or raster cannot be made, a single "QR-Raster" failure is reported and
        // the remaining QR cases are not run at all.
        inhalt = Kopplung::qrInhalt(a1, neuerToken(tokenLaenge));
        if (quellen.raster) raster = quellen.raster(inhalt, qrStufe);
    } catch (...) {
        raster.reset();
    }
    if (!raster) {
        pruefe(false, "QR-Raster");
        return;
    }
    const QR::Raster& r = *raster;
    const std::int64_t n = r.groesse;
    const std::string seite = std::to_string(n);

    // The side must have a real version's shape, e.g. 25 passes, 24 or 23 does not.
    pruefe(n > kleinsterRaster && n % versionsSchritt == 1,
           "QR-Raster " + seite + mal + seite + " Module");

    fall("Suchmuster oben links, oben rechts, unten links (nicht gespiegelt)", [&] {
        // The offset where the right and bottom finder patterns start, e.g. 18 for a side of 25. A
        // flipped raster would carry a pattern at the bottom-right corner instead.
        const std::int64_t rand = n - suchmusterSeite;
        return suchmuster(0, 0, n, r) && suchmuster(rand, 0, n, r) && suchmuster(0, rand, n, r) &&
               !suchmuster(rand, rand, n, r);
    });

    std::optional<Bild> bild;
    try {
        // A missing image source counts like a failed image: one "QR-Bild" failure and no decode
        // case.
        if (quellen.bild) bild = quellen.bild(r, bildModul, bildRand);
    } catch (...) {
        bild.reset();
    }
    if (!bild)
        pruefe(false, "QR-Bild");
    else
        fall("QR-Bild lesbar, Inhalt gleich", [&] { return QR::lesen(*bild) == inhalt; });

    std::vector<std::string> schlicht;
    try {
        // On an exception the lines stay empty, so the following three cases fail.
        schlicht = QR::zeilen(r, false, terminalRand);
    } catch (...) {
        schlicht.clear();
    }

    fall("Terminal-Text (ohne Farbe) ergibt dasselbe Raster", [&] {
        auto zurueck = QR::ausZeilen(schlicht, terminalRand);
        // The round trip must give back the same side and every module unchanged.
        return zurueck && zurueck->groesse == r.groesse && zurueck->dunkel == r.dunkel;
    });

    const std::int64_t w = n + 2 * terminalRand;
    const auto z = static_cast<std::int64_t>(schlicht.size());
    fall("Terminal-Text " + std::to_string(w) + mal + std::to_string(z) + " Zeichen", [&] {
        if (z != (w + 1) / 2) return false;
        for (const std::string& zeile : schlicht)
            if (static_cast<std::int64_t>(Text::zeichenAnzahl(zeile)) != w) return false;
        return true;
    });

    fall("Terminal-Text mit Farbe passt zu ohne Farbe", [&] {
        const auto farbig = QR::zeilen(r, true, terminalRand);
        if (farbig.size() != schlicht.size() || farbig.empty()) return false;
        // The last line holds only one module row, which the glyph swap cannot map between the two
        // modes, so it is left out of the comparison.
        for (std::size_t i = 0; i + 1 < farbig.size(); ++i)
            if (wieOhneFarbe(farbig[i]) != schlicht[i]) return false;
        return true;
    });
}

} // namespace

void pruefe(bool ok, const std::string& name) {
    // Every case goes through here, whether run by `fall` or reported directly.
    Ausgabe::senke((ok ? prefixOk : prefixFehler) + name);
    if (!ok) ++fehler;
}

// Checks for a finder pattern at (x, y): the full 7 × 7 outline dark, the module one step inside
// the corner light, and the centre (x + 3, y + 3) dark. Modules outside the n × n matrix or past
// the vector's end count as light.
bool suchmuster(std::int64_t x, std::int64_t y, std::int64_t n, const QR::Raster& raster) {
    auto innen = [&](std::int64_t c, std::int64_t r) {
        return c >= 0 && r >= 0 && c < n && r < n &&
               static_cast<std::size_t>(r * n + c) < raster.dunkel.size();
    };
    auto dunkel = [&](std::int64_t c, std::int64_t r) {
        return innen(c, r) && raster.dunkel[static_cast<std::size_t>(r * n + c)];
    };
    const std::int64_t kante = suchmusterSeite - 1;
    for (std::int64_t i = 0; i < suchmusterSeite; ++i)
        if (!dunkel(x + i, y) || !dunkel(x + i, y + kante) || !dunkel(x, y + i) ||
            !dunkel(x + kante, y + i))
            return false;
    if (innen(x + 1, y + 1) && dunkel(x + 1, y + 1)) return false;
    return dunkel(x + 3, y + 3);
}

std::int32_t laufen() {
    return laufen(QRQuellen{QR::raster, QR::bild});
}

std::int32_t laufen(const QRQuellen& quellen) {
    // Failures are counted from here, so earlier runs in the process do not affect this run's
    // result.
    const std::int64_t vorher = fehler;
    Ausgabe::senke(kopfzeile);

    // 1–4: pairing content and link.
    fall("QR-Inhalt prozentkodiert", [] {
        // The address is percent-encoded as the "u" item and the token follows as "t".
        return Kopplung::qrInhalt(a1, k1) ==
               "tovan-app://koppeln?u=https%3A%2F%2F" + hostA1 + "&t=" + k1;
    });
    fall("QR-Inhalt mit Port, ohne Schrägstrich am Ende", [] {
        return Kopplung::qrInhalt(a3, k2) ==
               "tovan-app://koppeln?u=https%3A%2F%2F" + hostA3 + "%3A8443&t=" + k2;
    });
    fall("Link https://<host>/?t=<token>",
         [] { return Kopplung::link(a2, k1) == a1 + "/?t=" + k1; });
    fall("QR-Inhalt zurückgelesen wie die App", [] {
        // Parsed the way the app parses it. Query items come back percent-decoded, so "u" must
        // equal the plain address again.
        const auto teile = Url::zerlegen(Kopplung::qrInhalt(a1, k1));
        if (!teile || teile->schema != "tovan-app" || teile->host != "koppeln") return false;
        const Url::Abfrageteil* u = teile->teil("u");
        const Url::Abfrageteil* t = teile->teil("t");
        return u && t && u->wert == a1 && t->wert == k1;
    });

    // 5–6: tokens.
    std::vector<std::string> tokens;
    try {
        // A draw that throws clears the list, so cases 5 and 6 both fail rather than testing a
        // partial set.
        for (std::size_t i = 0; i < tokenAnzahl; ++i)
            tokens.push_back(neuerToken(tokenLaenge));
    } catch (...) {
        tokens.clear();
    }
    fall("Token 32 Zeichen A-Za-z0-9", [&] {
        if (tokens.size() != tokenAnzahl) return false;
        for (const std::string& t : tokens) {
            if (static_cast<std::int64_t>(t.size()) != tokenLaenge) return false;
            for (char c : t)
                if (!istAlnum(c)) return false;
        }
        return true;
    });
    fall("Token verschieden",
         [&] { return std::set<std::string>(tokens.begin(), tokens.end()).size() == tokenAnzahl; });

    // 7–12: QR raster and renderings.
    qrFaelle(quellen);

    // 13–20: serve configuration and argument lists.
    std::optional<Tailscale::Belegung> c1Belegung;
    try {
        c1Belegung = Tailscale::deuten(c1, httpsStandard);
    } catch (...) {
        c1Belegung.reset();
    }
    fall("Weiterleitung 443 → 8484 erkannt", [&] {
        return c1Belegung == Tailscale::Belegung(Tailscale::Weiterleitung{
                                 "http://127.0.0.1:" + std::to_string(nachbarPort)});
    });
    fall("fremde Weiterleitung ist nicht unsere",
         [&] { return !Tailscale::istUnser(c1Belegung, eigenerPort); });
    fall("Port 8443 daneben frei", [] {
        // `c1` only configures 443, so the neighbouring HTTPS port must read as free.
        auto b = Tailscale::deuten(c1, httpsDaneben);
        return b && std::holds_alternative<Tailscale::Frei>(*b);
    });
    fall("leere Konfiguration = frei", [] {
        // An empty output and an empty JSON object must both mean nothing is served.
        auto leer = Tailscale::deuten("", httpsStandard);
        auto klammern = Tailscale::deuten("{}", httpsStandard);
        return leer && std::holds_alternative<Tailscale::Frei>(*leer) && klammern &&
               std::holds_alternative<Tailscale::Frei>(*klammern);
    });
    fall("eigene Weiterleitung erkannt (localhost, /)",
         [] { return Tailscale::istUnser(Tailscale::deuten(c2, httpsStandard), eigenerPort); });
    fall("TCP-Weiterleitung = belegt", [] {
        auto b = Tailscale::deuten(tcpWeiterleitung, httpsStandard);
        return b && std::holds_alternative<Tailscale::Belegt>(*b);
    });
    fall("Freischalt-Link erkannt",
         [] { return Tailscale::freischaltLink(f) == freischaltLinkText; });
    fall("serve-Befehl", [] {
        return Tailscale::serveArgs(httpsStandard, eigenerPort) ==
               std::vector<std::string>{"serve", "--bg", "--yes", "--https=443",
                                        "http://127.0.0.1:8490"};
    });

    // 21–26: limits of the installation location.
    fall("privates Label abgelehnt", [] {
        // Case 26 expects a default Ort to pass, so each rejection in 21 to 24 is due to the one
        // field set.
        Ort ort;
        ort.label = privatesLabel;
        return !erlaubt(ort);
    });
    fall("Port 8484 abgelehnt", [] {
        Ort ort;
        ort.portWunsch = nachbarPort;
        return !erlaubt(ort);
    });
    fall("Ordner ~/.sorvel abgelehnt", [] {
        Ort ort;
        ort.ordner = Dateien::verbinde(System::heimOrdner(), privaterOrdner);
        return !erlaubt(ort);
    });
    fall("Home als Ordner abgelehnt", [] {
        Ort ort;
        ort.ordner = System::heimOrdner();
        return !erlaubt(ort);
    });
    fall("Probe-Label und Port 8591 erlaubt", [] {
        Ort ort;
        ort.label = probeLabel;
        ort.portWunsch = probePort;
        return erlaubt(ort);
    });
    fall("Standard erlaubt", [] { return erlaubt(Ort()); });

    // 27–30: the agent's property list.
    Ort plistOrt;
    Plist::Wert::Dict plist;
    try {
        // The port wish is set on the location too, so the plist's DASH_PORT can be checked
        // against 8490.
        plistOrt.portWunsch = eigenerPort;
        plist = Dienst::agentPlist(plistOrt, python, eigenerPort, werkzeuge);
    } catch (...) {
        plist.clear();
    }
    // Empty when the plist could not be built or the key is missing or malformed, which fails the
    // environment cases.
    const auto umgebung = textDict(plist, "EnvironmentVariables");
    auto text = [&](const std::map<std::string, std::string>& m, const std::string& k) {
        auto e = m.find(k);
        return e == m.end() ? std::string() : e->second;
    };
    fall("plist startet /usr/bin/python3 tovan-dienst.py", [&] {
        auto e = plist.find("ProgramArguments");
        if (e == plist.end() || !e->second.liste()) return false;
        std::vector<std::string> argumente;
        for (const Plist::Wert& w : *e->second.liste()) {
            if (!w.text()) return false;
            argumente.push_back(*w.text());
        }
        // Exactly two arguments: the interpreter and the server script inside the location's
        // folder.
        return argumente ==
               std::vector<std::string>{python, plistOrt.datei(OrtKonstanten::dateiServer)};
    });
    fall("plist-Umgebung", [&] {
        // Each key is tested with `contains` before `at`, so a missing key is a plain false.
        return umgebung.contains("DASH_PORT") && umgebung.at("DASH_PORT") == "8490" &&
               umgebung.contains("DASH_BIND") && umgebung.at("DASH_BIND") == "127.0.0.1" &&
               umgebung.contains("TOVAN_DIENST_DIR") &&
               umgebung.at("TOVAN_DIENST_DIR") == plistOrt.ordner;
    });
    fall("PATH mit Homebrew und claude", [&] {
        const std::string pfad = text(umgebung, "PATH");
        // PATH must begin with the Homebrew and /usr/local folders and contain the folder of the
        // claude tool from `werkzeuge`.
        return pfad.starts_with("/opt/homebrew/bin:/usr/local/bin:") &&
               pfad.find("/Users/x/.local/bin") != std::string::npos;
    });
    fall("KeepAlive, ProcessType Interactive", [&] {
        auto keep = plist.find("KeepAlive");
        auto art = plist.find("ProcessType");
        // KeepAlive must be a boolean that is true, not just present.
        return keep != plist.end() && keep->second.bool_() && *keep->second.bool_() &&
               art != plist.end() && art->second.text() && *art->second.text() == "Interactive";
    });

    const std::int64_t anzahl = fehler - vorher;
    Ausgabe::senke(anzahl == 0 ? std::string(allesGruen) : std::to_string(anzahl) + " Fehler.");
    // The exit code is 0 only when this run added no failure; the count is printed either way.
    return anzahl == 0 ? 0 : 1;
}

} // namespace Selbsttest
