/*
 * Encodes a greyscale image as PNG through the encoder that Bildmodule provides. It returns
 * nullopt for a non-positive size, a wrong pixel count, a missing encoder, or a failed or empty
 * encoding.
 */
#include "platform/bild.h"

#include "platform/bildmodule.h"

namespace Bilder {

std::optional<std::string> png(const Bild& bild) {
    if (bild.breite <= 0 || bild.hoehe <= 0) return std::nullopt;
    // The multiplication is done in size_t. For example, a 3×4 image needs exactly 12 grey bytes.
    const auto anzahl =
        static_cast<std::size_t>(bild.breite) * static_cast<std::size_t>(bild.hoehe);
    if (bild.grau.size() != anzahl) return std::nullopt;

    const TovanPngKodieren kodierer = Bildmodule::pngKodierer();
    if (!kodierer) return std::nullopt;
    std::string daten;
    if (!kodierer(bild.grau.data(), bild.breite, bild.hoehe, Bildmodule::inText, &daten) ||
        daten.empty())
        return std::nullopt;
    return daten;
}

} // namespace Bilder
