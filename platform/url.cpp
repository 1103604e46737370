#include "platform/url.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace Url {

namespace {

// Longer input is refused outright, like the HTTP client's own URL reader does.
constexpr std::size_t groessteLaenge = 8000000;
// A scheme has at most this many characters.
constexpr std::size_t groessteSchemaLaenge = 40;
// After "scheme:" come one to this many slashes.
constexpr std::size_t meisteSchraegstriche = 3;
constexpr std::uint32_t groessterPort = 65535;
// A host name has at most this many characters, each of its labels at most this many.
constexpr std::size_t groessteHostnameLaenge = 253;
constexpr std::size_t groessteLabelLaenge = 63;
// An IPv6 zone ("%eth0", "%25eth0") has at most this many characters.
constexpr std::size_t groessteZonenLaenge = 15;
// "[::]" is the shortest literal IPv6 host.
constexpr std::size_t kuerzesteIpv6 = 4;

int hexWert(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool istBuchstabe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool istZiffer(char c) {
    return c >= '0' && c <= '9';
}

// The length of the scheme that `url` starts with (letter, then letters, digits, "+", "-",
// "."; then ":"); 0 when it starts with none.
std::size_t schemaLaenge(std::string_view url) {
    if (url.empty() || !istBuchstabe(url[0])) return 0;
    std::size_t i = 1;
    while (i < url.size() && i < groessteSchemaLaenge &&
           (istBuchstabe(url[i]) || istZiffer(url[i]) || url[i] == '+' || url[i] == '-' ||
            url[i] == '.'))
        ++i;
    return i < url.size() && url[i] == ':' ? i : 0;
}

std::string klein(std::string_view s) {
    std::string aus(s);
    for (char& c : aus)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return aus;
}

// The port text after ":" in decimal without leading zeros; absent when it is not a number
// up to 65535.
std::optional<std::string> portZahl(std::string_view text) {
    std::uint32_t zahl = 0;
    for (char c : text) {
        if (!istZiffer(c)) return std::nullopt;
        zahl = zahl * 10 + static_cast<std::uint32_t>(c - '0');
        if (zahl > groessterPort) return std::nullopt;
    }
    return std::to_string(zahl);
}

// True for a bracketed IPv6 literal ("[::1]", "[fe80::1%25eth0]").
bool gueltigeIpv6(std::string_view host) {
    if (host.size() < kuerzesteIpv6 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view innen = host.substr(1, host.size() - 2);
    const std::size_t adressEnde = innen.find_first_not_of("0123456789abcdefABCDEF:.");
    const std::string adresse(innen.substr(0, adressEnde));
    if (adressEnde != std::string_view::npos) {
        if (innen[adressEnde] != '%') return false;
        std::string_view zone = innen.substr(adressEnde + 1);
        if (zone.size() > 2 && zone.substr(0, 2) == "25") zone.remove_prefix(2);
        if (zone.empty() || zone.size() > groessteZonenLaenge) return false;
    }
    in6_addr egal{};
    return ::inet_pton(AF_INET6, adresse.c_str(), &egal) == 1;
}

// True for a host name: after percent-decoding (a "%" without two hexadecimal digits stays),
// no control character and none of the characters that cannot stand in a host name.
bool gueltigerName(std::string_view host) {
    std::string dekodiert;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && hexWert(host[i + 1]) >= 0 &&
            hexWert(host[i + 2]) >= 0) {
            dekodiert += static_cast<char>(hexWert(host[i + 1]) * 16 + hexWert(host[i + 2]));
            i += 2;
        } else {
            dekodiert += host[i];
        }
    }
    for (unsigned char c : dekodiert)
        if (c < 0x20) return false;
    return dekodiert.find_first_of(" /:#?!@{}[]\\$'\"^`*<>=;,+&()") == std::string::npos;
}

// Reads "[user[:password]@]host[:port]" into `teile`; false when the host is missing or not
// a host, or the port is not a number up to 65535. An empty port counts as none.
bool autoritaetLesen(std::string_view autoritaet, Teile& teile) {
    const std::size_t at = autoritaet.find('@');
    if (at != std::string_view::npos) autoritaet.remove_prefix(at + 1);
    std::string_view host = autoritaet;
    std::optional<std::string_view> port;
    if (!autoritaet.empty() && autoritaet.front() == '[') {
        const std::size_t zu = autoritaet.find(']');
        if (zu == std::string_view::npos) return false;
        host = autoritaet.substr(0, zu + 1);
        if (zu + 1 < autoritaet.size()) {
            if (autoritaet[zu + 1] != ':') return false;
            port = autoritaet.substr(zu + 2);
        }
        if (!gueltigeIpv6(host)) return false;
    } else {
        const std::size_t doppelpunkt = autoritaet.find(':');
        if (doppelpunkt != std::string_view::npos) {
            host = autoritaet.substr(0, doppelpunkt);
            port = autoritaet.substr(doppelpunkt + 1);
        }
        if (host.empty() || !gueltigerName(host)) return false;
    }
    if (port && !port->empty()) {
        teile.port = portZahl(*port);
        if (!teile.port) return false;
    }
    teile.host = std::string(host);
    return true;
}

// True when `pfad` starts with a drive ("c:", "/c|/..."), which names a file only on Windows.
bool mitLaufwerk(std::string_view pfad) {
    if (!pfad.empty() && pfad[0] == '/') pfad.remove_prefix(1);
    return pfad.size() >= 2 && istBuchstabe(pfad[0]) && (pfad[1] == ':' || pfad[1] == '|') &&
           (pfad.size() == 2 || pfad[2] == '/' || pfad[2] == '\\');
}

// The path of a file URL after "file:"; absent when it names another machine or a drive, or
// is too short to name a file.
std::optional<std::string_view> dateiPfad(std::string_view nachSchema) {
    constexpr std::size_t kuerzesterRest = 2; // "file:" needs more than "/"
    if (nachSchema.size() < kuerzesterRest) return std::nullopt;
    std::string_view pfad = nachSchema;
    if (nachSchema.substr(0, 2) == "//") {
        const std::string_view rest = nachSchema.substr(2);
        std::optional<std::string_view> lokal;
        if (!rest.empty() && rest.front() == '/') lokal = rest;
        for (std::string_view name : {"localhost/", "127.0.0.1/"})
            if (rest.substr(0, name.size()) == name) lokal = rest.substr(name.size() - 1);
        if (!lokal) return std::nullopt;
        pfad = *lokal;
    }
    if (mitLaufwerk(pfad)) return std::nullopt;
    return pfad;
}

} // namespace

