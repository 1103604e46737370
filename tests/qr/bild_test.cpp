/*
 * Checks Bilder::png: a 3 × 2 grey image encodes to data beginning with the PNG signature and
 * reads back through libpng with the same size and grey values, while an empty image, one with too
 * few values or one with negative width yields no data.
 */
#include "qr/hilfe.h"

#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/bild.h"

#include <filesystem>
#include <gtest/gtest.h>

TEST(Bilder, PngHaeltGrauwerteUndGroesse) {
    Bild b{3, 2, {0, 128, 255, 7, 8, 9}};
    const auto daten = Bilder::png(b);
    ASSERT_TRUE(daten);
    ASSERT_GE(daten->size(), 8u);
    EXPECT_EQ(daten->substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));

    TempOrdner ordner;
    const auto pfad = ordner / "b.png";
    schreibe(pfad, *daten);
    const auto zurueck = QRTest::pngLesen(pfad);
    ASSERT_TRUE(zurueck);
    EXPECT_EQ(zurueck->breite, 3);
    EXPECT_EQ(zurueck->hoehe, 2);
    EXPECT_EQ(zurueck->grau, b.grau);
}

TEST(Bilder, PngVonUnstimmigemBildGibtNichts) {
    EXPECT_FALSE(Bilder::png(Bild{}));
    EXPECT_FALSE(Bilder::png(Bild{2, 2, {0, 0, 0}}));
    EXPECT_FALSE(Bilder::png(Bild{-1, 2, {0, 0}}));
}
