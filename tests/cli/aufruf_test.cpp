/*
 * Tests how Aufruf parses command-line arguments. A table of cases either builds the expected
 * Aufruf by applying a lambda to a default one, or expects a thrown Fehler whose description
 * equals the localized message for a key and its arguments. A second test checks that every
 * command word is recognized after a switch. A third starts the bundled program as a child process
 * and checks that argument errors give status 2, empty standard output and exactly one prefixed
 * line on standard error. Messages are compared under a "C" language environment so the English
 * tables apply.
 */
#include "cli/aufruf.h"
#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "hilfe/kind.h"
#include "hilfe/umgebung.h"
#include "platform/bundle.h"
#include "platform/system.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Compares field by field rather than with one equality, so a failing case names the field that
// differs. Fields not listed here are not checked by the table test.
void vergleiche(const Aufruf& ist, const Aufruf& soll) {
    EXPECT_EQ(ist.befehl, soll.befehl);
    EXPECT_EQ(ist.ort.label, soll.ort.label);
    EXPECT_EQ(ist.ort.ordner, soll.ort.ordner);
    EXPECT_EQ(ist.ort.portWunsch, soll.ort.portWunsch);
    EXPECT_EQ(ist.ort.httpsPortWunsch, soll.ort.httpsPortWunsch);
    EXPECT_EQ(ist.ort.ohneTailscale, soll.ort.ohneTailscale);
    EXPECT_EQ(ist.trocken, soll.trocken);
    EXPECT_EQ(ist.ersetzen, soll.ersetzen);
    EXPECT_EQ(ist.fenster, soll.fenster);
    EXPECT_EQ(ist.fensterBeimStart, soll.fensterBeimStart);
    EXPECT_EQ(ist.png, soll.png);
    EXPECT_EQ(ist.farbe, soll.farbe);
}

// The base that a relative --ordner value is expected to be resolved against, as in the "--ordner
// relativ" case.
std::string arbeitsOrdner() {
    return std::filesystem::current_path().string();
}

// A case is a failure case exactly when fehlerKey is set. Then soll stays null and is never
// called; otherwise soll is applied to a default Aufruf to give the expected result.
struct Fall {
    const char* name;
    std::vector<std::string> argumente;
    // Success: turns a default Aufruf into the expected one.
    std::function<void(Aufruf&)> soll;
    // Failure: the message key and its arguments.
    const char* fehlerKey = nullptr;
    // Serves twice: as the arguments the expected message is formatted with, and as substrings the
    // finished text must contain.
    std::vector<std::string> fehlerArgumente = {};
};

// Twenty digits lie beyond the 19-digit range of a signed 64-bit integer, so the parser must
// reject the value as not a number instead of wrapping or clamping it.
const std::string zwanzigNeunen = "99999999999999999999";

} // namespace

