#include "qr/hilfe.h"

#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/bild.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>

TEST(Bilder, PngHaeltGrauwerteUndGroesse) {
    Bild b{3, 2, {0, 128, 255, 7, 8, 9}};
    const auto daten = Bilder::png(b);
    ASSERT_TRUE(daten);
    ASSERT_GE(daten->size(), 8u);
    EXPECT_EQ(daten->substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));

    TempOrdner ordner;
    const auto pfad = ordner / "b.png";
    Bilder::schreibeAtomar(pfad, *daten);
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

TEST(Bilder, SchreibenErsetztMitRechtenUndLaesstNichtsZurueck) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    schreibe(ziel, "alt");
    ::chmod(ziel.c_str(), 0600);
    const mode_t maske = ::umask(077);
    Bilder::schreibeAtomar(ziel, "neu");
    ::umask(maske);
    EXPECT_EQ(lies(ziel), "neu");
    struct stat st;
    ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(namenIn(ordner.pfad()), std::vector<std::string>{"qr.png"});
}

TEST(Bilder, FehlschlaegeLassenDasAlteUndKeineTemporaereDatei) {
    TempOrdner ordner;
    std::filesystem::create_directory(ordner / "ordner");
    schreibe(ordner / "ordner/drin", "bleibt");

    struct Fall {
        const char* name;
        std::string ziel;
        int fehler;
    } faelle[] = {
        {"fehlender Ordner", ordner / "fehlt/qr.png", ENOENT},
        {"Ziel ist ein Ordner", ordner / "ordner", EISDIR},
        {"Pfad endet auf /", ordner / "ordner/", EISDIR},
        {"leerer Pfad", "", ENOENT},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        try {
            Bilder::schreibeAtomar(f.ziel, "daten");
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), f.fehler);
            EXPECT_NE(std::string(e.what()).find(f.ziel), std::string::npos);
        }
    }
    const auto namen = namenIn(ordner.pfad());
    EXPECT_EQ(namen, std::vector<std::string>{"ordner"});
    EXPECT_EQ(namenIn(ordner / "ordner"), std::vector<std::string>{"drin"});
    EXPECT_EQ(lies(ordner / "ordner/drin"), "bleibt");
}

TEST(Bilder, UebrigeTemporaereDateiOderVerknuepfungWirdErsetztNichtGefolgt) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    const auto opfer = ordner / "opfer";
    schreibe(opfer, "unberuehrt");
    const auto temp = Bilder::temporaerName(ziel);
    EXPECT_EQ(temp, ordner / (".qr.png." + std::to_string(::getpid()) + ".neu"));
    std::filesystem::create_symlink(opfer, temp);

    Bilder::schreibeAtomar(ziel, "bild");
    EXPECT_EQ(lies(ziel), "bild");
    EXPECT_EQ(lies(opfer), "unberuehrt");
    EXPECT_FALSE(std::filesystem::is_symlink(ziel));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}
