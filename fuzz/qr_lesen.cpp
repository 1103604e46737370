// Reading a terminal QR rendering back: the input's lines (first byte: the margin) are read as
// a raster, which drawn again and read again must stay the same.
#include "fuzz/hilfe.h"
#include "platform/text.h"
#include "qr/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    if (groesse < 1) return 0;
    constexpr int groessterRand = 8;
    const std::int64_t rand = daten[0] % groessterRand;
    const std::vector<std::string> zeilen = Text::teilen(Fuzz::text(daten + 1, groesse - 1), "\n");
    // Renderings are read back only from the program's own output, a symbol of at most 177
    // modules; much wider lines would only make drawing them again slow.
    constexpr std::size_t breitesteZeile = 400;
    if (!zeilen.empty() && Text::zeichenAnzahl(zeilen.front()) > breitesteZeile) return 0;
    const auto raster = QR::ausZeilen(zeilen, rand);
    if (!raster) return 0;
    FUZZ_PRUEFE(raster->groesse > 0);
    FUZZ_PRUEFE(raster->dunkel.size() ==
                static_cast<std::size_t>(raster->groesse * raster->groesse));
    const auto wieder = QR::ausZeilen(QR::zeilen(*raster, false, rand), rand);
    FUZZ_PRUEFE(wieder && wieder->groesse == raster->groesse && wieder->dunkel == raster->dunkel);
    return 0;
}
