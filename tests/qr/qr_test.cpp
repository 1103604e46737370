/*
 * Checks the QR pipeline stage by stage. QR::raster encodes text at an error-correction level into
 * a square of modules; QR::zeilen draws it as terminal lines, two module rows per character, and
 * QR::ausZeilen reads such lines back; QR::bild scales a raster into a grey image with a margin
 * and QR::lesen decodes one. QR::terminal chooses between colour and plain output, and QR::png
 * writes the picture as a file readable only by its owner. Round trips check that each stage keeps
 * the content exactly.
 */
#include "qr/hilfe.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/text.h"
#include "qr/qr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

const std::string block = "\xE2\x96\x88"; // █
const std::string oben = "\xE2\x96\x80";  // ▀
const std::string unten = "\xE2\x96\x84"; // ▄
// An ANSI SGR sequence choosing 256-colour palette entries for foreground and background; ende
// resets all attributes.
const std::string anfang = "\x1B[38;5;16;48;5;231m";
const std::string ende = "\x1B[0m";

const std::string inhalt =
    "tovan-app://koppeln?u=https%3A%2F%2Fmac.tail1234.ts.net&t=Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue";

std::string mal(const std::string& s, int n) {
    std::string aus;
    for (int i = 0; i < n; ++i)
        aus += s;
    return aus;
}

// Row-major index y × groesse + x, without a bounds check.
bool modul(const QR::Raster& r, std::int64_t x, std::int64_t y) {
    return r.dunkel[static_cast<std::size_t>(y * r.groesse + x)];
}

// A 7 × 7 finder pattern with its top-left corner at (x0, y0): dark outer ring, light inner
// ring, dark 3 × 3 centre.
bool finderBei(const QR::Raster& r, std::int64_t x0, std::int64_t y0) {
    for (std::int64_t dy = 0; dy < 7; ++dy)
        for (std::int64_t dx = 0; dx < 7; ++dx) {
            // ring is the distance from the centre (3, 3) in the larger of the two axes: 0 and 1
            // form the dark centre, 2 the light ring, 3 the dark outer ring; for (dx, dy) = (1, 5)
            // it is max(2, 2) = 2, a light module.
            const auto ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
            if (modul(r, x0 + dx, y0 + dy) != (ring != 2)) return false;
        }
    return true;
}

// The colour rendering turned into the plain one: escape sequences removed, █ and space
// swapped, ▀ and ▄ swapped.
std::string ohneFarbe(const std::string& zeile) {
    const std::string roh = std::regex_replace(zeile, std::regex("\x1B\\[[0-9;]*m"), "");
    std::string aus;
    for (const auto& z : Text::zeichen(roh)) {
        if (z == block)
            aus += " ";
        else if (z == " ")
            aus += block;
        else if (z == oben)
            aus += unten;
        else if (z == unten)
            aus += oben;
        else
            aus += z;
    }
    return aus;
}

// "A" at level M fits the smallest symbol, 21 modules a side.
QR::Raster einundzwanzig() {
    auto r = QR::raster("A", "M");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->groesse, 21);
    return *r;
}

} // namespace

TEST(QRRaster, PaarungsinhaltErfuelltDieSymbolregeln) {
    for (const std::string stufe : {"L", "M", "Q", "H"}) {
        SCOPED_TRACE(stufe);
        const auto r = QR::raster(inhalt, stufe);
        ASSERT_TRUE(r);
        EXPECT_GE(r->groesse, 21);
        // Sizes are 17 + 4 × version, so each one leaves 1 when divided by 4: 21, 25 and so on up
        // to 177.
        EXPECT_EQ(r->groesse % 4, 1);
        ASSERT_EQ(r->dunkel.size(), static_cast<std::size_t>(r->groesse * r->groesse));
        const auto g = r->groesse;
        EXPECT_TRUE(finderBei(*r, 0, 0));
        EXPECT_TRUE(finderBei(*r, g - 7, 0));
        EXPECT_TRUE(finderBei(*r, 0, g - 7));
        // The bottom-right corner never carries a finder pattern.
        EXPECT_FALSE(finderBei(*r, g - 7, g - 7));
        // Separators: the row and column beside the top-left finder are light.
        for (int i = 0; i < 8; ++i) {
            EXPECT_FALSE(modul(*r, 7, i));
            EXPECT_FALSE(modul(*r, i, 7));
        }
    }
}

