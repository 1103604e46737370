// The pairing window as drawn: text against its background in the light and the dark palette
// (the log included), the address whole however long, the log's font, the copy key with a
// selection, and the window kept on its screen when it grows. Also the status image's colour
// and Qt's own texts in the user's language.
#include "cli/meldungen.h"
#include "hilfe/umgebung.h"
#include "location/kopplung.h"
#include "menubar/koppel_fenster.h"
#include "menubar/leiste.h"
#include "menubar/menue.h"
#include "menubar/qt_sprache.h"
#include "qt_hilfe.h"
#include "stand_hilfe.h"

#include <QClipboard>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

const std::string langeAdresse =
    "https://tovan-mac-mini-von-anna-lena-mueller.tail0a1b2c.ts.net:8443";

// The relative luminance of a colour (sRGB).
double leuchte(QColor c) {
    const auto kanal = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * kanal(c.red()) + 0.7152 * kanal(c.green()) + 0.0722 * kanal(c.blue());
}

// The contrast ratio of two colours (1 to 21).
double kontrast(QColor a, QColor b) {
    const double x = leuchte(a), y = leuchte(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// In `rechteck` of `bild`: the most frequent colour (the background) and the highest contrast
// any pixel has against it (the text).
std::pair<QColor, double> hintergrundUndKontrast(const QImage& bild, QRect rechteck) {
    std::map<QRgb, int> haeufig;
    rechteck &= bild.rect();
    for (int y = rechteck.top(); y <= rechteck.bottom(); ++y)
        for (int x = rechteck.left(); x <= rechteck.right(); ++x)
            ++haeufig[bild.pixel(x, y)];
    QRgb grund = 0;
    int meist = -1;
    for (const auto& [farbe, n] : haeufig)
        if (n > meist) grund = farbe, meist = n;
    double bester = 1;
    for (const auto& [farbe, n] : haeufig)
        bester = std::max(bester, kontrast(QColor(farbe), QColor(grund)));
    return {QColor(grund), bester};
}

// A model with a running state and a log, and its window drawn offscreen in a palette.
struct Gezeichnet {
    FensterModell modell;
    KoppelFenster fenster{modell};
    QImage bild;

    explicit Gezeichnet(bool dunkel, const Dienst::Stand& s = laufend()) {
        modell.uebernehmen(s);
        modell.logErsetzen({"Set Up Service …", "  ok      a line of the log with some text",
                            "  Link: " + *s.adresse + "/?t=GeheimerToken123"});
        fenster.setPalette(KoppelFenster::palette(dunkel));
        fenster.setAttribute(Qt::WA_DontShowOnScreen);
        fenster.show();
        laufen(50);
        bild = fenster.grab().toImage();
    }

    // Where `w` is in the picture.
    QRect in(const QWidget* w) const { return QRect(w->mapTo(&fenster, QPoint(0, 0)), w->size()); }
};

class KoppelFensterTest : public ::testing::Test {
  protected:
    void SetUp() override { qtAnwendung(); }
};

} // namespace

TEST_F(KoppelFensterTest, TextHebtSichImHellenUndDunklenAb) {
    for (const bool dunkel : {false, true}) {
        SCOPED_TRACE(dunkel ? "dark" : "light");
        Gezeichnet g(dunkel);
        ASSERT_FALSE(g.bild.isNull());
        const auto [logGrund, logKontrast] =
            hintergrundUndKontrast(g.bild, g.in(g.fenster.logFeld()->viewport()));
        EXPECT_GE(logKontrast, 7.0) << "the log's text against its background";
        EXPECT_EQ(logGrund.lightness() < 128, dunkel) << "the log's background follows the palette";
        const auto [adrGrund, adrKontrast] =
            hintergrundUndKontrast(g.bild, g.in(g.fenster.adressFeld()));
        EXPECT_GE(adrKontrast, 7.0) << "the address against its background";
        // The scroll bar is drawn from the same palette: dark in the dark window.
        const QScrollBar* leiste = g.fenster.logFeld()->verticalScrollBar();
        ASSERT_TRUE(leiste->isVisible());
        const auto [balkenGrund, balkenKontrast] = hintergrundUndKontrast(g.bild, g.in(leiste));
        EXPECT_EQ(balkenGrund.lightness() < 128, dunkel) << "the scroll bar follows the palette";
        (void)balkenKontrast;
    }
}

TEST_F(KoppelFensterTest, LangeAdresseGanzUndUmbrochen) {
    Gezeichnet g(false, laufend(langeAdresse));
    const QTextEdit* feld = g.fenster.adressFeld();
    ASSERT_TRUE(feld->isVisible());
    EXPECT_EQ(feld->toPlainText().toStdString(), langeAdresse) << "selectable as one text";
    EXPECT_TRUE(QFontInfo(feld->font()).fixedPitch());
    // The text needs more than one line, and every line of it lies inside the field.
    EXPECT_GT(feld->document()->size().height(), 1.5 * QFontMetrics(feld->font()).height());
    EXPECT_LE(feld->document()->size().height(), feld->height());
    EXPECT_LE(feld->document()->idealWidth(), feld->width());
    EXPECT_LE(g.in(feld).right(), g.fenster.width() - KoppelFenster::rand);
}

TEST_F(KoppelFensterTest, LogSchriftIstFestbreitUndNichtGroesserAlsDerText) {
    Gezeichnet g(false);
    const QFont log = g.fenster.logFeld()->font();
    EXPECT_TRUE(QFontInfo(log).fixedPitch());
    EXPECT_LT(log.pointSizeF(), g.fenster.font().pointSizeF());
}

TEST_F(KoppelFensterTest, KopierTasteNimmtDieAuswahlDesLogs) {
    Leiste::Dienste d;
    d.stand = [](const Ort&, double) { return laufend(); };
    Leiste l(Ort(), false, d);
    l.anwenden(laufend());
    l.modell().logErsetzen({"eins", "zwei"});
    l.fensterZeigen();
    KoppelFenster* f = l.fenster();
    ASSERT_TRUE(f);
    const std::string link = Kopplung::link(*laufend().adresse, *laufend().token);

    f->activateWindow();
    f->logFeld()->setFocus();
    ASSERT_TRUE(warteBis([&] { return f->logFeld()->hasFocus(); }, 5000));
    f->logFeld()->selectAll();
    f->kopierTaste();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "eins\nzwei");
    // Without a selection the key copies the link.
    f->logFeld()->moveCursor(QTextCursor::End);
    f->kopierTaste();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    // A selection in the log without the focus there does not count.
    f->logFeld()->selectAll();
    f->kopierKnopf()->setFocus();
    ASSERT_TRUE(warteBis([&] { return f->kopierKnopf()->hasFocus(); }, 5000));
    QGuiApplication::clipboard()->clear();
    f->kopierTaste();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    f->hide();
}

