/*
 * Bundle::fuer takes an executable's path and returns the bundle folder, the resources folder and
 * the identifier, short version and build number from Contents/Info.plist. It does so only when
 * the executable sits in Contents/MacOS of a folder named like "X.app"; otherwise the resources
 * are the executable's own folder and no values are read. Values from the property list count only
 * when they are strings, and a missing or broken list gives none. bevorzugteLokalisierungen
 * chooses language folders from the locale variables and the .lproj folders that exist.
 */
#include "hilfe/bundle.h"
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/bundle.h"
#include "platform/files.h"

#include <filesystem>
#include <gtest/gtest.h>

TEST(Bundle, FuerLiestDieInfoAusDemBundle) {
    TempOrdner tmp;
    const std::string exe = bundleAnlegen(tmp / "X.app", infoPlist(standardKennung, "1.2.3", "45"));
    const Bundle::Info info = Bundle::fuer(exe);
    EXPECT_EQ(info.bundlePfad, tmp / "X.app");
    EXPECT_EQ(info.ausfuehrbar, exe);
    EXPECT_EQ(info.ressourcen, tmp / "X.app/Contents/Resources");
    EXPECT_EQ(info.kennung, standardKennung);
    EXPECT_EQ(info.kurzeVersion, "1.2.3");
    EXPECT_EQ(info.buildNummer, "45");
}

TEST(Bundle, NurTextwerteZaehlen) {
    TempOrdner tmp;
    // An integer build number and a boolean identifier are both dropped, while the string short
    // version is kept.
    const std::string exe =
        bundleAnlegen(tmp / "X.app", infoPlist(std::nullopt, "2.0", std::nullopt,
                                               "<key>CFBundleVersion</key><integer>7</integer>\n"
                                               "<key>CFBundleIdentifier</key><true/>\n"));
    const Bundle::Info info = Bundle::fuer(exe);
    EXPECT_TRUE(info.bundlePfad);
    EXPECT_EQ(info.kurzeVersion, "2.0");
    EXPECT_EQ(info.buildNummer, std::nullopt);
    EXPECT_EQ(info.kennung, std::nullopt);
}

// The three cases are a missing list, a truncated one, and one whose top level holds no dict. In
// each, the paths still come from the bundle layout.
TEST(Bundle, FehlendeOderKaputteInfoPlistGibtKeineWerte) {
    for (const std::optional<std::string>& plist :
         {std::optional<std::string>(), std::optional<std::string>("<plist><dict><key>"),
          std::optional<std::string>("<plist version=\"1.0\"><string>x</string></plist>")}) {
        SCOPED_TRACE(plist.value_or("(keine)"));
        TempOrdner tmp;
        const Bundle::Info info = Bundle::fuer(bundleAnlegen(tmp / "X.app", plist));
        EXPECT_EQ(info.bundlePfad, tmp / "X.app");
        EXPECT_EQ(info.ressourcen, tmp / "X.app/Contents/Resources");
        EXPECT_EQ(info.kennung, std::nullopt);
        EXPECT_EQ(info.kurzeVersion, std::nullopt);
        EXPECT_EQ(info.buildNummer, std::nullopt);
    }
}

TEST(Bundle, AusserhalbEinesBundlesRessourcenDaneben) {
    // Each place misses one part of the layout: no ".app" suffix, a wrong folder name, a bare
    // ".app" name, or no bundle at all.
    for (const char* ort : {"X/Contents/MacOS", "X.app/Contents/Bin", "X.app/MacOS",
                            ".app/Contents/MacOS", "X.app/Inhalt/MacOS", "bin"}) {
        SCOPED_TRACE(ort);
        TempOrdner tmp;
        const std::string ordner = tmp / ort;
        const std::string exe = ordner + "/Tovan-Dienst";
        schreibe(exe, "x");
        // A property list where a bundle would keep it must not count.
        schreibe(tmp / "X.app/Contents/Info.plist", infoPlist(standardKennung, "1", "1"));
        schreibe(tmp / "X/Contents/Info.plist", infoPlist(standardKennung, "1", "1"));
        const Bundle::Info info = Bundle::fuer(exe);
        EXPECT_EQ(info.bundlePfad, std::nullopt);
        EXPECT_EQ(info.ressourcen, ordner);
        EXPECT_EQ(info.kennung, std::nullopt);
        EXPECT_EQ(info.kurzeVersion, std::nullopt);
    }
}

