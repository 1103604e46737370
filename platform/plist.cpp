#include "platform/plist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

// GCC 12 reports false "may be used uninitialized" warnings for optional<variant> returns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <memory>
#include <plist/plist.h>

namespace Plist {

namespace {

struct PlistFrei {
    void operator()(plist_t p) const { plist_free(p); }
};
using Knoten = std::unique_ptr<void, PlistFrei>;

// Nesting deeper than this is refused rather than followed.
constexpr int maxTiefe = 64;

// libplist frees (and parses some encodings) recursively, one stack frame per level, so no
// list may reach it that nests deeper than a worker thread's stack (512 KB on a Mac) holds.
// A binary list is walked before parsing: deeper than maxTiefe, or unfolding its shared
// objects into more values than groessteWertzahl, and it is refused. A text encoding cannot
// nest deeper than it has container openings, and these are counted.
constexpr std::uint64_t groessteWertzahl = 1 << 16;
constexpr std::size_t groessteBehaelterzahl = 1024;

// The binary encoding's header and the size of its trailer.
constexpr std::string_view binaerKopf = "bplist00";
constexpr std::size_t trailerGroesse = 32;

// Object kinds of the binary encoding (the marker byte's high nibble) that matter here.
constexpr unsigned artZahl = 0x1;
constexpr unsigned artAscii = 0x5;
constexpr unsigned artUtf16 = 0x6;
constexpr unsigned artListe = 0xA;
constexpr unsigned artGeordneteMenge = 0xB;
constexpr unsigned artMenge = 0xC;
constexpr unsigned artDict = 0xD;

// A big-endian unsigned number of `breite` (1 to 8) bytes at `pos`; absent past the end.
std::optional<std::uint64_t> grossEndian(std::string_view b, std::uint64_t pos, unsigned breite) {
    if (breite < 1 || breite > 8 || pos > b.size() || b.size() - pos < breite) return std::nullopt;
    std::uint64_t wert = 0;
    for (unsigned i = 0; i < breite; ++i)
        wert = (wert << 8) | static_cast<unsigned char>(b[pos + i]);
    return wert;
}

// Whether the binary list `b` may be handed to libplist: well-formed enough to be walked,
// every object reachable from the top within maxTiefe + 1 levels, no reference cycle, at most
// groessteWertzahl values once shared objects are unfolded, and no text (key or value) that
// holds U+0000 — libplist would end such a text early or stop the process at it. The walk
// keeps its own stack, never deeper than the nesting it allows.
bool binaerUnbedenklich(std::string_view b) {
    if (b.size() < binaerKopf.size() + trailerGroesse) return false;
    const std::size_t trailer = b.size() - trailerGroesse;
    const unsigned offsetBreite = static_cast<unsigned char>(b[trailer + 6]);
    const unsigned refBreite = static_cast<unsigned char>(b[trailer + 7]);
    const auto anzahl = grossEndian(b, trailer + 8, 8);
    const auto wurzel = grossEndian(b, trailer + 16, 8);
    const auto tabelle = grossEndian(b, trailer + 24, 8);
    if (offsetBreite < 1 || offsetBreite > 8 || refBreite < 1 || refBreite > 8 || !anzahl ||
        !wurzel || !tabelle || *anzahl == 0 || *wurzel >= *anzahl || *tabelle > trailer ||
        *anzahl > (trailer - *tabelle) / offsetBreite)
        return false;

    // Where an object's content begins and its count (elements, bytes or UTF-16 units).
    struct Kopf {
        unsigned art;
        std::uint64_t anzahl;
        std::uint64_t inhalt;
    };
    auto kopfVon = [&](std::uint64_t objekt) -> std::optional<Kopf> {
        const auto stelle = grossEndian(b, *tabelle + objekt * offsetBreite, offsetBreite);
        if (!stelle || *stelle < binaerKopf.size() || *stelle >= *tabelle) return std::nullopt;
        const unsigned marke = static_cast<unsigned char>(b[*stelle]);
        Kopf k{marke >> 4u, marke & 0xFu, *stelle + 1};
        if (k.anzahl == 0xF && (k.art == artAscii || k.art == artUtf16 || k.art >= artListe)) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            const auto zahlMarke = grossEndian(b, k.inhalt, 1);
            if (!zahlMarke || (*zahlMarke >> 4u) != artZahl || (*zahlMarke & 0xFu) > 3)
                return std::nullopt;
            const unsigned breite = 1u << (*zahlMarke & 0xFu);
            const auto zahl = grossEndian(b, k.inhalt + 1, breite);
            if (!zahl) return std::nullopt;
            k.anzahl = *zahl;
            k.inhalt += 1 + breite;
        }
        return k;
    };

