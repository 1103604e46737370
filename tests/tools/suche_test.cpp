/*
 * Tests Suche: the check for developer tools, the choice of a python3 interpreter, the folder list
 * used to look up programs, finding an executable, and reading a version line. TOVAN_DIENST_WURZEL
 * moves fixed system paths below a temporary root, and the tests put small shell scripts there at
 * the paths of xcode-select and python3. UmgebungFuerTest sets or clears a variable for one scope,
 * so each case sees its own PATH, HOME and root.
 */
#include "tools/suche.h"

#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes a script with the given rights (executable unless told otherwise).
void skript(const std::string& pfad, const std::string& inhalt, mode_t modus = 0755) {
    // chmod runs after writing, and chmod is not affected by the umask, so the mode is exact.
    schreibe(pfad, inhalt);
    ::chmod(pfad.c_str(), modus);
}

// The exact argument that the interpreter script checks for; Suche must pass this text after -c to
// get the version.
constexpr const char* versionSkript = "import sys;print('%d.%d.%d' % sys.version_info[:3])";

// An interpreter stand-in: answers the version query with `version` and leaves a marker file
// `lief` beside the root when it ran; any other arguments fail.
std::string pythonErsatz(const std::string& version, const std::string& marker) {
    // The script exits 9 unless it gets -c followed by exactly versionSkript. It touches the
    // marker before printing the version, so the marker shows that it ran.
    return "#!/bin/sh\n"
           "[ \"$1\" = -c ] && [ \"$2\" = \"" +
           std::string(versionSkript) +
           "\" ] || exit 9\n"
           "touch '" +
           marker + "'\necho " + version + "\n";
}

} // namespace

