// The module "tovan_qr": the QR encoder (libqrencode) behind a C entry point.
#include "platform/module/eintritte.h"

#include <memory>
#include <qrencode.h>
#include <type_traits>

TOVAN_EINTRITT int tovan_qr_kodieren(const unsigned char* bytes, std::size_t laenge, char stufe,
                                     std::int32_t* groesse, TovanAblage ablage, void* ziel);
static_assert(std::is_same_v<decltype(&tovan_qr_kodieren), TovanQrKodieren>);

namespace {

// The largest count of bytes the encoder is given: a version-40 symbol at level L holds 2953;
// the caller rejects more than its level holds before it gets here.
constexpr std::size_t hoechstensBytes = 2953;

} // namespace

int tovan_qr_kodieren(const unsigned char* bytes, std::size_t laenge, char stufe,
                      std::int32_t* groesse, TovanAblage ablage, void* ziel) {
    if (!bytes || laenge == 0 || laenge > hoechstensBytes || !groesse || !ablage) return 0;
    QRecLevel stufeWert;
    switch (stufe) {
    case 'L':
        stufeWert = QR_ECLEVEL_L;
        break;
    case 'M':
        stufeWert = QR_ECLEVEL_M;
        break;
    case 'Q':
        stufeWert = QR_ECLEVEL_Q;
        break;
    case 'H':
        stufeWert = QR_ECLEVEL_H;
        break;
    default:
        return 0;
    }
    // Version 0: the encoder picks the smallest version that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(static_cast<int>(laenge), bytes, 0, stufeWert), &QRcode_free);
    if (!symbol || symbol->width <= 0 || !symbol->data) return 0;
    const auto anzahl = static_cast<std::size_t>(symbol->width) * symbol->width;
    // Bit 0 of each module byte is the module's colour; the other bits describe its role.
    for (std::size_t i = 0; i < anzahl; ++i)
        symbol->data[i] &= 1;
    if (!ablage(ziel, symbol->data, anzahl)) return 0;
    *groesse = symbol->width;
    return 1;
}
