// The pairing window's model and the window itself: when the QR image is made again, what the
// copied hint does over time, and which blocks the window shows for a state.
#include "cli/meldungen.h"
#include "location/kopplung.h"
#include "menubar/fenster_modell.h"
#include "menubar/koppel_fenster.h"
#include "menubar/menue.h"
#include "qr/qr.h"
#include "qt_hilfe.h"
#include "stand_hilfe.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

// The grey pixels of a QImage as the core's image value.
Bild alsBild(const QImage& bild) {
    // Converting first leaves one byte per pixel, but Qt pads each scan line, so the rows are
    // copied one at a time and only the first breite bytes of each are taken.
    const QImage grau = bild.convertToFormat(QImage::Format_Grayscale8);
    Bild b;
    b.breite = grau.width();
    b.hoehe = grau.height();
    b.grau.resize(std::size_t(b.breite) * std::size_t(b.hoehe));
    for (int y = 0; y < b.hoehe; ++y)
        std::memcpy(b.grau.data() + std::size_t(y) * std::size_t(b.breite), grau.constScanLine(y),
                    std::size_t(b.breite));
    return b;
}

class FensterModellTest : public ::testing::Test {
  protected:
    // Each test builds images or widgets, so qtAnwendung runs before any of them.
    void SetUp() override { qtAnwendung(); }
};

} // namespace

TEST_F(FensterModellTest, BildTraegtDenKopplungsInhalt) {
    FensterModell m;
    m.uebernehmen(laufend());
    const std::string inhalt =
        Kopplung::qrInhalt("https://mac.tailnet.ts.net:8443", "GeheimerToken123");
    ASSERT_FALSE(m.bild().isNull());
    EXPECT_EQ(m.qrText(), inhalt);
    const auto raster = QR::raster(inhalt, "M");
    ASSERT_TRUE(raster);
    // The side length is the grid plus qrRand quiet modules on each side, times qrModul pixels per
    // module; for example, a grid of 25 with qrRand 4 and qrModul 8 would give (25 + 8) * 8 = 264.
    const int seite = int((raster->groesse + 2 * FensterModell::qrRand) * FensterModell::qrModul);
    EXPECT_EQ(m.bild().size(), QSize(seite, seite));
    // Decoding the drawn pixels proves the image carries the same content as qrText.
    EXPECT_EQ(QR::lesen(alsBild(m.bild())), inhalt);
}

TEST_F(FensterModellTest, GleicherStandZweimalBautDasBildNichtNeu) {
    FensterModell m;
    m.uebernehmen(laufend());
    // cacheKey changes only when the image is built anew, so an equal key below means nothing was
    // redrawn.
    const qint64 erstes = m.bild().cacheKey();
    Dienst::Stand anders = laufend();
    anders.antwortet = false; // another state, same address and token
    m.uebernehmen(anders);
    // Only antwortet differs, so the QR content is unchanged and the image is kept, yet the stored
    // state is still replaced.
    EXPECT_EQ(m.bild().cacheKey(), erstes);
    EXPECT_EQ(m.stand(), anders);
    // A different port changes the content, which forces a new image.
    m.uebernehmen(laufend("https://mac.tailnet.ts.net:9443"));
    EXPECT_NE(m.bild().cacheKey(), erstes);
    EXPECT_EQ(QR::lesen(alsBild(m.bild())),
              Kopplung::qrInhalt("https://mac.tailnet.ts.net:9443", "GeheimerToken123"));
}

TEST_F(FensterModellTest, AdresseOhneTokenLoeschtBildUndText) {
    FensterModell m;
    m.uebernehmen(laufend());
    Dienst::Stand ohneToken = laufend();
    ohneToken.token.reset();
    m.uebernehmen(ohneToken);
    EXPECT_TRUE(m.bild().isNull());
    EXPECT_FALSE(m.qrText());
    KoppelFenster f(m);
    // The window reads the model it is given, so it reflects the state taken over above.
    EXPECT_FALSE(f.zeigtKopplung()) << "set up, but nothing to pair with: the set-up block";
}