TEST(Aufruf, ParsenNachAllenRegeln) {
    // English messages: the test binary's own tables, looked up with a neutral locale.
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    // Both are read once and captured by value in the --ordner cases, so the expectations follow
    // whatever home and working folder the test runs with.
    const std::string heim = System::heimOrdner();
    const std::string hier = arbeitsOrdner();

    // The cases fix these rules: repeating the same command is accepted, but two different command
    // words fail, even --hilfe with --help. An option refuses a following double-dash argument as
    // its value but takes a single-dash one such as "-h" or "-x". A number may carry one sign and
    // must fit int64, with no spaces, hex or non-ASCII digits. A -psn_ argument is skipped alone,
    // while -NS and -Apple arguments also swallow the next argument when there is one.
    const Fall faelle[] = {
        {"keine Argumente: Menüleiste mit Standard-Ort", {}, [](Aufruf&) {}},
        {"Label, Fenster, kein Befehl",
         {"--label", "de.kestrum.tovan.dienst.zwei", "--fenster"},
         [](Aufruf& a) {
             a.ort.label = "de.kestrum.tovan.dienst.zwei";
             a.fensterBeimStart = true;
         }},
        {"--status zweimal", {"--status", "--status"}, [](Aufruf& a) { a.befehl = "--status"; }},
        {"--status dann --link",
         {"--status", "--link"},
         nullptr,
         "dienst.nur_ein_befehl_einmal",
         {"--status", "--link"}},
        {"--hilfe dann --help",
         {"--hilfe", "--help"},
         nullptr,
         "dienst.nur_ein_befehl_einmal",
         {"--hilfe", "--help"}},
        {"--port am Ende", {"--port"}, nullptr, "dienst.braucht_einen_wert", {"--port"}},
        {"--port vor --trocken",
         {"--port", "--trocken"},
         nullptr,
         "dienst.braucht_einen_wert",
         {"--port"}},
        {"--label vor einem Befehl",
         {"--label", "--status"},
         nullptr,
         "dienst.braucht_einen_wert",
         {"--label"}},
        {"--png am Ende", {"--qr", "--png"}, nullptr, "dienst.braucht_einen_wert", {"--png"}},
        {"--port mit Buchstaben",
         {"--port", "abc"},
         nullptr,
         "dienst.keine_zahl",
         {"--port", "abc"}},
        {"--port +5", {"--port", "+5"}, [](Aufruf& a) { a.ort.portWunsch = 5; }},
        {"--port -1", {"--port", "-1"}, [](Aufruf& a) { a.ort.portWunsch = -1; }},
        {"--https-port -1", {"--https-port", "-1"}, [](Aufruf& a) { a.ort.httpsPortWunsch = -1; }},
        {"--https-port 8443",
         {"--https-port", "8443"},
         [](Aufruf& a) { a.ort.httpsPortWunsch = 8443; }},
        {"zwanzig Neunen",
         {"--port", zwanzigNeunen},
         nullptr,
         "dienst.keine_zahl",
         {"--port", zwanzigNeunen}},
        {"größte 64-Bit-Zahl",
         {"--port", "9223372036854775807"},
         [](Aufruf& a) { a.ort.portWunsch = INT64_MAX; }},
        {"kleinste 64-Bit-Zahl",
         {"--port", "-9223372036854775808"},
         [](Aufruf& a) { a.ort.portWunsch = INT64_MIN; }},
        {"eins über der größten",
         {"--https-port", "9223372036854775808"},
         nullptr,
         "dienst.keine_zahl",
         {"--https-port", "9223372036854775808"}},
        {"leerer Wert", {"--port", ""}, nullptr, "dienst.keine_zahl", {"--port", ""}},
        {"nur Plus", {"--port", "+"}, nullptr, "dienst.keine_zahl", {"--port", "+"}},
        {"Plus und Minus", {"--port", "+-5"}, nullptr, "dienst.keine_zahl", {"--port", "+-5"}},
        {"Leerzeichen davor", {"--port", " 5"}, nullptr, "dienst.keine_zahl", {"--port", " 5"}},
        {"Leerzeichen danach", {"--port", "5 "}, nullptr, "dienst.keine_zahl", {"--port", "5 "}},
        {"Hexadezimal", {"--port", "0x10"}, nullptr, "dienst.keine_zahl", {"--port", "0x10"}},
        {"arabisch-indische Ziffer",
         {"--port", "\xD9\xA3"},
         nullptr,
         "dienst.keine_zahl",
         {"--port", "\xD9\xA3"}},
        {"Port zweimal: der letzte gilt",
         {"--port", "5", "--port", "6"},
         [](Aufruf& a) { a.ort.portWunsch = 6; }},
        {"--png -h --qr",
         {"--png", "-h", "--qr"},
         [](Aufruf& a) {
             // Here "-h" is the value of --png, not the help command, so the command comes from
             // the later --qr.
             a.png = "-h";
             a.befehl = "--qr";
         }},
        {"--label -x: einfacher Strich ist ein Wert",
         {"--label", "-x"},
         [](Aufruf& a) { a.ort.label = "-x"; }},
        {"-psn_ allein", {"-psn_0_12345"}, [](Aufruf&) {}},
        {"-psn_ nimmt nichts mit",
         {"-psn_0_1", "--status"},
         [](Aufruf& a) { a.befehl = "--status"; }},
        {"-NS mit Wert",
         {"-NSDocumentRevisionsDebugMode", "YES", "--link"},
         [](Aufruf& a) { a.befehl = "--link"; }},
        {"-NS nimmt das folgende Argument mit, auch einen Befehl",
         {"-NSFoo", "--status"},
         [](Aufruf&) {}},
        {"-NS als letztes Argument", {"--link", "-NSFoo"}, [](Aufruf& a) { a.befehl = "--link"; }},
        {"-Apple mit Wert",
         {"-AppleLanguages", "(de)", "--trocken"},
         [](Aufruf& a) { a.trocken = true; }},
        {"-Apple als letztes Argument",
         {"--status", "-AppleLanguages"},
         [](Aufruf& a) { a.befehl = "--status"; }},
        {"großes P", {"--Port", "5"}, nullptr, "dienst.unbekannt_hilfe_hilfe", {"--Port"}},
        {"Wort ohne Striche", {"status"}, nullptr, "dienst.unbekannt_hilfe_hilfe", {"status"}},
        {"unbekannter einfacher Strich", {"-x"}, nullptr, "dienst.unbekannt_hilfe_hilfe", {"-x"}},
        {"der erste Fehler zählt",
         {"--gibt-es-nicht", "--status", "--link"},
         nullptr,
         "dienst.unbekannt_hilfe_hilfe",
         {"--gibt-es-nicht"}},
        {"--ordner ~/x", {"--ordner", "~/x"}, [heim](Aufruf& a) { a.ort.ordner = heim + "/x"; }},
        {"--ordner ~", {"--ordner", "~"}, [heim](Aufruf& a) { a.ort.ordner = heim; }},
        {"--ordner relativ",
         {"--ordner", "rel/y"},
         [hier](Aufruf& a) { a.ort.ordner = hier + "/rel/y"; }},
        {"--ordner mit Punkten und Schrägstrich am Ende",
         {"--ordner", "/tmp/a/./b/../c/"},
         [](Aufruf& a) { a.ort.ordner = "/tmp/a/c"; }},
        {"--farbe dann --ohne-farbe",
         {"--farbe", "--ohne-farbe"},
         [](Aufruf& a) { a.farbe = false; }},
        {"--ohne-farbe dann --farbe",
         {"--ohne-farbe", "--farbe"},
         [](Aufruf& a) { a.farbe = true; }},
        {"alle Schalter, Befehl in der Mitte",
         {"--trocken", "--ersetzen", "--einrichten", "--ohne-fenster", "--ohne-tailscale"},
         [](Aufruf& a) {
             // --einrichten sits between switches, showing that position does not matter.
             // --ohne-fenster clears fenster, and --ohne-tailscale lands in ort rather than in the
             // Aufruf itself.
             a.befehl = "--einrichten";
             a.trocken = true;
             a.ersetzen = true;
             a.fenster = false;
             a.ort.ohneTailscale = true;
         }},
    };

    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        // For a failure case, constructing the Aufruf must throw Fehler. Reaching the next line
        // means parsing succeeded, and any other exception type escapes the loop and fails the
        // whole test.
        if (f.fehlerKey) {
            try {
                Aufruf a(f.argumente);
                ADD_FAILURE() << "no error";
            } catch (const Fehler& fehler) {
                // Converts the expected strings to LArg so that L formats the expected text
                // exactly as the message tables do.
                std::vector<LArg> args(f.fehlerArgumente.begin(), f.fehlerArgumente.end());
                EXPECT_EQ(fehler.description, L(f.fehlerKey, args));
                // The finished text carries the arguments, not the bare key.
                EXPECT_NE(fehler.description, f.fehlerKey);
                // Each argument must appear verbatim, e.g. both "--port" and "abc" for "--port mit
                // Buchstaben".
                for (const std::string& arg : f.fehlerArgumente)
                    EXPECT_NE(fehler.description.find(arg), std::string::npos) << arg;
            }
        } else {
            // Builds the expected value from a default Aufruf, so each case states only what
            // differs from the defaults.
            Aufruf soll;
            f.soll(soll);
            try {
                // Parsing happens in the constructor. The catch turns an unexpected Fehler into a
                // named failure instead of ending the loop early.
                vergleiche(Aufruf(f.argumente), soll);
            } catch (const Fehler& fehler) {
                ADD_FAILURE() << "unexpected error: " << fehler.description;
            }
        }
    }
}