TEST(Suche, EntwicklerwerkzeugeNurWennDerGenanntePfadExistiert) {
    struct Fall {
        const char* name;
        std::optional<std::string> skript; // with @ for the root
        bool erwartet;
    } faelle[] = {
        {"fehlt", std::nullopt, false},
        {"vorhanden", "echo @/Library/Developer/CommandLineTools", true},
        {"pfad fehlt", "echo @/Library/Developer/Nirgends", false},
        {"fehlschlag", "echo @/Library/Developer/CommandLineTools; exit 2", false},
        {"pfad nur auf dem fehlerstrom", "echo @/Library/Developer/CommandLineTools >&2", false},
        {"leerraum um den pfad", "printf '  @/Library/Developer/CommandLineTools \\n\\n'", true},
        {"falsches argument",
         "[ \"$1\" = -p ] || exit 1; echo @/Library/Developer/CommandLineTools", true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        TempOrdner wurzel;
        UmgebungFuerTest v("TOVAN_DIENST_WURZEL", wurzel.pfad());
        fs::create_directories(wurzel.pfad() + "/Library/Developer/CommandLineTools");
        if (f.skript) {
            std::string s = *f.skript;
            // Each @ is replaced by the root path, and the search starts again from the beginning
            // after every replacement.
            for (auto at = s.find('@'); at != std::string::npos; at = s.find('@'))
                s.replace(at, 1, wurzel.pfad());
            skript(wurzel.pfad() + "/usr/bin/xcode-select", "#!/bin/sh\n" + s + "\n");
        }
        // The tools count only when xcode-select exits 0 and its trimmed standard output is an
        // existing path. The last case shows that it is called with -p.
        EXPECT_EQ(Suche::entwicklerwerkzeuge(), f.erwartet);
    }
}

TEST(Suche, PythonWaehltDenErstenPassendenKandidaten) {
    // Candidates: "" absent, "FEHLER" exits 1, "NOEXEC:v" not executable, else the version.
    struct Fall {
        const char* name;
        bool werkzeuge;
        std::string system, homebrew, lokal;
        std::optional<std::string> pfad; // below the root
        std::string version;
        bool passt;
        bool systemLief;
    } faelle[] = {
        {"ohne werkzeuge", false, "3.11.2", "3.12.1", "", "/opt/homebrew/bin/python3", "3.12.1",
         true, false},
        {"system 3.9 vor homebrew 3.12", true, "3.9.6", "3.12.1", "", "/usr/bin/python3", "3.9.6",
         true, true},
        {"nur 3.8", false, "", "", "3.8.10", "/usr/local/bin/python3", "3.8.10", false, false},
        {"zwei alte", false, "", "3.8.1", "3.7.0", "/opt/homebrew/bin/python3", "3.8.1", false,
         false},
        {"altes system dann passend", true, "3.8.2", "3.12.0", "", "/opt/homebrew/bin/python3",
         "3.12.0", true, true},
        {"3.10 ist neuer als 3.9", false, "", "", "3.10.14", "/usr/local/bin/python3", "3.10.14",
         true, false},
        {"nur eine zahl", false, "", "", "3", "/usr/local/bin/python3", "3", false, false},
        {"4.0", false, "", "4.0", "", "/opt/homebrew/bin/python3", "4.0", true, false},
        // Pieces that are not whole numbers are left out, empty ones dropped.
        {"3.x.9", false, "", "", "3.x.9", "/usr/local/bin/python3", "3.x.9", true, false},
        {"3..10", false, "", "", "3..10", "/usr/local/bin/python3", "3..10", true, false},
        {"3.9rc1", false, "", "", "3.9rc1", "/usr/local/bin/python3", "3.9rc1", false, false},
        {"2.9.9", false, "", "", "2.9.9", "/usr/local/bin/python3", "2.9.9", false, false},
        {"fehlschlag wird uebersprungen", false, "", "FEHLER", "3.11.0", "/usr/local/bin/python3",
         "3.11.0", true, false},
        {"nicht ausfuehrbar", false, "", "NOEXEC:3.12.0", "3.9.0", "/usr/local/bin/python3",
         "3.9.0", true, false},
        {"keiner", false, "", "FEHLER", "", std::nullopt, "", false, false},
    };
    // Candidates: /usr/bin only when the tools are present, then /opt/homebrew/bin, then
    // /usr/local/bin. The first version of at least 3.9 wins; if none passes, the first one that
    // answered is returned with passt false, as in the case with two old ones.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        TempOrdner wurzel;
        UmgebungFuerTest v("TOVAN_DIENST_WURZEL", wurzel.pfad());
        const std::string marker = wurzel.pfad() + "/lief-system";
        if (f.werkzeuge) {
            fs::create_directories(wurzel.pfad() + "/Library/Developer/CommandLineTools");
            skript(wurzel.pfad() + "/usr/bin/xcode-select",
                   "#!/bin/sh\necho " + wurzel.pfad() + "/Library/Developer/CommandLineTools\n");
        }
        auto lege = [&](const std::string& pfad, const std::string& art, const std::string& mark) {
            if (art.empty()) return;
            // This one prints a passing version but exits 1, so its output must be ignored.
            if (art == "FEHLER")
                skript(wurzel.pfad() + pfad, "#!/bin/sh\necho 3.12.0\nexit 1\n");
            else if (art.rfind("NOEXEC:", 0) == 0)
                skript(wurzel.pfad() + pfad, pythonErsatz(art.substr(7), mark), 0644);
            else
                skript(wurzel.pfad() + pfad, pythonErsatz(art, mark));
        };
        lege("/usr/bin/python3", f.system, marker);
        lege("/opt/homebrew/bin/python3", f.homebrew, wurzel.pfad() + "/lief-homebrew");
        lege("/usr/local/bin/python3", f.lokal, wurzel.pfad() + "/lief-lokal");

        auto p = Suche::python();
        if (!f.pfad) {
            EXPECT_FALSE(p);
        } else {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->pfad, wurzel.pfad() + *f.pfad);
            EXPECT_EQ(p->version, f.version);
            // Versions compare by their whole-number pieces: 3.x.9 becomes 3.9 and passes, 3.10
            // beats 3.9, and 3.9rc1 leaves only 3, which fails like a single number.
            EXPECT_EQ(p->passt, f.passt);
        }
        // With no tools the script at /usr/bin is never run, even where one exists, so its marker
        // stays absent.
        EXPECT_EQ(Dateien::existiert(marker), f.systemLief);
    }
}

TEST(Suche, PfadOrdnerHaengtDieFestenOrdnerOhneWiederholungAn) {
    UmgebungFuerTest ohneWurzel("TOVAN_DIENST_WURZEL", std::nullopt);
    UmgebungFuerTest heim("HOME", "/h");
    {
        UmgebungFuerTest pfad("PATH", "/usr/local/bin::/usr/bin");
        // PATH entries come first in their order, with the empty entry dropped. Fixed folders
        // already listed are not repeated, and the rest follow in their fixed order.
        EXPECT_EQ(Suche::pfadOrdner(),
                  (std::vector<std::string>{"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin",
                                            "/h/.local/bin", "/h/.claude/local",
                                            "/h/.npm-global/bin", "/h/bin", "/bin"}));
    }
    {
        UmgebungFuerTest pfad("PATH", std::nullopt);
        // Without PATH the list is only the fixed folders, with HOME put into the home-based ones.
        EXPECT_EQ(Suche::pfadOrdner(),
                  (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/h/.local/bin",
                                            "/h/.claude/local", "/h/.npm-global/bin", "/h/bin",
                                            "/usr/bin", "/bin"}));
    }
    TempOrdner wurzel;
    UmgebungFuerTest mitWurzel("TOVAN_DIENST_WURZEL", wurzel.pfad());
    UmgebungFuerTest pfad("PATH", "/x:/x/:/x");
    const std::string w = wurzel.pfad();
    // Duplicates are compared as exact strings, so /x/ stays next to /x. With a root set, the
    // system folders move below it, but the home-based ones do not.
    EXPECT_EQ(Suche::pfadOrdner(),
              (std::vector<std::string>{"/x", "/x/", w + "/opt/homebrew/bin", w + "/usr/local/bin",
                                        "/h/.local/bin", "/h/.claude/local", "/h/.npm-global/bin",
                                        "/h/bin", w + "/usr/bin", w + "/bin"}));
}

