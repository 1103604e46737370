#include "vpn/tailscale.h"

#include "cli/meldungen.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tools/lauf.h"
#include "tools/suche.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

namespace Tailscale {

namespace {

using json = nlohmann::json;

// True when brackets outside strings nest deeper than jsonTiefeGrenze. Checked before parsing
// so that no reader (or anyone walking the result later) meets unbounded nesting.
bool zuTief(std::string_view text) {
    int tiefe = 0;
    bool inText = false;
    bool maskiert = false;
    for (char c : text) {
        if (inText) {
            if (maskiert)
                maskiert = false;
            else if (c == '\\')
                maskiert = true;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++tiefe > jsonTiefeGrenze) return true;
        } else if ((c == ']' || c == '}') && tiefe > 0) {
            --tiefe;
        }
    }
    return false;
}

// The text parsed as JSON when its top level is an object; absent otherwise. Never throws.
std::optional<json> objektLesen(std::string_view text) {
    if (zuTief(text)) return std::nullopt;
    json wert = json::parse(text.begin(), text.end(), nullptr, false);
    if (wert.is_discarded() || !wert.is_object()) return std::nullopt;
    return wert;
}

// The member `schluessel` of `objekt` when it is a non-empty object (an empty one counts as
// missing); nullptr otherwise.
const json* unterobjekt(const json& objekt, const std::string& schluessel) {
    if (!objekt.is_object()) return nullptr;
    auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_object() || it->empty()) return nullptr;
    return &*it;
}

