// The one atomic write that the token, marker, property-list and PNG writers share.
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// The old file starts at 0600 and the umask of 077 would strip every group and other bit from a
// newly created file, so reading back exactly 0644 shows the mode is applied after creation. The
// folder holding only "qr.png" afterwards shows no temporary file stays beside the target.
TEST(AtomarSchreiben, SchreibenErsetztMitRechtenUndLaesstNichtsZurueck) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    schreibe(ziel, "alt");
    ::chmod(ziel.c_str(), 0600);
    // The mask is put back straight after the write so later tests in the same process do not run
    // under 077.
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

    // Each row pairs a target that cannot be written with the errno and the step (anlegen or
    // ersetzen) the error must report, and the message must contain the target path.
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
    // A row passes only by throwing SchreibFehler; returning normally is recorded as a failure.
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
    // After all four failures the folder still holds just what the setup made, so no failed
    // attempt left a temporary file and the existing file was not replaced.
    const auto namen = namenIn(ordner.pfad());
    EXPECT_EQ(namen, std::vector<std::string>{"ordner"});
    EXPECT_EQ(namenIn(ordner / "ordner"), std::vector<std::string>{"drin"});
    EXPECT_EQ(lies(ordner / "ordner/drin"), "bleibt");
}

// The temporary name is the folder, "/.", 16 characters, a dot, the pid and ".neu", whatever the
// target's length. For example, folder "/tmp/t" (6 characters) and pid 4711 give 6 + 2 + 16 + 1 +
// 4 + 4 = 33 characters, whether the target name is 1 or 255 bytes long.
TEST(AtomarSchreiben, TemporaererNameWaechstNichtMitDemZiel) {
    TempOrdner ordner;
    const std::string pid = std::to_string(::getpid());
    std::set<std::string> gesehen;
    for (const std::string name :
         {std::string("a"), std::string("qr.png"), std::string(200, 'x'), std::string(254, 'n'),
          std::string(255, 'm'), std::string(127, 'x') + "\xC3\xA4"}) {
        SCOPED_TRACE(name.size());
        const auto ziel = ordner / name;
        const auto temp = Dateien::temporaerName(ziel);
        // Hidden, beside the target, of fixed length, and one per target name.
        EXPECT_EQ(temp.substr(0, ordner.pfad().size() + 2), ordner.pfad() + "/.");
        EXPECT_EQ(temp.size(), ordner.pfad().size() + 2 + 16 + 1 + pid.size() + 4);
        EXPECT_TRUE(temp.ends_with("." + pid + ".neu"));
        // The set insert fails on a repeat, so the six targets must give six different temporary
        // names; the next line checks that a second call gives the same name.
        EXPECT_TRUE(gesehen.insert(temp).second);
        EXPECT_EQ(Dateien::temporaerName(ziel), temp);
        // The longest names a folder takes are written like any other.
        Dateien::atomarSchreiben(ziel, "inhalt", 0600);
        EXPECT_EQ(lies(ziel), "inhalt");
    }
    // Six targets written and no temporary file left gives exactly six names.
    EXPECT_EQ(namenIn(ordner.pfad()).size(), 6u);
}

// A symbolic link sits at the very path the writer will use for its temporary file. The write must
// replace that entry, not write through it, so the link's target keeps its content and the final
// file is no link.
TEST(AtomarSchreiben, UebrigeTemporaereDateiOderVerknuepfungWirdErsetztNichtGefolgt) {
    TempOrdner ordner;
    const auto ziel = ordner / "qr.png";
    const auto opfer = ordner / "opfer";
    schreibe(opfer, "unberuehrt");
    const auto temp = Dateien::temporaerName(ziel);
    std::filesystem::create_symlink(opfer, temp);

    Dateien::atomarSchreiben(ziel, "bild", std::nullopt);
    EXPECT_EQ(lies(ziel), "bild");
    EXPECT_EQ(lies(opfer), "unberuehrt");
    EXPECT_FALSE(std::filesystem::is_symlink(ziel));
    // symlink_status is used so that a leftover dangling link would still count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
}