TEST(QRRaster, HoehereStufeBrauchtMehrModule) {
    const auto l = QR::raster(inhalt, "L");
    const auto h = QR::raster(inhalt, "H");
    ASSERT_TRUE(l && h);
    // More error correction leaves less room for data, so the same content needs a larger symbol
    // at H than at L.
    EXPECT_LT(l->groesse, h->groesse);
}

TEST(QRRaster, UnbekannteStufeLeererUndZuLangerTextGebenNichts) {
    EXPECT_FALSE(QR::raster(inhalt, "X"));
    // Level names are case-sensitive: "m" is refused.
    EXPECT_FALSE(QR::raster(inhalt, "m"));
    EXPECT_FALSE(QR::raster(inhalt, ""));
    EXPECT_FALSE(QR::raster(std::string(3000, 'x'), "M"));
    EXPECT_FALSE(QR::raster(std::string(3000, 'x'), "L"));
    // 2331 bytes are the most a level-M symbol holds in byte mode.
    EXPECT_TRUE(QR::raster(std::string(2331, 'x'), "M"));
    EXPECT_FALSE(QR::raster(std::string(2332, 'x'), "M"));
}

TEST(QRRaster, KapazitaetDesGroesstenSymbolsJeStufe) {
    // Version 40 in byte mode: what fits gives the largest symbol, one byte more gives none
    // (and is refused before the encoder sees it).
    struct Fall {
        const char* stufe;
        std::size_t bytes;
    } faelle[] = {{"L", 2953}, {"M", 2331}, {"Q", 1663}, {"H", 1273}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.stufe);
        const auto passt = QR::raster(std::string(f.bytes, '\xA7'), f.stufe);
        ASSERT_TRUE(passt);
        EXPECT_EQ(passt->groesse, 177);
        EXPECT_FALSE(QR::raster(std::string(f.bytes + 1, '\xA7'), f.stufe));
        // 4 << 20 bytes (4 MiB) must be refused as well.
        EXPECT_FALSE(QR::raster(std::string(4 << 20, 'x'), f.stufe));
    }
}

TEST(QRZeilen, HandgebautesRasterGibtDieGlyphenDerTabellen) {
    // Rows 0/1 cover all four module pairs; row 4 is a lonely last row.
    const bool D = true, H = false;
    // Each character pairs row 2k (upper half) with row 2k + 1. In plain output the ink marks
    // light modules: both dark → space, upper light → ▀, lower light → ▄, both light → █; colour
    // output inks dark modules the same way. The lone last row has no partner: only upper halves
    // are inked.
    QR::Raster r{5, {D, H, D, H, D, //
                     D, D, H, H, D, //
                     H, H, H, H, H, //
                     H, H, H, H, H, //
                     D, H, D, H, D}};
    const std::vector<std::string> farbig = {
        anfang + block + unten + oben + " " + block + ende,
        anfang + "     " + ende,
        anfang + oben + " " + oben + " " + oben + ende,
    };
    const std::vector<std::string> schlicht = {
        " " + oben + unten + block + " ",
        mal(block, 5),
        " " + oben + " " + oben + " ",
    };
    EXPECT_EQ(QR::zeilen(r, true, 0), farbig);
    EXPECT_EQ(QR::zeilen(r, false, 0), schlicht);

    // One dark module inside a margin of one.
    QR::Raster eins{1, {true}};
    EXPECT_EQ(QR::zeilen(eins, false, 1),
              (std::vector<std::string>{block + oben + block, mal(oben, 3)}));
    // A negative margin gives no lines.
    EXPECT_TRUE(QR::zeilen(eins, false, -1).empty());
}