const Abfrageteil* Teile::teil(std::string_view name) const {
    for (const Abfrageteil& t : abfrageTeile)
        if (t.name == name) return &t;
    return nullptr;
}

bool istHostname(std::string_view name) {
    if (name.empty() || name.size() > groessteHostnameLaenge) return false;
    std::size_t anfang = 0;
    for (;;) {
        const std::size_t punkt = name.find('.', anfang);
        const std::string_view label = name.substr(
            anfang, punkt == std::string_view::npos ? std::string_view::npos : punkt - anfang);
        if (label.empty() || label.size() > groessteLabelLaenge) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!istBuchstabe(c) && !istZiffer(c) && c != '-') return false;
        if (punkt == std::string_view::npos) return true;
        anfang = punkt + 1;
    }
}

std::optional<std::string> prozentDekodiert(std::string_view text) {
    std::string ergebnis;
    ergebnis.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            ergebnis += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hoch = hexWert(text[i + 1]);
        const int tief = hexWert(text[i + 2]);
        if (hoch < 0 || tief < 0) return std::nullopt;
        ergebnis += static_cast<char>(hoch * 16 + tief);
        i += 2;
    }
    return ergebnis;
}

std::optional<Teile> zerlegen(const std::string& url) {
    if (url.size() > groessteLaenge) return std::nullopt;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return std::nullopt;
    const std::size_t schema = schemaLaenge(url);
    if (schema == 0) return std::nullopt;

    Teile teile;
    teile.schema = klein(std::string_view(url).substr(0, schema));
    const std::string_view nachSchema = std::string_view(url).substr(schema + 1);
    std::string_view pfad; // path, query and fragment
    if (*teile.schema == "file") {
        const auto p = dateiPfad(nachSchema);
        if (!p) return std::nullopt;
        pfad = *p;
    } else {
        std::size_t striche = 0;
        while (striche < nachSchema.size() && striche <= meisteSchraegstriche &&
               nachSchema[striche] == '/')
            ++striche;
        if (striche < 1 || striche > meisteSchraegstriche) return std::nullopt;
        const std::string_view rest = nachSchema.substr(striche);
        const std::size_t autoritaetEnde = rest.find_first_of("/?#");
        if (!autoritaetLesen(rest.substr(0, autoritaetEnde), teile)) return std::nullopt;
        if (autoritaetEnde != std::string_view::npos) pfad = rest.substr(autoritaetEnde);
    }

    const std::size_t raute = pfad.find('#');
    const std::size_t frage = pfad.find('?');
    if (frage == std::string_view::npos || frage > raute) return teile;
    const std::size_t abfrageEnde = raute == std::string_view::npos ? pfad.size() : raute;
    teile.abfrage = std::string(pfad.substr(frage + 1, abfrageEnde - frage - 1));

    const std::string_view abfrage = *teile.abfrage;
    std::size_t anfang = 0;
    while (anfang <= abfrage.size()) {
        std::size_t ende = abfrage.find('&', anfang);
        if (ende == std::string_view::npos) ende = abfrage.size();
        const std::string_view stueck = abfrage.substr(anfang, ende - anfang);
        Abfrageteil teil;
        const std::size_t gleich = stueck.find('=');
        auto name = prozentDekodiert(stueck.substr(0, gleich));
        if (!name) return std::nullopt;
        teil.name = std::move(*name);
        if (gleich != std::string_view::npos) {
            auto wert = prozentDekodiert(stueck.substr(gleich + 1));
            if (!wert) return std::nullopt;
            teil.wert = std::move(*wert);
        }
        teile.abfrageTeile.push_back(std::move(teil));
        anfang = ende + 1;
    }
    return teile;
}

} // namespace Url