TEST(Aufruf, JedesBefehlswortWirdErkannt) {
    for (const std::string& wort :
         {"--pruefen", "--einrichten", "--link", "--qr", "--status", "--entfernen", "--hilfe",
          "--help", "-h", "--version", "--selbsttest", "--fensterbild"}) {
        SCOPED_TRACE(wort);
        // Each word follows --trocken, so a switch before the command does not hide it. The field
        // keeps the word as typed, so --help and -h are not folded into --hilfe.
        EXPECT_EQ(Aufruf({"--trocken", wort}).befehl, wort);
    }
}

// The entry point as a user meets it: the bundled executable in a child process.
TEST(AufrufProgramm, ArgumentfehlerEineZeileAufStderrStatus2) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    // The resolved path of the built program, whose bundle resources supply the expected message
    // texts.
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const std::string ressourcen = Bundle::fuer(programm).ressourcen;
    struct {
        std::vector<std::string> argumente;
        const char* key;
        std::vector<LArg> werte;
    } faelle[] = {
        {{"--status", "--link"}, "dienst.nur_ein_befehl_einmal", {"--status", "--link"}},
        {{"--port"}, "dienst.braucht_einen_wert", {"--port"}},
        {{"--https-port", "x1"}, "dienst.keine_zahl", {"--https-port", "x1"}},
        {{"--Port"}, "dienst.unbekannt_hilfe_hilfe", {"--Port"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.argumente.front());
        // The child gets the same "C" language environment, so its messages come from the same
        // table used for the expectation.
        auto ergebnis = starte(programm, f.argumente, sprachUmgebung("C"));
        EXPECT_EQ(ergebnis.status, 2);
        EXPECT_EQ(ergebnis.aus, "");
        EXPECT_EQ(ergebnis.fehler,
                  "Tovan-Dienst: " + Meldungen::nachschlagen(ressourcen, f.key, f.werte) + "\n");
        // Guards against extra output lines, such as a usage dump after the error.
        EXPECT_EQ(std::count(ergebnis.fehler.begin(), ergebnis.fehler.end(), '\n'), 1);
    }
}
