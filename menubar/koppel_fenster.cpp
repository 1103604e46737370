/*
 * Builds the pairing window as one vertical stack whose parts are made once in the constructor and
 * afterwards only shown, hidden, re-texted and re-tinted. Every model change reaches neuZeichnen,
 * which picks the pairing or the set-up block and refreshes texts and log. It then calls faerben
 * for the colours derived from the palette and groesseAnpassen for the fixed size. Palette and
 * style changes rerun faerben alone. The address field reports a new height through a queued
 * callback that also ends in groesseAnpassen, so the window's height follows the wrapped address
 * and stays on screen.
 */
#include "menubar/koppel_fenster.h"

#include "cli/meldungen.h"
#include "menubar/leiste.h"
#include "menubar/symbole.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// Sizes of the window's parts, in points.
constexpr int knopfAbstand = 10;          // between the copy button and the state line
constexpr int einrichtSymbol = 56;        // the set-up block's symbol
constexpr int einrichtRahmen = 120;       // the frame around it
constexpr int zustandSymbol = 14;         // the state line's symbol
constexpr int logHoehe = 140;             // the log's scroll area
constexpr int logRand = 8;                // the margin around it
constexpr int logRadius = 6;              // the corner radius of its background
constexpr double logDeckung = 0.06;       // the background's opacity of the text colour
constexpr double logFaktor = 11.0 / 13.0; // the log's font size against the body text
constexpr double titelFaktor = 1.3;       // title size against the body text
// Size factor for the address font and the state line's text, against the body text.
constexpr double calloutFaktor = 0.93;
constexpr double nebenDeckung = 0.55; // opacity of secondary text

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QColor gruen(bool dunkel) {
    return dunkel ? QColor(48, 209, 88) : QColor(40, 167, 69);
}
QColor orange(bool dunkel) {
    return dunkel ? QColor(255, 159, 10) : QColor(230, 126, 0);
}

// Decides dark by the window colour's lightness. The dark palette's window (50, 50, 50) is below
// 128; the light one (236, 236, 236) is above it.
bool istDunkel(const QPalette& p) {
    return p.color(QPalette::Window).lightness() < 128;
}

QColor neben(const QPalette& p) {
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(nebenDeckung);
    return c;
}

// The QR image at its shown size, each module a sharp square, clipped to a rounded rectangle.
class QrFlaeche : public QWidget {
  public:
    // Keeps a reference to the model, so the model must outlive the widget. The side is fixed
    // whatever the image's pixel size.
    QrFlaeche(const FensterModell& m, QWidget* eltern) : QWidget(eltern), m_(m) {
        setFixedSize(KoppelFenster::qrSeite, KoppelFenster::qrSeite);
        setAccessibleName(qs(L("dienst.qr_code_zum_koppeln_2")));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        // Without an image nothing is painted; the widget stays empty.
        if (m_.bild().isNull()) return;
        QPainter maler(this);
        QPainterPath rund;
        // Antialiasing smooths only the rounded clip edge. Smooth pixmap scaling is off, so each
        // module stays a hard-edged square when the image is scaled to the widget.
        rund.addRoundedRect(QRectF(rect()), KoppelFenster::qrRadius, KoppelFenster::qrRadius);
        maler.setRenderHint(QPainter::Antialiasing, true);
        maler.setClipPath(rund);
        maler.setRenderHint(QPainter::SmoothPixmapTransform, false);
        maler.drawImage(QRectF(rect()), m_.bild());
    }

  private:
    const FensterModell& m_;
};

// The log's background: a rounded rectangle filled with the text colour at low opacity.
class LogHintergrund : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    // Fills the whole widget with the window text colour at logDeckung opacity and no outline, so
    // the colour follows the palette in light and dark.
    void paintEvent(QPaintEvent*) override {
        QPainter maler(this);
        maler.setRenderHint(QPainter::Antialiasing, true);
        QColor c = palette().color(QPalette::WindowText);
        c.setAlphaF(logDeckung);
        maler.setPen(Qt::NoPen);
        maler.setBrush(c);
        maler.drawRoundedRect(QRectF(rect()), logRadius, logRadius);
    }
};

