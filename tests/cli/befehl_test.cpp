#include "cli/befehl.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/kopplung.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "qr/qr.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace {

const char* const standardKennung = "de.kestrum.tovan.dienst";

// An Info.plist with the given text values (absent ones left out) plus extra raw XML.
std::string infoPlist(std::optional<std::string> kennung, std::optional<std::string> kurz,
                      std::optional<std::string> build, const std::string& roh = "") {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (kennung) s += "<key>CFBundleIdentifier</key><string>" + *kennung + "</string>\n";
    if (kurz) s += "<key>CFBundleShortVersionString</key><string>" + *kurz + "</string>\n";
    if (build) s += "<key>CFBundleVersion</key><string>" + *build + "</string>\n";
    return s + roh + "</dict>\n</plist>\n";
}

// A bundle folder X.app with an executable file and, when given, its Info.plist; returns the
// executable's path.
std::string bundleAnlegen(const std::string& app, const std::optional<std::string>& plist) {
    const std::string exe = app + "/Contents/MacOS/Tovan-Dienst";
    schreibe(exe, "#!/bin/sh\n");
    if (plist) schreibe(app + "/Contents/Info.plist", *plist);
    return exe;
}

const Umgebungsaenderung englischeUmgebung = sprachUmgebung("C");

} // namespace

// ---- Bundle ----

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

TEST(Bundle, OhneLprojOrdnerKeineLokalisierung) {
    UmgebungFuerTest umgebung;
    umgebung.setze("LANG", "de_DE.UTF-8");
    TempOrdner tmp;
    EXPECT_TRUE(Bundle::bevorzugteLokalisierungen(tmp.pfad()).empty());
    EXPECT_TRUE(Bundle::bevorzugteLokalisierungen(tmp / "fehlt").empty());
}

// ---- Befehl ----

TEST(Befehl, VersionAusDerBundleInfo) {
    struct {
        std::optional<std::string> kurz, build;
        const char* soll;
    } faelle[] = {
        {"0.1.0", "12", "0.1.0 (12)"},
        {std::nullopt, "12", "? (12)"},
        {"0.1.0", std::nullopt, "0.1.0 (?)"},
        {std::nullopt, std::nullopt, "? (?)"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.soll);
        Bundle::Info info;
        info.kurzeVersion = f.kurz;
        info.buildNummer = f.build;
        EXPECT_EQ(Befehl::version(info), f.soll);
    }
    // The test binary lies outside any bundle.
    EXPECT_EQ(Befehl::version(), "? (?)");
}

TEST(Befehl, SelbstNachKennungUndHeimordner) {
    TempOrdner tmp;
    const std::string heim = tmp / "heim";
    UmgebungFuerTest umgebung;
    umgebung.setze("HOME", heim);

    const std::string imHeim = bundleAnlegen(heim + "/Applications/Tovan-Dienst.app",
                                             infoPlist(standardKennung, "0.1.0", "1"));
    const std::string andereKennung = bundleAnlegen(
        heim + "/Apps/Zwei.app", infoPlist("de.kestrum.tovan.dienst.zwei", "0.1.0", "1"));
    const std::string ohnePlist = bundleAnlegen(heim + "/Apps/Leer.app", std::nullopt);
    const std::string draussen =
        bundleAnlegen(tmp / "Programme/Tovan-Dienst.app", infoPlist(standardKennung, "1", "1"));
    // A folder whose name merely begins like the home folder.
    const std::string nachbar =
        bundleAnlegen(tmp / "heimat/Tovan-Dienst.app", infoPlist(standardKennung, "1", "1"));

    EXPECT_EQ(Befehl::selbst(Bundle::fuer(imHeim)),
              "~/Applications/Tovan-Dienst.app/Contents/MacOS/Tovan-Dienst");
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(andereKennung)), "Tovan-Dienst");
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(ohnePlist)), "Tovan-Dienst");
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(draussen)), draussen);
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(nachbar)), nachbar);

    Bundle::Info ohnePfad;
    ohnePfad.kennung = standardKennung;
    EXPECT_EQ(Befehl::selbst(ohnePfad), "Tovan-Dienst");
    // The test binary has no bundle identifier.
    EXPECT_EQ(Befehl::selbst(), "Tovan-Dienst");
}

TEST(Befehl, OhneBefehlStatus2UndKeineAusgabe) {
    Sammler sammler;
    EXPECT_EQ(befehlszeile(Aufruf()), 2);
    Aufruf mitOptionen({"--trocken", "--label", "de.kestrum.tovan.dienst.x"});
    EXPECT_EQ(befehlszeile(mitOptionen), 2);
    EXPECT_TRUE(sammler.zeilen.empty());
}

TEST(Befehl, HilfeDreimalGleichMitStatus0) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    const std::string soll = L("dienst.hilfe", {"? (?)", "Tovan-Dienst", standardKennung});
    ASSERT_NE(soll, "dienst.hilfe");
    for (const char* wort : {"--hilfe", "--help", "-h"}) {
        SCOPED_TRACE(wort);
        Sammler sammler;
        EXPECT_EQ(befehlszeile(Aufruf({wort})), 0);
        EXPECT_EQ(sammler.zeilen, std::vector<std::string>{soll});
    }
}

