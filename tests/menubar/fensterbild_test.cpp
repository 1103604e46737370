// The window snapshot: the printed menu, the PNG's size, permissions and QR code, the dark and
// light palettes, and the failure when the file cannot be written.
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/installation.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sammler.h"
#include "hilfe/sim_mac.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/kopplung.h"
#include "menubar/fensterbild.h"
#include "menubar/koppel_fenster.h"
#include "qr/qr.h"
#include "qt_hilfe.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const std::vector<std::string> nichtEingerichtetMenue = {
    "  · Tovan-Dienst: not set up",
    "  ────",
    "  • QR Code for Pairing  ⌘K",
    "  · Copy Pairing Link  ⌘C",
    "  ────",
    "  • Set Up Service",
    "  ────",
    "  • Quit Tovan-Dienst  ⌘Q",
};

// The grey pixels of a PNG file as the core's image value; an empty image when it cannot be read.
Bild grauAus(const std::string& pfad) {
    const QImage grau =
        QImage(QString::fromStdString(pfad)).convertToFormat(QImage::Format_Grayscale8);
    Bild b;
    b.breite = grau.width();
    b.hoehe = grau.height();
    b.grau.resize(std::size_t(b.breite) * std::size_t(b.hoehe));
    for (int y = 0; y < b.hoehe; ++y)
        std::memcpy(b.grau.data() + std::size_t(y) * std::size_t(b.breite), grau.constScanLine(y),
                    std::size_t(b.breite));
    return b;
}

mode_t rechte(const std::string& pfad) {
    struct stat s {};
    return ::stat(pfad.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

// A home folder of its own and no simulated Mac: an installation that is not there at all.
class FensterbildTest : public ::testing::Test {
  protected:
    void SetUp() override { qtAnwendung(); }
    TempOrdner heim_{"heim"};
    UmgebungFuerTest umgebung_{
        Umgebungsaenderung{{"HOME", heim_.pfad()}, {"TOVAN_DIENST_WURZEL", std::nullopt}}};
};

} // namespace

TEST_F(FensterbildTest, LeereInstallationAlsProgramm) {
    // The program itself, without display or platform choice: the module is loaded, draws
    // offscreen and prints the menu of a service that is not set up.
    TempOrdner aus{"bild"};
    const std::string png = aus / "fenster.png";
    const auto e =
        starte(std::filesystem::canonical(TOVAN_PROGRAMM).string(), {"--fensterbild", "--png", png},
               {{"HOME", heim_.pfad()},
                {"TOVAN_DIENST_WURZEL", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"LANG", "C"}});
    ASSERT_EQ(e.status, 0) << e.aus << e.fehler;
    auto zeilen = zeilenVon(e.aus);
    ASSERT_EQ(zeilen.size(), 9u) << e.aus;
    const std::string letzte = zeilen.back();
    zeilen.pop_back();
    EXPECT_EQ(zeilen, nichtEingerichtetMenue);
    const QImage bild(QString::fromStdString(png));
    ASSERT_FALSE(bild.isNull());
    EXPECT_EQ(bild.width(), KoppelFenster::breite) << "380 points at pixel ratio 1";
    EXPECT_EQ(letzte, "Fensterbild: " + png + " (380×" + std::to_string(bild.height()) + ")");
    EXPECT_EQ(rechte(png), 0600u);
}

TEST_F(FensterbildTest, OhneAntwortendeAnzeigeUndOhneLaufzeitOrdner) {
    // A display named but not answering, and no runtime folder: drawn offscreen all the same,
    // and the output is the menu and the result line only, with nothing on standard error.
    struct Fall {
        const char* name;
        std::optional<std::string> anzeige;
    } faelle[] = {{"no display", std::nullopt}, {"display without server", ":4711"}};
    TempOrdner aus{"bild"};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string png = aus / "fenster.png";
        const auto e = starte(std::filesystem::canonical(TOVAN_PROGRAMM).string(),
                              {"--fensterbild", "--png", png},
                              {{"HOME", heim_.pfad()},
                               {"TOVAN_DIENST_WURZEL", std::nullopt},
                               {"DISPLAY", f.anzeige},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", std::nullopt},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"LANG", "C"}});
        EXPECT_EQ(e.status, 0) << e.aus << e.fehler;
        EXPECT_EQ(e.fehler, "");
        auto zeilen = zeilenVon(e.aus);
        ASSERT_EQ(zeilen.size(), 9u) << e.aus;
        EXPECT_EQ(zeilen.back().rfind("Fensterbild: " + png + " (380×", 0), 0u);
        zeilen.pop_back();
        EXPECT_EQ(zeilen, nichtEingerichtetMenue);
    }
}

TEST_F(FensterbildTest, DunkelNurMitEins) {
    struct Fall {
        std::optional<std::string> wert;
        bool dunkel;
    } faelle[] = {{std::nullopt, false}, {"0", false}, {"true", false}, {"", false}, {"1", true}};
    TempOrdner aus{"bild"};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert.value_or("(absent)"));
        UmgebungFuerTest u("TOVAN_DIENST_DUNKEL", f.wert);
        EXPECT_EQ(Fensterbild::dunkel(), f.dunkel);
        Sammler s;
        ASSERT_EQ(Fensterbild::machen(Ort(), aus / "f.png"), 0) << s.zeilen.back();
        const QImage bild(QString::fromStdString(aus / "f.png"));
        ASSERT_FALSE(bild.isNull());
        // A corner inside the margin shows the window's background.
        const int hell = QColor(bild.pixel(4, 4)).lightness();
        if (f.dunkel)
            EXPECT_LT(hell, 100);
        else
            EXPECT_GT(hell, 200);
    }
}

