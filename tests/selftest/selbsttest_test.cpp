/*
 * Checks the built-in self-test three ways: through the command line, as a separate program, and
 * directly through Selbsttest::laufen with one QR source swapped for a stub. Each run prints a
 * header, then one line per case made of a 9-character prefix and the case name, then a summary:
 * "Alles grün." or the failure count. Expected lines come from fallNamen. Its two size-dependent
 * names are filled in from the raster side the real encoder gives, so tests that use the real
 * encoder compute that side first. FrischesHeim points HOME at an empty folder so the location
 * cases see a default setup.
 */
#include "selftest/selbsttest.h"

#include "cli/aufruf.h"
#include "cli/befehl.h"
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/kopplung.h"
#include "qr/qr.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Both prefixes are exactly 9 characters wide, which pruefePrefixe relies on when it cuts off the
// first 9 characters of each case line.
const std::string ok = "  ok     ";
const std::string fehlerPrefix = "  FEHLER ";

// The side of the raster the run makes: pairing content of a 34-character address and a
// 32-character token (the encoder's size depends only on the content's length).
std::int64_t erwarteteSeite() {
    // Only the length decides the side, so any 34-character address of this shape gives the run's
    // side; the size check guards that if the literal is edited.
    const std::string adresse = "https://abcdefghij.tailxxxx.ts.net";
    EXPECT_EQ(adresse.size(), 34u);
    // A missing raster yields side 0 after the failed expectation, so the caller still gets a
    // number.
    auto r = QR::raster(Kopplung::qrInhalt(adresse, neuerToken(32)), "M");
    EXPECT_TRUE(r);
    return r ? r->groesse : 0;
}

std::string mal(std::int64_t a, std::int64_t b) {
    // The tests below spell the same sign literally and expect equal text.
    return std::to_string(a) + "\u00D7" + std::to_string(b);
}

// The thirty case names in order for a raster of side n.
std::vector<std::string> fallNamen(std::int64_t n) {
    // Order is the run's print order, and only entries 7 and 11 depend on n. For n = 21 they read
    // "QR-Raster 21×21 Module" and "Terminal-Text 25×13 Zeichen", since (21 + 5) / 2 is 26 / 2 =
    // 13 in integer division.
    return {
        "QR-Inhalt prozentkodiert",
        "QR-Inhalt mit Port, ohne Schrägstrich am Ende",
        "Link https://<host>/?t=<token>",
        "QR-Inhalt zurückgelesen wie die App",
        "Token 32 Zeichen A-Za-z0-9",
        "Token verschieden",
        "QR-Raster " + mal(n, n) + " Module",
        "Suchmuster oben links, oben rechts, unten links (nicht gespiegelt)",
        "QR-Bild lesbar, Inhalt gleich",
        "Terminal-Text (ohne Farbe) ergibt dasselbe Raster",
        "Terminal-Text " + mal(n + 4, (n + 5) / 2) + " Zeichen",
        "Terminal-Text mit Farbe passt zu ohne Farbe",
        "Weiterleitung 443 → 8484 erkannt",
        "fremde Weiterleitung ist nicht unsere",
        "Port 8443 daneben frei",
        "leere Konfiguration = frei",
        "eigene Weiterleitung erkannt (localhost, /)",
        "TCP-Weiterleitung = belegt",
        "Freischalt-Link erkannt",
        "serve-Befehl",
        "privates Label abgelehnt",
        "Port 8484 abgelehnt",
        "Ordner ~/.sorvel abgelehnt",
        "Home als Ordner abgelehnt",
        "Probe-Label und Port 8591 erlaubt",
        "Standard erlaubt",
        "plist startet /usr/bin/python3 tovan-dienst.py",
        "plist-Umgebung",
        "PATH mit Homebrew und claude",
        "KeepAlive, ProcessType Interactive",
    };
}

// A fresh, empty home folder for the run (the location cases read the default installation).
struct FrischesHeim {
    // Declared before umgebung so it is built first (its path is needed in the constructor) and
    // destroyed last.
    TempOrdner tmp;
    UmgebungFuerTest umgebung;
    FrischesHeim() {
        umgebung.setze("HOME", tmp.pfad());
        // Removed so a value inherited from the calling environment cannot reach the run.
        umgebung.entferne("TOVAN_DIENST_WURZEL");
    }
};

