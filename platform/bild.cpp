#include "platform/bild.h"

#include <png.h>

namespace Bilder {

std::optional<std::string> png(const Bild& bild) {
    if (bild.breite <= 0 || bild.hoehe <= 0) return std::nullopt;
    const auto anzahl =
        static_cast<std::size_t>(bild.breite) * static_cast<std::size_t>(bild.hoehe);
    if (bild.grau.size() != anzahl) return std::nullopt;

    png_image kopf{};
    kopf.version = PNG_IMAGE_VERSION;
    kopf.width = static_cast<png_uint_32>(bild.breite);
    kopf.height = static_cast<png_uint_32>(bild.hoehe);
    kopf.format = PNG_FORMAT_GRAY;

    // The first call only measures, the second one writes.
    png_alloc_size_t laenge = 0;
    if (!png_image_write_to_memory(&kopf, nullptr, &laenge, 0, bild.grau.data(), bild.breite,
                                   nullptr) ||
        laenge == 0) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    std::string daten(laenge, '\0');
    if (!png_image_write_to_memory(&kopf, daten.data(), &laenge, 0, bild.grau.data(), bild.breite,
                                   nullptr)) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    png_image_free(&kopf);
    daten.resize(laenge);
    return daten;
}

} // namespace Bilder
