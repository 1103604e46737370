#include "lifecycle/serve.h"

#include "cli/meldungen.h"
#include "platform/text.h"
#include "vpn/tailscale.h"

#include <atomic>
#include <memory>

namespace Dienst {

namespace {

// The client's notice that it and its background service differ in version.
constexpr std::string_view versionsWarnung = "Warning: client version";

// How much of a failed client's output is looked at, in bytes, and how many characters of it
// reach the result line: a client that floods its output must not flood the terminal.
constexpr std::size_t gelesenerClientText = 64 * 1024;
constexpr std::size_t gezeigterClientText = 500;
// How much of the client's output is searched for the enable link, in bytes. The client prints
// it among its first lines; searching a flood again at every poll would outlast every limit.
constexpr std::size_t linkSuche = 64 * 1024;

// The non-empty lines of the first gelesenerClientText bytes of `alles`, joined by one blank,
// without the version-mismatch notices when `ohneWarnung`; shown as clientText shows them.
std::string zeilenText(const std::string& alles, bool ohneWarnung) {
    std::string text;
    for (const auto& zeile :
         Text::teilen(std::string_view(alles).substr(0, gelesenerClientText), "\n")) {
        if (ohneWarnung && zeile.starts_with(versionsWarnung)) continue;
        if (!text.empty()) text += ' ';
        text += zeile;
    }
    // Nothing of it may steer the terminal.
    const std::u32string zeichen = Text::codepunkte(Text::sichtbar(text));
    std::string aus;
    for (std::size_t i = 0; i < zeichen.size() && i < gezeigterClientText; ++i)
        aus += Text::utf8(zeichen[i]);
    if (zeichen.size() > gezeigterClientText) aus += "…";
    return aus;
}

} // namespace

std::string clientText(const std::string& alles) {
    return zeilenText(alles, false);
}

std::string serveFehlertext(const std::string& alles, std::int32_t code) {
    std::string text = zeilenText(alles, true);
    if (text.empty()) return "Exit " + std::to_string(code);
    return text;
}

ServeErgebnis serveEin(const std::string& programm, const std::vector<std::string>& args,
                       const Maschine& m, double zeit, Maschine::Uhr::duration nachLink) {
    // The observer may run on reader threads of both streams; the flag is a best-effort
    // guard, so in the rare case of both streams carrying the link at once it shows twice.
    auto gezeigt = std::make_shared<std::atomic<bool>>(false);
    auto gelesen = std::make_shared<std::atomic<std::size_t>>(0);
    std::optional<Maschine::Uhr::time_point> gesehen;

    const Maschine::Live beobachter = [gezeigt, gelesen](const std::string& stueck) {
        if (gezeigt->load() || gelesen->fetch_add(stueck.size()) >= linkSuche) return;
        if (auto link = Tailscale::freischaltLink(stueck)) {
            gezeigt->store(true);
            Ausgabe::senke(L("dienst.tailscale_bittet_um_freischaltung", {*link}));
        }
    };
    const Maschine::Abbruch abbruch = [&](const std::string& bisher) {
        if (!gesehen && Tailscale::freischaltLink(std::string_view(bisher).substr(0, linkSuche)))
            gesehen = m.jetzt();
        return gesehen && m.jetzt() - *gesehen > nachLink;
    };

    const Lauf l = m.ausfuehren(programm, args, zeit, std::nullopt, beobachter, abbruch);
    if (l.code == 0 && !l.zeitUm) return Ok{};
    const std::string alles = l.alles();
    if (auto link = Tailscale::freischaltLink(std::string_view(alles).substr(0, linkSuche)))
        return Freischalten{*link};
    if (l.zeitUm) return Freischalten{};
    return Fehlgeschlagen{serveFehlertext(alles, l.code)};
}

} // namespace Dienst
