// The VPN client's status answer and serve configuration: read as JSON, whatever the bytes.
// What is read depends on the JSON value only: the same value written out again by the JSON
// library reads the same. Input: two bytes of HTTPS port, then the text.
#include "vpn/tailscale.h"
#include "fuzz/hilfe.h"
#include "platform/url.h"

#include <nlohmann/json.hpp>

namespace {

// The text as the JSON library writes its value back; absent when it is no JSON.
std::optional<std::string> neuGeschrieben(std::string_view text) {
    auto wert = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (wert.is_discarded()) return std::nullopt;
    return wert.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    if (groesse < 2) return 0;
    const int httpsPort = daten[0] << 8 | daten[1];
    const std::string_view text = Fuzz::text(daten + 2, groesse - 2);

    const auto zustand = Tailscale::zustandAus(text);
    if (zustand) {
        FUZZ_PRUEFE(zustand->laeuft == (zustand->backend == "Running"));
        FUZZ_PRUEFE(!zustand->dns || Url::istHostname(*zustand->dns));
        const auto wieder = neuGeschrieben(text);
        FUZZ_PRUEFE(wieder.has_value());
        FUZZ_PRUEFE(Tailscale::zustandAus(*wieder) == zustand);
    }

    const auto belegung = Tailscale::deuten(text, httpsPort);
    if (belegung && !text.empty()) {
        const auto wieder = neuGeschrieben(text);
        FUZZ_PRUEFE(wieder.has_value());
        FUZZ_PRUEFE(Tailscale::deuten(*wieder, httpsPort) == belegung);
    }
    if (Tailscale::istUnser(belegung, 8490))
        FUZZ_PRUEFE(std::holds_alternative<Tailscale::Weiterleitung>(*belegung));
    return 0;
}
