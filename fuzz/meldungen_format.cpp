// Message formatting. Input: the message text, then its arguments, separated by NUL bytes; an
// argument starting with "#" is the integer after it (when it is one). The placeholders must
// lie in order inside the text, and the formatted text must be the text between them with each
// placeholder replaced by its argument.
#include "cli/meldungen.h"
#include "fuzz/hilfe.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    auto teile = Fuzz::anNulGeteilt(Fuzz::text(daten, groesse));
    const std::string vorlage = teile.front();
    std::vector<LArg> argumente;
    std::vector<std::string> alsText;
    for (std::size_t i = 1; i < teile.size(); ++i) {
        const std::string& t = teile[i];
        const auto zahl = t.starts_with("#") ? Text::ganzzahl(t.substr(1)) : std::nullopt;
        if (zahl) {
            argumente.emplace_back(*zahl);
            alsText.push_back(std::to_string(*zahl));
        } else {
            argumente.emplace_back(t);
            alsText.push_back(t);
        }
    }

    std::string erwartet;
    std::size_t bis = 0;
    for (const auto& p : Meldungen::platzhalter(vorlage)) {
        FUZZ_PRUEFE(p.anfang >= bis && p.anfang < p.ende && p.ende <= vorlage.size());
        FUZZ_PRUEFE(vorlage[p.anfang] == '%');
        const std::string_view bytes =
            std::string_view(vorlage).substr(p.anfang, p.ende - p.anfang);
        FUZZ_PRUEFE((p.art == Meldungen::Art::Prozent) == (bytes == "%%"));
        if (p.art == Meldungen::Art::Text) FUZZ_PRUEFE(bytes.back() == '@' || bytes.back() == 's');
        if (p.art == Meldungen::Art::Zahl) FUZZ_PRUEFE(bytes.back() == 'd' || bytes.back() == 'i');
        erwartet += vorlage.substr(bis, p.anfang - bis);
        if (p.art == Meldungen::Art::Prozent)
            erwartet += '%';
        else if (p.index < alsText.size())
            erwartet += alsText[p.index];
        bis = p.ende;
    }
    erwartet += vorlage.substr(bis);
    FUZZ_PRUEFE(Meldungen::formatieren(vorlage, argumente) == erwartet);
    if (vorlage.find('%') == std::string::npos) FUZZ_PRUEFE(erwartet == vorlage);
    return 0;
}
