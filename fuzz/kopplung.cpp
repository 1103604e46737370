// The pairing link and the QR content, read back through the URL parser: what was built
// parses back to the same parts. Input: the address and the token, separated by the first NUL
// byte; with a first byte below 0x80 the address gets "https://" in front.
#include "location/kopplung.h"
#include "fuzz/hilfe.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    if (groesse < 1) return 0;
    const std::string_view eingabe = Fuzz::text(daten + 1, groesse - 1);
    const std::size_t nul = eingabe.find('\0');
    std::string adresse(eingabe.substr(0, nul));
    const std::string token(nul == std::string_view::npos ? std::string_view()
                                                          : eingabe.substr(nul + 1));
    if (daten[0] < 0x80) adresse = "https://" + adresse;
    const std::string getrimmt = Kopplung::trimmen(adresse);

    const auto qr = Url::zerlegen(Kopplung::qrInhalt(adresse, token));
    FUZZ_PRUEFE(qr.has_value());
    FUZZ_PRUEFE(qr->schema == "tovan-app" && qr->host == "koppeln" && !qr->port);
    FUZZ_PRUEFE(qr->abfrageTeile.size() == 2);
    FUZZ_PRUEFE(qr->teil("u") && qr->teil("u")->wert == getrimmt);
    FUZZ_PRUEFE(qr->teil("t") && qr->teil("t")->wert == token);

    // The link reads back when the address is a URL without query or fragment.
    const auto ziel = Url::zerlegen(getrimmt);
    if (!ziel || getrimmt.find_first_of("?#") != std::string::npos) return 0;
    const auto link = Url::zerlegen(Kopplung::link(adresse, token));
    FUZZ_PRUEFE(link.has_value());
    FUZZ_PRUEFE(link->schema == ziel->schema && link->host == ziel->host &&
                link->port == ziel->port);
    FUZZ_PRUEFE(link->abfrageTeile.size() == 1);
    FUZZ_PRUEFE(link->teil("t") && link->teil("t")->wert == token);
    return 0;
}
