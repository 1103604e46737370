// Helper for the QR tests: a PNG file read back with libpng.
#pragma once

#include "platform/bild.h"

#include <optional>
#include <png.h>
#include <string>

namespace QRTest {

// A PNG file read with libpng as 8-bit grey; absent when it cannot be read.
inline std::optional<Bild> pngLesen(const std::string& pfad) {
    png_image kopf{};
    kopf.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&kopf, pfad.c_str())) return std::nullopt;
    kopf.format = PNG_FORMAT_GRAY;
    Bild b;
    b.breite = static_cast<std::int32_t>(kopf.width);
    b.hoehe = static_cast<std::int32_t>(kopf.height);
    b.grau.resize(PNG_IMAGE_SIZE(kopf));
    if (!png_image_finish_read(&kopf, nullptr, b.grau.data(), 0, nullptr)) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    return b;
}

} // namespace QRTest
