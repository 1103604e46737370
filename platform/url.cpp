#include "platform/url.h"

#include <curl/curl.h>
#include <memory>

namespace Url {

namespace {

struct UrlFrei {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFrei {
    void operator()(char* s) const { curl_free(s); }
};

// One part of the parsed URL; absent when the URL has none.
std::optional<std::string> teilVon(CURLU* u, CURLUPart welcher) {
    char* roh = nullptr;
    if (curl_url_get(u, welcher, &roh, 0) != CURLUE_OK || !roh) return std::nullopt;
    std::unique_ptr<char, CurlTextFrei> text(roh);
    return std::string(text.get());
}

int hexWert(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

const Abfrageteil* Teile::teil(std::string_view name) const {
    for (const Abfrageteil& t : abfrageTeile)
        if (t.name == name) return &t;
    return nullptr;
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
    if (url.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlFrei> u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    Teile teile;
    teile.schema = teilVon(u.get(), CURLUPART_SCHEME);
    teile.host = teilVon(u.get(), CURLUPART_HOST);
    teile.port = teilVon(u.get(), CURLUPART_PORT);
    teile.abfrage = teilVon(u.get(), CURLUPART_QUERY);
    if (!teile.abfrage) return teile;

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
