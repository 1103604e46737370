/*
 * Checks the pairing commands --link and --qr through Kopplungsbefehl, which reads an address file
 * and a token file from the data folder of an Ort and prints a link, draws a QR code in the
 * terminal or writes a PNG. The fixture gives each test a data folder and a separate home area,
 * eingerichtet writes the two files, and Sammler captures the printed lines. Missing or unusable
 * input must end with exit 1 and the not-set-up hint, folders outside the set-up's limits with
 * exit 2, and a PNG target must never replace an installation file or anything but a regular file.
 * Terminal output is turned back into a raster and decoded, so the tests prove the symbol carries
 * the exact pairing content.
 */
#include "qr/hilfe.h"

#include "cli/befehl.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/fremder.h"
#include "hilfe/kind.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/ort.h"
#include "platform/text.h"
#include "qr/befehle.h"
#include "qr/qr.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <regex>
#include <sys/stat.h>

namespace {

const std::string token = "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue";
const std::string adresse = "https://mac.tail1234.ts.net";
// The content the QR code must carry: the address percent-encoded as u and the token as t, the
// shape Url::zerlegen splits in the URL tests.
const std::string inhalt = "tovan-app://koppeln?u=https%3A%2F%2Fmac.tail1234.ts.net&t=" + token;

class Kopplungsbefehle : public testing::Test {
  protected:
    void SetUp() override {
        // The Ort reads from the temporary data folder; the "heim" subfolder of the second
        // temporary folder serves as HOME where tests set it, so files written beside it can be
        // checked apart from HOME.
        ort.ordner = daten.pfad();
        std::filesystem::create_directory(heim / "heim");
    }
    // The defaults end in a newline and the address in "/", so each test also shows that a
    // trailing line break is dropped and the slash kept.
    void eingerichtet(const std::string& https = adresse + "/\n",
                      const std::string& tok = token + "\n") {
        schreibe(daten / "dashboard-https", https);
        schreibe(daten / "dashboard-token", tok);
    }

    TempOrdner daten;
    TempOrdner heim;
    Ort ort;
};

// Terminal lines of the pairing content (the last line is the scan hint) read back as a
// raster.
std::optional<QR::Raster> rasterAus(std::vector<std::string> zeilen, bool farbig) {
    // The last printed line is the scan hint, not part of the symbol.
    zeilen.pop_back();
    if (farbig) {
        for (auto& z : zeilen) {
            // Colour lines are reduced to plain ones: escape sequences are removed, then the full
            // block and the space, and the upper and lower half blocks, are swapped; any other
            // character is dropped.
            z = std::regex_replace(z, std::regex("\x1B\\[[0-9;]*m"), "");
            std::string schlicht;
            for (const auto& c : Text::zeichen(z)) {
                if (c == "\xE2\x96\x88")
                    schlicht += " ";
                else if (c == " ")
                    schlicht += "\xE2\x96\x88";
                else if (c == "\xE2\x96\x80")
                    schlicht += "\xE2\x96\x84";
                else if (c == "\xE2\x96\x84")
                    schlicht += "\xE2\x96\x80";
            }
            z = schlicht;
        }
    }
    // Margin 2 is the one the command draws with, as the line count checked in
    // QrImTerminalFarbigUndSchlicht shows.
    return QR::ausZeilen(zeilen, 2);
}

} // namespace

