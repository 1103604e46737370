// The C entry points of the program's QR and image modules (see platform/modul.h): the QR
// encoder, the QR decoder and the PNG encoder each live in a module of their own, so that a
// command loads only the library it uses, and none of them at start. Only plain C types cross
// between the executable and a module: no exception, no library type, no allocation that the
// other side would have to free.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Takes the `laenge` bytes of a result into `ziel` (the caller's pointer, passed through
// unchanged); 1 when taken, 0 when not (out of memory).
typedef int (*TovanAblage)(void* ziel, const unsigned char* daten, std::size_t laenge);

// The ISO/IEC 18004 symbol (Model 2, smallest version that fits, byte mode) for the `laenge`
// bytes at `bytes` at the error-correction level `stufe` ('L', 'M', 'Q' or 'H'): 1 with the
// side in *groesse and the groesse × groesse modules, row by row without quiet zone, one byte
// each (1 = dark, 0 = light), handed to `ablage`; 0 for another level, for no bytes, when no
// symbol at that level can hold them or when `ablage` refuses.
typedef int (*TovanQrKodieren)(const unsigned char* bytes, std::size_t laenge, char stufe,
                               std::int32_t* groesse, TovanAblage ablage, void* ziel);

// The UTF-8 text of the first QR symbol found in the 8-bit grey image of breite × hoehe bytes
// at `grau` (row by row, top row first), handed to `ablage`: 1 when found and taken; 0 when the
// image is empty or holds no readable QR symbol, or when `ablage` refuses.
typedef int (*TovanQrDekodieren)(const unsigned char* grau, std::int32_t breite, std::int32_t hoehe,
                                 TovanAblage ablage, void* ziel);

// The PNG file bytes (8-bit grey, no alpha) of the image of breite × hoehe bytes at `grau`,
// handed to `ablage`: 1 when made and taken; 0 when the image is empty, the encoder fails or
// `ablage` refuses.
typedef int (*TovanPngKodieren)(const unsigned char* grau, std::int32_t breite, std::int32_t hoehe,
                                TovanAblage ablage, void* ziel);

} // extern "C"

namespace Bildmodule {

// The modules' names (see Modul::dateiname) and their entry points.
inline constexpr const char* qrKodiererModul = "tovan_qr";
inline constexpr const char* qrKodiererEintritt = "tovan_qr_kodieren";
inline constexpr const char* qrLeserModul = "tovan_qrleser";
inline constexpr const char* qrLeserEintritt = "tovan_qr_dekodieren";
inline constexpr const char* pngModul = "tovan_png";
inline constexpr const char* pngEintritt = "tovan_png_kodieren";

} // namespace Bildmodule

// Marks a module's entry point as exported; everything else in a module stays hidden.
#define TOVAN_EINTRITT extern "C" __attribute__((visibility("default")))