// Every line between header and summary carries one of the two 9-character prefixes and the
// name starts right after it.
void pruefePrefixe(const std::vector<std::string>& zeilen) {
    ASSERT_GE(zeilen.size(), 2u);
    // Skips the header at index 0 and the summary at the last index; with exactly two lines the
    // body never runs.
    for (std::size_t i = 1; i + 1 < zeilen.size(); ++i) {
        SCOPED_TRACE(zeilen[i]);
        const std::string prefix = zeilen[i].substr(0, 9);
        EXPECT_TRUE(prefix == ok || prefix == fehlerPrefix);
        // A line holding only a prefix fails here; otherwise index 9 would read the string's
        // terminator, which is not a space and would pass.
        ASSERT_GT(zeilen[i].size(), 9u);
        EXPECT_NE(zeilen[i][9], ' ');
    }
}

Selbsttest::QRQuellen echteQuellen() {
    // The real encoder and image maker; each test replaces at most one member with a stub.
    return {QR::raster, QR::bild};
}

} // namespace

TEST(Selbsttest, BefehlszeileAllesGruenInFesterReihenfolge) {
    FrischesHeim heim;
    const std::int64_t n = erwarteteSeite();
    Sammler sammler;
    EXPECT_EQ(befehlszeile(Aufruf({"--selbsttest"})), 0);

    const auto namen = fallNamen(n);
    // Two more than the thirty names: the header and the summary.
    ASSERT_EQ(sammler.zeilen.size(), namen.size() + 2);
    EXPECT_EQ(sammler.zeilen.front(), "Selbsttest Tovan-Dienst");
    for (std::size_t i = 0; i < namen.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(sammler.zeilen[i + 1], ok + namen[i]);
    }
    EXPECT_EQ(sammler.zeilen.back(), "Alles grün.");
    // The computed names spelt out for the side this encoder gives.
    EXPECT_EQ(sammler.zeilen[7],
              ok + "QR-Raster " + std::to_string(n) + "×" + std::to_string(n) + " Module");
    EXPECT_EQ(sammler.zeilen[11], ok + "Terminal-Text " + std::to_string(n + 4) + "×" +
                                      std::to_string((n + 5) / 2) + " Zeichen");
}

TEST(Selbsttest, ProgrammEndetMit0UndDreissigOkZeilen) {
    TempOrdner heim;
    // The C language setting keeps the child's output independent of the caller's locale.
    Umgebungsaenderung umgebung = sprachUmgebung("C");
    umgebung["HOME"] = heim.pfad();
    // Mapping to nullopt takes the variable out of the child's environment, as FrischesHeim does
    // in-process.
    umgebung["TOVAN_DIENST_WURZEL"] = std::nullopt;
    const auto e = starte(TOVAN_PROGRAMM, {"--selbsttest"}, umgebung);
    EXPECT_EQ(e.status, 0) << e.aus << e.fehler;
    const auto zeilen = zeilenVon(e.aus);
    ASSERT_EQ(zeilen.size(), 32u) << e.aus;
    EXPECT_EQ(zeilen.front(), "Selbsttest Tovan-Dienst");
    const auto namen = fallNamen(erwarteteSeite());
    for (std::size_t i = 0; i < namen.size(); ++i)
        EXPECT_EQ(zeilen[i + 1], ok + namen[i]);
    EXPECT_EQ(zeilen.back(), "Alles grün.");
    // A fully passing run writes nothing to its error stream.
    EXPECT_EQ(e.fehler, "");
}

