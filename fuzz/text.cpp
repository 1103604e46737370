// The text helpers. The integer reader agrees with strtoll on what it documents (an optional
// sign, digits and nothing else, within 64 bits); the UTF-8 helpers agree with each other.
// Input: one byte choosing the delimiters of `teilen`, then the text.
#include "platform/text.h"
#include "fuzz/hilfe.h"

#include <cerrno>
#include <cstdlib>
#include <utf8proc.h>

namespace {

// The canonical decomposition (NFD) of well-formed UTF-8.
std::string zerlegt(const std::string& utf8) {
    // utf8proc_map allocates the output buffer itself and returns its length, or a negative value
    // on error; the buffer is copied into a std::string and then released with free.
    utf8proc_uint8_t* aus = nullptr;
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                     static_cast<utf8proc_ssize_t>(utf8.size()), &aus,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    // The only caller passes text that has already gone through ersetzeUngueltiges, so a failure
    // here counts as a property violation rather than as unusable input.
    FUZZ_PRUEFE(n >= 0 && aus != nullptr);
    std::string ergebnis(reinterpret_cast<char*>(aus), static_cast<std::size_t>(n));
    std::free(aus);
    return ergebnis;
}

// Builds the expected result without the reader: an optional leading sign, then digits only, with
// at least one digit. For example, "-12" qualifies, while "+", "1-2" and "" do not.
void ganzzahlPruefen(const std::string& text) {
    bool form = !text.empty();
    std::size_t ziffern = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            ++ziffern;
        else if (i != 0 || (c != '+' && c != '-'))
            form = false;
    }
    // A lone sign has passed the loop but has no digit.
    form = form && ziffern > 0;
    std::optional<std::int64_t> erwartet;
    if (form) {
        // strtoll signals out-of-range values only through errno, so errno is cleared first. For
        // example, "9223372036854775808" sets ERANGE, and the reader must then return nothing.
        errno = 0;
        char* ende = nullptr;
        const long long wert = std::strtoll(text.c_str(), &ende, 10);
        if (errno == 0 && ende == text.c_str() + text.size()) erwartet = wert;
    }
    FUZZ_PRUEFE(Text::ganzzahl(text) == erwartet);
}

void utf8Pruefen(std::string_view text) {
    const std::string ersetzt = Text::ersetzeUngueltiges(text);
    FUZZ_PRUEFE(Text::gueltigesUtf8(ersetzt));
    // Replacement leaves valid text unchanged and alters invalid text, so equality with the input
    // decides validity.
    FUZZ_PRUEFE(Text::gueltigesUtf8(text) == (ersetzt == text));

    const std::string sichtbar = Text::sichtbar(text);
    FUZZ_PRUEFE(Text::gueltigesUtf8(sichtbar));
    for (char32_t c : Text::codepunkte(sichtbar))
        FUZZ_PRUEFE(!Text::istSteuerzeichen(c));

    // Decoding the raw text and re-encoding each code point must give the replaced text, so
    // codepunkte must decode each invalid sequence to what ersetzeUngueltiges puts there.
    std::string zusammen;
    for (char32_t c : Text::codepunkte(text))
        zusammen += Text::utf8(c);
    FUZZ_PRUEFE(zusammen == ersetzt);

    // The pieces are never empty, their count matches zeichenAnzahl, and together they rebuild the
    // text byte for byte.
    const auto zeichen = Text::zeichen(ersetzt);
    FUZZ_PRUEFE(zeichen.size() == Text::zeichenAnzahl(ersetzt));
    zusammen.clear();
    for (const auto& z : zeichen) {
        FUZZ_PRUEFE(!z.empty());
        zusammen += z;
    }
    FUZZ_PRUEFE(zusammen == ersetzt);

    // Trimming is idempotent, yields a substring of its input, and leaves no white-space code
    // point at either end.
    const std::string getrimmt = Text::trimmen(ersetzt);
    FUZZ_PRUEFE(Text::trimmen(getrimmt) == getrimmt);
    FUZZ_PRUEFE(ersetzt.find(getrimmt) != std::string::npos);
    const auto punkte = Text::codepunkte(getrimmt);
    if (!punkte.empty())
        FUZZ_PRUEFE(!Text::istLeerraum(punkte.front()) && !Text::istLeerraum(punkte.back()));

    // Folding is a normal form: folding it again changes nothing, and the decomposed spelling
    // of a name (the one some volumes hand back) folds to the same.
    const std::string gefaltet = Text::gefaltet(ersetzt);
    FUZZ_PRUEFE(Text::gueltigesUtf8(gefaltet));
    FUZZ_PRUEFE(Text::gefaltet(gefaltet) == gefaltet);
    FUZZ_PRUEFE(Text::gefaltet(zerlegt(ersetzt)) == gefaltet);
}

// Dropping every delimiter byte must equal joining the pieces, and no piece may be empty or
// contain a delimiter. For example, "a::b" with ":" yields "a" and "b".
void teilenPruefen(std::string_view text, std::string_view trenner) {
    std::string ohneTrenner;
    for (char c : text)
        if (trenner.find(c) == std::string_view::npos) ohneTrenner += c;
    std::string zusammen;
    for (const auto& stueck : Text::teilen(text, trenner)) {
        FUZZ_PRUEFE(!stueck.empty() && stueck.find_first_of(trenner) == std::string::npos);
        zusammen += stueck;
    }
    FUZZ_PRUEFE(zusammen == ohneTrenner);
}

// A byte counts as a hex digit exactly when strtol consumes it as the whole one-character string.
// NUL is excluded because it ends the string at once. For example, 'f' must give 15.
void hexPruefen(char c) {
    const auto ziffer = Text::hexZiffer(c);
    const char text[2] = {c, '\0'};
    char* ende = nullptr;
    const long wert = std::strtol(text, &ende, 16);
    const bool eineZiffer = c != '\0' && ende == text + 1 && c != '+' && c != '-' && c != ' ';
    FUZZ_PRUEFE(ziffer.has_value() == eineZiffer);
    if (ziffer) FUZZ_PRUEFE(*ziffer == wert);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    // The first byte is needed both for the delimiter choice and for the hex check.
    if (groesse < 1) return 0;
    using namespace std::string_view_literals;
    // The first byte modulo six picks one of the six entries. The last entry is NUL followed by
    // 'x'; the sv literal keeps the embedded NUL, giving it length two.
    static constexpr std::string_view trennerWahl[] = {"\n"sv, ":"sv,  " \t"sv,
                                                       "-"sv,  ",;"sv, "\0x"sv};
    const std::string_view trenner = trennerWahl[daten[0] % std::size(trennerWahl)];
    const std::string_view text = Fuzz::text(daten + 1, groesse - 1);
    ganzzahlPruefen(std::string(text));
    utf8Pruefen(text);
    teilenPruefen(text, trenner);
    // The byte that picked the delimiters is reused here, so any byte value can reach the hex
    // check.
    hexPruefen(static_cast<char>(daten[0]));
    return 0;
}
