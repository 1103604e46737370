#include "location/ort.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/url.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The default data folder of the current home folder.
std::string standardOrdner() {
    return Dateien::verbinde(System::heimOrdner(), OrtKonstanten::standardOrdnerImHeim);
}

// Number of non-empty components of a path split at "/".
std::size_t komponenten(const std::string& pfad) {
    return Text::teilen(pfad, "/").size();
}

// The port of an "https://" address when it is written as digits only and lies past the
// largest port (a URL parser refuses such an address); a number too large for 64 bits counts
// as the largest one. Absent for every other address.
std::optional<std::int64_t> zuGrosserPort(const std::string& adresse) {
    constexpr std::string_view schema = "https://";
    std::string_view rest = std::string_view(adresse).substr(schema.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::size_t doppelpunkt;
    if (rest.starts_with("[")) {
        const auto zu = rest.find(']');
        if (zu == std::string_view::npos || zu + 1 >= rest.size() || rest[zu + 1] != ':')
            return std::nullopt;
        doppelpunkt = zu + 1;
    } else {
        doppelpunkt = rest.rfind(':');
        if (doppelpunkt == std::string_view::npos) return std::nullopt;
    }
    const std::string_view ziffern = rest.substr(doppelpunkt + 1);
    if (ziffern.empty() || ziffern.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::int64_t port =
        Text::ganzzahl(ziffern).value_or(std::numeric_limits<std::int64_t>::max());
    if (port <= OrtKonstanten::groessterPort) return std::nullopt;
    return port;
}

// The text of the address file at `pfad`, trimmed; absent when it is missing, blank or
// unreadable, or when it could not stand as it is on the terminal and in the pairing link:
// nothing in it may steer the terminal, start a second line or carry a query or fragment of
// its own.
std::optional<std::string> adressText(const std::string& pfad) {
    auto adresse = lesen(pfad);
    if (!adresse) return std::nullopt;
    for (char32_t c : Text::codepunkte(*adresse))
        if (Text::istSteuerzeichen(c) || Text::istLeerraum(c) || c == U'?' || c == U'#')
            return std::nullopt;
    return adresse;
}

// True when `ziffern` is a port from 1 to 65535, written without sign or blanks.
bool istPortText(std::string_view ziffern) {
    if (ziffern.empty() || ziffern.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const auto port = Text::ganzzahl(ziffern);
    return port && *port >= 1 && *port <= OrtKonstanten::groessterPort;
}

// True when `adresse` is an address the pairing link and QR code may carry the token to:
// "https://" + a host name, optionally ":" + a port from 1 to 65535, optionally followed by a
// path; or the loopback address a set-up without the VPN client writes, "http://127.0.0.1:" + a
// port from 1 to 65535.
bool istHttpsAdresse(std::string_view adresse) {
    constexpr std::string_view lokal = "http://127.0.0.1:";
    if (adresse.starts_with(lokal)) return istPortText(adresse.substr(lokal.size()));
    constexpr std::string_view schema = "https://";
    if (!adresse.starts_with(schema)) return false;
    std::string_view autoritaet = adresse.substr(schema.size());
    autoritaet = autoritaet.substr(0, autoritaet.find('/'));
    const auto doppelpunkt = autoritaet.find(':');
    if (!Url::istHostname(autoritaet.substr(0, doppelpunkt))) return false;
    return doppelpunkt == std::string_view::npos || istPortText(autoritaet.substr(doppelpunkt + 1));
}

// True when both paths name the same folder: by identity when both exist, else by their
// standardised text without regard to letter case.
bool gleicherOrdner(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return Text::gefaltet(Dateien::standardisiert(a)) == Text::gefaltet(Dateien::standardisiert(b));
}

} // namespace

Ort::Ort() : ordner(standardOrdner()) {}

std::string Ort::datei(const std::string& name) const {
    return Dateien::verbinde(ordner, name);
}

std::string Ort::dienstZiel() const {
    return benutzerDomaene() + "/" + label;
}

std::string Ort::plist() const {
    return Dateien::verbinde(System::heimOrdner(), "Library/LaunchAgents/" + label + ".plist");
}

std::optional<std::map<std::string, std::string>> Ort::agentUmgebung() const {
    auto bytes = Dateien::lesen(plist(), Plist::groessteListe);
    if (!bytes) return std::nullopt;
    auto wert = Plist::lesen(*bytes);
    if (!wert || !wert->dict()) return std::nullopt;
    const auto& oben = *wert->dict();
    auto eintrag = oben.find("EnvironmentVariables");
    if (eintrag == oben.end() || !eintrag->second.dict()) return std::nullopt;
    std::map<std::string, std::string> umgebung;
    for (const auto& [name, inhalt] : *eintrag->second.dict()) {
        if (!inhalt.text()) return std::nullopt;
        umgebung.emplace(name, *inhalt.text());
    }
    return umgebung;
}

std::int64_t Ort::port() const {
    if (portWunsch) return *portWunsch;
    if (auto umgebung = agentUmgebung()) {
        auto eintrag = umgebung->find("DASH_PORT");
        if (eintrag != umgebung->end())
            if (auto zahl = Text::ganzzahl(eintrag->second)) return *zahl;
    }
    return OrtKonstanten::standardPort;
}

std::string Ort::lokal() const {
    return lokaleAdresse(port());
}

std::optional<std::string> Ort::httpsAdresse() const {
    auto adresse = adressText(datei(OrtKonstanten::dateiHttps));
    if (!adresse || !istHttpsAdresse(*adresse)) return std::nullopt;
    return adresse;
}

std::optional<std::string> Ort::token() const {
    // The file itself only: through a link any file of the user's would end up in the pairing
    // link, the QR code and the requests' headers.
    auto bytes = Dateien::lesenOhneVerweis(datei(OrtKonstanten::dateiToken),
                                           OrtKonstanten::groessteWertdatei);
    if (!bytes || !Text::gueltigesUtf8(*bytes)) return std::nullopt;
    std::string token = Text::trimmen(*bytes);
    if (token.empty()) return std::nullopt;
    // A token travels in a request header and as one line: a line break cannot go there.
    constexpr char32_t zeilenTrenner = 0x2028, absatzTrenner = 0x2029;
    for (char32_t c : Text::codepunkte(token))
        if (Text::istSteuerzeichen(c) || c == zeilenTrenner || c == absatzTrenner)
            return std::nullopt;
    return token;
}

std::int64_t Ort::httpsPort() const {
    if (httpsPortWunsch) return *httpsPortWunsch;
    // Read more leniently than an address: a port past 65535 is to reach the limit check.
    auto adresse = adressText(datei(OrtKonstanten::dateiHttps));
    if (!adresse || adresse->rfind("https://", 0) != 0) return OrtKonstanten::standardHttpsPort;
    // Only an explicit port counts; an address that does not parse means the default, unless
    // it fails for a port past 65535, which is taken as written so that the limit check
    // reports it.
    const auto teile = Url::zerlegen(*adresse);
    if (!teile) return zuGrosserPort(*adresse).value_or(OrtKonstanten::standardHttpsPort);
    if (!teile->port) return OrtKonstanten::standardHttpsPort;
    return Text::ganzzahl(*teile->port).value_or(OrtKonstanten::standardHttpsPort);
}

bool Ort::istStandard() const {
    return label == OrtKonstanten::standardLabel &&
           Dateien::standardisiert(ordner) == Dateien::standardisiert(standardOrdner());
}

bool Ort::ordnerFrei() const {
    if (!Dateien::existiert(ordner)) return true;
    if (istStandard()) return true;
    if (Dateien::existiert(datei(OrtKonstanten::dateiMarke))) return true;
    std::error_code fehler;
    std::filesystem::directory_iterator eintraege(ordner, fehler);
    if (fehler) return false;
    return eintraege == std::filesystem::directory_iterator();
}

void Ort::pruefeGrenzen() const {
    // Label and folder are shown as they may appear on a terminal.
    const std::string standard = OrtKonstanten::standardLabel;
    if (label != standard && label.rfind(standard + ".", 0) != 0)
        throw Fehler(L("dienst.label_muss_beginnen_war", {standard, Text::sichtbar(label)}));

    const bool zeichenErlaubt = Text::gueltigesUtf8(label) && [&] {
        for (char32_t c : Text::codepunkte(label))
            if (!Text::istBuchstabeOderZahl(c) && c != U'.' && c != U'-') return false;
        return true;
    }();
    if (!zeichenErlaubt)
        throw Fehler(L("dienst.label_enthaelt_unerlaubte_zeichen", {Text::sichtbar(label)}));

    // The folder goes into the agent's XML property list, which holds neither control
    // characters nor U+FFFE and U+FFFF nor bytes that are no UTF-8.
    const bool ordnerDarstellbar = Text::gueltigesUtf8(ordner) && [&] {
        for (char32_t c : Text::codepunkte(ordner))
            if (Text::istSteuerzeichen(c) || c == 0xFFFE || c == 0xFFFF) return false;
        return true;
    }();
    if (!ordnerDarstellbar)
        throw Fehler(L("dienst.ordner_steuerzeichen", {Text::sichtbar(kurz(ordner))}));

    // Folders are compared where they really are (links resolved as far as they exist) and
    // without regard to letter case, as a Mac's usual volume takes them.
    auto echt = [](const std::string& p) { return Text::gefaltet(Dateien::aufgeloest(p)); };
    const std::string heim = echt(System::heimOrdner());
    const std::string pfad = echt(ordner);
    const std::string nachbar =
        echt(Dateien::verbinde(System::heimOrdner(), OrtKonstanten::nachbarOrdner));
    if (pfad == nachbar || pfad.rfind(nachbar + "/", 0) == 0)
        throw Fehler(L("dienst.ordner_tabu", {kurz(ordner)}));

    if (pfad == heim || pfad == "/" || komponenten(pfad) < 2)
        throw Fehler(L("dienst.ordner_allgemein", {kurz(ordner)}));

    if (portWunsch &&
        (*portWunsch < OrtKonstanten::kleinsterPortWunsch ||
         *portWunsch > OrtKonstanten::groessterPort || *portWunsch == OrtKonstanten::nachbarPort))
        throw Fehler(L("dienst.port_nicht_erlaubt_1024", {std::to_string(*portWunsch)}));

    const std::int64_t https = httpsPort();
    if (https < 1 || https > OrtKonstanten::groessterPort)
        throw Fehler(L("dienst.https_port_ungueltig", {std::to_string(https)}));

    pruefeBesitz();
}

void Ort::pruefeBesitz() const {
    const auto befund = Dateien::besitz(ordner, System::benutzerId());
    if (befund.art == Dateien::Besitz::fremd)
        throw Fehler(L("dienst.ordner_nicht_sicher",
                       {Text::sichtbar(kurz(ordner)), Text::sichtbar(kurz(befund.stelle))}));
}

bool Ort::ordnerOffen() const {
    return Dateien::besitz(ordner, System::benutzerId()).art == Dateien::Besitz::offen;
}

void Ort::ordnerSchliessen() const {
    constexpr mode_t nurBenutzer = 0700;
    if (!Dateien::ordnerRechteSetzen(ordner, nurBenutzer, System::benutzerId()))
        throw Fehler(kurz(ordner) + ": " + std::generic_category().message(errno));
}

Ort::TokenDatei Ort::tokenDatei() const {
    const std::string pfad = datei(OrtKonstanten::dateiToken);
    if (Dateien::eintrag(pfad) == Dateien::Eintrag::keiner) return TokenDatei::fehlt;
    if (token()) return TokenDatei::brauchbar;
    // Blank counts as missing; anything else in place of the token is kept as it is.
    const auto bytes = Dateien::lesenOhneVerweis(pfad, OrtKonstanten::groessteWertdatei);
    if (bytes && Text::gueltigesUtf8(*bytes) && Text::trimmen(*bytes).empty())
        return TokenDatei::fehlt;
    return TokenDatei::unbrauchbar;
}

bool Ort::istEigeneDatei(const std::string& pfad) const {
    const std::string ordnerDesPfads = Dateien::ordnerVon(pfad);
    const std::string name = Dateien::nameVon(pfad);
    if (name.empty()) return false;
    std::vector<std::string> eigene;
    for (const char* eintrag :
         {OrtKonstanten::dateiServer, OrtKonstanten::dateiMarke, OrtKonstanten::dateiToken,
          OrtKonstanten::dateiHttps, OrtKonstanten::dateiLog})
        eigene.push_back(datei(eintrag));
    eigene.push_back(plist());
    for (const auto& e : eigene) {
        const std::string ordnerDerDatei = Dateien::ordnerVon(e);
        const std::string nameDerDatei = Dateien::nameVon(e);
        if (Text::gefaltet(name) == Text::gefaltet(nameDerDatei) &&
            gleicherOrdner(ordnerDesPfads, ordnerDerDatei))
            return true;
    }
    return false;
}

std::optional<std::string> lesen(const std::string& pfad) {
    auto bytes = Dateien::lesen(pfad, OrtKonstanten::groessteWertdatei);
    if (!bytes || !Text::gueltigesUtf8(*bytes)) return std::nullopt;
    std::string text = Text::trimmen(*bytes);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string kurz(const std::string& pfad) {
    const std::string heim = System::heimOrdner();
    if (pfad.size() > heim.size() && pfad.compare(0, heim.size(), heim) == 0 &&
        pfad[heim.size()] == '/')
        return "~" + pfad.substr(heim.size());
    return pfad;
}

std::int64_t portVorschlag(std::int64_t port) {
    if (port < OrtKonstanten::kleinsterPortWunsch) return OrtKonstanten::kleinsterPortWunsch;
    if (port >= OrtKonstanten::groessterPort) return OrtKonstanten::groessterPort - 1;
    if (port + 1 == OrtKonstanten::nachbarPort) return port + 2;
    return port + 1;
}

std::string lokaleAdresse(std::int64_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string benutzerDomaene() {
    return "gui/" + std::to_string(System::benutzerId());
}