TEST(Selbsttest, OhneRasterEineErsatzzeileStattSechsFaellen) {
    FrischesHeim heim;
    std::vector<std::pair<std::string, std::string>> aufrufe;
    Selbsttest::QRQuellen quellen = echteQuellen();
    quellen.raster = [&](const std::string& text, const std::string& stufe) {
        aufrufe.emplace_back(text, stufe);
        return std::optional<QR::Raster>();
    };
    bool bildGefragt = false;
    quellen.bild = [&](const QR::Raster&, std::int64_t, std::int64_t) {
        bildGefragt = true;
        return std::optional<Bild>();
    };

    Sammler sammler;
    // fehler keeps counting across calls, so the test checks the increase rather than an absolute
    // value.
    const std::int64_t vorher = Selbsttest::fehler;
    EXPECT_EQ(Selbsttest::laufen(quellen), 1);
    EXPECT_EQ(Selbsttest::fehler, vorher + 1);

    // Without a raster the run asks once and then skips everything built on it, so the image stub
    // must stay unused.
    ASSERT_EQ(aufrufe.size(), 1u);
    EXPECT_TRUE(aufrufe[0].first.starts_with("tovan-app://koppeln?u=https%3A%2F%2F"));
    EXPECT_EQ(aufrufe[0].second, "M");
    EXPECT_FALSE(bildGefragt);

    // Side 0 is harmless here: entries 7 and 11, the only ones naming the side, fall in the
    // replaced range.
    auto namen = fallNamen(0);
    std::vector<std::string> erwartet = {"Selbsttest Tovan-Dienst"};
    for (std::size_t i = 0; i < 6; ++i)
        erwartet.push_back(ok + namen[i]);
    // The six raster-dependent cases at indices 6 to 11 collapse into this one failure line, and
    // the run goes on with case 13.
    erwartet.push_back("  FEHLER QR-Raster");
    for (std::size_t i = 12; i < namen.size(); ++i)
        erwartet.push_back(ok + namen[i]);
    erwartet.push_back("1 Fehler.");
    EXPECT_EQ(sammler.zeilen, erwartet);
    pruefePrefixe(sammler.zeilen);
}

TEST(Selbsttest, OhneBildEineErsatzzeileUndDieFolgendenLaufen) {
    FrischesHeim heim;
    const std::int64_t n = erwarteteSeite();
    std::vector<std::pair<std::int64_t, std::int64_t>> bildArgumente;
    Selbsttest::QRQuellen quellen = echteQuellen();
    quellen.bild = [&](const QR::Raster& r, std::int64_t modul, std::int64_t rand) {
        EXPECT_EQ(r.groesse, n);
        bildArgumente.emplace_back(modul, rand);
        return std::optional<Bild>();
    };

    Sammler sammler;
    EXPECT_EQ(Selbsttest::laufen(quellen), 1);
    // The image is asked for exactly once, with 12 and 4 as its module and margin arguments.
    EXPECT_EQ(bildArgumente, (std::vector<std::pair<std::int64_t, std::int64_t>>{{12, 4}}));

    const auto namen = fallNamen(n);
    ASSERT_EQ(sammler.zeilen.size(), 32u);
    for (std::size_t i = 0; i < namen.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Only case 9 needs the image; cases 10 to 30 still run and pass.
        EXPECT_EQ(sammler.zeilen[i + 1], i + 1 == 9 ? "  FEHLER QR-Bild" : ok + namen[i]);
    }
    EXPECT_EQ(sammler.zeilen.back(), "1 Fehler.");
    pruefePrefixe(sammler.zeilen);
}

TEST(Selbsttest, FalschesRasterZaehltJedenFehlschlagUndLaeuftWeiter) {
    // A blank symbol of the smallest size: no finder patterns and nothing to read back.
    FrischesHeim heim;
    Selbsttest::QRQuellen quellen = echteQuellen();
    quellen.raster = [](const std::string&, const std::string&) {
        // 21 × 21 = 441 light modules: the smallest side, with no dark module anywhere.
        return std::optional<QR::Raster>(QR::Raster{21, std::vector<bool>(21 * 21, false)});
    };

    Sammler sammler;
    EXPECT_EQ(Selbsttest::laufen(quellen), 1);

    const auto namen = fallNamen(21);
    ASSERT_EQ(sammler.zeilen.size(), 32u);
    for (std::size_t i = 0; i < namen.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Only case 8 (finder patterns) and case 9 (image read back) fail. The terminal-text cases
        // compare text from the same blank raster, so they agree, and the size line names side 21.
        const bool scheitert = i + 1 == 8 || i + 1 == 9;
        EXPECT_EQ(sammler.zeilen[i + 1], (scheitert ? fehlerPrefix : ok) + namen[i]);
    }
    EXPECT_EQ(sammler.zeilen.back(), "2 Fehler.");
    pruefePrefixe(sammler.zeilen);
}

