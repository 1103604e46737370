// The URL parser. A URL that parses has a lower-case scheme it starts with, a port in decimal
// without leading zeros up to 65535, a host unless it is a file URL, and its raw query in it;
// the scheme's letter case changes nothing. Percent-encoding any bytes decodes to them again.
#include "platform/url.h"
#include "fuzz/hilfe.h"
#include "platform/text.h"

namespace {

bool gleich(const Url::Teile& a, const Url::Teile& b) {
    return a.schema == b.schema && a.host == b.host && a.port == b.port && a.abfrage == b.abfrage &&
           a.abfrageTeile == b.abfrageTeile;
}

std::string gross(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Every byte as "%" and two hex digits, upper or lower case by the byte's lowest bit.
std::string kodiert(std::string_view bytes) {
    static constexpr char hexGross[] = "0123456789ABCDEF";
    static constexpr char hexKlein[] = "0123456789abcdef";
    std::string aus;
    for (unsigned char b : bytes) {
        const char* hex = (b & 1) ? hexKlein : hexGross;
        aus += '%';
        aus += hex[b >> 4];
        aus += hex[b & 0xF];
    }
    return aus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const std::string url(Fuzz::text(daten, groesse));
    const auto teile = Url::zerlegen(url);
    if (teile) {
        FUZZ_PRUEFE(teile->schema && !teile->schema->empty());
        const std::string& schema = *teile->schema;
        FUZZ_PRUEFE(gross(url.substr(0, schema.size() + 1)) == gross(schema + ":"));
        for (char c : schema)
            FUZZ_PRUEFE(!(c >= 'A' && c <= 'Z'));
        FUZZ_PRUEFE(teile->host.has_value() == (schema != "file"));
        if (teile->host)
            FUZZ_PRUEFE(!teile->host->empty() && url.find(*teile->host) != std::string::npos);
        if (teile->port) {
            const auto zahl = Text::ganzzahl(*teile->port);
            FUZZ_PRUEFE(zahl && *zahl >= 0 && *zahl <= 65535 &&
                        std::to_string(*zahl) == *teile->port);
        }
        if (teile->abfrage) {
            FUZZ_PRUEFE(url.find("?" + *teile->abfrage) != std::string::npos);
            std::size_t stuecke = 1;
            for (char c : *teile->abfrage)
                stuecke += c == '&';
            FUZZ_PRUEFE(teile->abfrageTeile.size() == stuecke);
        } else {
            FUZZ_PRUEFE(teile->abfrageTeile.empty());
        }
        const auto grossSchema =
            Url::zerlegen(gross(url.substr(0, schema.size())) + url.substr(schema.size()));
        FUZZ_PRUEFE(grossSchema && gleich(*grossSchema, *teile));
    }

    const std::string_view roh = Fuzz::text(daten, groesse);
    FUZZ_PRUEFE(Url::prozentDekodiert(kodiert(roh)) == std::string(roh));
    if (roh.find('%') == std::string_view::npos)
        FUZZ_PRUEFE(Url::prozentDekodiert(roh) == std::string(roh));
    return 0;
}