// Every row must give exit 1 and exactly the not-set-up hint for both commands; for an unusable
// address nothing of it, including escape or control bytes, reaches the output.
TEST_F(Kopplungsbefehle, OhneAdresseOderTokenNichtEingerichtet) {
    struct Fall {
        const char* name;
        std::optional<std::string> https;
        std::optional<std::string> tok;
    } faelle[] = {
        {"nichts", std::nullopt, std::nullopt},
        {"nur Token", std::nullopt, token},
        {"Adresse nur Leerraum", std::string("  \n\n\t"), token},
        {"Token fehlt", adresse, std::nullopt},
        {"Token leer", adresse, std::string("\n")},
        // An address that is not usable counts as missing: nothing of it reaches the terminal.
        {"Adresse mit Escape-Sequenzen", adresse + "\x1B]0;x\x07\x1B[2J", token},
        {"zweite Zeile", adresse + "\nhttps://fremd.example", token},
        {"Leerzeichen innen", "https://mac tail1234.ts.net", token},
        {"Tabulator innen", adresse + "\t/x", token},
        {"Abfrage", adresse + "/?t=fremd", token},
        {"Fragment", adresse + "#x", token},
        {"DEL", adresse + "\x7F", token},
        {"C1-Steuerzeichen",
         adresse + "\xC2\x9B"
                   "2J",
         token},
        {"geschuetztes Leerzeichen innen", "https://mac\xC2\xA0tail1234.ts.net", token},
        // Only an https address with a host name and a port from 1 to 65535 (or none) is one.
        {"Skript", "javascript:alert(1)//", token},
        {"Skript vor https", "javascript:alert(1)//https://mac.tail1234.ts.net", token},
        {"http", "http://mac.tail1234.ts.net", token},
        {"anderes Schema", "ftp://mac.tail1234.ts.net", token},
        {"Port aus Buchstaben", adresse + ":https", token},
        {"kein Host", "https://:8443", token},
        {"Benutzerteil", "https://nutzer@mac.tail1234.ts.net", token},
        {"Host mit Prozent", "https://mac%2Fx.tail1234.ts.net", token},
        {"Host mit leerem Label", "https://mac..tail1234.ts.net", token},
    };
    const auto hinweis = L("dienst.nicht_eingerichtet_einrichten_2", {Befehl::selbst()});
    for (const auto& f : faelle) {
        // Files from the previous row are removed first, so that rows without a file really have
        // none.
        std::filesystem::remove(daten / "dashboard-https");
        std::filesystem::remove(daten / "dashboard-token");
        if (f.https) schreibe(daten / "dashboard-https", *f.https);
        if (f.tok) schreibe(daten / "dashboard-token", *f.tok);
        for (const std::string befehl : {"--link", "--qr"}) {
            SCOPED_TRACE(std::string(f.name) + " " + befehl);
            Sammler mit;
            EXPECT_EQ(Kopplungsbefehl(befehl, ort, std::nullopt, std::nullopt), 1);
            EXPECT_EQ(mit.zeilen, std::vector<std::string>{hinweis});
        }
    }
    // A port outside 1..65535 in the address file is no address, and it breaks the HTTPS port's
    // limit: the pairing commands stop there as set-up does.
    for (const std::string port : {"70000", "0"}) {
        schreibe(daten / "dashboard-https", adresse + ":" + port);
        schreibe(daten / "dashboard-token", token);
        for (const std::string befehl : {"--link", "--qr"}) {
            SCOPED_TRACE(port + " " + befehl);
            Sammler mit;
            // A port out of range ends with exit 2, not 1: the single line names the port followed
            // by a space and never contains the token.
            EXPECT_EQ(Kopplungsbefehl(befehl, ort, std::nullopt, std::nullopt), 2);
            ASSERT_EQ(mit.zeilen.size(), 1u);
            EXPECT_NE(mit.zeilen[0].find("port " + port + " "), std::string::npos);
            EXPECT_EQ(mit.zeilen[0].find(token), std::string::npos);
        }
    }
    std::filesystem::remove(daten / "dashboard-https");
    std::filesystem::remove(daten / "dashboard-token");
    // --qr --png writes nothing either.
    Sammler mit;
    // Even with a PNG path the command stops before any file is created.
    EXPECT_EQ(Kopplungsbefehl("--qr", ort, heim / "x.png", std::nullopt), 1);
    EXPECT_FALSE(std::filesystem::exists(heim / "x.png"));
}

// The address may carry a port and a base path; the link adds "/" where the address has none and
// then "?t=" with the token, so ":65535" becomes ":65535/?t=" followed by the token.
TEST_F(Kopplungsbefehle, HttpsAdresseMitPortGibtDenLink) {
    struct Fall {
        std::string https;
        std::string link;
    } faelle[] = {
        {adresse + ":8443/\n", adresse + ":8443/?t=" + token},
        {adresse + ":65535", adresse + ":65535/?t=" + token},
        {adresse + ":1/basis/", adresse + ":1/basis/?t=" + token},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.https);
        eingerichtet(f.https);
        Sammler mit;
        EXPECT_EQ(Kopplungsbefehl("--link", ort, std::nullopt, std::nullopt), 0);
        EXPECT_EQ(mit.zeilen, std::vector<std::string>{f.link});
    }
}

