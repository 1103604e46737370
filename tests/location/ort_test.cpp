/*
 * Tests Ort, the value that places one service installation. Ort derives label, folder, ports,
 * property list path and launchd target from HOME, which points to a fresh temporary folder in
 * every test, and from files in that folder. Most tests are tables. pruefeGrenzen must throw a
 * Fehler whose description equals the message L(key, arguments) of the first violated limit, or
 * throw nothing. The address file feeds httpsAdresse and httpsPort, and installed property lists,
 * written by one Python plistlib child in XML and binary form, feed agentUmgebung and port. Folder
 * freedom, home shortening, one-value files, ownership, open folders and token files are checked
 * too.
 */
#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/ort.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string standard = OrtKonstanten::standardLabel;

// A fresh, empty home folder for each test; the real home is never touched.
class TempHeim : public ::testing::Test {
  protected:
    // Ort reads HOME, so every derived path lands under this test's temporary folder.
    void SetUp() override { umgebung.setze("HOME", heim); }

    // "{heim}" in a table entry stands for the temporary home folder.
    std::string mitHeim(std::string text) const {
        const std::string platzhalter = "{heim}";
        for (auto p = text.find(platzhalter); p != std::string::npos; p = text.find(platzhalter))
            text.replace(p, platzhalter.size(), heim);
        return text;
    }

    // Members initialise in declaration order, and heim is taken from tmp_, so tmp_ must stay
    // declared first.
    TempOrdner tmp_{"ort"};
    const std::string heim = tmp_.pfad();
    UmgebungFuerTest umgebung;
};

using OrtGrenzen = TempHeim;
using OrtWerte = TempHeim;
using OrtUmgebung = TempHeim;
using OrtFrei = TempHeim;
using Lesen = TempHeim;

// Without wishes or files, the defaults are port 8490 and HTTPS port 443, and there is no agent
// environment because no property list exists yet.
TEST_F(OrtWerte, StandardOrtOhneDateien) {
    Ort ort;
    EXPECT_EQ(ort.label, standard);
    EXPECT_EQ(ort.ordner, heim + "/Library/Application Support/Tovan-Dienst");
    EXPECT_FALSE(ort.portWunsch);
    EXPECT_FALSE(ort.httpsPortWunsch);
    EXPECT_FALSE(ort.ohneTailscale);
    EXPECT_NO_THROW(ort.pruefeGrenzen());
    EXPECT_TRUE(ort.istStandard());
    EXPECT_EQ(ort.port(), 8490);
    EXPECT_EQ(ort.httpsPort(), 443);
    EXPECT_EQ(ort.lokal(), "http://127.0.0.1:8490");
    EXPECT_FALSE(ort.agentUmgebung());
    EXPECT_EQ(ort.plist(), heim + "/Library/LaunchAgents/" + standard + ".plist");
    EXPECT_EQ(ort.dienstZiel(), "gui/" + std::to_string(::getuid()) + "/" + standard);
    EXPECT_EQ(ort.datei("dashboard-token"), ort.ordner + "/dashboard-token");

    // Changing label and port wish changes plist, dienstZiel and lokal at once, so these are
    // derived on each call.
    ort.label = standard + ".zwei";
    ort.portWunsch = 9300;
    EXPECT_EQ(ort.plist(), heim + "/Library/LaunchAgents/" + standard + ".zwei.plist");
    EXPECT_EQ(ort.dienstZiel(), "gui/" + std::to_string(::getuid()) + "/" + standard + ".zwei");
    EXPECT_EQ(ort.lokal(), "http://127.0.0.1:9300");
}

