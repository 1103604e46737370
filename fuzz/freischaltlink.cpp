// The enable link in the VPN client's output, compared with a plain reading: the first
// "https://login.tailscale.com/" in the decoded text that is followed by at least one link
// character, up to the first white space, control character or quote.
#include "fuzz/hilfe.h"
#include "platform/text.h"
#include "vpn/tailscale.h"

#include <string>

namespace {

bool imLink(char32_t c) {
    return c != U'"' && c != U'\'' && !Text::istLeerraum(c) && !Text::istSteuerzeichen(c);
}

std::optional<std::string> erwartet(std::string_view eingabe) {
    const std::string text = Text::ersetzeUngueltiges(eingabe);
    const std::string anfang = "https://" + std::string(Tailscale::anmeldeHost) + "/";
    for (std::size_t p = text.find(anfang); p != std::string::npos;
         p = text.find(anfang, p + anfang.size())) {
        std::string link = anfang;
        for (char32_t c : Text::codepunkte(std::string_view(text).substr(p + anfang.size()))) {
            if (!imLink(c)) break;
            link += Text::utf8(c);
        }
        if (link.size() > anfang.size()) return link;
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const std::string_view text = Fuzz::text(daten, groesse);
    const auto link = Tailscale::freischaltLink(text);
    FUZZ_PRUEFE(link == erwartet(text));
    if (link) {
        FUZZ_PRUEFE(Text::gueltigesUtf8(*link));
        FUZZ_PRUEFE(Tailscale::freischaltLink(*link) == link);
    }
    return 0;
}