// The address: monospaced, centred, selectable, and wrapped where the line is full (between any
// two characters, since an address has no spaces), so it is always shown whole. Its height
// follows its text.
class AdressFeld : public QTextEdit {
  public:
    // Read-only but selectable, with no frame and no scroll bars, so all of the text must fit and
    // hoeheAnpassen sizes the field to it. Wrapping anywhere lets a space-free address break
    // mid-word. A zero document margin makes the document's height the text's height. No
    // background fill lets the window show through, as faerben's transparent base expects.
    explicit AdressFeld(QWidget* eltern) : QTextEdit(eltern) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setAcceptRichText(false);
        setContextMenuPolicy(Qt::DefaultContextMenu);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // Shows `text`, centred, and takes the height it needs at `breite`.
    void zeigen(const QString& text, int breite) {
        // The text is replaced only when it differs, so a selection survives redraws. setPlainText
        // resets block formats, so centring is applied afterwards to every block.
        if (toPlainText() != text) {
            setPlainText(text);
            QTextCursor alles(document());
            alles.select(QTextCursor::Document);
            QTextBlockFormat mitte;
            mitte.setAlignment(Qt::AlignHCenter);
            alles.mergeBlockFormat(mitte);
        }
        // Sets the wrap width explicitly, so the height is right even before the layout has given
        // the field its width. neuZeichnen passes 380 − 2 × 24 = 332.
        document()->setTextWidth(breite);
        hoeheAnpassen();
    }

  protected:
    // A new width rewraps the text, so the height is recomputed after every resize.
    void resizeEvent(QResizeEvent* ereignis) override {
        QTextEdit::resizeEvent(ereignis);
        hoeheAnpassen();
    }

  public:
    // Called (on the event loop) when the field's height changed after a resize.
    std::function<void()> beiNeuerHoehe;

  private:
    // As high as the text's lines at the field's width.
    void hoeheAnpassen() {
        // Rounds up so the last line is never cut. A zero height (nothing laid out) or an
        // unchanged one returns early, so a resize caused by setFixedHeight does not run the
        // callback again.
        const int hoehe = int(std::ceil(document()->size().height()));
        if (hoehe <= 0 || hoehe == height()) return;
        setFixedHeight(hoehe);
        // Queued with a zero delay, so the window resizes after the current resize event instead
        // of inside it.
        if (beiNeuerHoehe) QTimer::singleShot(0, this, beiNeuerHoehe);
    }
};

} // namespace