// The checks run in order: label, then folder, then port, then HTTPS port, as the last three cases
// show. Ports must lie from 1024 to 65535, and 8484 is refused with the same key. HTTPS ports must
// lie from 1 to 65535. The home folder, the root and a single component are refused as folders,
// while two components pass. The sibling ".sorvel" folder and anything inside it are refused, but
// ".sorvel-x" is not.
TEST_F(OrtGrenzen, ErsteVerletzungEntscheidet) {
    struct Fall {
        const char* name;
        std::string label;
        const char* ordner; // nullptr: the default folder
        std::optional<std::int64_t> portWunsch;
        std::optional<std::int64_t> httpsPortWunsch;
        // Written before the check, so the port taken from the address is held to the HTTPS range
        // too.
        const char* adresse; // content of "dashboard-https", nullptr: no such file
        const char* key;     // nullptr: every limit holds
        // Each argument may hold "{heim}", and it is replaced before comparing. Bad characters in
        // a label or folder show up in the message as the substitute sequence the table expects,
        // so the raw byte never reaches the terminal.
        std::vector<std::string> argumente;
        std::optional<std::int64_t> httpsPort;
    } faelle[] = {
        {"standard", standard, nullptr, {}, {}, nullptr, nullptr, {}, 443},
        {"label mit punkt und wort", standard + ".zwei", "{heim}/z", {}, {}, nullptr, nullptr, {}},
        {"label mit buchstaben aus unicode",
         standard + ".straße-2",
         "{heim}/z",
         {},
         {},
         nullptr,
         nullptr,
         {}},
        {"label ohne punkt angehaengt",
         standard + "zwei",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_muss_beginnen_war",
         {standard, standard + "zwei"}},
        {"leeres label",
         "",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_muss_beginnen_war",
         {standard, ""}},
        {"label des nachbarn",
         "com.sorvel.dashboard",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_muss_beginnen_war",
         {standard, "com.sorvel.dashboard"}},
        {"label mit unterstrich",
         standard + ".a_b",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_enthaelt_unerlaubte_zeichen",
         {standard + ".a_b"}},
        {"label mit leerzeichen",
         standard + ".a b",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_enthaelt_unerlaubte_zeichen",
         {standard + ".a b"}},
        {"label mit ungueltigem utf8",
         standard + ".a\xFF",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_enthaelt_unerlaubte_zeichen",
         {standard + ".a\xEF\xBF\xBD"}},
        // Control characters never reach the terminal through the message.
        {"label mit steuerzeichen",
         standard + ".a\x01",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_enthaelt_unerlaubte_zeichen",
         {standard + ".a\xEF\xBF\xBD"}},
        {"fremdes label mit escape",
         "\x1B[2J",
         "{heim}/z",
         {},
         {},
         nullptr,
         "dienst.label_muss_beginnen_war",
         {standard, "\xEF\xBF\xBD[2J"}},
        // A folder the agent's property list cannot hold.
        {"ordner mit U+0001",
         standard,
         "{heim}/a\x01z",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"~/a\xEF\xBF\xBDz"}},
        {"ordner mit tabulator",
         standard,
         "{heim}/a\tz",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"~/a\xEF\xBF\xBDz"}},
        {"ordner mit zeilenende",
         standard,
         "{heim}/a\n",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"~/a\xEF\xBF\xBD"}},
        {"ordner mit escape",
         standard,
         "{heim}/\x1B[2J",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"~/\xEF\xBF\xBD[2J"}},
        {"ordner mit del",
         standard,
         "/tmp/a\x7F",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"/tmp/a\xEF\xBF\xBD"}},
        {"ordner mit c1-zeichen",
         standard,
         "/tmp/a\xC2\x85",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"/tmp/a\xEF\xBF\xBD"}},
        {"ordner mit U+FFFF",
         standard,
         "/tmp/a\xEF\xBF\xBF",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"/tmp/a\xEF\xBF\xBF"}},
        {"ordner mit ungueltigem utf8",
         standard,
         "/tmp/a\xFF",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"/tmp/a\xEF\xBF\xBD"}},
        {"ordner mit umlaut und emoji",
         standard,
         "{heim}/\xC3\xA4\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
         {},
         {},
         nullptr,
         nullptr,
         {}},
        {"steuerzeichen vor nachbarordner",
         standard,
         "{heim}/.sorvel/\x01",
         {},
         {},
         nullptr,
         "dienst.ordner_steuerzeichen",
         {"~/.sorvel/\xEF\xBF\xBD"}},
        {"nachbarordner",
         standard,
         "{heim}/.sorvel",
         {},
         {},
         nullptr,
         "dienst.ordner_tabu",
         {"~/.sorvel"}},
        {"im nachbarordner",
         standard,
         "{heim}/.sorvel/daten",
         {},
         {},
         nullptr,
         "dienst.ordner_tabu",
         {"~/.sorvel/daten"}},
        {"nachbarordner ueber umweg",
         standard,
         "{heim}/x/../.sorvel",
         {},
         {},
         nullptr,
         "dienst.ordner_tabu",
         {"~/x/../.sorvel"}},
        {"neben dem nachbarordner", standard, "{heim}/.sorvel-x", {}, {}, nullptr, nullptr, {}},
        {"heimordner", standard, "{heim}", {}, {}, nullptr, "dienst.ordner_allgemein", {"{heim}"}},
        {"heimordner ueber umweg",
         standard,
         "{heim}/a/..",
         {},
         {},
         nullptr,
         "dienst.ordner_allgemein",
         {"~/a/.."}},
        {"wurzel", standard, "/", {}, {}, nullptr, "dienst.ordner_allgemein", {"/"}},
        {"eine komponente",
         standard,
         "/Users",
         {},
         {},
         nullptr,
         "dienst.ordner_allgemein",
         {"/Users"}},
        {"eine ebene tiefer", standard, "/Users/gemeinsam", {}, {}, nullptr, nullptr, {}},
        {"port 1023",
         standard,
         nullptr,
         1023,
         {},
         nullptr,
         "dienst.port_nicht_erlaubt_1024",
         {"1023"}},
        {"port 1024", standard, nullptr, 1024, {}, nullptr, nullptr, {}},
        {"port des nachbarn",
         standard,
         nullptr,
         8484,
         {},
         nullptr,
         "dienst.port_nicht_erlaubt_1024",
         {"8484"}},
        {"port 65535", standard, nullptr, 65535, {}, nullptr, nullptr, {}},
        {"port 65536",
         standard,
         nullptr,
         65536,
         {},
         nullptr,
         "dienst.port_nicht_erlaubt_1024",
         {"65536"}},
        {"https-wunsch 0", standard, nullptr, {}, 0, nullptr, "dienst.https_port_ungueltig", {"0"}},
        {"https-wunsch 65536",
         standard,
         nullptr,
         {},
         65536,
         nullptr,
         "dienst.https_port_ungueltig",
         {"65536"}},
        {"adresse mit port",
         standard,
         "{heim}/d",
         {},
         {},
         "https://mac.tail1.ts.net:8443\n",
         nullptr,
         {},
         8443},
        {"adresse ohne port",
         standard,
         "{heim}/d",
         {},
         {},
         "https://mac.tail1.ts.net/\n",
         nullptr,
         {},
         443},
        {"adresse mit anderem schema",
         standard,
         "{heim}/d",
         {},
         {},
         "http://mac.tail1.ts.net:8443",
         nullptr,
         {},
         443},
        {"unlesbare adresse", standard, "{heim}/d", {}, {}, "https://[::1:8443", nullptr, {}, 443},
        // A port past the range is taken as written, so that the check reports it.
        {"adresse mit port 99999",
         standard,
         "{heim}/d",
         {},
         {},
         "https://name:99999",
         "dienst.https_port_ungueltig",
         {"99999"},
         99999},
        {"adresse mit port 65536 und pfad",
         standard,
         "{heim}/d",
         {},
         {},
         "https://nutzer@mac.tail1.ts.net:65536/x\n",
         "dienst.https_port_ungueltig",
         {"65536"},
         65536},
        {"ipv6 mit port 70000",
         standard,
         "{heim}/d",
         {},
         {},
         "https://[::1]:70000",
         "dienst.https_port_ungueltig",
         {"70000"},
         70000},
        {"riesiger port",
         standard,
         "{heim}/d",
         {},
         {},
         "https://name:123456789012345678901234567890",
         "dienst.https_port_ungueltig",
         {"9223372036854775807"},
         INT64_MAX},
        {"adresse mit port 65535",
         standard,
         "{heim}/d",
         {},
         {},
         "https://name:65535",
         nullptr,
         {},
         65535},
        {"port mit buchstaben", standard, "{heim}/d", {}, {}, "https://name:99x", nullptr, {}, 443},
        {"leerer port", standard, "{heim}/d", {}, {}, "https://name:", nullptr, {}, 443},
        // The address file's port is held to the same range as a wish.
        {"adresse mit port 0",
         standard,
         "{heim}/d",
         {},
         {},
         "https://mac.tail1.ts.net:0",
         "dienst.https_port_ungueltig",
         {"0"},
         0},
        {"wunsch vor adresse",
         standard,
         "{heim}/d",
         {},
         9443,
         "https://mac.tail1.ts.net:8443",
         nullptr,
         {},
         9443},
        // The first violation wins.
        {"label vor port",
         standard + "x",
         "{heim}/.sorvel",
         1,
         0,
         nullptr,
         "dienst.label_muss_beginnen_war",
         {standard, standard + "x"}},
        {"ordner vor port",
         standard,
         "{heim}/.sorvel",
         1,
         0,
         nullptr,
         "dienst.ordner_tabu",
         {"~/.sorvel"}},
        {"port vor https",
         standard,
         nullptr,
         80,
         0,
         nullptr,
         "dienst.port_nicht_erlaubt_1024",
         {"80"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Ort ort;
        ort.label = f.label;
        // A null folder keeps the default under the temporary home.
        if (f.ordner) ort.ordner = mitHeim(f.ordner);
        ort.portWunsch = f.portWunsch;
        ort.httpsPortWunsch = f.httpsPortWunsch;
        if (f.adresse) schreibe(ort.datei("dashboard-https"), f.adresse);
        // Checked before pruefeGrenzen, so a port outside the range is seen exactly as the check
        // will report it.
        if (f.httpsPort) EXPECT_EQ(ort.httpsPort(), *f.httpsPort);

        std::optional<std::string> meldung;
        try {
            ort.pruefeGrenzen();
        } catch (const Fehler& e) {
            meldung = e.description;
        }
        if (!f.key) {
            EXPECT_EQ(meldung, std::nullopt);
            continue;
        }
        std::vector<LArg> argumente;
        for (const auto& a : f.argumente)
            argumente.push_back(mitHeim(a));
        EXPECT_EQ(meldung, L(f.key, argumente));
        // The message tables are found, so the arguments are compared as well.
        EXPECT_NE(meldung, std::string(f.key));
    }
}

