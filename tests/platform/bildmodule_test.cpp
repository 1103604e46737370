// The QR encoder, the QR decoder and the PNG encoder live in modules of their own: a command
// loads only the library it uses and the program starts without any of them, concurrent first
// callers share one load, and a missing module turns into the commands' documented failures
// with one line on standard error that says why.
#include "platform/bildmodule.h"

#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/modul.h"
#include "platform/qr.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace {

// The libraries behind the modules, as the loader's report names them on every platform
// ("libqrencode.so.4", "libqrencode.4.dylib", ...).
struct Bibliothek {
    const char* modul;
    const char* name;
};
const Bibliothek bibliotheken[] = {
    {Bildmodule::qrKodiererModul, "libqrencode"},
    {Bildmodule::qrLeserModul, "libZXing"},
    {Bildmodule::pngModul, "libpng"},
};

// The environment that makes the dynamic loader report every library it loads, at start and
// later, on standard error.
Umgebungsaenderung ladeBericht() {
    Umgebungsaenderung u = sprachUmgebung("C");
    u["LD_DEBUG"] = "libs";
    u["DYLD_PRINT_LIBRARIES"] = "1";
    return u;
}

// True when the loader's report names the C++ standard library, i.e. the report works.
bool berichtLaeuft(const std::string& bericht) {
    return bericht.find("libstdc++") != std::string::npos ||
           bericht.find("libc++") != std::string::npos;
}

// A data folder with an HTTPS address and a token, as a set-up leaves it.
void eingerichtet(const TempOrdner& daten) {
    schreibe(daten / "dashboard-https", "https://mac.tail1234.ts.net/\n");
    schreibe(daten / "dashboard-token", "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue\n");
}

// How often `teil` occurs in `text`.
std::size_t anzahl(const std::string& text, const std::string& teil) {
    std::size_t n = 0;
    for (auto i = text.find(teil); i != std::string::npos; i = text.find(teil, i + teil.size()))
        ++n;
    return n;
}

} // namespace

TEST(Bildmodule, BefehleLadenNurDieBibliothekenDieSieBrauchen) {
    TempOrdner heim;
    TempOrdner daten;
    eingerichtet(daten);
    Umgebungsaenderung umgebung = ladeBericht();
    umgebung["HOME"] = heim.pfad();
    umgebung["TOVAN_DIENST_WURZEL"] = std::nullopt;

    struct Fall {
        std::vector<std::string> argumente;
        std::set<std::string> geladen; // the libraries that must be loaded; the others must not
    };
    const Fall faelle[] = {
        {{"--version"}, {}},
        {{"--link", "--ordner", daten.pfad()}, {}},
        {{"--qr", "--ordner", daten.pfad()}, {"libqrencode"}},
        {{"--qr", "--ordner", daten.pfad(), "--png", heim / "qr.png"}, {"libqrencode", "libpng"}},
        {{"--selbsttest"}, {"libqrencode", "libZXing"}},
    };
    for (const Fall& f : faelle) {
        std::string aufruf;
        for (const auto& a : f.argumente)
            aufruf += a + " ";
        SCOPED_TRACE(aufruf);
        const auto e = starte(TOVAN_PROGRAMM, f.argumente, umgebung);
        EXPECT_EQ(e.status, 0) << e.aus << e.fehler.substr(0, 2000);
        ASSERT_TRUE(berichtLaeuft(e.fehler)) << e.fehler.substr(0, 2000);
        for (const Bibliothek& b : bibliotheken) {
            SCOPED_TRACE(b.name);
            const bool erwartet = f.geladen.count(b.name) > 0;
            EXPECT_EQ(e.fehler.find(b.name) != std::string::npos, erwartet);
            EXPECT_EQ(e.fehler.find(Modul::dateiname(b.modul)) != std::string::npos, erwartet);
        }
    }
}

TEST(Bildmodule, GleichzeitigeErsteAufrufeTeilenEineLadung) {
    constexpr int faeden = 8;
    const std::string text = "tovan-app://koppeln?u=https%3A%2F%2Fmac.tail1234.ts.net&t=K1x2Y";
    std::vector<TovanQrKodieren> eintritte(faeden, nullptr);
    std::vector<std::optional<QRCode::Matrix>> matrizen(faeden);
    std::vector<std::thread> laeufer;
    for (int i = 0; i < faeden; ++i)
        laeufer.emplace_back([&, i] {
            eintritte[i] = Bildmodule::qrKodierer();
            matrizen[i] = QRCode::kodieren(text, "M");
        });
    for (auto& t : laeufer)
        t.join();
    ASSERT_NE(eintritte[0], nullptr) << Bildmodule::fehler().value_or("");
    EXPECT_EQ(std::set<TovanQrKodieren>(eintritte.begin(), eintritte.end()).size(), 1u);
    EXPECT_FALSE(Bildmodule::fehler());
    for (const auto& m : matrizen) {
        ASSERT_TRUE(m);
        EXPECT_EQ(m->groesse, matrizen[0]->groesse);
        EXPECT_EQ(m->dunkel, matrizen[0]->dunkel);
    }
    // The module's matrix is a real symbol: the top-left finder pattern's corner and centre.
    EXPECT_GE(matrizen[0]->groesse, 21);
    EXPECT_TRUE(matrizen[0]->dunkel[0]);
    EXPECT_TRUE(matrizen[0]->dunkel[static_cast<std::size_t>(3 * matrizen[0]->groesse + 3)]);
    EXPECT_FALSE(matrizen[0]->dunkel[static_cast<std::size_t>(matrizen[0]->groesse + 1)]);
}

