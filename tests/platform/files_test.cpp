/*
 * Tests the path helpers of Dateien, each as a table of cases checked under SCOPED_TRACE. They
 * cover splitting a path into folder and name, lexical normalising of dots and slashes, and making
 * paths absolute from HOME and the working folder. They also cover reading and classifying
 * entries, and resolving symbolic links as far as the path exists. Tests that depend on HOME set
 * it through UmgebungFuerTest. Tests that change the working folder put back the previous one at
 * their end.
 */
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

// A trailing slash leaves an empty name, as "/a/" gives "/a" and "". The root is its own folder,
// and an empty path lies in ".".
TEST(Dateien, OrdnerUndNameEinesPfads) {
    struct Fall {
        const char* pfad;
        const char* ordner;
        const char* name;
    } faelle[] = {
        {"/a/b", "/a", "b"}, {"/a/b/c.txt", "/a/b", "c.txt"},
        {"/b", "/", "b"},    {"/", "/", ""},
        {"a/b", "a", "b"},   {"b", ".", "b"}, // a bare name lies in the current working folder
        {"/a/", "/a", ""},   {"", ".", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(Dateien::ordnerVon(f.pfad), f.ordner);
        EXPECT_EQ(Dateien::nameVon(f.pfad), f.name);
    }
}

// Resolution is lexical: repeated slashes collapse, "." and a trailing slash drop, and ".."
// removes the previous part. At the root, ".." stays "/", so "/a/b/../../.." gives "/".
TEST(Dateien, StandardisiertLoestPunkteAuf) {
    struct Fall {
        const char* ein;
        const char* aus;
    } faelle[] = {
        {"/a/./b/../c/", "/a/c"},
        {"/", "/"},
        {"/..", "/"},
        {"//x//y", "/x/y"},
        {"/a/b/../../..", "/"},
        {"", ""},
        // A relative path stays relative; ".." that cannot be resolved is kept.
        {".", "."},
        {"./", "."},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a/./b/", "../a/b"},
        {"~/x/../y", "~/y"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::standardisiert(f.ein), f.aus);
    }
}

// Only a leading "~" or "~/" is expanded from HOME, and a relative path gets the working folder in
// front. Nothing is normalised, so "./a" keeps its dot and "/a/../b" comes back unchanged.
TEST(Dateien, AbsolutMitHeimUndAktuellemOrdner) {
    TempOrdner tmp{"absolut"};
    const std::string heim = tmp / "heim";
    const std::string hier = tmp / "hier";
    std::filesystem::create_directories(hier);
    UmgebungFuerTest umgebung("HOME", heim);
    const auto vorher = std::filesystem::current_path();
    std::filesystem::current_path(hier);
    struct Fall {
        std::string ein;
        std::string aus;
    } faelle[] = {
        {"~", heim},
        {"~/", heim + "/"},
        {"~/a/b", heim + "/a/b"},
        {"~anna/x", hier + "/~anna/x"}, // only the user's own "~" is expanded
        {"a/b", hier + "/a/b"},
        {"./a", hier + "/./a"},
        {"/a/../b", "/a/../b"},
        {"", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::absolut(f.ein), f.aus);
    }
    std::filesystem::current_path(vorher);
}

// Content comes back only for regular files, links to them included, and the embedded NUL shows
// that all three bytes are kept. The fifo and /dev/zero exist but give no content. A dangling link
// counts as not existing.
TEST(Dateien, LesenExistiertOrdner) {
    TempOrdner tmp{"dateien"};
    schreibe(tmp / "datei", std::string("a\0b", 3));
    std::filesystem::create_symlink(tmp / "fehlt", tmp / "toter-verweis");
    std::filesystem::create_symlink(tmp / "datei", tmp / "verweis");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0); // no writer: an open read would wait
    struct Fall {
        std::string pfad;
        std::optional<std::string> bytes;
        bool existiert, ordner;
    } faelle[] = {
        {tmp / "datei", std::string("a\0b", 3), true, false},
        {tmp / "verweis", std::string("a\0b", 3), true, false},
        {tmp / "toter-verweis", std::nullopt, false, false},
        {tmp / "fehlt", std::nullopt, false, false},
        {tmp.pfad(), std::nullopt, true, true},
        {tmp / "fifo", std::nullopt, true, false},
        {"/dev/zero", std::nullopt, true, false}, // a device would never end
        {"", std::nullopt, false, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(Dateien::lesen(f.pfad), f.bytes);
        EXPECT_EQ(Dateien::existiert(f.pfad), f.existiert);
        EXPECT_EQ(Dateien::istOrdner(f.pfad), f.ordner);
    }
}

TEST(Dateien, AufgeloestFolgtVerweisenSoweitDerPfadBesteht) {
    TempOrdner tmp;
    // Canonical, so the expected results hold even if the temporary folder itself lies behind a
    // link.
    const std::string t = std::filesystem::canonical(tmp.pfad()).string();
    std::filesystem::create_directories(t + "/a/b");
    std::filesystem::create_directory_symlink(t + "/a", t + "/abs");
    // A relative target is read from the link's own folder, "t".
    std::filesystem::create_directory_symlink("a/b", t + "/rel");
    std::filesystem::create_directory_symlink(t + "/fehlt/ziel", t + "/tot");
    std::filesystem::create_directory_symlink("kette2", t + "/kette1");
    std::filesystem::create_directory_symlink("abs", t + "/kette2");
    // A link to itself, so resolving it never ends on its own.
    std::filesystem::create_directory_symlink("schleife", t + "/schleife");
    struct Fall {
        std::string ein, aus;
    } faelle[] = {
        {t + "/a/b", t + "/a/b"},
        {t + "//a/./b/", t + "/a/b"},
        {t + "/abs/b/neu/x", t + "/a/b/neu/x"},
        {t + "/rel/../c", t + "/a/c"}, // ".." of the link's target, not of the link
        {t + "/tot/mehr", t + "/fehlt/ziel/mehr"},
        {t + "/kette1/b", t + "/a/b"},
        {t + "/fehlt/../a", t + "/a"},
        {t + "/schleife/x", t + "/schleife/x"}, // gives up after 40 links
        {"/", "/"},
        {"/..", "/"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::aufgeloest(f.ein), f.aus);
    }
    const auto vorher = std::filesystem::current_path();
    std::filesystem::current_path(t);
    // A relative input is resolved from the working folder.
    EXPECT_EQ(Dateien::aufgeloest("rel/x"), t + "/a/b/x");
    std::filesystem::current_path(vorher);
}