TEST_F(FensterModellTest, OhneAdresseAendertSichNurDerStand) {
    FensterModell m;
    m.logErsetzen({"a"});
    int meldungen = 0;
    QObject::connect(&m, &FensterModell::geaendert, [&] { ++meldungen; });
    // Set up with a token but no address: there is nothing to encode, so no image is made.
    Dienst::Stand s = Menue::anfangsStand();
    s.eingerichtet = true;
    s.token = "t";
    m.uebernehmen(s);
    EXPECT_EQ(m.stand(), s);
    EXPECT_TRUE(m.bild().isNull());
    EXPECT_FALSE(m.qrText());
    EXPECT_EQ(m.log(), std::vector<std::string>{"a"});
    EXPECT_FALSE(m.kopiertHinweis());
    // One uebernehmen sends exactly one geaendert, even when only the state changed.
    EXPECT_EQ(meldungen, 1);

    // An address that goes away takes the image with it.
    m.uebernehmen(laufend());
    ASSERT_FALSE(m.bild().isNull());
    m.uebernehmen(s);
    EXPECT_TRUE(m.bild().isNull());
    EXPECT_FALSE(m.qrText());
}

TEST_F(FensterModellTest, KopiertHinweisGehtNachDerDauerAus) {
    FensterModell m;
    QElapsedTimer uhr;
    uhr.start();
    m.kopiert();
    EXPECT_TRUE(m.kopiertHinweis());
    // Waits up to 10 s for the hint to go off by itself; it must not go off before hinweisDauer
    // has passed.
    ASSERT_TRUE(warteBis([&] { return !m.kopiertHinweis(); }, 10000));
    EXPECT_GE(uhr.elapsed(), FensterModell::hinweisDauer.count());
}

TEST_F(FensterModellTest, ZweiKopienEineSekundeAuseinanderGehenNachDerErstenAus) {
    FensterModell m;
    QElapsedTimer uhr;
    std::optional<qint64> aus; // when the hint first went off
    QObject::connect(&m, &FensterModell::geaendert, [&] {
        // Only the first switch-off is recorded; later signals leave aus as it is.
        if (!m.kopiertHinweis() && !aus) aus = uhr.elapsed();
    });
    uhr.start();
    m.kopiert();
    laufen(1000);
    m.kopiert();
    const qint64 zweite = uhr.elapsed();
    ASSERT_TRUE(warteBis([&] { return aus.has_value(); }, 10000));
    EXPECT_GE(*aus, FensterModell::hinweisDauer.count());
    // Had the second copy restarted the wait, the hint would have stayed on until then.
    EXPECT_LT(*aus, zweite + FensterModell::hinweisDauer.count());
}

TEST_F(FensterModellTest, FensterZeigtKopplungOderEinrichtung) {
    FensterModell m;
    KoppelFenster f(m);
    EXPECT_EQ(f.width(), KoppelFenster::breite);
    EXPECT_EQ(f.windowTitle(), "Tovan-Dienst");
    EXPECT_FALSE(f.zeigtKopplung());
    EXPECT_FALSE(f.einrichtKnopf()->isHidden());
    EXPECT_EQ(f.einrichtKnopf()->text().toStdString(), L("dienst.einrichten"));
    EXPECT_TRUE(f.logBereich()->isHidden()) << "no log yet";
    // The height without QR code or log, for the comparisons below.
    const int ohneLog = f.height();

    m.uebernehmen(laufend());
    EXPECT_TRUE(f.zeigtKopplung());
    EXPECT_TRUE(f.einrichtKnopf()->isHidden());
    EXPECT_TRUE(f.kopierKnopf()->isEnabled());
    EXPECT_EQ(f.kopierKnopf()->text().toStdString(), L("dienst.link_kopieren"));
    EXPECT_EQ(f.zustandText()->text().toStdString(), L("allgemein.laeuft"));
    EXPECT_GT(f.height(), ohneLog) << "the QR code makes the window taller";
    EXPECT_EQ(f.width(), KoppelFenster::breite);

    m.kopiert();
    EXPECT_EQ(f.kopierKnopf()->text().toStdString(), L("dienst.kopiert"));

    Dienst::Stand startet = laufend();
    startet.antwortet = false;
    // Set up, but not answering: the state text changes while the pairing block stays.
    m.uebernehmen(startet);
    EXPECT_EQ(f.zustandText()->text().toStdString(), L("dienst.gestoppt"));

    // The height before any log, so the growth from the log can be checked.
    const int hoehe = f.height();
    m.logErsetzen({"Set Up Service …"});
    m.logAnhaengen("  ok      line");
    EXPECT_FALSE(f.logBereich()->isHidden());
    // logErsetzen and logAnhaengen lines are shown joined by newlines, with leading spaces kept.
    EXPECT_EQ(f.logFeld()->toPlainText().toStdString(), "Set Up Service …\n  ok      line");
    EXPECT_TRUE(f.logFeld()->isReadOnly());
    EXPECT_TRUE(f.logFeld()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_GT(f.height(), hoehe);
}