// A top-level window with title, close and minimise buttons. CustomizeWindowHint limits the frame
// to the hints given, so there is no maximise button.
KoppelFenster::KoppelFenster(FensterModell& m, QWidget* eltern)
    : QWidget(eltern, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint),
      m_(m) {
    setWindowTitle(QStringLiteral("Tovan-Dienst"));
    // Paints the palette's Window colour, so a palette set from outside, as for offscreen drawing,
    // shows as background.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* stapel = new QVBoxLayout(this);
    stapel->setContentsMargins(rand, rand, rand, rand);
    stapel->setSpacing(abstand);

    auto* titel = new QLabel(qs(L("dienst.iphone_koppeln")), this);
    QFont titelSchrift = titel->font();
    // The title is scaled from its own label font, e.g. 13 points × 1.3 = 16.9 points, bold.
    titelSchrift.setPointSizeF(titelSchrift.pointSizeF() * titelFaktor);
    titelSchrift.setBold(true);
    titel->setFont(titelSchrift);
    titel->setAlignment(Qt::AlignHCenter);
    stapel->addWidget(titel);

    // The pairing block.
    qr_ = new QrFlaeche(m_, this);
    stapel->addWidget(qr_, 0, Qt::AlignHCenter);
    hinweis_ = new QLabel(qs(L("dienst.iphone_tovan_app_mac")), this);
    hinweis_->setWordWrap(true);
    hinweis_->setAlignment(Qt::AlignHCenter);
    stapel->addWidget(hinweis_);
    auto* adresse = new AdressFeld(this);
    // Ties the field's height changes to the window's size.
    adresse->beiNeuerHoehe = [this] { groesseAnpassen(); };
    adresse_ = adresse;
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Sized from the window's body font, not the fixed font's own size, so the address matches the
    // state line's callout size.
    mono.setPointSizeF(font().pointSizeF() * calloutFaktor);
    adresse_->setFont(mono);
    stapel->addWidget(adresse_);
    knopfZeile_ = new QWidget(this);
    auto* zeile = new QHBoxLayout(knopfZeile_);
    zeile->setContentsMargins(0, 0, 0, 0);
    zeile->setSpacing(knopfAbstand);
    kopieren_ = new QPushButton(knopfZeile_);
    // Both buttons are default buttons; only one of their blocks is visible at a time.
    kopieren_->setDefault(true);
    zeile->addWidget(kopieren_);
    zustandSymbol_ = new QLabel(knopfZeile_);
    zeile->addWidget(zustandSymbol_);
    zustandText_ = new QLabel(knopfZeile_);
    QFont callout = zustandText_->font();
    callout.setPointSizeF(callout.pointSizeF() * calloutFaktor);
    zustandText_->setFont(callout);
    zeile->addWidget(zustandText_);
    stapel->addWidget(knopfZeile_, 0, Qt::AlignHCenter);
    // m_.leiste is a QPointer, so a click after the owner is gone does nothing.
    connect(kopieren_, &QPushButton::clicked, this, [this] {
        if (m_.leiste) m_.leiste->linkKopieren();
    });
    // The shortcut belongs to the window, so it works whichever child has the focus; kopierTaste
    // decides what is copied.
    auto* kurz = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), this);
    connect(kurz, &QShortcut::activated, this, &KoppelFenster::kopierTaste);

    // The set-up block.
    einrichtSymbolRahmen_ = new QWidget(this);
    // The frame's fixed height keeps the set-up block's layout steady around the 56-point symbol.
    einrichtSymbolRahmen_->setFixedHeight(einrichtRahmen);
    auto* rahmen = new QVBoxLayout(einrichtSymbolRahmen_);
    rahmen->setContentsMargins(0, 0, 0, 0);
    einrichtSymbol_ = new QLabel(einrichtSymbolRahmen_);
    einrichtSymbol_->setAlignment(Qt::AlignCenter);
    rahmen->addWidget(einrichtSymbol_);
    stapel->addWidget(einrichtSymbolRahmen_);
    einrichtText_ = new QLabel(qs(L("dienst.tovan_dienst_noch_nicht")), this);
    einrichtText_->setWordWrap(true);
    einrichtText_->setAlignment(Qt::AlignHCenter);
    stapel->addWidget(einrichtText_);
    einrichten_ = new QPushButton(qs(L("dienst.einrichten")), this);
    einrichten_->setDefault(true);
    stapel->addWidget(einrichten_, 0, Qt::AlignHCenter);
    connect(einrichten_, &QPushButton::clicked, this, [this] {
        if (m_.leiste) m_.leiste->einrichten();
    });

    // The log.
    logBereich_ = new LogHintergrund(this);
    auto* logRahmen = new QVBoxLayout(logBereich_);
    logRahmen->setContentsMargins(logRand, logRand, logRand, logRand);
    log_ = new QPlainTextEdit(logBereich_);
    log_->setReadOnly(true);
    log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_->setFrameShape(QFrame::NoFrame);
    // The scroll bar is always shown and the height fixed, so a growing log never changes the
    // window's height.
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setFixedHeight(logHoehe);
    log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The platform's fixed-width font, in the size of the body text's secondary lines.
    QFont logSchriftart = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Uses the smaller of the fixed font and the body font, scaled by 11/13. Both at 13 points
    // give 11 points.
    logSchriftart.setPointSizeF(std::min(logSchriftart.pointSizeF(), font().pointSizeF()) *
                                logFaktor);
    log_->setFont(logSchriftart);
    log_->viewport()->setAutoFillBackground(false);
    log_->setAutoFillBackground(false);
    logRahmen->addWidget(log_);
    stapel->addWidget(logBereich_);

    // Connected before the first draw. neuZeichnen runs only after every part exists, since
    // faerben uses all of them.
    connect(&m_, &FensterModell::geaendert, this, &KoppelFenster::neuZeichnen);
    neuZeichnen();
}

bool KoppelFenster::zeigtKopplung() const {
    // Needs both an image and a set-up state; either one missing shows the set-up block.
    return !m_.bild().isNull() && m_.stand().eingerichtet;
}

