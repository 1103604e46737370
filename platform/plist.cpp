#include "platform/plist.h"

#include <cstdlib>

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

std::optional<Wert> aus(plist_t k, int tiefe) {
    if (!k || tiefe > maxTiefe) return std::nullopt;
    switch (plist_get_node_type(k)) {
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(k, &s);
        if (!s) return std::nullopt;
        std::string text(s);
        std::free(s);
        return Wert(std::move(text));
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
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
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
