/*
 * Checks the Unicode text helpers case by case: trimming whitespace at both ends, classifying
 * letters and digits, counting graphemes, spotting and replacing ill-formed UTF-8, case-folded
 * comparison in one normal form, strict integer parsing, splitting at a set of delimiter bytes and
 * reading hex digits. Each test is a table of inputs and expected outputs, traced per row.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

TEST(Text, TrimmenEntferntUnicodeLeerraumAnBeidenEnden) {
    struct Fall {
        const char* ein;
        const char* aus;
    } faelle[] = {
        {"  abc \n", "abc"},
        {"\xC2\xA0\xE2\x80\x83x y\xE2\x80\xA8", "x y"}, // no-break space, em space, line separator
        {"\n\n", ""},
        {"", ""},
        {"\xC2\x85z\t\r", "z"}, // NEXT LINE
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Text::trimmen(f.ein), f.aus);
    }
}

TEST(Text, BuchstabenUndZahlenNachUnicode) {
    EXPECT_TRUE(Text::istBuchstabeOderZahl(U'ä'));
    EXPECT_TRUE(Text::istBuchstabeOderZahl(U'٣')); // Arabic-Indic digit three
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U'_'));
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U' '));
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U'.'));
}

TEST(Text, ZeichenZaehltGraphemeNichtBytes) {
    // Each block character is three bytes in UTF-8, so these ten bytes count as four characters.
    EXPECT_EQ(Text::zeichenAnzahl("█▀▄ "), 4u);
    EXPECT_EQ(Text::zeichenAnzahl("e\xCC\x81"), 1u); // e + combining acute
    EXPECT_EQ(Text::zeichenAnzahl(""), 0u);
}

TEST(Text, UngueltigesUtf8WirdErsetzt) {
    EXPECT_FALSE(Text::gueltigesUtf8("a\xFF"));
    // The literal is split because a hex escape takes every following hex digit: "\xFFb" would be
    // one escape, not 0xFF followed by 'b'.
    EXPECT_EQ(Text::ersetzeUngueltiges("a\xFF"
                                       "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A cut three-byte sequence becomes one replacement character, not one per byte.
    EXPECT_EQ(Text::ersetzeUngueltiges("\xE2\x82"), "\xEF\xBF\xBD"); // cut multi-byte character
}

TEST(Text, GefaltetOhneGrossKleinUndInEinerNormalform) {
    struct Fall {
        const char* a;
        const char* b;
        // The ß row is split after \x9F for the same reason as in the replacement test: 'e' is a
        // hex digit.
        bool gleich;
    } faelle[] = {
        {".SORVEL", ".sorvel", true},
        {"Dashboard-Token", "dashboard-token", true},
        {"STRASSE",
         "stra\xC3\x9F"
         "e",
         true},                                 // ß folds to ss
        {"Caf\xC3\xA9", "cafe\xCC\x81", true},  // é composed and decomposed
        {"\xC3\x84rger", "\xC3\xA4RGER", true}, // Ä and ä
        {".sorvel", ".sorve1", false},
        {".sorvel", ".sorvel ", false},
        {"ab\xFF", "AB\xFF", false}, // ill-formed: byte for byte
        {"ab\xFF", "ab\xFF", true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.a) + " | " + f.b);
        EXPECT_EQ(Text::gefaltet(f.a) == Text::gefaltet(f.b), f.gleich);
    }
}

TEST(Text, GanzzahlNurMitVorzeichenUndZiffern) {
    struct Fall {
        const char* ein;
        std::optional<std::int64_t> aus;
    } faelle[] = {
        {"8490", 8490},
        {"+5", 5},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"١٢", std::nullopt}, // Arabic-Indic digits are numbers, but not decimal ASCII digits
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        // Both int64 limits parse; one digit more gives nullopt instead of wrapping, and any byte
        // other than one leading sign and ASCII digits, whitespace included, rejects the whole
        // text.
        EXPECT_EQ(Text::ganzzahl(f.ein), f.aus);
    }
}

TEST(Text, TeilenAnTrennernOhneLeereStuecke) {
    struct Fall {
        const char* text;
        const char* trenner;
        std::vector<std::string> teile;
    } faelle[] = {
        {"a:b:c", ":", {"a", "b", "c"}},
        {"::a::b:", ":", {"a", "b"}},
        {"", ":", {}},
        {":::", ":", {}},
        {"ohne", ":", {"ohne"}},
        {"3.9-rc1.2", ".-", {"3", "9", "rc1", "2"}}, // every byte of the set delimits
        {"zeile 1\n\nzeile 2\n", "\n", {"zeile 1", "zeile 2"}},
        {" a : b ", ":", {" a ", " b "}}, // pieces are not trimmed
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        // Runs of delimiters yield no empty pieces, so "::a::b:" gives two pieces and ":::" gives
        // none.
        EXPECT_EQ(Text::teilen(f.text, f.trenner), f.teile);
    }
}

TEST(Text, HexZifferNurFuerDieSechzehnZiffern) {
    const std::string ziffern = "0123456789abcdef";
    for (std::size_t i = 0; i < ziffern.size(); ++i) {
        SCOPED_TRACE(ziffern[i]);
        EXPECT_EQ(Text::hexZiffer(ziffern[i]), i);
        // The cast to unsigned char keeps toupper defined for every char; it returns the ten
        // decimal digits unchanged, so those are simply checked twice.
        const char gross = static_cast<char>(std::toupper(static_cast<unsigned char>(ziffern[i])));
        EXPECT_EQ(Text::hexZiffer(gross), i);
    }
    // '/' and ':' sit just before and after '0' to '9' in ASCII, '@' and '`' just before 'A' and
    // 'a', so these probe the edges of each range.
    for (char c : {'g', 'G', 'x', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
        // Traced as a number because '\0' and '\xff' do not print.
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(Text::hexZiffer(c), std::nullopt);
    }
}
