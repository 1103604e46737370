/*
 * Tests Befehl: the version text built from bundle info, the self-invocation shown in messages,
 * and the statuses and lines of befehlszeile captured through Sammler. It also checks that the
 * pairing commands read address and token from the --ordner folder. The last two tests run the
 * bundled program, and a copy outside its bundle, as child processes to check the version line and
 * that help follows LANG.
 */
#include "cli/befehl.h"
#include "cli/meldungen.h"
#include "hilfe/bundle.h"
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

// Shared by the child-process tests so that the children see the English message tables.
const Umgebungsaenderung englischeUmgebung = sprachUmgebung("C");

} // namespace

// ---- Befehl ----

TEST(Befehl, VersionAusDerBundleInfo) {
    // Each missing part is replaced by "?" on its own, so the other part still shows.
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
    // HOME points into the temporary folder, so the home-relative result is predictable and no
    // real Applications folder is touched.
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

    // Only a bundle with the standard identifier under HOME is shown with "~" and its full path to
    // the executable.
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(imHeim)),
              "~/Applications/Tovan-Dienst.app/Contents/MacOS/Tovan-Dienst");
    // Any other identifier, or no property list at all, gives the bare program name.
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(andereKennung)), "Tovan-Dienst");
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(ohnePlist)), "Tovan-Dienst");
    // Outside HOME the full path is shown. In the nachbar case, "heimat" begins with "heim", so
    // the home check must respect folder boundaries.
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(draussen)), draussen);
    EXPECT_EQ(Befehl::selbst(Bundle::fuer(nachbar)), nachbar);

    Bundle::Info ohnePfad;
    ohnePfad.kennung = standardKennung;
    // Without a path, even the standard identifier falls back to the bare name.
    EXPECT_EQ(Befehl::selbst(ohnePfad), "Tovan-Dienst");
    // The test binary has no bundle identifier.
    EXPECT_EQ(Befehl::selbst(), "Tovan-Dienst");
}

TEST(Befehl, OhneBefehlStatus2UndKeineAusgabe) {
    Sammler sammler;
    // Without a command, befehlszeile returns 2 and prints nothing, even when options are set.
    EXPECT_EQ(befehlszeile(Aufruf()), 2);
    Aufruf mitOptionen({"--trocken", "--label", "de.kestrum.tovan.dienst.x"});
    EXPECT_EQ(befehlszeile(mitOptionen), 2);
    EXPECT_TRUE(sammler.zeilen.empty());
}

TEST(Befehl, HilfeDreimalGleichMitStatus0) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    const std::string soll = L("dienst.hilfe", {"? (?)", "Tovan-Dienst", standardKennung});
    // Guards that the key resolved to real text; if L handed back the key itself, every comparison
    // below would be meaningless.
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
    // The files end in a newline, so the commands must trim it before building the link or QR
    // content.
    schreibe(daten / "dashboard-https", adresse + "\n");
    schreibe(daten / "dashboard-token", token + "\n");
    const std::string inhalt = Kopplung::qrInhalt(adresse, token);
    const std::string hinweis = L("dienst.tovan_app_mac_koppeln_2", {adresse});
    auto qrZeilen = [&](bool farbe) {
        auto zeilen = QR::terminal(inhalt, farbe);
        zeilen.push_back(hinweis);
        return zeilen;
    };
    // Ensures the colour choice really changes the QR lines, so the --farbe and --ohne-farbe cases
    // can tell a wrong choice apart.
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
        // The first two arguments are enough to tell the cases apart in a failure report.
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
    // The test binary has no bundle, so both version parts print as "?".
    EXPECT_EQ(sammler.zeilen, std::vector<std::string>{"Tovan-Dienst ? (?)"});
}

// ---- the bundled executable in a child process ----

TEST(BefehlProgramm, VersionImBundleUndAusserhalb) {
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const Bundle::Info info = Bundle::fuer(programm);
    // The built program must sit in a bundle that has both version parts, or the following
    // expectations are meaningless.
    ASSERT_TRUE(info.kurzeVersion && info.buildNummer);

    auto imBundle = starte(programm, {"--version"}, englischeUmgebung);
    EXPECT_EQ(imBundle.status, 0);
    EXPECT_EQ(imBundle.fehler, "");
    EXPECT_EQ(imBundle.aus,
              "Tovan-Dienst " + *info.kurzeVersion + " (" + *info.buildNummer + ")\n");
    // Also fixes the format: three numeric version parts and a numeric build in parentheses.
    EXPECT_TRUE(std::regex_match(
        imBundle.aus, std::regex("Tovan-Dienst [0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9]+\\)\n")))
        << imBundle.aus;

    TempOrdner tmp;
    const std::string kopie = tmp / "Tovan-Dienst";
    std::filesystem::copy_file(programm, kopie);
    auto draussen = starte(kopie, {"--version"}, englischeUmgebung);
    EXPECT_EQ(draussen.status, 0);
    EXPECT_EQ(draussen.fehler, "");
    // The same executable copied out of its bundle reports "? (?)", so the version comes from the
    // bundle around the executable, not from the binary.
    EXPECT_EQ(draussen.aus, "Tovan-Dienst ? (?)\n");
}

TEST(BefehlProgramm, HilfeDeutschUndEnglisch) {
#ifdef __APPLE__
    GTEST_SKIP() << "on a Mac the system's language preference decides, not LANG";
#endif
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const Bundle::Info info = Bundle::fuer(programm);
    // The same three arguments the program itself formats the help text with.
    const std::vector<LArg> argumente = {Befehl::version(info), Befehl::selbst(info),
                                         standardKennung};
    // Each language's expected text straight from its table.
    auto erwartet = [&](const char* sprache) {
        auto tabelle = Meldungen::tabelleLaden(info.ressourcen + "/" + sprache + ".lproj");
        EXPECT_TRUE(tabelle && tabelle->contains("dienst.hilfe")) << sprache;
        // Returns an empty text for a missing table, so the comparison fails instead of the test
        // crashing on at().
        if (!tabelle || !tabelle->contains("dienst.hilfe")) return std::string();
        return Meldungen::formatieren(tabelle->at("dienst.hilfe"), argumente) + "\n";
    };

    auto umgebung = englischeUmgebung;
    auto englisch = starte(programm, {"--hilfe"}, umgebung);
    // The German run is the English environment with only LANG changed, so the language is the one
    // difference between the two runs.
    umgebung["LANG"] = "de_DE.UTF-8";
    auto deutsch = starte(programm, {"--hilfe"}, umgebung);

    EXPECT_EQ(englisch.status, 0);
    EXPECT_EQ(deutsch.status, 0);
    EXPECT_EQ(englisch.fehler, "");
    EXPECT_EQ(deutsch.fehler, "");
    // Without this check, two identical tables would let both comparisons pass without proving
    // that LANG has any effect.
    EXPECT_NE(englisch.aus, deutsch.aus);
    EXPECT_EQ(englisch.aus, erwartet("en"));
    EXPECT_EQ(deutsch.aus, erwartet("de"));
}