TEST_F(KoppelFensterTest, WachsendesFensterBleibtAufDemSchirm) {
    FensterModell m;
    KoppelFenster f(m);
    f.show();
    ASSERT_TRUE(warteBis([&] { return f.isVisible(); }, 5000));
    const QRect platz = f.screen()->availableGeometry();
    // Near the bottom at its small size (the set-up block), then it grows with the QR code and
    // the log.
    f.move(platz.left() + 10, platz.bottom() - f.frameGeometry().height() - 5);
    laufen(20);
    m.uebernehmen(laufend());
    m.logErsetzen({"Set Up Service …", "a", "b", "c"});
    laufen(50);
    ASSERT_GT(f.height(), 500);
    EXPECT_TRUE(platz.contains(f.frameGeometry()))
        << "frame " << f.frameGeometry().y() << "+" << f.frameGeometry().height() << " in "
        << platz.height();
    f.hide();
}

TEST_F(KoppelFensterTest, StatussymbolInDerTextfarbe) {
#ifdef __APPLE__
    GTEST_SKIP() << "a mask the system tints on a Mac";
#else
    const QPalette vorher = QGuiApplication::palette();
    for (const bool hell : {true, false}) {
        SCOPED_TRACE(hell ? "light text" : "dark text");
        QPalette p = vorher;
        p.setColor(QPalette::WindowText, hell ? QColor(240, 240, 240) : QColor(20, 20, 20));
        QGuiApplication::setPalette(p);
        const QImage bild = Leiste::symbol(true).pixmap(22, 22).toImage();
        int gezeichnet = 0, passend = 0;
        for (int y = 0; y < bild.height(); ++y)
            for (int x = 0; x < bild.width(); ++x) {
                const QColor c = bild.pixelColor(x, y);
                if (c.alpha() < 200) continue;
                ++gezeichnet;
                if ((c.lightness() > 200) == hell) ++passend;
            }
        EXPECT_GT(gezeichnet, 10);
        EXPECT_EQ(passend, gezeichnet);
    }
    QGuiApplication::setPalette(vorher);
#endif
}

TEST_F(KoppelFensterTest, QtsEigeneTexteInDerSpracheDerMeldungen) {
    {
        UmgebungFuerTest u{sprachUmgebung("de_DE.UTF-8")};
        EXPECT_EQ(QtSprache::sprache(), "de");
    }
    {
        UmgebungFuerTest u{sprachUmgebung("C")};
        EXPECT_EQ(QtSprache::sprache(), "en");
        EXPECT_FALSE(QtSprache::laden("en")) << "English needs nothing";
    }
    ASSERT_TRUE(QtSprache::laden("de")) << "Qt's translations are missing (scripts/deps)";
    EXPECT_EQ(QCoreApplication::translate("QWidgetTextControl", "&Copy").toStdString(),
              "&Kopieren");
    EXPECT_FALSE(QtSprache::laden("xx"));
}
