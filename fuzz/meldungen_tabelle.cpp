// The string-table parser. A table that reads is written out again (every key and value
// quoted, control characters, quotes and backslashes escaped) and must read as the same table.
#include "cli/meldungen.h"
#include "fuzz/hilfe.h"

#include <cstdio>

namespace {

std::string zitiert(const std::string& text) {
    std::string aus = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            aus += '\\';
            aus += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char einheit[8];
            std::snprintf(einheit, sizeof einheit, "\\U%04X", c);
            aus += einheit;
        } else {
            aus += static_cast<char>(c);
        }
    }
    return aus + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const auto tabelle = Meldungen::tabelleLesen(Fuzz::text(daten, groesse));
    if (!tabelle) return 0;
    std::string geschrieben = "/* written back */\n";
    for (const auto& [schluessel, wert] : *tabelle)
        geschrieben += zitiert(schluessel) + " = " + zitiert(wert) + ";\n";
    const auto wieder = Meldungen::tabelleLesen(geschrieben);
    FUZZ_PRUEFE(wieder.has_value());
    FUZZ_PRUEFE(*wieder == *tabelle);
    return 0;
}