TEST_F(FensterbildTest, FehlenderOrdner) {
    TempOrdner aus{"bild"};
    const std::string png = aus / "fehlt/f.png";
    Sammler s;
    EXPECT_EQ(Fensterbild::machen(Ort(), png), 1);
    ASSERT_EQ(s.zeilen.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(s.zeilen.begin(), s.zeilen.end() - 1),
              nichtEingerichtetMenue)
        << "the menu is printed before the drawing";
    EXPECT_EQ(s.zeilen.back(), "FEHLER " + png + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(png));
}

TEST_F(FensterbildTest, VorhandeneDateiWirdErsetzt) {
    TempOrdner aus{"bild"};
    const std::string png = aus / "f.png";
    schreibe(png, std::string(100000, 'x'));
    ::chmod(png.c_str(), 0644);
    Sammler s;
    ASSERT_EQ(Fensterbild::machen(Ort(), png), 0);
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull()) << "no rest of the old bytes";
    EXPECT_EQ(rechte(png), 0600u);
}

TEST_F(FensterbildTest, KeinRegulaererZielpfad) {
    TempOrdner aus{"bild"};
    std::filesystem::create_symlink(aus / "ziel.png", aus / "link.png");
    std::filesystem::create_directory(aus / "ordner.png");
    for (const std::string name : {"link.png", "ordner.png"}) {
        SCOPED_TRACE(name);
        Sammler s;
        EXPECT_EQ(Fensterbild::machen(Ort(), aus / name), 1);
        EXPECT_EQ(s.zeilen.back().rfind("FEHLER " + (aus / name) + ": ", 0), 0u) << s.zeilen.back();
    }
    EXPECT_FALSE(std::filesystem::exists(aus / "ziel.png")) << "the link was not followed";
}

TEST_F(FensterbildTest, EigeneDateienBleibenUnberuehrt) {
    // The snapshot carries the token; written over the token file it would lock the phone out,
    // over the property list it would end the agent.
    const Ort ort;
    struct Fall {
        const char* name;
        std::string pfad;
    } faelle[] = {
        {"token", ort.datei("dashboard-token")},
        {"address", ort.datei("dashboard-https")},
        {"service program", ort.datei("tovan-dienst.py")},
        {"marker", ort.datei(".tovan-dienst")},
        {"service log", ort.datei("tovan-dienst.log")},
        {"agent property list", ort.plist()},
        {"token in other letter case", ort.datei("Dashboard-TOKEN")},
    };
    for (const auto& f : faelle)
        schreibe(f.pfad, std::string("bleibt: ") + f.name + "\n");
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Sammler s;
        EXPECT_EQ(Fensterbild::machen(ort, f.pfad), 1);
        ASSERT_FALSE(s.zeilen.empty());
        EXPECT_EQ(s.zeilen.back(), "FEHLER " + L("dienst.png_waere_eigene_datei", {f.pfad}));
    }
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(lies(f.pfad), std::string("bleibt: ") + f.name + "\n");
    }
    // Nothing was left beside them either.
    EXPECT_EQ(namenIn(ort.ordner),
              (std::vector<std::string>{".tovan-dienst", "Dashboard-TOKEN", "dashboard-https",
                                        "dashboard-token", "tovan-dienst.log", "tovan-dienst.py"}));
}

TEST_F(FensterbildTest, FehlgeschlagenesSchreibenLaesstDieDateiStehen) {
    // A write that fails half-way (here: past the process's file size limit, which holds for
    // root as well) and a folder at the path: whatever stood there stays as it was.
    constexpr rlim_t kleineGrenze = 512; // bytes; every snapshot is larger
    TempOrdner aus{"bild"};
    const std::string alt = std::string(100000, 'x');
    struct Fall {
        const char* name;
        std::string pfad;
        bool grenze;
    } faelle[] = {
        {"file size limit", aus / "f.png", true},
        {"folder at the path", aus / "ordner.png", false},
    };
    schreibe(aus / "f.png", alt);
    schreibe(aus / "ordner.png/darin", alt);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Sammler s;
        rlimit vorher{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &vorher), 0);
        const auto signal = std::signal(SIGXFSZ, SIG_IGN);
        if (f.grenze) {
            rlimit eng = vorher;
            eng.rlim_cur = kleineGrenze;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &eng), 0);
        }
        const int code = Fensterbild::machen(Ort(), f.pfad);
        ::setrlimit(RLIMIT_FSIZE, &vorher);
        std::signal(SIGXFSZ, signal);
        EXPECT_EQ(code, 1);
        ASSERT_FALSE(s.zeilen.empty());
        EXPECT_EQ(s.zeilen.back().rfind("FEHLER " + f.pfad + ": ", 0), 0u) << s.zeilen.back();
    }
    EXPECT_EQ(lies(aus / "f.png"), alt);
    EXPECT_EQ(lies(aus / "ordner.png/darin"), alt);
    EXPECT_EQ(namenIn(aus.pfad()), (std::vector<std::string>{"f.png", "ordner.png"}))
        << "no temporary file is left";
}