TEST(QRZeilen, EinundzwanzigModuleMitRandZwei) {
    const auto r = einundzwanzig();
    const auto schlicht = QR::zeilen(r, false, 2);
    // 21 + 2 × 2 = 25 rows make 13 lines, each 25 characters wide.
    ASSERT_EQ(schlicht.size(), 13u);
    for (std::size_t i = 0; i < schlicht.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Text::zeichenAnzahl(schlicht[i]), 25u);
        if (i + 1 < schlicht.size()) {
            // Margin modules are light, so each plain line except the last begins and ends with
            // two full blocks.
            EXPECT_EQ(schlicht[i].substr(0, 2 * block.size()), block + block);
            EXPECT_EQ(schlicht[i].substr(schlicht[i].size() - 2 * block.size()), block + block);
        }
    }
    EXPECT_EQ(schlicht.front(), mal(block, 25));
    EXPECT_EQ(schlicht.back(), mal(oben, 25));

    const auto farbig = QR::zeilen(r, true, 2);
    ASSERT_EQ(farbig.size(), 13u);
    for (std::size_t i = 0; i < farbig.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& z = farbig[i];
        ASSERT_GT(z.size(), anfang.size() + ende.size());
        EXPECT_EQ(z.substr(0, anfang.size()), anfang);
        EXPECT_EQ(z.substr(z.size() - ende.size()), ende);
        EXPECT_EQ(
            Text::zeichenAnzahl(z.substr(anfang.size(), z.size() - anfang.size() - ende.size())),
            25u);
    }
    // The colour last line holds only light modules with no partner row, drawn as spaces.
    EXPECT_EQ(farbig.back(), anfang + std::string(25, ' ') + ende);
}

TEST(QRZeilen, FarbigUmgewandeltGleichtSchlichtBisAufDieLetzteZeile) {
    const auto r = QR::raster(inhalt, "M");
    ASSERT_TRUE(r);
    const auto farbig = QR::zeilen(*r, true, 2);
    const auto schlicht = QR::zeilen(*r, false, 2);
    ASSERT_EQ(farbig.size(), schlicht.size());
    for (std::size_t i = 0; i + 1 < farbig.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ohneFarbe(farbig[i]), schlicht[i]);
    }
    // The last lines differ: plain ▀ per column, colour spaces that convert to full blocks.
    const auto n = static_cast<int>(r->groesse + 4);
    EXPECT_EQ(schlicht.back(), mal(oben, n));
    EXPECT_EQ(ohneFarbe(farbig.back()), mal(block, n));
}

TEST(QRAusZeilen, SchlichteZeilenGebenDasRasterZurueck) {
    for (const std::string text : {std::string("A"), inhalt, std::string(400, 'z')}) {
        SCOPED_TRACE(text.size());
        const auto r = QR::raster(text, "M");
        ASSERT_TRUE(r);
        // The margin passed to ausZeilen must match the one used to draw.
        const auto zurueck = QR::ausZeilen(QR::zeilen(*r, false, 2), 2);
        ASSERT_TRUE(zurueck);
        EXPECT_EQ(zurueck->groesse, r->groesse);
        EXPECT_EQ(zurueck->dunkel, r->dunkel);
    }
}

TEST(QRAusZeilen, Randfaelle) {
    // No lines, or a width of 4 or 3 characters, give nothing: width minus twice the margin (0 and
    // -1 here) is no symbol size.
    EXPECT_FALSE(QR::ausZeilen({}, 2));
    EXPECT_FALSE(QR::ausZeilen({mal(block, 4)}, 2));
    EXPECT_FALSE(QR::ausZeilen({mal(block, 3)}, 2));

    // 25 block glyphs are 75 bytes and 25 characters: 21 modules, all light (the line covers
    // only the top margin).
    const std::string kopf = mal(block, 25);
    ASSERT_EQ(kopf.size(), 75u);
    const auto hell = QR::ausZeilen({kopf}, 2);
    ASSERT_TRUE(hell);
    EXPECT_EQ(hell->groesse, 21);
    EXPECT_EQ(hell->dunkel, std::vector<bool>(21 * 21, false));

    // A combining accent belongs to its letter: still 25 characters.
    const auto akzent = QR::ausZeilen({"e\xCC\x81" + mal(block, 24)}, 2);
    ASSERT_TRUE(akzent);
    EXPECT_EQ(akzent->groesse, 21);

    // A line of spaces darkens both of its rows; rows no line covers stay light.
    const auto leer = QR::ausZeilen({kopf, std::string(25, ' ')}, 2);
    ASSERT_TRUE(leer);
    for (std::int64_t y = 0; y < 21; ++y)
        for (std::int64_t x = 0; x < 21; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            EXPECT_EQ(modul(*leer, x, y), y < 2);
        }

    // Half blocks: ▀ leaves the upper module light and the lower one dark, ▄ the reverse;
    // characters past the symbol's columns are ignored.
    const auto halb =
        QR::ausZeilen({kopf, block + block + oben + unten + mal(block, 21) + "  "}, 2);
    ASSERT_TRUE(halb);
    // Column 2 of the line (▀) is symbol column 0: upper light, lower dark; column 3 (▄) is the
    // reverse; the full blocks after them are light.
    EXPECT_FALSE(modul(*halb, 0, 0));
    EXPECT_TRUE(modul(*halb, 0, 1));
    EXPECT_TRUE(modul(*halb, 1, 0));
    EXPECT_FALSE(modul(*halb, 1, 1));
    EXPECT_FALSE(modul(*halb, 2, 0));
}

