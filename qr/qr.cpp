/*
 * Turns a text into a QR module raster through the platform encoder, checks that the raster has a
 * real symbol's shape, and renders it two ways: as terminal lines that pack two module rows into
 * one half-block glyph per column, or as a grey image that is PNG-encoded and, for `png`, written
 * atomically. `ausZeilen` inverts the plain terminal rendering so round trips can be compared, and
 * `lesen` hands an image back to the platform decoder. The only shared state is the once-flag in
 * `modulFehlerMelden`. Because of it, a missing encoder, PNG or decoder module is reported on
 * standard error at most once per process, whichever entry point hit it.
 */
#include "qr/qr.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "platform/bildmodule.h"
#include "platform/files.h"
#include "platform/qr.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace QR {

namespace {

constexpr const char* vollerBlock = "\xE2\x96\x88";  // U+2588 FULL BLOCK
constexpr const char* obererBlock = "\xE2\x96\x80";  // U+2580 UPPER HALF BLOCK
constexpr const char* untererBlock = "\xE2\x96\x84"; // U+2584 LOWER HALF BLOCK
constexpr const char* leer = " ";

// Black foreground (palette 16) on a white background (palette 231), and the reset.
constexpr const char* farbeAnfang = "\x1B[38;5;16;48;5;231m";
constexpr const char* farbeEnde = "\x1B[0m";

// `terminal` returns this as its only line when no raster can be made, so the command still prints
// something readable.
constexpr const char* keinCode = "(QR-Code ließ sich nicht erzeugen)";

constexpr const char* stufeStandard = "M";
constexpr std::int64_t randTerminal = 2;
// At 16 pixels per module and a margin of 4, a version-1 symbol (21 modules) becomes (21 + 2 × 4)
// × 16 = 464 pixels a side.
constexpr std::int64_t modulPng = 16;
constexpr std::int64_t randBild = 4;
constexpr mode_t pngRechte = 0600;

// The smallest symbol (version 1) and the step between versions.
constexpr std::int64_t kleinsteGroesse = 21;
// `raster` accepts a side only when it is at least 21 and leaves remainder 1 when divided by 4,
// e.g. 25 (version 2) but not 23.
constexpr std::int64_t versionsSchritt = 4;

// The module at column x, row y; everything outside the matrix is light.
bool dunkelBei(const Raster& r, std::int64_t x, std::int64_t y) {
    // Coordinates outside the matrix read as light instead of failing, so `zeilen` and `bild` get
    // their margin just by shifting coordinates.
    if (x < 0 || y < 0 || x >= r.groesse || y >= r.groesse) return false;
    const auto i = static_cast<std::size_t>(y * r.groesse + x);
    // The index bound keeps a raster whose vector is shorter than groesse × groesse from being
    // read past its end; such modules count as light.
    return i < r.dunkel.size() && r.dunkel[i];
}

// When a QR or PNG module could not be opened, says so on standard error, once per process: the
// fallback line and the "FEHLER" lines of the callers alone would not tell why.
void modulFehlerMelden() {
    const auto grund = Bildmodule::fehler();
    // With no reason reported, nothing is printed and the once-flag stays unused, so a later
    // module failure can still be reported.
    if (!grund) return;
    static std::once_flag einmal;
    // `call_once` also holds across threads: concurrent first failures print a single line.
    std::call_once(einmal, [&] {
        Ausgabe::anDeskriptor(STDERR_FILENO,
                              "Tovan-Dienst: " + L("dienst.qr_modul_fehlt", {*grund}) + "\n");
    });
}

} // namespace

std::optional<Raster> raster(const std::string& text, const std::string& stufe) {
    auto matrix = QRCode::kodieren(text, stufe);
    if (!matrix) {
        modulFehlerMelden();
        return std::nullopt;
    }
    // The vector must hold exactly side² entries, so every later index y × groesse + x stays
    // inside it.
    if (matrix->groesse < kleinsteGroesse || matrix->groesse % versionsSchritt != 1 ||
        matrix->dunkel.size() != static_cast<std::size_t>(matrix->groesse * matrix->groesse))
        return std::nullopt;
    return Raster{matrix->groesse, std::move(matrix->dunkel)};
}

std::optional<Raster> ausZeilen(const std::vector<std::string>& zeilen, std::int64_t rand) {
    // Width is counted in user-perceived characters, not bytes, since each block glyph takes three
    // UTF-8 bytes.
    const auto breite = zeilen.empty() ? std::int64_t{0}
                                       : static_cast<std::int64_t>(Text::zeichenAnzahl(zeilen[0]));
    const std::int64_t groesse = breite - 2 * rand;
    if (groesse <= 0) return std::nullopt;

    Raster r{groesse, std::vector<bool>(static_cast<std::size_t>(groesse * groesse), false)};
    auto setze = [&](std::int64_t x, std::int64_t y, bool gezeichnet) {
        if (x < 0 || y < 0 || x >= groesse || y >= groesse) return;
        // The plain rendering draws the light modules.
        r.dunkel[static_cast<std::size_t>(y * groesse + x)] = !gezeichnet;
    };
    for (std::size_t l = 0; l < zeilen.size(); ++l) {
        const std::int64_t y = 2 * static_cast<std::int64_t>(l) - rand;
        // Lines past the last raster row are bottom margin and are not read.
        if (y >= groesse) break;
        const auto zeichen = Text::zeichen(zeilen[l]);
        for (std::size_t j = 0; j < zeichen.size(); ++j) {
            const std::int64_t x = static_cast<std::int64_t>(j) - rand;
            // Characters past the last raster column are right margin.
            if (x >= groesse) break;
            const std::string& z = zeichen[j];
            // Any character other than the two glyphs with a top half, a blank included, means the
            // top module was not drawn, i.e. dark.
            const bool oben = z == vollerBlock || z == obererBlock;
            const bool unten = z == vollerBlock || z == untererBlock;
            setze(x, y, oben);
            setze(x, y + 1, unten);
        }
    }
    return r;
}