TEST(Selbsttest, PruefeDruecktZeileUndZaehltNurFehlschlaege) {
    Sammler sammler;
    const std::int64_t vorher = Selbsttest::fehler;
    Selbsttest::pruefe(true, "eins");
    EXPECT_EQ(Selbsttest::fehler, vorher);
    Selbsttest::pruefe(false, "eins");
    EXPECT_EQ(Selbsttest::fehler, vorher + 1);
    // A pass and a fail print the same name under different prefixes, and only the fail raises the
    // counter.
    EXPECT_EQ(sammler.zeilen, (std::vector<std::string>{"  ok     eins", "  FEHLER eins"}));
}

namespace {

// An n × n raster from rows of '#' (dark) and '.' (light).
QR::Raster rasterAus(const std::vector<std::string>& zeilen) {
    QR::Raster r;
    // The side is the row count and modules are stored row after row, so every row must be as long
    // as there are rows.
    r.groesse = static_cast<std::int64_t>(zeilen.size());
    for (const auto& z : zeilen)
        for (char c : z)
            r.dunkel.push_back(c == '#');
    return r;
}

// A 7 × 7 finder pattern at the top left (dark ring, light ring, dark 3 × 3 centre) with a
// two-module light border to the right and below.
const std::vector<std::string> finderOben = {
    "#######..", //
    "#.....#..", //
    "#.###.#..", //
    "#.###.#..", //
    "#.###.#..", //
    "#.....#..", //
    "#######..", //
    ".........", //
    ".........", //
};

} // namespace

TEST(Selbsttest, SuchmusterAufHandgemachtemRaster) {
    auto innenDunkel = finderOben;
    // Each variant breaks one part: [1][1] lies in the light ring, [3][3] is the centre, and
    // [6][3] is on the bottom of the outer dark ring.
    innenDunkel[1][1] = '#';
    auto mitteHell = finderOben;
    mitteHell[3][3] = '.';
    auto ringOffen = finderOben;
    ringOffen[6][3] = '.';
    // The same pattern moved to the bottom-right corner.
    std::vector<std::string> unten(9, ".........");
    // Rows 2 to 8 take the pattern shifted right by two, so its corner sits at (2, 2) and it
    // reaches the last row and column.
    for (std::size_t i = 0; i < 7; ++i)
        unten[i + 2] = ".." + finderOben[i].substr(0, 7);

    struct Fall {
        const char* was;
        std::vector<std::string> raster;
        std::int64_t x, y;
        bool soll;
    };
    // At (3, 3) the 7-wide pattern would need row and column 9, one past the 9-wide raster, so the
    // check must fail there without reading outside.
    const Fall faelle[] = {
        {"finder at the corner", finderOben, 0, 0, true},
        {"one column off", finderOben, 1, 0, false},
        {"inner light ring dark", innenDunkel, 0, 0, false},
        {"centre light", mitteHell, 0, 0, false},
        {"outer ring broken", ringOffen, 0, 0, false},
        {"moved pattern found", unten, 2, 2, true},
        {"ring past the right and bottom edge", unten, 3, 3, false},
        {"negative position", finderOben, -1, -1, false},
        {"far outside", finderOben, 100, 100, false},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.was);
        const QR::Raster r = rasterAus(f.raster);
        EXPECT_EQ(Selbsttest::suchmuster(f.x, f.y, r.groesse, r), f.soll);
    }

    // A size larger than the matrix holds never reads past it.
    QR::Raster kurz = rasterAus(finderOben);
    // Only 20 modules remain while 9 × 9 = 81 are claimed, so the check has to go by the stored
    // length and not by the side.
    kurz.dunkel.resize(20);
    EXPECT_FALSE(Selbsttest::suchmuster(0, 0, 9, kurz));
}