QPalette KoppelFenster::palette(bool dunkel) {
    QPalette p;
    const QColor fenster = dunkel ? QColor(50, 50, 50) : QColor(236, 236, 236);
    const QColor text = dunkel ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
    const QColor feld = dunkel ? QColor(30, 30, 30) : QColor(255, 255, 255);
    const QColor knopf = dunkel ? QColor(85, 85, 85) : QColor(255, 255, 255);
    const QColor akzent = dunkel ? QColor(10, 132, 255) : QColor(0, 122, 255);
    // Active and Inactive get the same colours, so the window looks the same with or without the
    // focus. PlaceholderText is taken from the already set WindowText.
    for (const auto gruppe : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(gruppe, QPalette::Window, fenster);
        p.setColor(gruppe, QPalette::WindowText, text);
        p.setColor(gruppe, QPalette::Base, feld);
        p.setColor(gruppe, QPalette::AlternateBase, fenster);
        p.setColor(gruppe, QPalette::Text, text);
        p.setColor(gruppe, QPalette::Button, knopf);
        p.setColor(gruppe, QPalette::ButtonText, text);
        p.setColor(gruppe, QPalette::Highlight, akzent);
        p.setColor(gruppe, QPalette::HighlightedText, Qt::white);
        p.setColor(gruppe, QPalette::Light, dunkel ? QColor(110, 110, 110) : Qt::white);
        p.setColor(gruppe, QPalette::Midlight, dunkel ? QColor(90, 90, 90) : QColor(245, 245, 245));
        p.setColor(gruppe, QPalette::Mid, dunkel ? QColor(70, 70, 70) : QColor(200, 200, 200));
        p.setColor(gruppe, QPalette::Dark, dunkel ? QColor(35, 35, 35) : QColor(160, 160, 160));
        p.setColor(gruppe, QPalette::Shadow, Qt::black);
        p.setColor(gruppe, QPalette::PlaceholderText, neben(p));
    }
    // Disabled texts use the text colour at 30 % opacity; backgrounds keep their normal colours.
    QColor aus = text;
    aus.setAlphaF(0.3);
    p.setColor(QPalette::Disabled, QPalette::Window, fenster);
    p.setColor(QPalette::Disabled, QPalette::WindowText, aus);
    p.setColor(QPalette::Disabled, QPalette::Text, aus);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, aus);
    p.setColor(QPalette::Disabled, QPalette::Button, knopf);
    p.setColor(QPalette::Disabled, QPalette::Base, feld);
    return p;
}

void KoppelFenster::changeEvent(QEvent* ereignis) {
    QWidget::changeEvent(ereignis);
    // The derived colours are copies taken from the palette, so they are redone when it or the
    // style changes.
    if (ereignis->type() == QEvent::PaletteChange || ereignis->type() == QEvent::StyleChange)
        faerben();
}

void KoppelFenster::faerben() {
    if (!log_) return; // still being built
    const QPalette p = QWidget::palette();
    const bool dunkel = istDunkel(p);
    // Symbol pixmaps are made at the screen's pixel ratio, so they stay sharp on high-density
    // screens.
    const qreal verhaeltnis = devicePixelRatioF();
    for (QLabel* l : {hinweis_, einrichtText_}) {
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, neben(p));
        l->setPalette(lp);
    }
    einrichtSymbol_->setPixmap(
        Symbole::bild(Symbole::telefonDurchgestrichen, einrichtSymbol, neben(p), verhaeltnis));
    // Running means a known process that also answers; only then the green check, otherwise the
    // orange warning triangle.
    const bool laeuft = m_.stand().pid.has_value() && m_.stand().antwortet;
    const QColor farbe = laeuft ? gruen(dunkel) : orange(dunkel);
    zustandSymbol_->setPixmap(Symbole::bild(laeuft ? Symbole::hakenKreis : Symbole::warndreieck,
                                            zustandSymbol, farbe, verhaeltnis));
    QPalette zp = zustandText_->palette();
    zp.setColor(QPalette::WindowText, farbe);
    zustandText_->setPalette(zp);
    // The log and the address are text fields drawn on the window's own background: their
    // base is transparent, their text the window's text colour; the rest (scroll bar,
    // selection) comes from the window's palette as it is.
    for (QWidget* feld : {static_cast<QWidget*>(log_), static_cast<QWidget*>(adresse_)}) {
        QPalette fp = p;
        for (const auto gruppe : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            fp.setColor(gruppe, QPalette::Base, Qt::transparent);
            fp.setColor(gruppe, QPalette::Text, p.color(gruppe, QPalette::WindowText));
        }
        feld->setPalette(fp);
    }
}