    enum class Zustand : std::uint8_t { neu, offen, fertig };
    std::vector<Zustand> zustand(*anzahl, Zustand::neu);
    std::vector<std::uint8_t> hoehe(*anzahl, 0);  // levels below and including the object
    std::vector<std::uint32_t> werte(*anzahl, 0); // values once unfolded, at most one too many

    struct Rahmen {
        std::uint64_t objekt;
        std::uint64_t refs;   // where the references begin
        std::uint64_t kinder; // how many references
        std::uint64_t naechstes = 0;
        unsigned hoehe = 1;
        std::uint64_t werte = 1;
    };
    std::vector<Rahmen> stapel;

    // Looks at an object the first time: a text is checked for U+0000, a container opens a
    // frame. False for a malformed object, a cycle or nesting past the limit.
    auto betreten = [&](std::uint64_t objekt) -> bool {
        if (objekt >= *anzahl || zustand[objekt] == Zustand::offen) return false;
        if (zustand[objekt] == Zustand::fertig) return true;
        const auto k = kopfVon(objekt);
        if (!k) return false;
        const std::uint64_t platz = *tabelle - k->inhalt;
        if (k->art == artAscii || k->art == artUtf16) {
            const std::uint64_t einheit = k->art == artAscii ? 1 : 2;
            if (k->anzahl > platz / einheit) return false;
            for (std::uint64_t i = 0; i < k->anzahl; ++i) {
                const std::uint64_t p = k->inhalt + i * einheit;
                if (b[p] == '\0' && (einheit == 1 || b[p + 1] == '\0')) return false;
            }
        }
        const bool behaelter = k->art == artListe || k->art == artGeordneteMenge ||
                               k->art == artMenge || k->art == artDict;
        if (!behaelter) {
            zustand[objekt] = Zustand::fertig;
            hoehe[objekt] = 1;
            werte[objekt] = 1;
            return true;
        }
        if (stapel.size() > static_cast<std::size_t>(maxTiefe)) return false;
        if (k->anzahl > platz / refBreite) return false;
        const std::uint64_t kinder = k->art == artDict ? 2 * k->anzahl : k->anzahl;
        if (kinder > platz / refBreite) return false;
        zustand[objekt] = Zustand::offen;
        stapel.push_back({objekt, k->inhalt, kinder});
        return true;
    };

    if (!betreten(*wurzel)) return false;
    while (!stapel.empty()) {
        Rahmen& r = stapel.back();
        if (r.naechstes < r.kinder) {
            const auto kind = grossEndian(b, r.refs + r.naechstes * refBreite, refBreite);
            ++r.naechstes;
            if (!kind || !betreten(*kind)) return false;
            continue;
        }
        // All children are done (a child that opened a frame has been closed before).
        for (std::uint64_t i = 0; i < r.kinder; ++i) {
            const std::uint64_t kind = *grossEndian(b, r.refs + i * refBreite, refBreite);
            r.hoehe = std::max(r.hoehe, hoehe[kind] + 1u);
            r.werte += werte[kind];
            if (r.hoehe > static_cast<unsigned>(maxTiefe) + 1 || r.werte > groessteWertzahl)
                return false;
        }
        zustand[r.objekt] = Zustand::fertig;
        hoehe[r.objekt] = static_cast<std::uint8_t>(r.hoehe);
        werte[r.objekt] = static_cast<std::uint32_t>(r.werte);
        stapel.pop_back();
    }
    return true;
}

// Whether a list in a text encoding (XML; JSON and OpenStep where libplist reads them) may be
// handed to libplist: no NUL byte (no text encoding allows one) and at most
// groessteBehaelterzahl container openings. Every "<array" and "<dict" (any letter case) and
// every bracket, brace and parenthesis counts, wherever it stands: counting too many only
// refuses an odd list, counting too few could let a deep one through.
bool textUnbedenklich(std::string_view b) {
    if (b.find('\0') != std::string_view::npos) return false;
    auto klein = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto beginntMit = [&](std::size_t i, std::string_view wort) {
        if (b.size() - i < wort.size()) return false;
        for (std::size_t j = 0; j < wort.size(); ++j)
            if (klein(b[i + j]) != wort[j]) return false;
        return true;
    };
    std::size_t behaelter = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const char c = b[i];
        const bool oeffnet =
            c == '(' || c == '{' || c == '[' ||
            (c == '<' && (beginntMit(i + 1, "array") || beginntMit(i + 1, "dict")));
        if (oeffnet && ++behaelter > groessteBehaelterzahl) return false;
    }
    return true;
}