TEST_F(Kopplungsbefehle, TokenWirdNurBeiVorhandenerAdresseGelesen) {
    // A token file that blocks every reader (a FIFO without a writer): without an address the
    // commands must not open it and end at once with the not-set-up hint.
    constexpr double frist = 20.0;
    // A reader opening this FIFO would wait until some writer appears, so touching the token file
    // would show as zeitUm after frist seconds instead of a quick exit.
    ASSERT_EQ(::mkfifo((daten / "dashboard-token").c_str(), 0600), 0);
    // The program runs as a separate process with the "C" language setting, HOME inside the test's
    // home area and the root variable set to nullopt.
    Umgebungsaenderung umgebung = sprachUmgebung("C");
    umgebung["HOME"] = heim / "heim";
    umgebung["TOVAN_DIENST_WURZEL"] = std::nullopt;
    for (const std::string befehl : {"--link", "--qr"}) {
        SCOPED_TRACE(befehl);
        const auto e = starte(TOVAN_PROGRAMM, {befehl, "--ordner", daten.pfad()}, umgebung, frist);
        EXPECT_FALSE(e.zeitUm);
        EXPECT_EQ(e.status, 1) << e.aus << e.fehler;
        // Only the set-up option is looked for, since the child's output is checked as raw text.
        EXPECT_NE(e.aus.find("--einrichten"), std::string::npos) << e.aus;
    }
}

TEST_F(Kopplungsbefehle, LinkDruecktDenKopplungslink) {
    eingerichtet();
    Sammler mit;
    // With --link a PNG path and a colour choice have no effect: only the link is printed and no
    // file is made.
    EXPECT_EQ(Kopplungsbefehl("--link", ort, heim / "x.png", true), 0);
    EXPECT_EQ(mit.zeilen, std::vector<std::string>{adresse + "/?t=" + token});
    EXPECT_FALSE(std::filesystem::exists(heim / "x.png"));
}

TEST_F(Kopplungsbefehle, QrImTerminalFarbigUndSchlicht) {
    eingerichtet();
    const auto erwartet = QR::raster(inhalt, "M");
    ASSERT_TRUE(erwartet);
    for (const bool farbe : {true, false}) {
        SCOPED_TRACE(farbe);
        Sammler mit;
        EXPECT_EQ(Kopplungsbefehl("--qr", ort, std::nullopt, farbe), 0);
        // The symbol plus a margin of two modules on each side has groesse + 4 rows, drawn two per
        // line and rounded up, plus the hint; 25 modules give (25 + 4 + 1) / 2 + 1 = 16 lines.
        ASSERT_EQ(mit.zeilen.size(), static_cast<std::size_t>((erwartet->groesse + 4 + 1) / 2 + 1));
        EXPECT_EQ(mit.zeilen.back(), L("dienst.tovan_app_mac_koppeln_2", {adresse + "/"}));
        for (std::size_t i = 0; i + 1 < mit.zeilen.size(); ++i) {
            SCOPED_TRACE(i);
            // Coloured lines begin with the fixed colour sequence; plain lines contain no escape
            // byte at all.
            EXPECT_EQ(mit.zeilen[i].rfind("\x1B[38;5;16;48;5;231m", 0) == 0, farbe);
            EXPECT_EQ(mit.zeilen[i].find('\x1B') != std::string::npos, farbe);
        }
        const auto r = rasterAus(mit.zeilen, farbe);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->groesse, erwartet->groesse);
        EXPECT_EQ(r->dunkel, erwartet->dunkel);
        // Drawn at 12 pixels per module with a margin of 4 and decoded again, the terminal symbol
        // must yield the pairing content byte for byte.
        EXPECT_EQ(QR::lesen(*QR::bild(*r, 12, 4)), inhalt);
    }
}

