// The one atomic write that the token, marker, property-list and PNG writers share.
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

TEST(AtomarSchreiben, SchreibenErsetztMitRechtenUndLaesstNichtsZurueck) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    schreibe(ziel, "alt");
    ::chmod(ziel.c_str(), 0600);
    const mode_t maske = ::umask(077);
    Dateien::atomarSchreiben(ziel, "neu", 0644);
    ::umask(maske);
    EXPECT_EQ(lies(ziel), "neu");
    struct stat st;
    ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(namenIn(ordner.pfad()), std::vector<std::string>{"qr.png"});
}

TEST(AtomarSchreiben, FehlschlaegeLassenDasAlteUndKeineTemporaereDatei) {
    TempOrdner ordner;
    std::filesystem::create_directory(ordner / "ordner");
    schreibe(ordner / "ordner/drin", "bleibt");

    struct Fall {
        const char* name;
        std::string ziel;
        int fehler;
        Dateien::SchreibFehler::Schritt schritt;
    } faelle[] = {
        {"fehlender Ordner", ordner / "fehlt/qr.png", ENOENT,
         Dateien::SchreibFehler::Schritt::anlegen},
        {"Ziel ist ein Ordner", ordner / "ordner", EISDIR,
         Dateien::SchreibFehler::Schritt::ersetzen},
        {"Pfad endet auf /", ordner / "ordner/", EISDIR, Dateien::SchreibFehler::Schritt::ersetzen},
        {"leerer Pfad", "", ENOENT, Dateien::SchreibFehler::Schritt::anlegen},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        try {
            Dateien::atomarSchreiben(f.ziel, "daten", 0644);
            ADD_FAILURE() << "no error";
        } catch (const Dateien::SchreibFehler& e) {
            EXPECT_EQ(e.code().value(), f.fehler);
            EXPECT_EQ(e.schritt, f.schritt);
            EXPECT_NE(std::string(e.what()).find(f.ziel), std::string::npos);
        }
    }
    const auto namen = namenIn(ordner.pfad());
    EXPECT_EQ(namen, std::vector<std::string>{"ordner"});
    EXPECT_EQ(namenIn(ordner / "ordner"), std::vector<std::string>{"drin"});
    EXPECT_EQ(lies(ordner / "ordner/drin"), "bleibt");
}

TEST(AtomarSchreiben, UebrigeTemporaereDateiOderVerknuepfungWirdErsetztNichtGefolgt) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    const auto opfer = ordner / "opfer";
    schreibe(opfer, "unberuehrt");
    const auto temp = Dateien::temporaerName(ziel);
    EXPECT_EQ(temp, ordner / (".qr.png." + std::to_string(::getpid()) + ".neu"));
    std::filesystem::create_symlink(opfer, temp);

    Dateien::atomarSchreiben(ziel, "bild", std::nullopt);
    EXPECT_EQ(lies(ziel), "bild");
    EXPECT_EQ(lies(opfer), "unberuehrt");
    EXPECT_FALSE(std::filesystem::is_symlink(ziel));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}