std::optional<Wert> aus(plist_t k, int tiefe) {
    if (!k || tiefe > maxTiefe) return std::nullopt;
    switch (plist_get_node_type(k)) {
    case PLIST_STRING: {
        // By pointer and length: libplist's copying reader stops the process at a U+0000.
        std::uint64_t laenge = 0;
        const char* s = plist_get_string_ptr(k, &laenge);
        if (!s || std::memchr(s, '\0', laenge)) return std::nullopt;
        return Wert(std::string(s, laenge));
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(k, &b);
        return Wert(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(k, &u);
        return Wert(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(k, &d);
        return Wert(d);
    }
    case PLIST_ARRAY: {
        Wert::Liste liste;
        uint32_t n = plist_array_get_size(k);
        for (uint32_t i = 0; i < n; ++i) {
            auto w = aus(plist_array_get_item(k, i), tiefe + 1);
            if (!w) return std::nullopt;
            liste.push_back(std::move(*w));
        }
        return Wert(std::move(liste));
    }
    case PLIST_DICT: {
        Wert::Dict dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(k, &it);
        if (!it) return Wert(std::move(dict));
        for (;;) {
            char* schluessel = nullptr;
            plist_t wert = nullptr;
            plist_dict_next_item(k, it, &schluessel, &wert);
            if (!wert) {
                std::free(schluessel);
                break;
            }
            auto w = aus(wert, tiefe + 1);
            if (!w || !schluessel) {
                std::free(schluessel);
                std::free(it);
                return std::nullopt;
            }
            dict.emplace(schluessel, std::move(*w));
            std::free(schluessel);
        }
        std::free(it);
        return Wert(std::move(dict));
    }
    default:
        return Wert(Wert::Anderes{});
    }
}

plist_t nach(const Wert& w) {
    if (auto s = w.text()) return plist_new_string(s->c_str());
    if (auto b = w.bool_()) return plist_new_bool(*b ? 1 : 0);
    if (auto z = w.zahl()) return plist_new_uint(static_cast<uint64_t>(*z));
    if (auto d = std::get_if<double>(&w.v)) return plist_new_real(*d);
    if (std::holds_alternative<Wert::Anderes>(w.v)) return plist_new_data("", 0);
    if (auto l = w.liste()) {
        plist_t a = plist_new_array();
        for (const auto& e : *l)
            plist_array_append_item(a, nach(e));
        return a;
    }
    plist_t d = plist_new_dict();
    for (const auto& [k, e] : *w.dict())
        plist_dict_set_item(d, k.c_str(), nach(e));
    return d;
}

} // namespace

std::optional<Wert> lesen(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > groessteListe) return std::nullopt;
    const bool binaer = bytes.starts_with(binaerKopf);
    if (binaer ? !binaerUnbedenklich(bytes) : !textUnbedenklich(bytes)) return std::nullopt;
    plist_t wurzel = nullptr;
#ifdef TOVAN_PLIST_FORMAT
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &wurzel, nullptr);
#else
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &wurzel);
#endif
    Knoten halter(wurzel);
    return aus(wurzel, 0);
}

std::string alsXml(const Wert& wert) {
    Knoten wurzel(nach(wert));
    char* xml = nullptr;
    uint32_t laenge = 0;
    plist_to_xml(wurzel.get(), &xml, &laenge);
    std::string aus = xml ? std::string(xml, laenge) : std::string();
    if (xml) plist_to_xml_free(xml);
    return aus;
}

} // namespace Plist
