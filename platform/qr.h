// The QR encoder (libqrencode) and the QR decoder (ZXing-C++), each in a module of the program
// that is opened at the first call (platform/bildmodule.h).
#pragma once

#include "platform/bild.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QRCode {

// The module matrix of one symbol, without quiet zone, row by row (true = dark).
struct Matrix {
    std::int64_t groesse = 0;
    std::vector<bool> dunkel;
};

// The ISO/IEC 18004 symbol (Model 2, smallest version that fits, byte mode) for `bytes` at
// the error-correction level "L", "M", "Q" or "H"; absent for another level, for no bytes,
// when no symbol at that level can hold them, and when the encoder's module cannot be opened
// (Bildmodule::fehler then says why).
std::optional<Matrix> kodieren(std::string_view bytes, std::string_view stufe);

// The text of the first QR symbol found in the image; absent when the image is empty or
// holds no readable QR symbol, and when the decoder's module cannot be opened.
std::optional<std::string> dekodieren(const Bild& bild);

} // namespace QRCode