// The test binary is not in a bundle, so its resources are its own folder, and eigenerPfad gives a
// path that is already canonical.
TEST(Bundle, EigenerPfadIstDasTestprogramm) {
    const std::string pfad = Bundle::eigenerPfad();
    EXPECT_EQ(std::filesystem::path(pfad).filename(), "tovan_tests");
    EXPECT_EQ(std::filesystem::canonical(pfad).string(), pfad);
    const Bundle::Info info = Bundle::prozess();
    EXPECT_EQ(info.bundlePfad, std::nullopt);
    EXPECT_EQ(info.ressourcen, std::filesystem::path(pfad).parent_path().string());
    EXPECT_EQ(Bundle::ressourcenOrdner(), info.ressourcen);
    // The tables are copied beside the test binary.
    EXPECT_EQ(Bundle::ressource("en.lproj/Localizable.strings"),
              info.ressourcen + "/en.lproj/Localizable.strings");
    EXPECT_EQ(Bundle::ressource("gibt-es-nicht.txt"), std::nullopt);
}

#ifndef __APPLE__
TEST(Bundle, BevorzugteLokalisierungAusDerUmgebung) {
    TempOrdner tmp;
    for (const char* lproj : {"en.lproj", "de.lproj", "Base.lproj"})
        std::filesystem::create_directories(tmp / lproj);
    schreibe(tmp / "fr.lproj", "a file, not a folder");
    const std::optional<std::string> weg;
    struct {
        std::optional<std::string> lcAll, lcMessages, lang, language;
        std::vector<std::string> soll;
    } faelle[] = {
        {weg, weg, "de_DE.UTF-8", weg, {"de"}},
        {weg, weg, "en_US.UTF-8", weg, {"en"}},
        {weg, weg, "de@euro", weg, {"de"}},
        {weg, weg, "de", weg, {"de"}},
        {weg, weg, "C", weg, {}},
        {weg, weg, "C.UTF-8", weg, {}},
        {weg, weg, "POSIX", weg, {}},
        {weg, weg, weg, weg, {}},
        {weg, weg, "", "de", {}},
        {"de_AT.UTF-8", weg, "en_US.UTF-8", weg, {"de"}},
        {"", "en_GB", "de_DE", weg, {"en"}},
        {weg, "de_CH", "en_GB", weg, {"de"}},
        {weg, weg, "de_DE.UTF-8", "en:de", {"en", "de"}},
        {weg, weg, "en_US.UTF-8", "ja:de_DE", {"de", "en"}},
        {weg, weg, "C", "de", {}},
        {"C", weg, "de_DE.UTF-8", "de", {}},
        {weg, weg, "fr_FR.UTF-8", weg, {}},
        {weg, weg, "ja_JP.UTF-8", "ja:fr:de::", {"de"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.lcAll.value_or("-") + " " + f.lcMessages.value_or("-") + " " +
                     f.lang.value_or("-") + " " + f.language.value_or("-"));
        UmgebungFuerTest umgebung({{"LC_ALL", f.lcAll},
                                   {"LC_MESSAGES", f.lcMessages},
                                   {"LANG", f.lang},
                                   {"LANGUAGE", f.language}});
        EXPECT_EQ(Bundle::bevorzugteLokalisierungen(tmp.pfad()), f.soll);
    }
}
#endif

// Without any .lproj folders, or with no folder at all, even a German locale yields no
// localisations.
TEST(Bundle, OhneLprojOrdnerKeineLokalisierung) {
    UmgebungFuerTest umgebung;
    umgebung.setze("LANG", "de_DE.UTF-8");
    TempOrdner tmp;
    EXPECT_TRUE(Bundle::bevorzugteLokalisierungen(tmp.pfad()).empty());
    EXPECT_TRUE(Bundle::bevorzugteLokalisierungen(tmp / "fehlt").empty());
}