TEST_F(OrtGrenzen, OrdnerGrenzenOhneGrossKleinUndNachVerweisen) {
    // The sibling's folder and the general folders are found through letter case and
    // symbolic links too (a Mac's usual volume ignores letter case).
    fs::create_directories(heim + "/.sorvel/da");
    fs::create_directories(heim + "/.sorvel-x");
    fs::create_directory_symlink(heim + "/.sorvel", heim + "/zum-nachbarn");
    fs::create_directory_symlink(".sorvel", heim + "/relativ-zum-nachbarn");
    // A link into a part of the sibling's folder that does not exist yet must still be refused, so
    // the resolving cannot stop at the missing end.
    fs::create_directory_symlink(heim + "/.sorvel/neu", heim + "/ins-leere-beim-nachbarn");
    fs::create_directory_symlink(heim + "/.sorvel-x", heim + "/daneben");
    fs::create_directory_symlink(heim, heim + "/heimweh");
    fs::create_directory_symlink("/", heim + "/wurzel");
    fs::create_directory_symlink("/usr", heim + "/eine-ebene");
    // A link to itself. Resolving it ends in a loop, and the case below expects the check to go on
    // and pass.
    fs::create_directory_symlink(heim + "/schleife", heim + "/schleife");
    fs::create_directories(heim + "/echt/ort");
    fs::create_directory_symlink(heim + "/echt", heim + "/umweg");

    // The home folder in capitals must still count as a general folder, because folders are
    // compared ignoring letter case.
    std::string gross = heim;
    for (auto& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Fall {
        std::string ordner;
        const char* key; // nullptr: every limit holds
    } faelle[] = {
        {heim + "/.SORVEL", "dienst.ordner_tabu"},
        {heim + "/.Sorvel/daten", "dienst.ordner_tabu"},
        {heim + "/zum-nachbarn", "dienst.ordner_tabu"},
        {heim + "/zum-nachbarn/da/tiefer", "dienst.ordner_tabu"},
        {heim + "/relativ-zum-nachbarn/x", "dienst.ordner_tabu"},
        {heim + "/ins-leere-beim-nachbarn", "dienst.ordner_tabu"},
        {heim + "/umweg/../.sorvel", "dienst.ordner_tabu"}, // ".." of the real folder
        {heim + "/daneben", nullptr},
        {heim + "/.SORVEL-X/y", nullptr},
        {gross, "dienst.ordner_allgemein"},
        {heim + "/heimweh", "dienst.ordner_allgemein"},
        {heim + "/wurzel", "dienst.ordner_allgemein"},
        {heim + "/eine-ebene", "dienst.ordner_allgemein"},
        {heim + "/schleife/x", nullptr}, // a link loop ends the resolving, not the check
        {heim + "/umweg/ort", nullptr},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ordner);
        Ort ort;
        ort.ordner = f.ordner;
        std::optional<std::string> meldung;
        try {
            ort.pruefeGrenzen();
        } catch (const Fehler& e) {
            meldung = e.description;
        }
        if (f.key)
            EXPECT_EQ(meldung, L(f.key, {kurz(f.ordner)}));
        else
            EXPECT_EQ(meldung, std::nullopt);
    }
}

