/*
 * Holds what the pairing window shows and turns a service state into a QR image. Each mutator
 * changes its field and then emits geaendert, so listeners redraw after every call.
 */
#include "menubar/fenster_modell.h"

#include "location/kopplung.h"
#include "menubar/menue.h"
#include "qr/qr.h"

#include <QTimer>

#include <cstring>

FensterModell::FensterModell(QObject* eltern) : QObject(eltern), stand_(Menue::anfangsStand()) {}

QImage qrBild(const std::string& inhalt) {
    const auto raster = QR::raster(inhalt, "M");
    if (!raster) return {};
    const auto grau = QR::bild(*raster, FensterModell::qrModul, FensterModell::qrRand);
    if (!grau) return {};
    QImage bild(grau->breite, grau->hoehe, QImage::Format_Grayscale8);
    if (bild.isNull()) return {};
    // QImage rows may be padded, so the packed grey buffer (breite bytes per row) is copied row by
    // row rather than in one block.
    for (std::int32_t y = 0; y < grau->hoehe; ++y)
        std::memcpy(bild.scanLine(y),
                    grau->grau.data() + std::size_t(y) * std::size_t(grau->breite),
                    std::size_t(grau->breite));
    return bild;
}

void FensterModell::uebernehmen(const Dienst::Stand& neu) {
    stand_ = neu;
    if (neu.adresse) {
        std::optional<std::string> inhalt;
        if (neu.token) inhalt = Kopplung::qrInhalt(*neu.adresse, *neu.token);
        // Comparing the optionals also catches the step from some content to none, which drops the
        // image. Equal content keeps the image already made.
        if (inhalt != qrText_) {
            qrText_ = inhalt;
            bild_ = inhalt ? qrBild(*inhalt) : QImage();
        }
    } else if (qrText_) {
        qrText_.reset();
        bild_ = QImage();
    }
    emit geaendert();
}

void FensterModell::kopiert() {
    kopiertHinweis_ = true;
    emit geaendert();
    // The guard makes the callback do nothing if the model is gone when the timer fires.
    QTimer::singleShot(hinweisDauer, this, [schwach = QPointer<FensterModell>(this)] {
        if (!schwach) return;
        schwach->kopiertHinweis_ = false;
        emit schwach->geaendert();
    });
}

void FensterModell::logErsetzen(std::vector<std::string> zeilen) {
    log_ = std::move(zeilen);
    emit geaendert();
}

void FensterModell::logAnhaengen(const std::string& zeile) {
    log_.push_back(zeile);
    emit geaendert();
}
