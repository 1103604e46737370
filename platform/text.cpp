/*
 * Unicode classification, UTF-8 validation, decoding and encoding, trimming, splitting, grapheme
 * segmentation, case folding and strict integer parsing, built on utf8proc. Most functions walk
 * the bytes with lies, which decodes one code point and returns its length or a non-positive
 * value. Ill-formed input then becomes U+FFFD (codepunkte, zeichen), stops the scan
 * (gueltigesUtf8, trimmen), or leaves the text unchanged (gefaltet). ersetzeUngueltiges and
 * sichtbar rebuild their output from codepunkte and utf8.
 */
#include "platform/text.h"

#include <charconv>
#include <cstdlib>
#include <utf8proc.h>

namespace Text {

namespace {

// Decodes one code point at `i`; returns its length, or -1 for an ill-formed sequence.
utf8proc_ssize_t lies(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
    // Only the remaining s.size()-i bytes are offered, so a sequence cut off at the end counts as
    // ill-formed.
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
}

} // namespace

bool istBuchstabeOderZahl(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

bool istLeerraum(char32_t c) {
    // Tab, U+000A to U+000D and U+0085 have category Cc, not Z*, so they are tested before the
    // category lookup.
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    default:
        return false;
    }
}

bool istSteuerzeichen(char32_t c) {
    // Category Cc is exactly these two ranges, so no lookup is needed: U+0085 is one, U+00A0 is
    // not.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool gueltigesUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII, most of every text here, needs no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        auto n = lies(bytes, i, cp);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::u32string codepunkte(std::string_view s) {
    std::u32string aus;
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = lies(s, i, cp);
        if (n <= 0) {
            aus.push_back(0xFFFD);
            // Skip the lead byte and any continuation bytes that belong to the broken sequence.
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
                ++i;
            continue;
        }
        aus.push_back(static_cast<char32_t>(cp));
        i += static_cast<std::size_t>(n);
    }
    return aus;
}

std::string utf8(char32_t c) {
    utf8proc_uint8_t puffer[4];
    // For a value above U+10FFFF the encoder returns 0, giving an empty string.
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), puffer);
    return std::string(reinterpret_cast<char*>(puffer), static_cast<std::size_t>(n));
}

std::string ersetzeUngueltiges(std::string_view bytes) {
    if (gueltigesUtf8(bytes)) return std::string(bytes);
    std::string aus;
    for (char32_t c : codepunkte(bytes))
        aus += utf8(c);
    return aus;
}

std::string sichtbar(std::string_view bytes) {
    std::string aus;
    for (char32_t c : codepunkte(bytes))
        aus += utf8(istSteuerzeichen(c) ? char32_t{0xFFFD} : c);
    return aus;
}

std::optional<std::uint8_t> hexZiffer(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::vector<std::string> teilen(std::string_view text, std::string_view trenner) {
    std::vector<std::string> teile;
    std::size_t i = 0;
    while (i < text.size()) {
        // Consecutive delimiters give j == i and add nothing: "x,,y" split at "," yields "x",
        // nothing at index 2, then "y".
        std::size_t j = text.find_first_of(trenner, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) teile.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return teile;
}

std::string trimmen(std::string_view s) {
    std::size_t anfang = 0, ende = s.size();
    while (anfang < ende) {
        utf8proc_int32_t cp;
        auto n = lies(s, anfang, cp);
        // An ill-formed byte stops trimming at the front and is kept along with everything after
        // it.
        if (n <= 0 || !istLeerraum(static_cast<char32_t>(cp))) break;
        anfang += static_cast<std::size_t>(n);
    }
    while (ende > anfang) {
        // Steps back over continuation bytes to the start of the last code point. If decoding from
        // there does not end exactly at ende, the tail is ill-formed and trimming stops.
        std::size_t start = ende - 1;
        while (start > anfang && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        utf8proc_int32_t cp;
        auto n = lies(s, start, cp);
        if (n <= 0 || start + static_cast<std::size_t>(n) != ende ||
            !istLeerraum(static_cast<char32_t>(cp)))
            break;
        ende = start;
    }
    return std::string(s.substr(anfang, ende - anfang));
}

std::vector<std::string> zeichen(std::string_view s) {
    std::vector<std::string> aus;
    // zustand carries utf8proc's break state between calls, which rules such as regional-indicator
    // pairs need. vorher -1 marks the first code point, which always opens a cluster.
    utf8proc_int32_t zustand = 0;
    utf8proc_int32_t vorher = -1;
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = lies(s, i, cp);
        std::string stueck;
        if (n <= 0) {
            // Unlike codepunkte, an ill-formed byte here is one U+FFFD of length 1, so stray
            // continuation bytes each give their own U+FFFD.
            cp = 0xFFFD;
            n = 1;
            stueck = utf8(0xFFFD);
        } else {
            stueck = std::string(s.substr(i, static_cast<std::size_t>(n)));
        }
        if (vorher < 0 || utf8proc_grapheme_break_stateful(vorher, cp, &zustand))
            aus.push_back(std::move(stueck));
        else
            aus.back() += stueck;
        vorher = cp;
        i += static_cast<std::size_t>(n);
    }
    return aus;
}

std::size_t zeichenAnzahl(std::string_view s) {
    return zeichen(s).size();
}

std::string gefaltet(std::string_view s) {
    if (!gueltigesUtf8(s)) return std::string(s);
    utf8proc_uint8_t* aus = nullptr;
    // STABLE with COMPOSE gives composed normal form and CASEFOLD folds case, so "A" followed by a
    // combining ring and "å" both come out as "å".
    const auto n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
        static_cast<utf8proc_ssize_t>(s.size()), &aus,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
    // A negative n is an error code. On success the buffer was allocated by utf8proc with malloc,
    // so it is copied and then freed with std::free.
    if (n < 0 || !aus) return std::string(s);
    std::string ergebnis(reinterpret_cast<char*>(aus), static_cast<std::size_t>(n));
    std::free(aus);
    return ergebnis;
}

std::optional<std::int64_t> ganzzahl(std::string_view text) {
    // from_chars takes a "-" but no "+", and would stop at the first non-digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-5" is refused because from_chars would accept the "-5" left after removing "+".
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    const std::size_t ziffernAb = !text.empty() && text.front() == '-' ? 1 : 0;
    // "" and a lone "-" or "+" have no digits.
    if (text.size() == ziffernAb) return std::nullopt;
    for (std::size_t i = ziffernAb; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::int64_t wert = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    // 9223372036854775808, one more than the largest int64, yields result_out_of_range and is
    // absent; -9223372036854775808 fits.
    if (fehler != std::errc() || ende != text.data() + text.size()) return std::nullopt;
    return wert;
}

} // namespace Text
