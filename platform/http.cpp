#include "platform/http.h"

#include "platform/files.h"
#include "platform/system.h"
#include "platform/url.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace Http {

namespace {

// libcurl's global set-up, once per process and safe against several first callers.
void initialisieren() {
    static std::once_flag einmal;
    std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyLoescher {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListeLoescher {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t sammle(char* daten, std::size_t groesse, std::size_t anzahl, void* ziel) {
    static_cast<std::string*>(ziel)->append(daten, groesse * anzahl);
    return groesse * anzahl;
}

bool ohneZeilenumbruch(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// True when `url` parses as an absolute http or https URL.
bool gueltigeUrl(const std::string& url) {
    auto teile = Url::zerlegen(url);
    return teile && teile->schema && (*teile->schema == "http" || *teile->schema == "https");
}

// The system's CA bundle when it is a file there; absent leaves libcurl's default trust.
std::optional<std::string> zertifikatsBuendel() {
    std::string pfad = System::pfad(System::zertifikate);
    if (!Dateien::existiert(pfad) || Dateien::istOrdner(pfad)) return std::nullopt;
    return pfad;
}

} // namespace

std::optional<Antwort> get(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& kopfzeilen,
                           long zeitMs) {
    if (!gueltigeUrl(url)) return std::nullopt;
    for (const auto& [name, wert] : kopfzeilen)
        if (name.empty() || !ohneZeilenumbruch(name) || !ohneZeilenumbruch(wert) ||
            name.find(':') != std::string::npos)
            return std::nullopt;

    initialisieren();
    std::unique_ptr<CURL, EasyLoescher> c(curl_easy_init());
    if (!c) return std::nullopt;
    std::unique_ptr<curl_slist, ListeLoescher> liste;
    for (const auto& [name, wert] : kopfzeilen) {
        // "Name;" is curl's way to send a header with an empty value.
        std::string zeile = wert.empty() ? name + ";" : name + ": " + wert;
        curl_slist* neu = curl_slist_append(liste.get(), zeile.c_str());
        if (!neu) return std::nullopt;
        liste.release();
        liste.reset(neu);
    }

    std::string koerper;
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, zeitMs < 1 ? 1L : zeitMs);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sammle);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &koerper);
    if (liste) curl_easy_setopt(h, CURLOPT_HTTPHEADER, liste.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto buendel = zertifikatsBuendel();
    if (buendel) {
        // The bundle is the whole trust: no certificate folder besides it.
        curl_easy_setopt(h, CURLOPT_CAINFO, buendel->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }

    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0)
        return std::nullopt;
    return Antwort{status, std::move(koerper)};
}

} // namespace Http