// "~" expands to HOME, a relative path resolves against the current directory, and an absolute
// path stays as it is.
TEST_F(Kopplungsbefehle, QrAlsPngMitTildeUndRelativemPfad) {
    eingerichtet();
    UmgebungFuerTest home("HOME", heim / "heim");
    const auto vorher = std::filesystem::current_path();
    // The current directory is changed for the relative case and set back at the end.
    std::filesystem::current_path(heim.pfad());

    struct Fall {
        std::string eingabe;
        std::string pfad;
    } faelle[] = {
        {"~/koppeln.png", heim / "heim/koppeln.png"},
        {"relativ.png", heim / "relativ.png"},
        {heim / "absolut.png", heim / "absolut.png"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.eingabe);
        Sammler mit;
        EXPECT_EQ(Kopplungsbefehl("--qr", ort, f.eingabe, std::nullopt), 0);
        // The message names the resolved path, not what was typed.
        EXPECT_EQ(mit.zeilen, std::vector<std::string>{L("dienst.qr_code_gespeichert", {f.pfad})});
        const auto b = QRTest::pngLesen(f.pfad);
        ASSERT_TRUE(b);
        EXPECT_EQ(QR::lesen(*b), inhalt);
        // It carries the token: for its owner's eyes only.
        struct stat st;
        ASSERT_EQ(::stat(f.pfad.c_str(), &st), 0);
        // Permission bits 0600 are expected for every case, including the file made under "~".
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::filesystem::current_path(vorher);
}

// A PNG target must not be a file of the installation, whatever its spelling: relative, with "."
// and "..", in other letter case, through a linked folder, or not there yet. Each attempt gives
// exit 1 and one error line naming the path as given, and changes nothing.
TEST_F(Kopplungsbefehle, QrPngErsetztKeineDateiDerInstallation) {
    eingerichtet();
    UmgebungFuerTest home("HOME", heim / "heim");
    // The plist gets a known content, so its survival can be checked after every attempt.
    schreibe(ort.plist(), "<plist/>");
    std::filesystem::create_directory_symlink(daten.pfad(), heim / "verweis");
    const auto vorher = std::filesystem::current_path();
    // With the data folder as current directory, the bare name "dashboard-token" resolves into it.
    std::filesystem::current_path(daten.pfad());

    const std::map<std::string, std::string> bestand = {
        {"dashboard-https", lies(daten / "dashboard-https")},
        {"dashboard-token", lies(daten / "dashboard-token")}};
    struct Fall {
        std::string png;
        std::string gemeldet; // the path the message names
    } faelle[] = {
        {daten / "dashboard-token", daten / "dashboard-token"},
        {daten / "dashboard-https", daten / "dashboard-https"},
        {"dashboard-token", daten / "dashboard-token"}, // relative to the data folder
        {daten / "./sub/../DASHBOARD-Token", daten / "./sub/../DASHBOARD-Token"},
        {heim / "verweis/dashboard-token", heim / "verweis/dashboard-token"},
        {daten / ".tovan-dienst", daten / ".tovan-dienst"}, // not there yet: not made either
        {daten / "tovan-dienst.py", daten / "tovan-dienst.py"},
        {daten / "tovan-dienst.log", daten / "tovan-dienst.log"},
        {"~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist", ort.plist()},
    };
    std::filesystem::create_directory(daten / "sub");
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.png);
        Sammler mit;
        EXPECT_EQ(Kopplungsbefehl("--qr", ort, f.png, std::nullopt), 1);
        EXPECT_EQ(mit.zeilen, std::vector<std::string>{
                                  "FEHLER " + L("dienst.png_waere_eigene_datei", {f.gemeldet})});
        for (const auto& [name, inhalt] : bestand)
            EXPECT_EQ(lies(daten / name), inhalt) << name;
        EXPECT_EQ(lies(ort.plist()), "<plist/>");
        // No new or temporary file appears in the data folder, not even for the names that did not
        // exist.
        EXPECT_EQ(namenIn(daten.pfad()),
                  (std::vector<std::string>{"dashboard-https", "dashboard-token", "sub"}));
    }
    // Another name in the data folder is a file like any other.
    Sammler mit;
    // An unreserved name in the same folder is written normally and reads back as a PNG.
    EXPECT_EQ(Kopplungsbefehl("--qr", ort, "koppeln.png", std::nullopt), 0);
    EXPECT_TRUE(QRTest::pngLesen(daten / "koppeln.png"));
    std::filesystem::current_path(vorher);
}

// A missing parent folder is not created: exit 1, one error line naming the target, and the home
// area still holds only "heim".
TEST_F(Kopplungsbefehle, QrPngInFehlendenOrdnerSchreibtNichts) {
    eingerichtet();
    const auto ziel = heim / "fehlt/qr.png";
    Sammler mit;
    EXPECT_EQ(Kopplungsbefehl("--qr", ort, ziel, std::nullopt), 1);
    ASSERT_EQ(mit.zeilen.size(), 1u);
    EXPECT_EQ(mit.zeilen[0].rfind("FEHLER ", 0), 0u);
    EXPECT_NE(mit.zeilen[0].find(ziel), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(heim / "fehlt"));
    EXPECT_EQ(namenIn(heim.pfad()), std::vector<std::string>{"heim"});
}

