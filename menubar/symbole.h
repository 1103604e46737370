// The program's own small monochrome symbols (SVG, compiled in): drawn at a size and tinted.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace Symbole {

// The symbols' resource paths.
inline const QString telefonWellen = QStringLiteral(":/symbole/telefon_wellen.svg");
inline const QString telefonDurchgestrichen =
    QStringLiteral(":/symbole/telefon_durchgestrichen.svg");
inline const QString hakenKreis = QStringLiteral(":/symbole/haken_kreis.svg");
inline const QString warndreieck = QStringLiteral(":/symbole/warndreieck.svg");

// The symbol at `pfad` drawn into a square of `seite` points at the pixel ratio
// `pixelVerhaeltnis`, in `farbe`; a null pixmap when the symbol cannot be read.
QPixmap bild(const QString& pfad, int seite, const QColor& farbe, qreal pixelVerhaeltnis = 1.0);

// The symbol as a status-item image in the usual status-bar sizes: on a Mac black and marked
// as a mask, so the system tints it for light and dark bars; elsewhere, where nothing tints
// it, drawn in `farbe` (the panel's text colour).
QIcon maske(const QString& pfad, const QColor& farbe = Qt::black);

} // namespace Symbole