TEST_F(OrtWerte, HttpsAdresseNurWennBrauchbar) {
    struct Fall {
        const char* name;
        std::string inhalt;
        std::optional<std::string> adresse;
        std::int64_t httpsPort;
    } faelle[] = {
        {"mit port und zeilenende", "https://mac.tail1.ts.net:8443/\n",
         "https://mac.tail1.ts.net:8443/", 8443},
        {"mit pfad", "  https://mac.tail1.ts.net/basis \n", "https://mac.tail1.ts.net/basis", 443},
        // The host is a host name as the DNS writes it.
        {"umlaut im namen",
         "https://m\xC3\xA4"
         "c.ts.net",
         std::nullopt, 443},
        {"punycode im namen", "https://xn--mc-via.ts.net", "https://xn--mc-via.ts.net", 443},
        {"hoechster port", "https://mac.tail1.ts.net:65535", "https://mac.tail1.ts.net:65535",
         65535},
        // Only https with a port from 1 to 65535; the port is still read for the limit check.
        {"skript", "javascript:alert(1)//", std::nullopt, 443},
        {"http", "http://mac.tail1.ts.net:8443", std::nullopt, 443},
        // The loopback address a set-up without the VPN client writes, and only that form.
        {"lokal ohne vpn", "http://127.0.0.1:8490\n", "http://127.0.0.1:8490", 443},
        {"lokal ohne port", "http://127.0.0.1", std::nullopt, 443},
        {"lokal mit pfad", "http://127.0.0.1:8490/x", std::nullopt, 443},
        {"lokal port ueber 65535", "http://127.0.0.1:70000", std::nullopt, 443},
        {"lokal anderer host", "http://127.0.0.2:8490", std::nullopt, 443},
        {"port ueber 65535", "https://mac.tail1.ts.net:70000", std::nullopt, 70000},
        {"port 0", "https://mac.tail1.ts.net:0", std::nullopt, 0},
        {"leerer port", "https://mac.tail1.ts.net:", std::nullopt, 443},
        {"kein host", "https://:8443", std::nullopt, 443},
        {"benutzerteil", "https://x@mac.tail1.ts.net:8443", std::nullopt, 8443},
        {"ipv6", "https://[::1]:8443", std::nullopt, 8443},
        {"zweite zeile", "https://mac.tail1.ts.net:8443\nhttps://x.example:9443\n", std::nullopt,
         443},
        {"escape", "https://mac.tail1.ts.net\x1B[2J", std::nullopt, 443},
        {"osc mit glocke", "\x1B]0;titel\x07https://mac.tail1.ts.net", std::nullopt, 443},
        {"nul", std::string("https://mac\0.ts.net", 20), std::nullopt, 443},
        {"del", "https://mac.tail1.ts.net\x7F", std::nullopt, 443},
        {"c1", "https://mac.tail1.ts.net\xC2\x9B", std::nullopt, 443},
        {"leerzeichen", "https://mac.tail1.ts.net /x", std::nullopt, 443},
        {"zeilentrenner", "https://mac.tail1.ts.net\xE2\x80\xA8x", std::nullopt, 443},
        {"abfrage", "https://mac.tail1.ts.net:8443/?t=abc", std::nullopt, 443},
        {"fragment", "https://mac.tail1.ts.net:8443/#x", std::nullopt, 443},
    };
    // One Ort for all cases: each case overwrites the same address file.
    Ort ort;
    ort.ordner = heim + "/d";
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        schreibe(ort.datei("dashboard-https"), f.inhalt);
        EXPECT_EQ(ort.httpsAdresse(), f.adresse);
        EXPECT_EQ(ort.httpsPort(), f.httpsPort);
    }
    // Without the file there is no address.
    fs::remove(ort.datei("dashboard-https"));
    EXPECT_EQ(ort.httpsAdresse(), std::nullopt);
}

