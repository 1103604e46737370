// Unicode rules used everywhere: letters and numbers, white space and line breaks,
// user-perceived characters, lossy UTF-8 decoding. One place, backed by utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Text {

// True when the code point is a letter or a number by its Unicode category (L*, N*).
bool istBuchstabeOderZahl(char32_t c);

// True for Unicode white space and line breaks (categories Z*, tab, U+000A to U+000D, U+0085).
bool istLeerraum(char32_t c);

// True for the control characters (category Cc: U+0000 to U+001F, U+007F to U+009F).
bool istSteuerzeichen(char32_t c);

// True when the bytes are well-formed UTF-8.
bool gueltigesUtf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string ersetzeUngueltiges(std::string_view bytes);

// The text as it may be shown on a terminal: every control character and every ill-formed
// byte sequence replaced by U+FFFD.
std::string sichtbar(std::string_view bytes);

// The code points of well-formed UTF-8 (ill-formed sequences become U+FFFD).
std::u32string codepunkte(std::string_view utf8);

// UTF-8 of one code point.
std::string utf8(char32_t c);

// The text without white space and line breaks at both ends (see istLeerraum).
std::string trimmen(std::string_view utf8);

// The pieces of the text between the delimiters (each byte of `trenner` is one), in order;
// empty pieces are left out, so "a::b:" split at ":" gives "a", "b".
std::vector<std::string> teilen(std::string_view text, std::string_view trenner);

// The user-perceived characters (extended grapheme clusters) of the text, each as UTF-8.
std::vector<std::string> zeichen(std::string_view utf8);

// Number of user-perceived characters of the text.
std::size_t zeichenAnzahl(std::string_view utf8);

// The text case-folded and in composed normal form: two names a Mac's usual volume takes for
// the same give the same result. Ill-formed UTF-8 comes back unchanged.
std::string gefaltet(std::string_view utf8);

// The value 0-15 of one hexadecimal digit (0-9, a-f, A-F); absent for any other character.
std::optional<std::uint8_t> hexZiffer(char c);

// A decimal integer: an optional "+" or "-", then one or more digits 0-9 and nothing else,
// fitting a signed 64-bit integer; absent otherwise.
std::optional<std::int64_t> ganzzahl(std::string_view text);

} // namespace Text
