// A plain grey bitmap and its PNG encoding (libpng, in a module of the program that is opened at
// the first call: platform/bildmodule.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An 8-bit grey image: `grau` holds breite × hoehe bytes row by row, the top row first
// (0 = black, 255 = white).
struct Bild {
    std::int32_t breite = 0;
    std::int32_t hoehe = 0;
    std::vector<std::uint8_t> grau;
};

namespace Bilder {

// The PNG file bytes (8-bit grey, no alpha) of the image; absent when the image is empty or
// its byte count does not match its size, when the encoder fails, and when its module cannot
// be opened (Bildmodule::fehler then says why).
std::optional<std::string> png(const Bild& bild);

} // namespace Bilder
