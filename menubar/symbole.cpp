/*
 * Renders a compiled-in SVG into a square pixmap and tints every drawn pixel with one colour.
 * maske() gathers such pixmaps at several sizes into one icon.
 */
#include "menubar/symbole.h"

#include <QPainter>
#include <QSvgRenderer>

namespace Symbole {

QPixmap bild(const QString& pfad, int seite, const QColor& farbe, qreal pixelVerhaeltnis) {
    QSvgRenderer zeichner(pfad);
    if (!zeichner.isValid() || seite <= 0) return {};
    // For example, 22 points at ratio 2 gives a 44-pixel square. setDevicePixelRatio below makes
    // it report 22 points again.
    const int pixel = qRound(seite * pixelVerhaeltnis);
    QPixmap p(pixel, pixel);
    p.fill(Qt::transparent);
    {
        // The painter lives in its own scope so that painting has ended before the pixel ratio is
        // set and the pixmap is returned.
        QPainter maler(&p);
        maler.setRenderHint(QPainter::Antialiasing);
        zeichner.render(&maler, QRectF(0, 0, pixel, pixel));
        // SourceIn keeps the alpha the SVG drew and replaces its colour with farbe, so the symbol
        // becomes a single-colour silhouette.
        maler.setCompositionMode(QPainter::CompositionMode_SourceIn);
        maler.fillRect(p.rect(), farbe);
    }
    p.setDevicePixelRatio(pixelVerhaeltnis);
    return p;
}

QIcon maske(const QString& pfad, const QColor& farbe) {
    // The sizes status bars ask for (points × pixel ratios 1 and 2).
    static constexpr int seiten[] = {16, 18, 22, 32, 36, 44, 64};
    QIcon icon;
    for (const int seite : seiten) {
#ifdef __APPLE__
        const QPixmap p = bild(pfad, seite, Qt::black);
#else
        const QPixmap p = bild(pfad, seite, farbe);
#endif
        // An unreadable symbol gives null pixmaps, which are skipped, so the icon can end up
        // empty.
        if (!p.isNull()) icon.addPixmap(p);
    }
#ifdef __APPLE__
    icon.setIsMask(true);
#else
    (void)farbe;
#endif
    return icon;
}

} // namespace Symbole
