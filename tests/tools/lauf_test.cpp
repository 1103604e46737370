/*
 * Exercises ausfuehren, which runs a program under a time limit and returns a Lauf with its code,
 * trimmed standard and error output and whether the limit ran out. Most cases go through sh, which
 * wraps a script in /bin/sh -c. Durations are taken on a steady clock, so the limit, the grace
 * second before SIGKILL and the drain time are checked from both sides. Optional live and abort
 * callbacks are checked for the text they receive and for the thread they run on. Later tests
 * cover the quoting of befehlText, the piecewise decoding of Puffer, and that repeated runs leave
 * no descriptors open.
 */
#include "platform/text.h"
#include "tools/lauf.h"

#include "hilfe/umgebung.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Uhr = std::chrono::steady_clock;

// Elapsed time as fractional seconds, so it can be compared directly with bounds such as 0.95.
double sekundenSeit(Uhr::time_point start) {
    return std::chrono::duration<double>(Uhr::now() - start).count();
}

// The defaults give ten seconds, an empty optional for the environment (the caller's is inherited)
// and no live or abort callback.
Lauf sh(const std::string& skript, double zeit = 10, const std::optional<Umgebung>& umgebung = {},
        const std::function<void(const std::string&)>& live = nullptr,
        const std::function<bool(const std::string&)>& abbruch = nullptr) {
    return ausfuehren("/bin/sh", {"-c", skript}, zeit, umgebung, live, abbruch);
}