TEST(Bildmodule, FehlendesModulGibtDieDokumentiertenFehlerUndDenGrund) {
    namespace fs = std::filesystem;
    // A copy of the bundle whose PlugIns folder holds the modules named in the case.
    const fs::path original = fs::path(TOVAN_PROGRAMM).parent_path().parent_path();
    TempOrdner heim;
    TempOrdner daten;
    eingerichtet(daten);

    struct Fall {
        const char* name;
        std::vector<std::string> module; // modules present
        std::vector<std::string> argumente;
        int status;
        std::vector<std::string> ausgabe; // lines standard output must hold
        const char* fehlend;              // the module the error line names; nullptr: no line
    };
    const std::string png = heim / "qr.png";
    const Fall faelle[] = {
        {"qr ohne kodierer",
         {},
         {"--qr", "--ordner", daten.pfad()},
         0,
         {"(QR-Code ließ sich nicht erzeugen)",
          L("dienst.tovan_app_mac_koppeln_2", {"https://mac.tail1234.ts.net/"})},
         Bildmodule::qrKodiererModul},
        {"png ohne kodierer",
         {},
         {"--qr", "--ordner", daten.pfad(), "--png", png},
         1,
         {"FEHLER " + L("dienst.qr_code_liess_sich")},
         Bildmodule::qrKodiererModul},
        {"png ohne png-modul",
         {Bildmodule::qrKodiererModul, Bildmodule::qrLeserModul},
         {"--qr", "--ordner", daten.pfad(), "--png", png},
         1,
         {"FEHLER " + L("dienst.png_liess_sich_nicht")},
         Bildmodule::pngModul},
        {"selbsttest ohne leser",
         {Bildmodule::qrKodiererModul, Bildmodule::pngModul},
         {"--selbsttest"},
         1,
         {"  FEHLER QR-Bild lesbar, Inhalt gleich",
          "  ok     Terminal-Text (ohne Farbe) ergibt "
          "dasselbe Raster",
          "1 Fehler."},
         Bildmodule::qrLeserModul},
        {"link braucht keines", {}, {"--link", "--ordner", daten.pfad()}, 0, {}, nullptr},
    };
    const std::string zeilenAnfang = "Tovan-Dienst: " + L("dienst.qr_modul_fehlt", {""});
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        TempOrdner kopie;
        const fs::path app = fs::path(kopie.pfad()) / "Tovan-Dienst.app";
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/PlugIns");
        fs::copy_file(TOVAN_PROGRAMM, app / "Contents/MacOS/Tovan-Dienst");
        fs::copy_file(original / "Info.plist", app / "Contents/Info.plist");
        fs::create_directory_symlink(original / "Resources", app / "Contents/Resources");
        for (const std::string& m : f.module)
            fs::copy_file(original / "PlugIns" / Modul::dateiname(m),
                          app / "Contents/PlugIns" / Modul::dateiname(m));

        Umgebungsaenderung umgebung = sprachUmgebung("C");
        umgebung["HOME"] = heim.pfad();
        umgebung["TOVAN_DIENST_WURZEL"] = std::nullopt;
        const auto e =
            starte((app / "Contents/MacOS/Tovan-Dienst").string(), f.argumente, umgebung);
        EXPECT_EQ(e.status, f.status) << e.aus << e.fehler;
        const auto zeilen = zeilenVon(e.aus);
        for (const std::string& z : f.ausgabe)
            EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), z), zeilen.end()) << z << "\n"
                                                                                << e.aus;
        EXPECT_FALSE(fs::exists(png));
        if (!f.fehlend) {
            EXPECT_EQ(e.fehler, "");
            continue;
        }
        // One line, naming the missing module's file.
        EXPECT_EQ(anzahl(e.fehler, "\n"), 1u) << e.fehler;
        EXPECT_EQ(e.fehler.rfind(zeilenAnfang, 0), 0u) << e.fehler;
        EXPECT_NE(e.fehler.find(Modul::dateiname(f.fehlend)), std::string::npos) << e.fehler;
    }
}