TEST(FensterbildSim, LaufendeInstallationZeigtDenQrCode) {
    qtAnwendung();
    UmgebungFuerTest sprache{sprachUmgebung("C")};
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    vonHandEinrichten(mac, ort, port);
    const std::string adresse = "https://" + std::string(simDns) + ":8443";
    schreibe(ort.datei("dashboard-https"), adresse + "\n");

    TempOrdner aus{"bild"};
    const std::string png = aus / "fenster.png";
    Sammler s;
    ASSERT_EQ(Fensterbild::machen(ort, png), 0);
    ASSERT_EQ(s.zeilen.size(), 11u);
    EXPECT_EQ(s.zeilen[0], "  · Tovan-Dienst: running");
    EXPECT_EQ(s.zeilen[1], "  · " + adresse);
    EXPECT_EQ(s.zeilen[4], "  • Copy Pairing Link  ⌘C");
    EXPECT_EQ(rechte(png), 0600u);
    EXPECT_EQ(QR::lesen(grauAus(png)), Kopplung::qrInhalt(adresse, handToken));
}

TEST(FensterbildSim, HellUndDunkelDeutschUndEnglischLesbar) {
    // Each window state (pairing block with a long address, set-up block), light and dark, in
    // German and English: the log at the bottom of the picture shows its text clearly against
    // its background, which follows the appearance.
    qtAnwendung();
    SimMac mac;
    Ort ort;
    const int port = freierPort();
    TempOrdner aus{"bild"};
    for (const bool eingerichtet : {false, true}) {
        if (eingerichtet) {
            vonHandEinrichten(mac, ort, port);
            schreibe(ort.datei("dashboard-https"),
                     "https://tovan-mac-mini-von-anna-lena-mueller.tail0a1b2c.ts.net:8443\n");
        }
        for (const char* sprache : {"C", "de_DE.UTF-8"})
            for (const bool dunkel : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << eingerichtet << " " << sprache << " " << dunkel);
                UmgebungFuerTest u{sprachUmgebung(sprache)};
                UmgebungFuerTest d("TOVAN_DIENST_DUNKEL", dunkel ? "1" : "0");
                const std::string png = aus / "f.png";
                Sammler s;
                ASSERT_EQ(Fensterbild::machen(ort, png), 0);
                const QImage bild = QImage(QString::fromStdString(png));
                ASSERT_FALSE(bild.isNull());
                // The log's area: inside the margin, its 140 points and inner margin above the
                // bottom margin, left of the scroll bar.
                const QRect log(KoppelFenster::rand + 8, bild.height() - KoppelFenster::rand - 148,
                                KoppelFenster::breite - 2 * KoppelFenster::rand - 40, 140);
                std::map<QRgb, int> haeufig;
                for (int y = log.top(); y <= log.bottom(); ++y)
                    for (int x = log.left(); x <= log.right(); ++x)
                        ++haeufig[bild.pixel(x, y)];
                QRgb grund = 0;
                int meist = -1;
                for (const auto& [farbe, n] : haeufig)
                    if (n > meist) grund = farbe, meist = n;
                // Pixels of text: a contrast of at least 4.5 against the background.
                const auto leuchte = [](QColor c) {
                    const auto k = [](double v) {
                        v /= 255.0;
                        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
                    };
                    return 0.2126 * k(c.red()) + 0.7152 * k(c.green()) + 0.0722 * k(c.blue());
                };
                const double g = leuchte(QColor(grund));
                int text = 0;
                for (const auto& [farbe, n] : haeufig) {
                    const double l = leuchte(QColor(farbe));
                    if ((std::max(l, g) + 0.05) / (std::min(l, g) + 0.05) >= 4.5) text += n;
                }
                EXPECT_EQ(QColor(grund).lightness() < 128, dunkel);
                EXPECT_GT(text, 20) << "no clearly readable text in the log";
                if (eingerichtet) {
                    EXPECT_EQ(s.zeilen[1], "  · https://tovan-mac-mini-von-anna-lena-mueller."
                                           "tail0a1b2c.ts.net:8443");
                    EXPECT_EQ(QR::lesen(grauAus(png)),
                              Kopplung::qrInhalt("https://tovan-mac-mini-von-anna-lena-mueller."
                                                 "tail0a1b2c.ts.net:8443",
                                                 handToken));
                }
            }
    }
}