// Number of open descriptors of this process (looked at up to a fixed bound).
int offeneDeskriptoren() {
    // Descriptors at or above this bound are not counted, so an open one up there is not seen.
    constexpr int hoechsterDeskriptor = 4096;
    int n = 0;
    // F_GETFD succeeds only on an open descriptor and returns -1 for a closed one.
    for (int fd = 0; fd < hoechsterDeskriptor; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

} // namespace

TEST(Lauf, FehlerAusgabeUndStatusEinesSofortEndendenProgramms) {
    // Only the error stream gets text and the exit status is 3; the trailing newline is trimmed,
    // and alles() is just the error output.
    Lauf l = sh("echo x >&2; exit 3");
    EXPECT_EQ(l.code, 3);
    EXPECT_EQ(l.ausgabe, "");
    EXPECT_EQ(l.fehlerAusgabe, "x");
    EXPECT_FALSE(l.zeitUm);
    EXPECT_EQ(l.alles(), "x");
}

TEST(Lauf, AllesVerbindetNurNichtLeereStroeme) {
    // Two non-empty streams are joined by one newline, and an empty stream adds neither text nor
    // separator.
    EXPECT_EQ(sh("echo a; echo b >&2").alles(), "a\nb");
    EXPECT_EQ(sh("echo a").alles(), "a");
    EXPECT_EQ(sh("true").alles(), "");
}

TEST(Lauf, FehlendesProgrammGibtSofortMinusEins) {
    const auto start = Uhr::now();
    // A path that cannot be started gives code -1 and an error text within a second, not after the
    // ten-second limit.
    Lauf l = ausfuehren("/gibt/es/nicht", {"x"}, 10);
    EXPECT_LT(sekundenSeit(start), 1.0);
    EXPECT_EQ(l.code, -1);
    EXPECT_FALSE(l.fehlerAusgabe.empty());
    EXPECT_EQ(l.ausgabe, "");
    EXPECT_FALSE(l.zeitUm);
}

TEST(Lauf, ZeitlimitBeendetMitSigterm) {
    const auto start = Uhr::now();
    // When the limit ends the child, code holds the signal number rather than an exit status.
    Lauf l = ausfuehren("/bin/sleep", {"10"}, 1);
    const double dauer = sekundenSeit(start);
    // The lower bound shows that the child was not stopped before its one second was up.
    EXPECT_GE(dauer, 0.95);
    EXPECT_LT(dauer, 4.0);
    EXPECT_TRUE(l.zeitUm);
    EXPECT_EQ(l.code, SIGTERM);
}

TEST(Lauf, IgnorierterTerminateWirdEineSekundeSpaeterGetoetet) {
    const auto start = Uhr::now();
    // exec: the ignored SIGTERM is inherited by sleep, and no shell is left holding the pipes.
    Lauf l = sh("trap '' TERM; exec sleep 10", 1);
    const double dauer = sekundenSeit(start);
    // One second of limit plus one grace second before SIGKILL gives about two seconds.
    EXPECT_GE(dauer, 1.9);
    EXPECT_LT(dauer, 5.0);
    EXPECT_TRUE(l.zeitUm);
    EXPECT_EQ(l.code, SIGKILL);
}

TEST(Lauf, ZeitNullStopptBeimErstenBlick) {
    const auto start = Uhr::now();
    // A zero limit still starts the child and then stops it on the first check, with SIGTERM and
    // zeitUm set.
    Lauf l = ausfuehren("/bin/sleep", {"10"}, 0);
    EXPECT_LT(sekundenSeit(start), 3.0);
    EXPECT_TRUE(l.zeitUm);
    EXPECT_EQ(l.code, SIGTERM);
}

TEST(Lauf, AbbruchBeiEinemWortStopptOhneZeitUm) {
    const auto start = Uhr::now();
    std::vector<std::string> gesehen;
    // The abort test gets the text seen so far and says yes once BEREIT appears. The child is then
    // stopped with SIGTERM, and zeitUm stays false because the 30-second limit was never reached.
    Lauf l = sh("echo anfang; sleep 0.3; echo >&2 BEREIT; exec sleep 20", 30, {}, nullptr,
                [&](const std::string& text) {
                    gesehen.push_back(text);
                    return text.find("BEREIT") != std::string::npos;
                });
    EXPECT_LT(sekundenSeit(start), 5.0);
    EXPECT_FALSE(l.zeitUm);
    EXPECT_EQ(l.code, SIGTERM);
    // Each stored stream is trimmed, so it holds just its word.
    EXPECT_EQ(l.ausgabe, "anfang");
    EXPECT_EQ(l.fehlerAusgabe, "BEREIT");
    ASSERT_FALSE(gesehen.empty());
    EXPECT_EQ(gesehen.back(), "anfang\nBEREIT\n"); // standard output first, no separator
}

TEST(Lauf, UmgebungErsetztDieDesAufrufers) {
    // A given Umgebung replaces the whole environment, so env prints exactly the one variable
    // passed.
    Lauf l = ausfuehren("/usr/bin/env", {}, 10, Umgebung{{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.ausgabe, "PATH=/usr/bin:/bin");

    // Without an Umgebung the child inherits the caller's environment, here a variable that is set
    // only for this scope.
    UmgebungFuerTest variable("TOVAN_LAUF_GEERBT", "ja");
    Lauf geerbt = sh("echo \"$TOVAN_LAUF_GEERBT\"");
    EXPECT_EQ(geerbt.ausgabe, "ja");
}

TEST(Lauf, AusgabeWirdAnBeidenEndenGetrimmt) {
    // Spaces, tabs, carriage returns and newlines are trimmed at both ends, while inner newlines
    // stay.
    EXPECT_EQ(sh("printf 'a\\r\\n'").ausgabe, "a");
    EXPECT_EQ(sh("printf '\\n  zwei\\nzeilen \\t\\n'").ausgabe, "zwei\nzeilen");
}

TEST(Lauf, GeteiltesZeichenKommtLiveErsetztAberImErgebnisGanz) {
    std::mutex m;
    std::vector<std::string> stuecke;
    // "ä" is C3 A4; the two bytes arrive as two pieces.
    Lauf l = sh("printf '\\303'; sleep 0.3; printf '\\244'", 10, {}, [&](const std::string& s) {
        std::lock_guard<std::mutex> sperre(m);
        stuecke.push_back(s);
    });
    // The stored output is decoded from all bytes together, so the split character comes out
    // whole.
    EXPECT_EQ(l.ausgabe, "\xC3\xA4");
    // Live, each byte is decoded on its own piece and, being incomplete alone, is replaced there.
    EXPECT_EQ(stuecke, (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

TEST(Lauf, UngueltigesUtf8BleibtErsetztImErgebnis) {
    // Here the invalid byte stays replaced in the stored output as well, not only in live pieces.
    Lauf l = sh("printf 'a\\377b'");
    EXPECT_EQ(l.ausgabe, "a\xEF\xBF\xBD"
                         "b");
}

TEST(Lauf, StandardeingabeIstLeer) {
    // cat would wait for input on an inherited terminal or pipe.
    Lauf l = ausfuehren("/bin/cat", {}, 5);
    EXPECT_FALSE(l.zeitUm);
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.ausgabe, "");
}

TEST(Lauf, EnkelDerDieStroemeHaeltHaeltNichtAuf) {
    const auto start = Uhr::now();
    // The backgrounded sleep inherits both pipes and holds them for 30 seconds. The run still
    // returns once the shell has ended and the drain time is over, between 1.4 and 4 seconds here.
    Lauf l = sh("sleep 30 & echo $!; echo hi");
    const double dauer = sekundenSeit(start);
    EXPECT_GE(dauer, 1.4);
    EXPECT_LT(dauer, 4.0);
    EXPECT_EQ(l.code, 0);
    EXPECT_FALSE(l.zeitUm);
    const auto zeilenende = l.ausgabe.find('\n');
    ASSERT_NE(zeilenende, std::string::npos);
    EXPECT_EQ(l.ausgabe.substr(zeilenende + 1), "hi");
    // The first line is the grandchild's pid, which is then killed so that it does not outlive the
    // test.
    const pid_t enkel = std::stoi(l.ausgabe.substr(0, zeilenende));
    ASSERT_GT(enkel, 1);
    ::kill(enkel, SIGKILL);
}

TEST(Lauf, GrosseAusgabeKommtVollstaendigAn) {
    // More than a pipe holds: the child only ends when the output is read meanwhile.
    Lauf l = sh("i=0; while [ $i -lt 20000 ]; do echo 0123456789abcdef; i=$((i+1)); done");
    EXPECT_EQ(l.code, 0);
    // 20000 lines of 16 characters plus a newline, less the trimmed final newline: 339999 bytes.
    EXPECT_EQ(l.ausgabe.size(), 20000u * 17 - 1);
}

TEST(Lauf, StoppFolgeUndZeitUm) {
    struct Fall {
        const char* name;
        std::string skript;
        double zeit;
        std::string wort;   // the abort test says yes once the output holds it ("" at once)
        int verzoegerungMs; // how long each abort test takes
        int code;
        bool zeitUm;
        double mindestens, hoechstens;
    } faelle[] = {
        // The abort test stops a child that ignores SIGTERM: killed after the grace second,
        // and the time limit was not reached.
        {"abbruch, terminate ignoriert", "trap '' TERM; echo BEREIT; exec sleep 10", 30, "BEREIT",
         0, SIGKILL, false, 0.95, 5.0},
        // An abort test that takes longer than the whole limit: the deadline has passed by the
        // time the child is stopped.
        {"abbruch nach der frist", "exec sleep 10", 0.2, "", 400, SIGTERM, true, 0.35, 3.0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Sleeping inside the callback holds up the loop that calls it. This is how the second
        // case passes its 0.2-second deadline before the child is stopped.
        auto abbruch = [&](const std::string& text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(f.verzoegerungMs));
            return text.find(f.wort) != std::string::npos;
        };
        const auto start = Uhr::now();
        Lauf l = sh(f.skript, f.zeit, {}, nullptr, abbruch);
        const double dauer = sekundenSeit(start);
        EXPECT_EQ(l.code, f.code);
        EXPECT_EQ(l.zeitUm, f.zeitUm);
        EXPECT_GE(dauer, f.mindestens);
        EXPECT_LT(dauer, f.hoechstens);
    }
}

TEST(Lauf, LiveUndAbbruchLaufenAufDemAufrufendenFaden) {
    const auto hier = std::this_thread::get_id();
    std::vector<std::thread::id> liveFaeden, abbruchFaeden;
    // Two bursts of output, 0.3 seconds apart, make sure that both callbacks are called at least
    // once.
    Lauf l = sh(
        "echo a; echo b >&2; sleep 0.3; echo c", 10, {},
        [&](const std::string&) { liveFaeden.push_back(std::this_thread::get_id()); },
        [&](const std::string&) {
            abbruchFaeden.push_back(std::this_thread::get_id());
            return false;
        });
    // The b written to the error stream does not show up in ausgabe.
    EXPECT_EQ(l.ausgabe, "a\nc");
    ASSERT_FALSE(liveFaeden.empty());
    ASSERT_FALSE(abbruchFaeden.empty());
    for (auto id : liveFaeden)
        EXPECT_EQ(id, hier);
    for (auto id : abbruchFaeden)
        EXPECT_EQ(id, hier);
}

TEST(Lauf, SpaeteAusgabeEinesEnkelsWirdNochGelesen) {
    // The shell ends at once; a process it left behind writes half a second later and then
    // closes the streams, well within the drain time.
    const auto start = Uhr::now();
    Lauf l = sh("(sleep 0.5; echo spaet; echo auch >&2) & echo frueh");
    // Well under the 1.4-second minimum seen when a grandchild holds the streams, because here
    // they close after half a second.
    EXPECT_LT(sekundenSeit(start), 1.4);
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.ausgabe, "frueh\nspaet");
    EXPECT_EQ(l.fehlerAusgabe, "auch");
}

TEST(Lauf, KeineDeskriptorenBleibenOffen) {
    // Counted before the loop, so descriptors that the test runner already holds cancel out.
    const int vorher = offeneDeskriptoren();
    for (int i = 0; i < 200; ++i) {
        // The four kinds cover a normal run, a failed start, an environment with both callbacks,
        // and a zero limit that stops the child.
        switch (i % 4) {
        case 0:
            ausfuehren("/bin/echo", {"x"}, 5);
            break;
        case 1:
            ausfuehren("/gibt/es/nicht", {}, 5);
            break;
        case 2:
            sh(
                "echo a; echo b >&2; exit 3", 5, Umgebung{{"PATH", "/bin:/usr/bin"}},
                [](const std::string&) {}, [](const std::string&) { return false; });
            break;
        default:
            ausfuehren("/bin/sleep", {"5"}, 0);
            break;
        }
    }
    EXPECT_EQ(offeneDeskriptoren(), vorher);
}

// Arguments made of letters, digits, non-ASCII bytes and -_./:=@%+, stay bare, and anything else
// is put in single quotes. An inner quote becomes '\'' and an empty argument leaves only its
// separating space, as in "/bin/echo  x".
TEST(BefehlText, QuotetNurWoNoetig) {
    struct Fall {
        std::string programm;
        std::vector<std::string> argumente;
        std::string erwartet;
    } faelle[] = {
        {"/bin/launchctl",
         {"print", "gui/501/de.kestrum.tovan.dienst"},
         "/bin/launchctl print gui/501/de.kestrum.tovan.dienst"},
        {"/bin/echo", {"a'b"}, "/bin/echo 'a'\\''b'"},
        {"/bin/echo", {"zwei worte"}, "/bin/echo 'zwei worte'"},
        {"/bin/echo",
         {"Gr\xC3\xBC\xC3\x9F"
          "e"},
         "/bin/echo Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"/bin/echo", {"", "x"}, "/bin/echo  x"},
        {"/bin/echo", {"-_./:=@%+,"}, "/bin/echo -_./:=@%+,"},
        {"/bin/echo", {"$HOME", "a;b", "*"}, "/bin/echo '$HOME' 'a;b' '*'"},
        {"/Applications/Mein Programm", {}, "'/Applications/Mein Programm'"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.erwartet);
        EXPECT_EQ(befehlText(f.programm, f.argumente), f.erwartet);
    }
}

// The abort test's text is decoded piece by piece as output arrives: a sequence cut between
// two pieces comes whole with the second, and the pieces make the text of all bytes.
TEST(Puffer, StueckweiseWieAufEinmal) {
    const std::string ganz = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xFF\x80x";
    const std::string text = Text::ersetzeUngueltiges(ganz);
    // Every cut position from 0 to the full length is tried, so cuts fall both inside and between
    // sequences.
    for (std::size_t schnitt = 0; schnitt <= ganz.size(); ++schnitt) {
        SCOPED_TRACE(schnitt);
        Puffer p;
        p.anhaengen(ganz.data(), schnitt);
        const std::string erstes = p.neu();
        // rfind at position 0 checks that the first piece is a prefix of the text decoded from all
        // bytes.
        EXPECT_EQ(text.rfind(erstes, 0), 0u) << erstes;
        p.anhaengen(ganz.data() + schnitt, ganz.size() - schnitt);
        EXPECT_EQ(erstes + p.neu(), text);
        // neu() gives only text not given before, so a call with no new bytes returns nothing,
        // while text() still returns everything.
        EXPECT_EQ(p.neu(), "");
        EXPECT_EQ(p.text(), text);
    }
}