TEST_F(Kopplungsbefehle, QrPngErsetztNurEineGewoehnlicheDatei) {
    // A link or a folder at the path stays as it is, and so does what the link points at; a
    // regular file is replaced.
    eingerichtet();
    schreibe(heim / "ziel.txt", "bleibt");
    std::filesystem::create_symlink(heim / "ziel.txt", heim / "link.png");
    schreibe(heim / "ordner.png/darin", "bleibt");
    schreibe(heim / "datei.png", "alt");
    struct Fall {
        std::string pfad;
        int code;
    } faelle[] = {{heim / "link.png", 1}, {heim / "ordner.png", 1}, {heim / "datei.png", 0}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        Sammler mit;
        // The link and the folder fail with exit 1 and an error line starting with the path and ":
        // "; the regular file is replaced with exit 0.
        EXPECT_EQ(Kopplungsbefehl("--qr", ort, f.pfad, std::nullopt), f.code);
        ASSERT_EQ(mit.zeilen.size(), 1u);
        if (f.code == 1) EXPECT_EQ(mit.zeilen[0].rfind("FEHLER " + f.pfad + ": ", 0), 0u);
    }
    // The link itself, the file it points at and the folder's content all survive.
    EXPECT_TRUE(std::filesystem::is_symlink(heim / "link.png"));
    EXPECT_EQ(lies(heim / "ziel.txt"), "bleibt");
    EXPECT_EQ(lies(heim / "ordner.png/darin"), "bleibt");
    const auto b = QRTest::pngLesen(heim / "datei.png");
    ASSERT_TRUE(b);
    EXPECT_EQ(QR::lesen(*b), inhalt);
}

TEST_F(Kopplungsbefehle, UebergrosseDateiGiltAlsFehlend) {
    // A token or address file past the one-value bound is not read at all: the commands say
    // "not set up" instead of printing megabytes or feeding them to the QR encoder.
    const std::string riesig(8 << 20, 'T');
    const auto hinweis = L("dienst.nicht_eingerichtet_einrichten_2", {Befehl::selbst()});
    for (const bool grosseAdresse : {true, false}) {
        eingerichtet(grosseAdresse ? adresse + "/" + riesig : adresse,
                     grosseAdresse ? token : riesig);
        for (const std::string befehl : {"--link", "--qr"}) {
            SCOPED_TRACE(std::string(grosseAdresse ? "adresse " : "token ") + befehl);
            Sammler mit;
            // Both commands answer as if nothing were set up.
            EXPECT_EQ(Kopplungsbefehl(befehl, ort, std::nullopt, false), 1);
            EXPECT_EQ(mit.zeilen, std::vector<std::string>{hinweis});
        }
    }
}

TEST_F(Kopplungsbefehle, ZuLangerInhaltErsatzzeileOderFehler) {
    // A 4000-byte token makes the content longer than any QR symbol holds (2953 bytes at level L
    // is the most, per the QR tests).
    eingerichtet(adresse, std::string(4000, 'T'));
    {
        Sammler mit;
        // In the terminal the command still succeeds with a fallback line and the hint, which
        // shows the address as stored, here without "/".
        EXPECT_EQ(Kopplungsbefehl("--qr", ort, std::nullopt, false), 0);
        EXPECT_EQ(mit.zeilen,
                  (std::vector<std::string>{"(QR-Code ließ sich nicht erzeugen)",
                                            L("dienst.tovan_app_mac_koppeln_2", {adresse})}));
    }
    Sammler mit;
    // As a PNG the same content is an error: exit 1 and no file.
    EXPECT_EQ(Kopplungsbefehl("--qr", ort, heim / "x.png", std::nullopt), 1);
    EXPECT_EQ(mit.zeilen, std::vector<std::string>{"FEHLER " + L("dienst.qr_code_liess_sich")});
    EXPECT_FALSE(std::filesystem::exists(heim / "x.png"));
}