void KoppelFenster::kopierTaste() {
    // Text selected in the log or the address, with the focus there, is copied as it is;
    // otherwise the key copies the pairing link, as the copy button does.
    if (adresse_->hasFocus() && adresse_->textCursor().hasSelection()) return adresse_->copy();
    if (log_->hasFocus() && log_->textCursor().hasSelection()) return log_->copy();
    // Clicking the button runs the same path as a mouse click, including the copied hint.
    if (zeigtKopplung() && kopieren_->isEnabled()) kopieren_->click();
}

// Does nothing while hidden or without a screen.
void KoppelFenster::imSchirmHalten() {
    if (!isVisible()) return;
    const QScreen* schirm = screen();
    if (!schirm) return;
    const QRect platz = schirm->availableGeometry();
    QRect r = frameGeometry();
    // Bottom and right are fixed before top and left, so a window larger than the area keeps its
    // top left inside. E.g. an area 0–799 high and a frame 900 high at y = 100: bottom 999 moves
    // to 799, top becomes −100, then moves to 0.
    if (r.bottom() > platz.bottom()) r.moveBottom(platz.bottom());
    if (r.right() > platz.right()) r.moveRight(platz.right());
    if (r.top() < platz.top()) r.moveTop(platz.top());
    if (r.left() < platz.left()) r.moveLeft(platz.left());
    // Moves only when a correction was made, so an unchanged position triggers no move.
    if (r.topLeft() != frameGeometry().topLeft()) move(r.topLeft());
}

void KoppelFenster::neuZeichnen() {
    const Dienst::Stand& s = m_.stand();
    const bool kopplung = zeigtKopplung();
    qr_->setVisible(kopplung);
    hinweis_->setVisible(kopplung);
    adresse_->setVisible(kopplung && s.adresse.has_value());
    // The address is updated even while hidden, so its height is ready when it shows.
    static_cast<AdressFeld*>(adresse_)->zeigen(qs(s.adresse.value_or("")), breite - 2 * rand);
    knopfZeile_->setVisible(kopplung);
    kopieren_->setText(qs(L(m_.kopiertHinweis() ? "dienst.kopiert" : "dienst.link_kopieren")));
    // Copying needs both address and token, independent of whether the pairing block is shown.
    kopieren_->setEnabled(s.adresse.has_value() && s.token.has_value());
    const bool laeuft = s.pid.has_value() && s.antwortet;
    zustandText_->setText(qs(L(laeuft ? "allgemein.laeuft" : "dienst.gestoppt")));
    einrichtSymbolRahmen_->setVisible(!kopplung);
    einrichtText_->setVisible(!kopplung);
    einrichten_->setVisible(!kopplung);

    // The log area is hidden before the first operation, when the log is empty.
    logBereich_->setVisible(!m_.log().empty());
    QStringList zeilen;
    for (const auto& z : m_.log())
        zeilen << qs(z);
    const QString text = zeilen.join(QLatin1Char('\n'));
    // Reset only on change, so scrolling and selection survive redraws. After a change the view
    // scrolls to the end so the newest line shows.
    if (log_->toPlainText() != text) {
        log_->setPlainText(text);
        log_->moveCursor(QTextCursor::End);
        log_->ensureCursorVisible();
    }
    // The QR surface reads the image from the model without its own notice, so it is repainted on
    // every redraw.
    qr_->update();
    faerben();
    groesseAnpassen();
}

void KoppelFenster::groesseAnpassen() {
    // Activating first makes the layout see the parts just shown or hidden. Height for width is
    // used because wrapping labels and the address get taller as the width shrinks.
    layout()->activate();
    const int hoehe = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(breite)
                                                    : layout()->totalSizeHint().height();
    // A fixed size, so the user cannot resize the window; its height changes only from here.
    setFixedSize(breite, hoehe);
    imSchirmHalten();
}
