// A plain grey bitmap and its PNG encoding (libpng).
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
// its byte count does not match its size, or when the encoder fails.
std::optional<std::string> png(const Bild& bild);

} // namespace Bilder