// The member `schluessel` of `objekt` when it is a string.
std::optional<std::string> textMitglied(const json& objekt, const std::string& schluessel) {
    if (!objekt.is_object()) return std::nullopt;
    auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The member `schluessel` of `objekt` when it is a boolean.
std::optional<bool> wahrheitMitglied(const json& objekt, const std::string& schluessel) {
    if (!objekt.is_object()) return std::nullopt;
    auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The first non-empty piece of `version` split at "-"; "" when there is none.
std::string versionOhneZusatz(const std::string& version) {
    const auto teile = Text::teilen(version, "-");
    return teile.empty() ? std::string() : teile.front();
}

bool endetMit(std::string_view text, std::string_view ende) {
    return text.size() >= ende.size() && text.substr(text.size() - ende.size()) == ende;
}

// Lower case, "localhost" as 127.0.0.1, no trailing "/": the form in which proxy targets are
// compared.
std::string zielNormal(std::string ziel) {
    std::transform(ziel.begin(), ziel.end(), ziel.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    static constexpr std::string_view lokal = "localhost";
    static constexpr std::string_view schleife = "127.0.0.1";
    std::string ergebnis;
    std::size_t pos = 0;
    for (;;) {
        std::size_t treffer = ziel.find(lokal, pos);
        if (treffer == std::string::npos) break;
        ergebnis.append(ziel, pos, treffer - pos);
        ergebnis += schleife;
        pos = treffer + lokal.size();
    }
    ergebnis.append(ziel, pos, std::string::npos);
    while (!ergebnis.empty() && ergebnis.back() == '/')
        ergebnis.pop_back();
    return ergebnis;
}

// "https://" + the login host with its dots escaped + "/": where an enable link begins. The
// rest of the link (characters that are neither white space nor a quote) is taken by
// freischaltLink character by character: a repeated group in std::regex recurses once per
// character and overflows the stack on very long links, and its white space is ASCII only.
const std::regex& linkAnfang() {
    static const std::regex muster = [] {
        std::string text = "https://";
        for (char c : anmeldeHost) {
            if (c == '.') text += '\\';
            text += c;
        }
        text += "/";
        return std::regex(text);
    }();
    return muster;
}

// Whether a link goes on with `c`: anything but white space, control characters and the two
// quotes.
bool imLink(char32_t c) {
    return c != U'"' && c != U'\'' && !Text::istLeerraum(c) && !Text::istSteuerzeichen(c);
}

} // namespace

std::optional<std::string> cli() {
    std::string imBuendel = System::pfad(System::tailscaleApp);
    if (Dateien::istAusfuehrbar(imBuendel)) return imBuendel;
    return Suche::finde("tailscale");
}

std::optional<Zustand> zustand(const std::string& programm, const Maschine& m) {
    Lauf lauf = m.ausfuehren(programm, {"status", "--json"}, statusZeit);
    return zustandAus(lauf.ausgabe);
}

std::optional<Zustand> zustandAus(std::string_view text) {
    auto wurzel = objektLesen(text);
    if (!wurzel) return std::nullopt;
    Zustand z;
    z.backend = textMitglied(*wurzel, "BackendState").value_or("");
    z.laeuft = z.backend == "Running";
    if (auto version = textMitglied(*wurzel, "Version")) z.version = versionOhneZusatz(*version);
    if (const json* selbst = unterobjekt(*wurzel, "Self")) {
        if (auto name = textMitglied(*selbst, "DNSName")) {
            if (!name->empty() && name->back() == '.') name->pop_back();
            // The name goes to the terminal, into the address file and into the pairing link:
            // anything but a host name counts as no name at all.
            if (Url::istHostname(*name)) z.dns = *name;
        }
    }
    std::optional<bool> magic;
    if (const json* netz = unterobjekt(*wurzel, "CurrentTailnet"))
        magic = wahrheitMitglied(*netz, "MagicDNSEnabled");
    z.magicDNS = magic.value_or(z.dns.has_value());
    auto domains = wurzel->find("CertDomains");
    z.zertifikate =
        domains != wurzel->end() && domains->is_array() && !domains->empty() &&
        std::all_of(domains->begin(), domains->end(), [](const json& d) { return d.is_string(); });
    return z;
}

std::optional<Belegung> deuten(std::string_view text, int httpsPort) {
    if (text.empty()) text = "{}";
    auto wurzel = objektLesen(text);
    if (!wurzel) return std::nullopt;
    if (wurzel->empty()) return Frei{};

    const std::string port = std::to_string(httpsPort);

    // A raw TCP forward on the port wins over any web site on it.
    if (const json* tcp = unterobjekt(*wurzel, "TCP")) {
        if (const json* eintrag = unterobjekt(*tcp, port)) {
            if (auto ziel = textMitglied(*eintrag, "TCPForward"))
                return Belegt{L("dienst.tcp_weiterleitung_nach", {*ziel})};
        }
    }

    auto web = wurzel->find("Web");
    if (web == wurzel->end() || !web->is_object()) return Frei{};
    const std::string portEnde = ":" + port;
    for (auto seite = web->begin(); seite != web->end(); ++seite) {
        if (!endetMit(seite.key(), portEnde)) continue;
        const json* handler = unterobjekt(*seite, "Handlers");
        if (!handler) continue;
        if (handler->size() == 1 && handler->begin().key() == "/") {
            if (auto ziel = textMitglied(handler->front(), "Proxy")) return Weiterleitung{*ziel};
        }
        std::vector<std::string> pfade;
        for (auto h = handler->begin(); h != handler->end(); ++h)
            pfade.push_back(h.key());
        std::sort(pfade.begin(), pfade.end());
        std::string beschreibung = L("dienst.pfade");
        for (std::size_t i = 0; i < pfade.size(); ++i) {
            if (i > 0) beschreibung += ", ";
            beschreibung += pfade[i];
        }
        return Belegt{beschreibung};
    }
    return Frei{};
}

bool istUnser(const std::optional<Belegung>& belegung, int port) {
    if (!belegung) return false;
    const auto* weiter = std::get_if<Weiterleitung>(&*belegung);
    if (!weiter) return false;
    return zielNormal(weiter->ziel) == zielNormal(lokaleAdresse(port));
}

std::string adresse(const std::string& dns, int httpsPort) {
    static constexpr int standardHttpsPort = 443;
    std::string text = "https://" + dns;
    if (httpsPort != standardHttpsPort) text += ":" + std::to_string(httpsPort);
    return text;
}

std::vector<std::string> serveArgs(int httpsPort, int port) {
    return {"serve", "--bg", "--yes", "--https=" + std::to_string(httpsPort), lokaleAdresse(port)};
}

std::vector<std::string> serveAusArgs(int httpsPort) {
    return {"serve", "--yes", "--https=" + std::to_string(httpsPort), "off"};
}

std::optional<std::string> freischaltLink(std::string_view text) {
    // Judged as decoded text: ill-formed bytes count as U+FFFD, a character of the link.
    const std::string utf8 = Text::ersetzeUngueltiges(text);
    const std::regex& muster = linkAnfang();
    for (auto t = std::sregex_iterator(utf8.begin(), utf8.end(), muster);
         t != std::sregex_iterator(); ++t) {
        const auto anfang = static_cast<std::size_t>(t->position(0));
        const std::size_t nachPraefix = anfang + static_cast<std::size_t>(t->length(0));
        std::size_t ende = nachPraefix;
        while (ende < utf8.size()) {
            const auto b = static_cast<unsigned char>(utf8[ende]);
            const std::size_t laenge = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            const char32_t c =
                b < 0x80 ? b : Text::codepunkte(std::string_view(utf8).substr(ende, laenge))[0];
            if (!imLink(c)) break;
            ende += laenge;
        }
        if (ende > nachPraefix) return utf8.substr(anfang, ende - anfang);
    }
    return std::nullopt;
}

} // namespace Tailscale
