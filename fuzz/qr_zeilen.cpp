// Raster → terminal lines → raster. Input: a flag byte (bit 0: the rest is a text to encode
// as a QR symbol; else the next byte gives the side and the rest the modules), then the data.
// Either raster, drawn without colour, reads back as itself; drawn in colour it has as many
// lines, each with the colour sequences around as many characters.
#include "fuzz/hilfe.h"
#include "platform/text.h"
#include "qr/qr.h"

namespace {

// Sides of the made-up rasters: 1 to this many modules (a real symbol has at most 177).
constexpr std::uint8_t groessteSeite = 200;
constexpr int groessterRand = 6;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    if (groesse < 2) return 0;
    const bool kodiert = daten[0] & 1;
    const std::int64_t rand = (daten[0] >> 1) % groessterRand;
    QR::Raster raster;
    if (kodiert) {
        const std::string text(Fuzz::text(daten + 1, groesse - 1));
        const auto r = QR::raster(text, "M");
        if (!r) return 0;
        FUZZ_PRUEFE(r->groesse >= 21 && (r->groesse - 17) % 4 == 0);
        raster = *r;
    } else {
        raster.groesse = 1 + daten[1] % groessteSeite;
        const std::size_t module = static_cast<std::size_t>(raster.groesse * raster.groesse);
        raster.dunkel.resize(module);
        for (std::size_t i = 0; i < module; ++i) {
            const std::size_t byte = 2 + i / 8;
            raster.dunkel[i] = byte < groesse && (daten[byte] >> (i % 8) & 1);
        }
    }
    FUZZ_PRUEFE(raster.dunkel.size() == static_cast<std::size_t>(raster.groesse * raster.groesse));

    const auto schlicht = QR::zeilen(raster, false, rand);
    const std::int64_t seite = raster.groesse + 2 * rand;
    FUZZ_PRUEFE(static_cast<std::int64_t>(schlicht.size()) == (seite + 1) / 2);
    for (const auto& zeile : schlicht)
        FUZZ_PRUEFE(static_cast<std::int64_t>(Text::zeichenAnzahl(zeile)) == seite);
    const auto wieder = QR::ausZeilen(schlicht, rand);
    FUZZ_PRUEFE(wieder && wieder->groesse == raster.groesse && wieder->dunkel == raster.dunkel);

    const auto farbig = QR::zeilen(raster, true, rand);
    FUZZ_PRUEFE(farbig.size() == schlicht.size());
    return 0;
}
