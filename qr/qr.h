// The QR module raster of a text, its renderings (terminal lines, grey image, PNG file) and
// the reading of a QR image back into its text.
#pragma once

#include "platform/bild.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QR {

// The modules of one QR symbol without quiet zone: entry y × groesse + x is row y (0 = top),
// column x (0 = left); true = dark.
struct Raster {
    std::int64_t groesse = 0;
    std::vector<bool> dunkel;
};

// The raster of the QR symbol for the UTF-8 bytes of `text` at error-correction level
// `stufe` ("L", "M", "Q" or "H"; callers use "M"). Absent for another level, for a text no
// symbol can hold, and when the encoder's matrix is not a real symbol (side < 21 or not
// 17 + 4 × version). Prints nothing, except, when the QR encoder's module cannot be opened,
// one line on standard error saying why (once per process, as in `png` and `lesen`).
std::optional<Raster> raster(const std::string& text, const std::string& stufe);

// Reads lines of the plain rendering (`zeilen` without colour, same `rand`) back into a
// raster; the side is the first line's width in user-perceived characters minus 2 × rand.
// Absent when there is no line or that side is not positive.
std::optional<Raster> ausZeilen(const std::vector<std::string>& zeilen, std::int64_t rand);

// Terminal lines, two module rows per line, with a light margin of `rand` modules. With
// `farbe`, each line is wrapped in the black-on-white 256-colour sequences and the glyphs draw
// the dark modules; without, the glyphs draw the light modules. Empty when the padded side
// is not positive. Never fails.
std::vector<std::string> zeilen(const Raster& raster, bool farbe, std::int64_t rand);

// The terminal lines of `text` at level "M" with margin 2. Colour as given, or, when `farbe`
// is absent, on exactly when standard output is a terminal and NO_COLOR is not set at all.
// A text without raster gives the single line "(QR-Code ließ sich nicht erzeugen)".
std::vector<std::string> terminal(const std::string& text, std::optional<bool> farbe);

// The grey image of the raster: `modul` pixels per module, a white margin of `rand` modules,
// black modules, every pixel 0 or 255. Absent when the side is not positive or larger than
// `groessteBildSeite` pixels.
std::optional<Bild> bild(const Raster& raster, std::int64_t modul, std::int64_t rand);

// The largest image side `bild` makes, in pixels.
inline constexpr std::int64_t groessteBildSeite = 16384;

// The PNG bytes of the QR code of `text` (level "M", 16 pixels per module, margin 4). Throws
// Fehler "dienst.qr_code_liess_sich" when no raster or image can be made,
// "dienst.png_liess_sich_nicht" when the PNG cannot be encoded (its module's failure to open is
// also said once on standard error).
std::string pngDaten(const std::string& text);

// Writes the QR code of `text` (level "M", 16 pixels per module, margin 4) as a PNG file to
// the absolute path `nach`, atomically, with the permissions 0600 whatever the file-creation
// mask (it carries the access token). Throws Fehler
// "dienst.qr_code_liess_sich" when no raster or image can be made, "dienst.png_liess_sich_nicht"
// when the PNG cannot be encoded (its module's failure to open is also said once on standard
// error), and a Fehler naming the path and the system's error text
// when the file cannot be written (the old file then stays untouched).
void png(const std::string& text, const std::string& nach);

// The text of the first QR symbol found in the image; absent when there is none or the
// decoder's module cannot be opened (said once on standard error).
std::optional<std::string> lesen(const Bild& bild);

} // namespace QR