TEST(QRTerminal, ZuLangerTextGibtDieErsatzzeile) {
    const std::string lang(5000, 'x');
    for (const auto farbe :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        // 5000 bytes fit no level, so the fallback line comes regardless of the colour choice.
        EXPECT_EQ(QR::terminal(lang, farbe),
                  std::vector<std::string>{"(QR-Code ließ sich nicht erzeugen)"});
    }
}

TEST(QRTerminal, FarbwahlNachTerminalUndNoColor) {
    const auto r = QR::raster(inhalt, "M");
    ASSERT_TRUE(r);
    const auto farbig = QR::zeilen(*r, true, 2);
    const auto schlicht = QR::zeilen(*r, false, 2);

    TempOrdner ordner;
    const int datei = ::open((ordner / "aus").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(datei, 0);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The pseudo-terminal's other side, opened by name, counts as a terminal when standard output
    // is sent there.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);

    struct Fall {
        const char* name;
        int fd;
        std::optional<std::string> noColor;
        std::optional<bool> farbe;
        bool erwartetFarbig;
    } faelle[] = {
        {"Datei, automatisch", datei, std::nullopt, std::nullopt, false},
        {"Datei, --farbe", datei, std::nullopt, true, true},
        {"Terminal, automatisch", terminal, std::nullopt, std::nullopt, true},
        {"Terminal, NO_COLOR leer", terminal, std::string(), std::nullopt, false},
        {"Terminal, NO_COLOR=0", terminal, std::string("0"), std::nullopt, false},
        {"Terminal, --ohne-farbe", terminal, std::nullopt, false, false},
        {"Terminal, NO_COLOR und --farbe", terminal, std::string(), true, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> zeilen;
        {
            UmgebungFuerTest umgebung("NO_COLOR", f.noColor);
            // Both guards restore the environment and standard output when the block ends.
            StandardAusgabeNach umleitung(f.fd);
            zeilen = QR::terminal(inhalt, f.farbe);
        }
        EXPECT_EQ(zeilen, f.erwartetFarbig ? farbig : schlicht);
    }
    ::close(terminal);
    ::close(master);
    ::close(datei);
}

TEST(QRBild, SeitenlaengeUndModulLage) {
    QR::Raster r{33, std::vector<bool>(33 * 33, false)};
    r.dunkel[0] = true;            // top-left module
    // Index 33 × 32 + 31 is row 32, column 31.
    r.dunkel[33 * 32 + 31] = true; // row 32, column 31
    struct Fall {
        std::int64_t modul, seite;
    } faelle[] = {{16, 656}, {12, 492}, {1, 41}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.modul);
        const auto b = QR::bild(r, f.modul, 4);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->breite, f.seite);
        EXPECT_EQ(b->hoehe, f.seite);
        ASSERT_EQ(b->grau.size(), static_cast<std::size_t>(f.seite * f.seite));
        std::size_t schwarz = 0;
        for (const auto p : b->grau) {
            ASSERT_TRUE(p == 0 || p == 255);
            schwarz += p == 0;
        }
        // Two dark modules of modul × modul pixels each, so 2 × 16 × 16 = 512 black pixels at size
        // 16.
        EXPECT_EQ(schwarz, static_cast<std::size_t>(2 * f.modul * f.modul));
        auto pixel = [&](std::int64_t x, std::int64_t y) {
            return b->grau[static_cast<std::size_t>(y * f.seite + x)];
        };
        const auto m = f.modul;
        // Module (0, 0) begins after a 4-module margin at pixel 4m and ends at 5m − 1; the pixels
        // just before and after it are white.
        EXPECT_EQ(pixel(4 * m, 4 * m), 0);
        EXPECT_EQ(pixel(5 * m - 1, 5 * m - 1), 0);
        EXPECT_EQ(pixel(4 * m - 1, 4 * m), 255);
        EXPECT_EQ(pixel(5 * m, 4 * m), 255);
        // Row 32, column 31 is dark, while the mirrored position is white, which shows x and y are
        // not swapped.
        EXPECT_EQ(pixel((4 + 31) * m, (4 + 32) * m), 0);
        EXPECT_EQ(pixel((4 + 32) * m, (4 + 31) * m), 255);
    }
}