// portVorschlag gives the next port above the busy one, skipping 8484 (8483 gives 8485). Anything
// below 1024 gives 1024, and at or above 65535 it steps below instead (65535 and 70000 give
// 65534).
TEST_F(OrtWerte, PortVorschlagIstDerNaechsteErlaubtePort) {
    struct Fall {
        std::int64_t belegt, vorschlag;
    } faelle[] = {
        {8490, 8491}, {8482, 8483}, {8483, 8485},   {8484, 8485},   {1024, 1025},   {1023, 1024},
        {80, 1024},   {-5, 1024},   {65534, 65535}, {65535, 65534}, {70000, 65534},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.belegt);
        EXPECT_EQ(portVorschlag(f.belegt), f.vorschlag);
        // Every suggestion passes the limits of "--port".
        Ort ort;
        ort.portWunsch = portVorschlag(f.belegt);
        // Every suggestion passes the limits of "--port".
        EXPECT_NO_THROW(ort.pruefeGrenzen());
    }
}

// istStandard compares the folder lexically normalised, so ".", "//" and "x/.." collapse, but
// links are not resolved.
TEST_F(OrtWerte, IstStandardNurFuerStandardLabelUndOrdner) {
    const std::string standardOrdner = heim + "/Library/Application Support/Tovan-Dienst";
    fs::create_directories(standardOrdner);
    fs::create_directory_symlink(standardOrdner, heim + "/verweis");
    struct Fall {
        std::string label;
        std::string ordner;
        bool standard;
    } faelle[] = {
        {standard, standardOrdner, true},
        {standard, heim + "/Library/./Application Support/Tovan-Dienst", true},
        {standard, heim + "//Library/Application Support/x/../Tovan-Dienst", true},
        {standard + ".zwei", standardOrdner, false},
        {standard, heim + "/Library/Application Support/Tovan", false},
        {standard, heim + "/verweis", false}, // links are not followed
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.label + " " + f.ordner);
        Ort ort;
        ort.label = f.label;
        ort.ordner = f.ordner;
        EXPECT_EQ(ort.istStandard(), f.standard);
    }
}

// Writes property lists in one child process (the interpreter is slow to start); each job is
// a path, a plistlib format ("XML", "BINARY") and the value as JSON.
struct PlistAuftrag {
    // format is the suffix of a plistlib FMT_ name; json is the value plistlib.dump writes.
    std::string pfad, format, json;
};
// The arguments run in triples of path, format and JSON, and the script walks them with three
// strided slices. A single interpreter start thus writes every file.
void plistsSchreiben(const std::vector<PlistAuftrag>& auftraege) {
    const char* skript = "import json, plistlib, sys\n"
                         "a = sys.argv[1:]\n"
                         "for pfad, form, wert in zip(a[0::3], a[1::3], a[2::3]):\n"
                         "    with open(pfad, 'wb') as f:\n"
                         "        plistlib.dump(json.loads(wert), f,\n"
                         "                      fmt=getattr(plistlib, 'FMT_' + form))\n";
    std::vector<std::string> argumente{"-c", skript};
    for (const auto& a : auftraege) {
        // Parent folders are made here, before the child opens its files.
        fs::create_directories(fs::path(a.pfad).parent_path());
        argumente.insert(argumente.end(), {a.pfad, a.format, a.json});
    }
    const KindErgebnis lauf = starte(TOVAN_PYTHON, argumente);
    // A failed run stops the calling test with the child's output and error text.
    ASSERT_EQ(lauf.status, 0) << lauf.aus << lauf.fehler;
}

