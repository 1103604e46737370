#include "platform/qr.h"

#include <qrencode.h>

// ZXing-C++ 1.4 returns UTF-16 from Result::text() unless told otherwise.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <memory>

namespace QRCode {

namespace {

// Bytes the largest symbol (version 40) holds in byte mode, per error-correction level.
constexpr std::size_t kapazitaetL = 2953;
constexpr std::size_t kapazitaetM = 2331;
constexpr std::size_t kapazitaetQ = 1663;
constexpr std::size_t kapazitaetH = 1273;

// Look for QR codes only, with the thorough search. Newer releases name the setters like the
// getters, older ones prefix them with "set".
template <typename Optionen> void nurQRCodesGruendlich(Optionen& optionen) {
    if constexpr (requires { optionen.formats(ZXing::BarcodeFormat::QRCode); }) {
        optionen.formats(ZXing::BarcodeFormat::QRCode);
        optionen.tryHarder(true);
    } else {
        optionen.setFormats(ZXing::BarcodeFormat::QRCode);
        optionen.setTryHarder(true);
    }
}

} // namespace

std::optional<Matrix> kodieren(std::string_view bytes, std::string_view stufe) {
    QRecLevel stufeWert;
    std::size_t kapazitaet;
    if (stufe == "L") {
        stufeWert = QR_ECLEVEL_L;
        kapazitaet = kapazitaetL;
    } else if (stufe == "M") {
        stufeWert = QR_ECLEVEL_M;
        kapazitaet = kapazitaetM;
    } else if (stufe == "Q") {
        stufeWert = QR_ECLEVEL_Q;
        kapazitaet = kapazitaetQ;
    } else if (stufe == "H") {
        stufeWert = QR_ECLEVEL_H;
        kapazitaet = kapazitaetH;
    } else {
        return std::nullopt;
    }
    // More than the largest symbol holds never reaches the encoder, which would spend long
    // on megabytes before giving up.
    if (bytes.empty() || bytes.size() > kapazitaet) return std::nullopt;

    // Version 0: the encoder picks the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), 0, stufeWert),
        &QRcode_free);
    if (!symbol || symbol->width <= 0 || !symbol->data) return std::nullopt;

    Matrix matrix;
    matrix.groesse = symbol->width;
    const auto anzahl = static_cast<std::size_t>(symbol->width) * symbol->width;
    matrix.dunkel.resize(anzahl);
    // Bit 0 of each module byte is the module's colour; the other bits describe its role.
    for (std::size_t i = 0; i < anzahl; ++i)
        matrix.dunkel[i] = (symbol->data[i] & 1) != 0;
    return matrix;
}

std::optional<std::string> dekodieren(const Bild& bild) {
    if (bild.breite <= 0 || bild.hoehe <= 0 ||
        bild.grau.size() != static_cast<std::size_t>(bild.breite) * bild.hoehe)
        return std::nullopt;
    try {
        const ZXing::ImageView ansicht(bild.grau.data(), bild.breite, bild.hoehe,
                                       ZXing::ImageFormat::Lum);
#ifdef TOVAN_ZXING_2
#if __has_include(<ZXing/ReaderOptions.h>)
        ZXing::ReaderOptions optionen;
#else
        ZXing::DecodeHints optionen;
#endif
#else
        ZXing::DecodeHints optionen;
#endif
        nurQRCodesGruendlich(optionen);
        const auto ergebnis = ZXing::ReadBarcode(ansicht, optionen);
        if (!ergebnis.isValid() || ergebnis.format() != ZXing::BarcodeFormat::QRCode)
            return std::nullopt;
        return ergebnis.text();
    } catch (...) {
        // The decoder reports nothing; an internal failure reads as "no symbol".
        return std::nullopt;
    }
}

} // namespace QRCode