// Every row prepares an Ort whose folder holds a valid address and token (where files are written
// at all) and expects exit 2 with a single error line for both commands.
TEST_F(Kopplungsbefehle, OrdnerAusserhalbDerGrenzenWirdNichtGelesen) {
    // The pairing commands keep to the set-up's limits: a general folder, the sibling's folder
    // or a folder others may change is not read, even when it holds an address and a token.
    UmgebungFuerTest home("HOME", heim / "heim");
    const std::string h = heim / "heim";
    std::string grund;
    // fremderBenutzer looks for another user account, or fills grund with why there is none; the
    // row that needs one is skipped then.
    const auto fremd = fremderBenutzer(grund);
    struct Fall {
        const char* name;
        bool brauchtFremden;
        std::function<void(Ort&)> vorher; // sets the folder (and label) up
        std::function<std::string(const Ort&)> zeile;
    };
    // Writes both files and returns the folder, so a row can assign it to o.ordner in one step.
    const auto mitDateien = [](const std::string& ordner) {
        schreibe(ordner + "/dashboard-https", adresse + "\n");
        schreibe(ordner + "/dashboard-token", token + "\n");
        return ordner;
    };
    // Folders under HOME appear in messages with "~", others as absolute paths.
    const Fall faelle[] = {
        {"home folder", false, [&](Ort& o) { o.ordner = mitDateien(h); },
         [&](const Ort&) { return L("dienst.ordner_allgemein", {h}); }},
        {"sibling's folder", false, [&](Ort& o) { o.ordner = mitDateien(h + "/.sorvel"); },
         [](const Ort&) { return L("dienst.ordner_tabu", {"~/.sorvel"}); }},
        {"folder inside the sibling's folder", false,
         [&](Ort& o) { o.ordner = mitDateien(h + "/.sorvel/daten"); },
         [](const Ort&) { return L("dienst.ordner_tabu", {"~/.sorvel/daten"}); }},
        {"link to the home folder", false,
         [&](Ort& o) {
             mitDateien(h);
             std::filesystem::create_directory_symlink(h, h + "/zuhause");
             o.ordner = h + "/zuhause";
         },
         [](const Ort&) { return L("dienst.ordner_allgemein", {"~/zuhause"}); }},
        {"folder directly below the root", false, [](Ort& o) { o.ordner = "/tmp"; },
         [](const Ort&) { return L("dienst.ordner_allgemein", {"/tmp"}); }},
        {"label of another product", false,
         [&](Ort& o) {
             o.ordner = mitDateien(daten.pfad());
             o.label = "com.example.dashboard";
         },
         [](const Ort&) {
             return L("dienst.label_muss_beginnen_war",
                      {"de.kestrum.tovan.dienst", "com.example.dashboard"});
         }},
        {"own folder open to all", false,
         [&](Ort& o) {
             o.ordner = mitDateien(daten.pfad());
             ::chmod(daten.pfad().c_str(), 0777);
         },
         [](const Ort& o) {
             return L("dienst.ordner_offen_einrichten", {o.ordner, Befehl::selbst()});
         }},
        {"folder in a parent open to all", false,
         [&](Ort& o) {
             o.ordner = mitDateien(h + "/offen/Tovan");
             ::chmod((h + "/offen").c_str(), 0777);
         },
         [](const Ort&) {
             return L("dienst.ordner_nicht_sicher", {"~/offen/Tovan", "~/offen"});
         }},
        {"folder of the other user", true,
         [&](Ort& o) {
             o.ordner = mitDateien(daten.pfad());
             EXPECT_EQ(::chown(daten.pfad().c_str(), fremd->uid, fremd->gid), 0);
         },
         [](const Ort& o) {
             return L("dienst.ordner_nicht_sicher", {o.ordner, o.ordner});
         }},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.brauchtFremden && !fremd) {
            // The skip is printed by hand instead of ending the test, so the remaining rows still
            // run.
            std::cout << "[ SKIPPED  ] row \"" << f.name << "\": " << grund << "\n";
            continue;
        }
        // A fresh Ort for each row, so a label or folder set by one row cannot carry over.
        Ort o;
        f.vorher(o);
        for (const std::string befehl : {"--link", "--qr"}) {
            SCOPED_TRACE(befehl);
            Sammler mit;
            EXPECT_EQ(Kopplungsbefehl(befehl, o, std::nullopt, false), 2);
            EXPECT_EQ(mit.zeilen, std::vector<std::string>{"FEHLER " + f.zeile(o)});
        }
        // Put back for the next row.
        ::chown(daten.pfad().c_str(), ::geteuid(), ::getegid());
        ::chmod(daten.pfad().c_str(), 0700);
    }
}