// DASH_PORT is read as a signed 64-bit number with at most one leading sign and no spaces. An
// overflow or bad text falls back to 8490, "-7" is kept with no range check, and a port wish
// overrides it. agentUmgebung exists only when EnvironmentVariables is a dictionary of texts. One
// non-text value, a list, a missing key or a list at the top gives nothing.
TEST_F(OrtUmgebung, PortAusDerInstalliertenPropertyList) {
    struct Fall {
        const char* name;
        std::string json;
        std::optional<std::int64_t> portWunsch;
        const char* dashPort; // the DASH_PORT text of the environment; nullptr: absent
        std::int64_t port;
    } faelle[] = {
        {"numerisch",
         R"({"Label":"x","EnvironmentVariables":{"DASH_PORT":"9100","PATH":"/bin"}})",
         {},
         "9100",
         9100},
        {"wunsch gewinnt", R"({"EnvironmentVariables":{"DASH_PORT":"9100"}})", 9200, "9100", 9200},
        {"plus", R"({"EnvironmentVariables":{"DASH_PORT":"+9101"}})", {}, "+9101", 9101},
        {"minus ohne grenze", R"({"EnvironmentVariables":{"DASH_PORT":"-7"}})", {}, "-7", -7},
        {"groesste zahl",
         R"({"EnvironmentVariables":{"DASH_PORT":"9223372036854775807"}})",
         {},
         "9223372036854775807",
         INT64_MAX},
        {"zu gross",
         R"({"EnvironmentVariables":{"DASH_PORT":"9223372036854775808"}})",
         {},
         "9223372036854775808",
         8490},
        {"nicht numerisch", R"({"EnvironmentVariables":{"DASH_PORT":"9x"}})", {}, "9x", 8490},
        {"leer", R"({"EnvironmentVariables":{"DASH_PORT":""}})", {}, "", 8490},
        {"nur vorzeichen", R"({"EnvironmentVariables":{"DASH_PORT":"+"}})", {}, "+", 8490},
        {"zwei vorzeichen", R"({"EnvironmentVariables":{"DASH_PORT":"+-5"}})", {}, "+-5", 8490},
        {"leerzeichen", R"({"EnvironmentVariables":{"DASH_PORT":" 9100"}})", {}, " 9100", 8490},
        {"zahl statt text", R"({"EnvironmentVariables":{"DASH_PORT":9100}})", {}, nullptr, 8490},
        {"ein wert kein text",
         R"({"EnvironmentVariables":{"DASH_PORT":"9100","AN":true}})",
         {},
         nullptr,
         8490},
        {"umgebung ist liste", R"({"EnvironmentVariables":["DASH_PORT"]})", {}, nullptr, 8490},
        {"ohne umgebung", R"({"Label":"x"})", {}, nullptr, 8490},
        {"oben eine liste",
         R"([{"EnvironmentVariables":{"DASH_PORT":"9100"}}])",
         {},
         nullptr,
         8490},
    };
    const std::string vorrat = heim + "/vorrat/";
    std::vector<PlistAuftrag> auftraege;
    // All XML files first, then all binary ones, each in table order, so index i belongs to case i
    // % size.
    for (const char* format : {"XML", "BINARY"})
        for (const auto& f : faelle)
            auftraege.push_back({vorrat + format + "-" + f.name, format, f.json});
    plistsSchreiben(auftraege);

    for (std::size_t i = 0; i < auftraege.size(); ++i) {
        const auto& a = auftraege[i];
        const auto& f = faelle[i % std::size(faelle)];
        SCOPED_TRACE(a.format + " " + f.name);
        Ort ort;
        ort.portWunsch = f.portWunsch;
        fs::create_directories(fs::path(ort.plist()).parent_path());
        // The prepared file is copied over the installation's property list path, replacing the
        // previous case.
        fs::copy_file(a.pfad, ort.plist(), fs::copy_options::overwrite_existing);
        // Checks the header, so that both encodings are really read.
        const std::string anfang = a.format == "BINARY" ? "bplist00" : "<?xml";
        ASSERT_EQ(Dateien::lesen(ort.plist()).value_or("").substr(0, anfang.size()), anfang);

        const auto umgebung = ort.agentUmgebung();
        ASSERT_EQ(umgebung.has_value(), f.dashPort != nullptr);
        if (umgebung) EXPECT_EQ(umgebung->at("DASH_PORT"), f.dashPort);
        EXPECT_EQ(ort.port(), f.port);
    }
}

