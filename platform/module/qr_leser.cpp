// The module "tovan_qrleser": the QR decoder (ZXing-C++) behind a C entry point.
#include "platform/module/eintritte.h"

// ZXing-C++ 1.4 returns UTF-16 from Result::text() unless told otherwise.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <type_traits>

TOVAN_EINTRITT int tovan_qr_dekodieren(const unsigned char* grau, std::int32_t breite,
                                       std::int32_t hoehe, TovanAblage ablage, void* ziel);
static_assert(std::is_same_v<decltype(&tovan_qr_dekodieren), TovanQrDekodieren>);

namespace {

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

int tovan_qr_dekodieren(const unsigned char* grau, std::int32_t breite, std::int32_t hoehe,
                        TovanAblage ablage, void* ziel) {
    if (!grau || breite <= 0 || hoehe <= 0 || !ablage) return 0;
    try {
        const ZXing::ImageView ansicht(grau, breite, hoehe, ZXing::ImageFormat::Lum);
#if defined(TOVAN_ZXING_2) && __has_include(<ZXing/ReaderOptions.h>)
        ZXing::ReaderOptions optionen;
#else
        ZXing::DecodeHints optionen;
#endif
        nurQRCodesGruendlich(optionen);
        const auto ergebnis = ZXing::ReadBarcode(ansicht, optionen);
        if (!ergebnis.isValid() || ergebnis.format() != ZXing::BarcodeFormat::QRCode) return 0;
        const std::string text = ergebnis.text();
        return ablage(ziel, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    } catch (...) {
        // The decoder reports nothing; an internal failure reads as "no symbol".
        return 0;
    }
}