std::vector<std::string> zeilen(const Raster& raster, bool farbe, std::int64_t rand) {
    // The padded side, raster plus margin on both sides, in modules.
    const std::int64_t n = raster.groesse + 2 * rand;
    std::vector<std::string> aus;
    if (n <= 0) return aus;
    auto dunkel = [&](std::int64_t c, std::int64_t r) {
        return dunkelBei(raster, c - rand, r - rand);
    };
    // Rows go two per line, so n padded rows give (n + 1) / 2 lines, e.g. 29 rows give 15 lines.
    for (std::int64_t t = 0; t < n; t += 2) {
        // The last line has no lower row when n is odd; in both modes that missing row is never
        // drawn.
        const bool mitUnten = t + 1 < n;
        std::string zeile = farbe ? farbeAnfang : "";
        for (std::int64_t c = 0; c < n; ++c) {
            const bool oben = dunkel(c, t);
            const bool unten = mitUnten && dunkel(c, t + 1);
            if (farbe) {
                // Glyphs paint the dark modules black on white.
                if (!mitUnten)
                    zeile += oben ? obererBlock : leer;
                else
                    zeile +=
                        oben ? (unten ? vollerBlock : obererBlock) : (unten ? untererBlock : leer);
            } else {
                // Glyphs paint the light modules in the text colour.
                if (!mitUnten)
                    zeile += oben ? leer : obererBlock;
                else
                    zeile +=
                        oben ? (unten ? leer : untererBlock) : (unten ? obererBlock : vollerBlock);
            }
        }
        // The reset keeps the black-on-white colours from running into whatever is printed next.
        if (farbe) zeile += farbeEnde;
        aus.push_back(std::move(zeile));
    }
    return aus;
}

std::vector<std::string> terminal(const std::string& text, std::optional<bool> farbe) {
    const auto r = raster(text, stufeStandard);
    if (!r) return {keinCode};
    const bool mitFarbe = farbe ? *farbe : (::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr);
    return zeilen(*r, mitFarbe, randTerminal);
}

std::optional<Bild> bild(const Raster& raster, std::int64_t modul, std::int64_t rand) {
    const std::int64_t module = raster.groesse + 2 * rand;
    // Both factors are bounded before multiplying, so the product cannot overflow before it is
    // checked.
    if (modul <= 0 || module <= 0 || modul > groessteBildSeite || module > groessteBildSeite)
        return std::nullopt;
    const std::int64_t seite = modul * module;
    // E.g. the largest symbol, 177 modules, with margin 4 at 16 pixels gives 185 × 16 = 2960
    // pixels, well inside the limit.
    if (seite > groessteBildSeite) return std::nullopt;

    Bild b;
    b.breite = static_cast<std::int32_t>(seite);
    b.hoehe = static_cast<std::int32_t>(seite);
    // The image starts all white; only dark modules are painted, so the margin needs no loop of
    // its own.
    b.grau.assign(static_cast<std::size_t>(seite * seite), 255);
    for (std::int64_t r = 0; r < raster.groesse; ++r) {
        for (std::int64_t c = 0; c < raster.groesse; ++c) {
            if (!dunkelBei(raster, c, r)) continue;
            // The square's top-left corner; a negative margin may push it off the image.
            const std::int64_t links = modul * (rand + c);
            const std::int64_t oben = modul * (rand + r);
            // Clamping to [0, seite) keeps writes inside the image when a negative margin puts
            // part of a square off the edge.
            for (std::int64_t py = std::max<std::int64_t>(oben, 0);
                 py < std::min(oben + modul, seite); ++py)
                for (std::int64_t px = std::max<std::int64_t>(links, 0);
                     px < std::min(links + modul, seite); ++px)
                    b.grau[static_cast<std::size_t>(py * seite + px)] = 0;
        }
    }
    return b;
}

std::string pngDaten(const std::string& text) {
    const auto r = raster(text, stufeStandard);
    // A missing raster and a missing image give the same message.
    if (!r) throw Fehler(L("dienst.qr_code_liess_sich"));
    const auto b = bild(*r, modulPng, randBild);
    if (!b) throw Fehler(L("dienst.qr_code_liess_sich"));
    auto daten = Bilder::png(*b);
    if (!daten) {
        // The PNG encoder's own module failure is reported once on standard error before the
        // Fehler.
        modulFehlerMelden();
        throw Fehler(L("dienst.png_liess_sich_nicht"));
    }
    return std::move(*daten);
}

void png(const std::string& text, const std::string& nach) {
    // Encoding comes first, so an encoding failure throws before the target file is touched.
    const std::string daten = pngDaten(text);
    try {
        // The picture carries the access token: readable by its owner only, like the token file.
        Dateien::atomarSchreiben(nach, daten, pngRechte);
    } catch (const std::system_error& e) {
        // The system error is turned into a Fehler naming the path, the kind of error callers of
        // this module catch.
        throw Fehler(nach + ": " + e.code().message());
    }
}

std::optional<std::string> lesen(const Bild& bild) {
    auto text = QRCode::dekodieren(bild);
    // Only a failed decode can be due to a module that did not open; a found text reports nothing.
    if (!text) modulFehlerMelden();
    return text;
}

} // namespace QR
