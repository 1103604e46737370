/*
 * Asks the client for its serve status as JSON and hands the output to Tailscale::deuten; a
 * nonzero exit or a timeout yields no answer.
 */
#include "lifecycle/serve_abfrage.h"

namespace Dienst {

std::optional<Tailscale::Belegung> serveBelegung(const std::string& programm,
                                                 std::int64_t httpsPort, const Maschine& m) {
    const Lauf l = m.ausfuehren(programm, {"serve", "status", "--json"}, serveStatusZeit);
    if (l.code != 0 || l.zeitUm) return std::nullopt;
    return Tailscale::deuten(l.ausgabe, static_cast<int>(httpsPort));
}

} // namespace Dienst