// The pairing commands get the invocation's folder, PNG path and colour choice.
TEST(Befehl, KopplungsbefehleBekommenOrdnerPngUndFarbe) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    TempOrdner daten;
    const std::string adresse = "https://mac.tail1234.ts.net";
    const std::string token = "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue";
    schreibe(daten / "dashboard-https", adresse + "\n");
    schreibe(daten / "dashboard-token", token + "\n");
    const std::string inhalt = Kopplung::qrInhalt(adresse, token);
    const std::string hinweis = L("dienst.tovan_app_mac_koppeln_2", {adresse});
    auto qrZeilen = [&](bool farbe) {
        auto zeilen = QR::terminal(inhalt, farbe);
        zeilen.push_back(hinweis);
        return zeilen;
    };
    ASSERT_NE(qrZeilen(true), qrZeilen(false));
    const std::string png = daten / "qr.png";

    struct {
        std::vector<std::string> argumente;
        std::int32_t status;
        std::vector<std::string> soll;
    } faelle[] = {
        {{"--link", "--ordner", daten.pfad()}, 0, {Kopplung::link(adresse, token)}},
        {{"--qr", "--farbe", "--ordner", daten.pfad()}, 0, qrZeilen(true)},
        {{"--ohne-farbe", "--qr", "--ordner", daten.pfad()}, 0, qrZeilen(false)},
        {{"--qr", "--png", png, "--ordner", daten.pfad()},
         0,
         {L("dienst.qr_code_gespeichert", {png})}},
        // A folder without address and token: the not-set-up hint and 1.
        {{"--link", "--ordner", daten / "leer"},
         1,
         {L("dienst.nicht_eingerichtet_einrichten_2", {"Tovan-Dienst"})}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.argumente.front() + " " + f.argumente[1]);
        Sammler sammler;
        EXPECT_EQ(befehlszeile(Aufruf(f.argumente)), f.status);
        EXPECT_EQ(sammler.zeilen, f.soll);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(png));
}

TEST(Befehl, VersionEineZeile) {
    Sammler sammler;
    EXPECT_EQ(befehlszeile(Aufruf({"--version"})), 0);
    EXPECT_EQ(sammler.zeilen, std::vector<std::string>{"Tovan-Dienst ? (?)"});
}

// ---- the bundled executable in a child process ----

TEST(BefehlProgramm, VersionImBundleUndAusserhalb) {
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const Bundle::Info info = Bundle::fuer(programm);
    ASSERT_TRUE(info.kurzeVersion && info.buildNummer);

    auto imBundle = starte(programm, {"--version"}, englischeUmgebung);
    EXPECT_EQ(imBundle.status, 0);
    EXPECT_EQ(imBundle.fehler, "");
    EXPECT_EQ(imBundle.aus,
              "Tovan-Dienst " + *info.kurzeVersion + " (" + *info.buildNummer + ")\n");
    EXPECT_TRUE(std::regex_match(
        imBundle.aus, std::regex("Tovan-Dienst [0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9]+\\)\n")))
        << imBundle.aus;

    TempOrdner tmp;
    const std::string kopie = tmp / "Tovan-Dienst";
    std::filesystem::copy_file(programm, kopie);
    auto draussen = starte(kopie, {"--version"}, englischeUmgebung);
    EXPECT_EQ(draussen.status, 0);
    EXPECT_EQ(draussen.fehler, "");
    EXPECT_EQ(draussen.aus, "Tovan-Dienst ? (?)\n");
}

TEST(BefehlProgramm, HilfeDeutschUndEnglisch) {
#ifdef __APPLE__
    GTEST_SKIP() << "on a Mac the system's language preference decides, not LANG";
#endif
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const Bundle::Info info = Bundle::fuer(programm);
    const std::vector<LArg> argumente = {Befehl::version(info), Befehl::selbst(info),
                                         standardKennung};
    // Each language's expected text straight from its table.
    auto erwartet = [&](const char* sprache) {
        auto tabelle = Meldungen::tabelleLaden(info.ressourcen + "/" + sprache + ".lproj");
        EXPECT_TRUE(tabelle && tabelle->contains("dienst.hilfe")) << sprache;
        if (!tabelle || !tabelle->contains("dienst.hilfe")) return std::string();
        return Meldungen::formatieren(tabelle->at("dienst.hilfe"), argumente) + "\n";
    };

    auto umgebung = englischeUmgebung;
    auto englisch = starte(programm, {"--hilfe"}, umgebung);
    umgebung["LANG"] = "de_DE.UTF-8";
    auto deutsch = starte(programm, {"--hilfe"}, umgebung);

    EXPECT_EQ(englisch.status, 0);
    EXPECT_EQ(deutsch.status, 0);
    EXPECT_EQ(englisch.fehler, "");
    EXPECT_EQ(deutsch.fehler, "");
    EXPECT_NE(englisch.aus, deutsch.aus);
    EXPECT_EQ(englisch.aus, erwartet("en"));
    EXPECT_EQ(deutsch.aus, erwartet("de"));
}
