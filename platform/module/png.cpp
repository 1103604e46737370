// The module "tovan_png": the PNG encoder (libpng) behind a C entry point.
#include "platform/module/eintritte.h"

#include <png.h>
#include <type_traits>
#include <vector>

TOVAN_EINTRITT int tovan_png_kodieren(const unsigned char* grau, std::int32_t breite,
                                      std::int32_t hoehe, TovanAblage ablage, void* ziel);
static_assert(std::is_same_v<decltype(&tovan_png_kodieren), TovanPngKodieren>);

int tovan_png_kodieren(const unsigned char* grau, std::int32_t breite, std::int32_t hoehe,
                       TovanAblage ablage, void* ziel) {
    if (!grau || breite <= 0 || hoehe <= 0 || !ablage) return 0;
    png_image kopf{};
    kopf.version = PNG_IMAGE_VERSION;
    kopf.width = static_cast<png_uint_32>(breite);
    kopf.height = static_cast<png_uint_32>(hoehe);
    kopf.format = PNG_FORMAT_GRAY;

    // The first call only measures, the second one writes.
    png_alloc_size_t laenge = 0;
    if (!png_image_write_to_memory(&kopf, nullptr, &laenge, 0, grau, breite, nullptr) ||
        laenge == 0) {
        png_image_free(&kopf);
        return 0;
    }
    try {
        std::vector<unsigned char> daten(laenge);
        if (!png_image_write_to_memory(&kopf, daten.data(), &laenge, 0, grau, breite, nullptr)) {
            png_image_free(&kopf);
            return 0;
        }
        png_image_free(&kopf);
        return ablage(ziel, daten.data(), laenge);
    } catch (...) {
        // No memory for the file's bytes.
        png_image_free(&kopf);
        return 0;
    }
}
