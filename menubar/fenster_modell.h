// The pairing window's model: the last applied state of the service, the QR image made from it,
// the log of the last lifecycle operation and the copied hint. Lives on the main thread; every
// change of a shown field is announced with `geaendert`, and the window redraws from it.
#pragma once

#include "lifecycle/stand.h"

#include <QImage>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class Leiste;

class FensterModell : public QObject {
    Q_OBJECT

  public:
    // How long the copy button shows its copied hint.
    static constexpr std::chrono::milliseconds hinweisDauer{1600};
    // Pixels per QR module and the light margin in modules of the QR image.
    static constexpr std::int64_t qrModul = 12;
    static constexpr std::int64_t qrRand = 4;

    explicit FensterModell(QObject* eltern = nullptr);

    // The owner; the window's buttons act through it. Null when there is none (any more).
    QPointer<Leiste> leiste;

    // The last applied state (before the first: not set up, port 8490).
    const Dienst::Stand& stand() const { return stand_; }
    // The QR image, one pixel per image point; a null image when there is none.
    const QImage& bild() const { return bild_; }
    // The lines of the last lifecycle operation; empty before the first.
    const std::vector<std::string>& log() const { return log_; }
    // True while the copy button shows its copied hint.
    bool kopiertHinweis() const { return kopiertHinweis_; }
    // The QR content `bild` was made from; none when there is no image.
    const std::optional<std::string>& qrText() const { return qrText_; }

    // Applies a new state: always stored; the QR image is made again only when the QR content
    // (address and token) differs from the one it was made from, and dropped when the state
    // has an address but no token, or no address any more. Never fails: content without a
    // raster or image gives no image.
    void uebernehmen(const Dienst::Stand& neu);

    // Turns the copied hint on and schedules it off after `hinweisDauer`; an earlier schedule
    // is not cancelled, so after several copies the hint goes off `hinweisDauer` after the first.
    void kopiert();

    // Replaces the log with `zeilen`.
    void logErsetzen(std::vector<std::string> zeilen);
    // Appends one line to the log.
    void logAnhaengen(const std::string& zeile);

  signals:
    // A shown field (stand, bild, log, kopiertHinweis) has changed.
    void geaendert();

  private:
    Dienst::Stand stand_;
    QImage bild_;
    std::vector<std::string> log_;
    bool kopiertHinweis_ = false;
    std::optional<std::string> qrText_;
};

// The QR image of `inhalt` (level "M", `FensterModell::qrModul` pixels per module, margin
// `FensterModell::qrRand` modules) as an 8-bit grey image; a null image when the text has no
// raster or the image would be too large.
QImage qrBild(const std::string& inhalt);