// A missing file, a file that is no property list, and a folder at the list's path all give no
// environment. port() then uses the default.
TEST_F(OrtUmgebung, UnlesbareOderFehlendeListeGibtNichts) {
    Ort ort;
    EXPECT_FALSE(ort.agentUmgebung());
    schreibe(ort.plist(), "kein property list");
    EXPECT_FALSE(ort.agentUmgebung());
    EXPECT_EQ(ort.port(), 8490);
    fs::remove(ort.plist());
    fs::create_directory(ort.plist());
    EXPECT_FALSE(ort.agentUmgebung());
}

// A folder is free when it is missing or empty, or when it holds the marker ".tovan-dienst", after
// which other entries do not matter. Any other entry, hidden ones included, makes it not free. The
// default folder counts as free even with foreign content.
TEST_F(OrtFrei, OrdnerFreiNachInhalt) {
    struct Fall {
        const char* name;
        bool standardOrt;
        bool anlegen;                       // create the folder with the entries below
        std::vector<std::string> eintraege; // a trailing "/" makes a folder
        bool frei;
    } faelle[] = {
        {"gibt es nicht", false, false, {}, true},
        {"leer", false, true, {}, true},
        {"nur die marke", false, true, {".tovan-dienst"}, true},
        {"marke unter anderem", false, true, {".tovan-dienst", "fremd.txt", "sub/"}, true},
        {"versteckte datei", false, true, {".versteckt"}, false},
        {"andere datei", false, true, {"tovan-dienst.py"}, false},
        {"unterordner", false, true, {"sub/"}, false},
        {"standardordner mit fremdem inhalt", true, true, {"fremd.txt"}, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Ort ort;
        if (!f.standardOrt) ort.ordner = heim + "/daten";
        // Both folder choices are reused across cases, so each case starts from scratch.
        fs::remove_all(ort.ordner);
        if (f.anlegen) fs::create_directories(ort.ordner);
        for (const auto& e : f.eintraege) {
            if (e.back() == '/')
                fs::create_directory(ort.datei(e.substr(0, e.size() - 1)));
            else
                schreibe(ort.datei(e), "x");
        }
        EXPECT_EQ(ort.ordnerFrei(), f.frei);
    }
}

// A plain file where the folder should be is not free.
TEST_F(OrtFrei, EineDateiStattOrdnerIstNichtFrei) {
    Ort ort;
    ort.ordner = heim + "/daten";
    schreibe(ort.ordner, "x");
    EXPECT_FALSE(ort.ordnerFrei());
}

// Only a path that continues after the home folder with "/" is shortened. The home folder itself,
// a sibling name that merely starts with the same text, and the empty path stay as they are.
TEST_F(OrtWerte, KurzformNurInnerhalbDesHeimordners) {
    struct Fall {
        const char* pfad;
        const char* kurz;
    } faelle[] = {
        {"{heim}/x/y", "~/x/y"},      {"{heim}/", "~/"},
        {"{heim}", "{heim}"},         {"{heim}x/y", "{heim}x/y"},
        {"/etc/hosts", "/etc/hosts"}, {"", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(kurz(mitHeim(f.pfad)), mitHeim(f.kurz));
    }
}

// lesen trims whitespace on both ends, including the multi-byte kinds, and keeps inner spaces. It
// gives nothing for empty or all-whitespace content, a missing file, invalid UTF-8, or a folder.
TEST_F(Lesen, EinWertGetrimmtOderNichts) {
    struct Fall {
        const char* name;
        const char* inhalt; // nullptr: no file
        std::optional<std::string> wert;
    } faelle[] = {
        {"abc zwischen leerzeichen", "  abc \t\n", "abc"},
        {"innen bleibt", "a b\n", "a b"},
        {"unicode-leerraum", "\xE2\x80\x83tok\xE2\x80\xA8\xC2\xA0", "tok"},
        {"nur zeilenenden", "\n\n\n", std::nullopt},
        {"leer", "", std::nullopt},
        {"fehlt", nullptr, std::nullopt},
        {"ungueltiges utf8", "ab\xFF\n", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string pfad = heim + "/wert";
        fs::remove(pfad);
        if (f.inhalt) schreibe(pfad, f.inhalt);
        EXPECT_EQ(lesen(pfad), f.wert);
    }
    EXPECT_EQ(lesen(heim), std::nullopt); // a folder
}

TEST_F(Lesen, NurBisZurGrenzeEinerWertdatei) {
    // A one-value file holds a line; a file past the bound is no such file.
    const std::size_t grenze = OrtKonstanten::groessteWertdatei;
    // 64 KiB, measured on the raw file including its line end: grenze - 1 letters plus "\n" are
    // read, grenze letters plus "\n" are not.
    ASSERT_EQ(grenze, 64u * 1024);
    struct Fall {
        const char* name;
        std::string inhalt;
        bool gelesen;
    } faelle[] = {
        {"genau die grenze", std::string(grenze, 'a'), true},
        {"mit zeilenende an der grenze", std::string(grenze - 1, 'a') + "\n", true},
        {"ein byte zu viel", std::string(grenze + 1, 'a'), false},
        {"zeilenende zu viel", std::string(grenze, 'a') + "\n", false},
        {"ein megabyte", std::string(1 << 20, 'a'), false},
    };
    const std::string pfad = heim + "/wert";
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        schreibe(pfad, f.inhalt);
        const auto wert = lesen(pfad);
        EXPECT_EQ(wert.has_value(), f.gelesen);
        // A value read holds only letters, because the line end is trimmed.
        if (wert) EXPECT_EQ(*wert, std::string(wert->size(), 'a'));
    }
}

} // namespace

TEST_F(OrtGrenzen, BesitzKommtNachDenAnderenGrenzenUndNenntDieStelle) {
    // Another limit is reported first; then the unsafe spot on the way, short, with the folder.
    fs::create_directories(heim + "/offen/Tovan");
    ::chmod((heim + "/offen").c_str(), 0777);
    Ort ort;
    ort.ordner = heim + "/offen/Tovan";
    // A port violation is reported before the open parent.
    ort.portWunsch = 80;
    try {
        ort.pruefeGrenzen();
        ADD_FAILURE() << "no error";
    } catch (const Fehler& f) {
        EXPECT_EQ(f.description, L("dienst.port_nicht_erlaubt_1024", {"80"}));
    }
    ort.portWunsch.reset();
    // With the port fixed, both checks throw the same message, naming the folder and the open
    // parent, each shortened.
    for (const auto& pruefen : {&Ort::pruefeGrenzen, &Ort::pruefeBesitz}) {
        try {
            (ort.*pruefen)();
            ADD_FAILURE() << "no error";
        } catch (const Fehler& f) {
            EXPECT_EQ(f.description, L("dienst.ordner_nicht_sicher", {"~/offen/Tovan", "~/offen"}));
        }
    }
    ::chmod((heim + "/offen").c_str(), 0755);
    EXPECT_NO_THROW(ort.pruefeGrenzen());
}

TEST_F(OrtGrenzen, OffenerOrdnerWirdGeschlossen) {
    Ort ort;
    ort.ordner = heim + "/Tovan";
    EXPECT_FALSE(ort.ordnerOffen()); // not there yet
    fs::create_directories(ort.ordner);
    // Any group or other bit, with or without the sticky bit, makes the folder open. pruefeGrenzen
    // does not refuse the user's own open folder, and ordnerSchliessen leaves exactly owner read,
    // write and execute.
    for (const mode_t offen : {0777, 0770, 0707, 01777}) {
        SCOPED_TRACE(offen);
        ::chmod(ort.ordner.c_str(), offen);
        EXPECT_TRUE(ort.ordnerOffen());
        EXPECT_NO_THROW(ort.pruefeGrenzen()); // the user's own: closed by the set-up, not refused
        ort.ordnerSchliessen();
        EXPECT_FALSE(ort.ordnerOffen());
        EXPECT_EQ(fs::status(ort.ordner).permissions(), fs::perms::owner_all);
    }
    fs::remove(ort.ordner);
    // Closing a folder that no longer exists throws its short path followed by the system's text
    // for the error.
    try {
        ort.ordnerSchliessen();
        ADD_FAILURE() << "no error";
    } catch (const Fehler& f) {
        EXPECT_EQ(f.description, "~/Tovan: " + std::string(std::strerror(ENOENT)));
    }
}

// A missing file, empty content or whitespace only count as fehlt. One trimmed line without
// control characters is brauchbar. A control character, a second line, invalid UTF-8, or a
// symbolic link, even to a good file, makes it unbrauchbar.
TEST_F(OrtWerte, TokenDateiNachArt) {
    Ort ort;
    ort.ordner = heim + "/Tovan";
    const std::string datei = ort.datei("dashboard-token");
    using T = Ort::TokenDatei;
    EXPECT_EQ(ort.tokenDatei(), T::fehlt);
    struct Fall {
        const char* inhalt;
        T art;
    } faelle[] = {
        {"", T::fehlt},
        {" \n\n", T::fehlt},
        {"abc\n", T::brauchbar},
        {"a/b+c\n", T::brauchbar},
        {"a\x01"
         "b\n",
         T::unbrauchbar},
        {"a\nb\n", T::unbrauchbar},
        {"\xff\n", T::unbrauchbar},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.inhalt);
        schreibe(datei, f.inhalt);
        EXPECT_EQ(ort.tokenDatei(), f.art);
    }
    fs::remove(datei);
    schreibe(heim + "/gut", "abc\n");
    fs::create_symlink(heim + "/gut", datei);
    EXPECT_EQ(ort.tokenDatei(), T::unbrauchbar);
}