TEST(Suche, RelativeUndLeerePfadEintraegeZaehlenNicht) {
    UmgebungFuerTest ohneWurzel("TOVAN_DIENST_WURZEL", std::nullopt);
    UmgebungFuerTest heim("HOME", "/h");
    const std::vector<std::string> fest = {
        "/opt/homebrew/bin",  "/usr/local/bin", "/h/.local/bin", "/h/.claude/local",
        "/h/.npm-global/bin", "/h/bin",         "/usr/bin",      "/bin"};
    // Relative, tilde-prefixed and empty entries are all dropped, leaving just the fixed list.
    for (const char* p : {".", ".:", ":.", "bin", "./bin:..", "~/bin", ":::", ""}) {
        SCOPED_TRACE(p);
        UmgebungFuerTest pfad("PATH", p);
        EXPECT_EQ(Suche::pfadOrdner(), fest);
    }
    UmgebungFuerTest pfad("PATH", ".:/x:bin:/usr/bin:");
    auto erwartet = fest;
    erwartet.erase(erwartet.begin() + 6); // /usr/bin keeps its PATH position
    erwartet.insert(erwartet.begin(), {"/x", "/usr/bin"});
    EXPECT_EQ(Suche::pfadOrdner(), erwartet);

    // A program in the current folder is not found through "." in PATH.
    TempOrdner t;
    skript(t.pfad() + "/werkzeug-im-ordner", "#!/bin/sh\n");
    const auto vorher = fs::current_path();
    fs::current_path(t.pfad());
    UmgebungFuerTest punkt("PATH", ".");
    // With no folder list given, finde searches the PATH-based folders, from which "." was
    // dropped, so the file in the current folder is not found.
    EXPECT_EQ(Suche::finde("werkzeug-im-ordner"), std::nullopt);
    fs::current_path(vorher);
}

TEST(Suche, FindeNimmtDieErsteAusfuehrbareDatei) {
    TempOrdner t;
    const std::string a = t.pfad() + "/a", b = t.pfad() + "/b", c = t.pfad() + "/c";
    skript(a + "/werkzeug", "#!/bin/sh\n", 0644); // not executable
    fs::create_directories(b + "/werkzeug");      // a folder
    skript(c + "/werkzeug", "#!/bin/sh\n");
    // A non-executable file and a folder with the name are skipped. A trailing slash on the folder
    // does not double the slash in the result.
    EXPECT_EQ(Suche::finde("werkzeug", std::vector<std::string>{a, b, c + "/"}), c + "/werkzeug");
    EXPECT_FALSE(Suche::finde("werkzeug", std::vector<std::string>{a, b}));
    EXPECT_FALSE(Suche::finde("werkzeug", std::vector<std::string>{}));

    UmgebungFuerTest pfad("PATH", a + ":" + c);
    // With no list given, the search follows PATH, so the non-executable copy in a is passed over
    // in favour of c.
    EXPECT_EQ(Suche::finde("werkzeug"), c + "/werkzeug");
    EXPECT_FALSE(Suche::finde("gibt-es-nirgends-werkzeug"));
}

TEST(Suche, VersionIstDieErsteNichtLeereZeile) {
    TempOrdner t;
    struct Fall {
        const char* name;
        std::string skript;
        std::string erwartet;
    } faelle[] = {
        {"erste zeile", "echo; echo \"werkzeug $1\"; echo zweite", "werkzeug --version"},
        {"nur fehlerstrom", "echo 'werkzeug 1.0' >&2", ""},
        {"fehlschlag", "echo 'werkzeug 1.0'; exit 1", ""},
        {"keine ausgabe", "true", ""},
        {"crlf", "printf 'v2\\r\\nweiter\\r\\n'", "v2"},
        {"unicode-zeilentrenner", "printf 'v3\\342\\200\\250weiter'", "v3"},
        {"naechste zeile", "printf 'v4\\302\\205weiter'", "v4"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string programm = t.pfad() + "/werkzeug";
        skript(programm, "#!/bin/sh\n" + f.skript + "\n");
        // version returns the first non-empty line of standard output, or empty for a nonzero
        // exit, output only on the error stream, or no output. A carriage return, a Unicode line
        // separator and the next-line character also end the line.
        EXPECT_EQ(Suche::version(programm, {"--version"}), f.erwartet);
    }
    // A program that does not exist also gives an empty version.
    EXPECT_EQ(Suche::version(t.pfad() + "/fehlt", {"--version"}), "");
}