TEST(QRBild, UnsinnigeGroessenGebenNichts) {
    const QR::Raster r{21, std::vector<bool>(21 * 21, true)};
    // A module size of zero or below, a negative margin, oversized values and an empty raster all
    // give no image.
    EXPECT_FALSE(QR::bild(r, 0, 4));
    EXPECT_FALSE(QR::bild(r, -3, 4));
    EXPECT_FALSE(QR::bild(r, 12, -11));
    EXPECT_FALSE(QR::bild(r, 1000000, 4));
    EXPECT_FALSE(QR::bild(r, 12, 1LL << 40));
    EXPECT_FALSE(QR::bild(QR::Raster{}, 12, 0));
}

TEST(QRLesen, BildDesPaarungsinhaltsLiestSichZurueck) {
    const auto r = QR::raster(inhalt, "M");
    ASSERT_TRUE(r);
    // Three pixels per module still decode.
    for (const std::int64_t m : {12, 16, 3}) {
        SCOPED_TRACE(m);
        const auto b = QR::bild(*r, m, 4);
        ASSERT_TRUE(b);
        EXPECT_EQ(QR::lesen(*b), inhalt);
    }
}

TEST(QRLesen, OhneSymbolNichts) {
    Bild weiss{200, 200, std::vector<std::uint8_t>(200 * 200, 255)};
    EXPECT_FALSE(QR::lesen(weiss));
    EXPECT_FALSE(QR::lesen(Bild{}));
    // Ten by ten needs 100 values; 5 give nothing.
    EXPECT_FALSE(QR::lesen(Bild{10, 10, std::vector<std::uint8_t>(5, 0)}));
}

TEST(QRPng, DateiHaeltDasBildUndLiestSichZurueck) {
    TempOrdner ordner;
    const auto ziel = ordner / "koppeln.png";
    // The picture carries the token: only its owner may read it, whatever the creation mask,
    // also when an existing file that others could read is replaced.
    struct Fall {
        mode_t maske, rechte;
    } faelle[] = {{077, 0600}, {022, 0600}, {0, 0600}};
    // An existing file that others may read is replaced, and the result is 0600 under every
    // creation mask.
    schreibe(ziel, "alt");
    ::chmod(ziel.c_str(), 0644);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.maske);
        const mode_t alt = ::umask(f.maske);
        QR::png(inhalt, ziel);
        ::umask(alt);
        struct stat st;
        ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, f.rechte);
        // Only the target remains: no temporary file is left beside it.
        EXPECT_EQ(namenIn(ordner.pfad()), std::vector<std::string>{"koppeln.png"});
    }

    const auto r = QR::raster(inhalt, "M");
    ASSERT_TRUE(r);
    const auto b = QRTest::pngLesen(ziel);
    ASSERT_TRUE(b);
    // The file uses 16 pixels per module and a margin of 4, so its side is 16 × (groesse + 8) and
    // its pixels equal QR::bild at level M.
    EXPECT_EQ(b->breite, 16 * (r->groesse + 8));
    EXPECT_EQ(b->hoehe, 16 * (r->groesse + 8));
    EXPECT_EQ(b->grau, QR::bild(*r, 16, 4)->grau);
    EXPECT_EQ(QR::lesen(*b), inhalt);
}

TEST(QRPng, ZuLangerTextIstEinFehlerUndSchreibtNichts) {
    TempOrdner ordner;
    try {
        QR::png(std::string(5000, 'x'), ordner / "x.png");
        // Reached only when no Fehler was thrown.
        FAIL() << "no error";
    } catch (const Fehler& f) {
        EXPECT_EQ(f.description, L("dienst.qr_code_liess_sich"));
    }
    // Nothing at all is written, not even a temporary file.
    EXPECT_TRUE(namenIn(ordner.pfad()).empty());
}
