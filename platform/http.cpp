#include "platform/http.h"

#include "platform/files.h"
#include "platform/inhaber.h"
#include "platform/libcurl.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/url.h"

#include <cstring>
#include <memory>

namespace Http {

namespace {

struct EasyLoescher {
    const Libcurl::Funktionen* curl;
    void operator()(CURL* c) const { curl->easyCleanup(c); }
};
struct ListeLoescher {
    const Libcurl::Funktionen* curl;
    void operator()(curl_slist* l) const { curl->slistFreeAll(l); }
};

std::size_t sammle(char* daten, std::size_t groesse, std::size_t anzahl, void* ziel) {
    auto* koerper = static_cast<std::string*>(ziel);
    // Fewer bytes taken than given ends the transfer with an error.
    if (anzahl > groessterKoerper - koerper->size()) return 0;
    koerper->append(daten, groesse * anzahl);
    return groesse * anzahl;
}

// Called by libcurl once the connection stands and before the request is sent: the request goes
// out only when the far end is the expected process's.
int vorDemSenden(void* eigner, char* fernAdresse, char*, int fernPort, int lokalerPort) {
    const auto pid = *static_cast<const std::int32_t*>(eigner);
    if (std::strcmp(fernAdresse, "127.0.0.1") != 0 || fernPort <= 0 || fernPort > 65535 ||
        lokalerPort <= 0 || lokalerPort > 65535)
        return CURL_PREREQFUNC_ABORT;
    return Inhaber::verbindungGehoert(static_cast<std::uint16_t>(fernPort),
                                      static_cast<std::uint16_t>(lokalerPort), pid)
               ? CURL_PREREQFUNC_OK
               : CURL_PREREQFUNC_ABORT;
}

bool ohneZeilenumbruch(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// True when the URL parsed (`teile`) as an absolute http or https URL.
bool gueltigeUrl(const std::optional<Url::Teile>& teile) {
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
                           long zeitMs, std::optional<std::int32_t> eigner) {
    const auto teile = Url::zerlegen(url);
    if (!gueltigeUrl(teile)) return std::nullopt;
    for (const auto& [name, wert] : kopfzeilen)
        if (name.empty() || !ohneZeilenumbruch(name) || !ohneZeilenumbruch(wert) ||
            name.find(':') != std::string::npos)
            return std::nullopt;

    // libcurl is loaded at the first request; without it no request gets an answer.
    const Libcurl::Funktionen* curl = Libcurl::prozess();
    if (!curl) return std::nullopt;
    std::unique_ptr<CURL, EasyLoescher> c(curl->easyInit(), EasyLoescher{curl});
    if (!c) return std::nullopt;
    std::unique_ptr<curl_slist, ListeLoescher> liste(nullptr, ListeLoescher{curl});
    for (const auto& [name, wert] : kopfzeilen) {
        // "Name;" is curl's way to send a header with an empty value.
        std::string zeile = wert.empty() ? name + ";" : name + ": " + wert;
        curl_slist* neu = curl->slistAppend(liste.get(), zeile.c_str());
        if (!neu) return std::nullopt;
        liste.release();
        liste.reset(neu);
    }

    std::string koerper;
    CURL* h = c.get();
    const auto setze = curl->easySetopt;
    setze(h, CURLOPT_URL, url.c_str());
    setze(h, CURLOPT_HTTPGET, 1L);
    setze(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setze(h, CURLOPT_FOLLOWLOCATION, 0L);
    setze(h, CURLOPT_PROXY, "");
    setze(h, CURLOPT_NOPROXY, "*");
    setze(h, CURLOPT_NOSIGNAL, 1L);
    setze(h, CURLOPT_TIMEOUT_MS, zeitMs < 1 ? 1L : zeitMs);
    setze(h, CURLOPT_FORBID_REUSE, 1L);
    setze(h, CURLOPT_FRESH_CONNECT, 1L);
    setze(h, CURLOPT_WRITEFUNCTION, sammle);
    setze(h, CURLOPT_WRITEDATA, &koerper);
    setze(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(groessterKoerper));
    std::int32_t pid = eigner.value_or(0);
    if (eigner) {
        if (setze(h, CURLOPT_PREREQFUNCTION, vorDemSenden) != CURLE_OK ||
            setze(h, CURLOPT_PREREQDATA, &pid) != CURLE_OK) {
            // A libcurl before 7.80 cannot ask before sending: the listener is checked just
            // before the connection is made instead.
            std::int64_t port = 0;
            if (teile->port) port = Text::ganzzahl(*teile->port).value_or(0);
            if (teile->host != "127.0.0.1" || port <= 0 || port > 65535 ||
                !Inhaber::lauschtAllein(static_cast<std::uint16_t>(port), pid))
                return std::nullopt;
        }
    }
    if (liste) setze(h, CURLOPT_HTTPHEADER, liste.get());
    setze(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setze(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto buendel = zertifikatsBuendel();
    if (buendel) {
        // The bundle is the whole trust: no certificate folder besides it.
        setze(h, CURLOPT_CAINFO, buendel->c_str());
        setze(h, CURLOPT_CAPATH, nullptr);
    }

    if (curl->easyPerform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    if (curl->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0)
        return std::nullopt;
    return Antwort{status, std::move(koerper)};
}

} // namespace Http
