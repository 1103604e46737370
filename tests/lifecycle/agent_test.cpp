/*
 * Checks the launchd agent definition that Dienst::agentPlist builds and the helpers behind it. It
 * covers the exact keys with their plist types, the search path built from tool folders, and the
 * locale chosen from LC_ALL and LANG. It also covers byte-identical output with a round trip
 * through Ort::agentUmgebung, parsing of "launchctl print" output, and which server source wins.
 * Each case sets HOME, LC_ALL, LANG or TOVAN_DIENST_SERVER through UmgebungFuerTest, so results
 * rest on the values set here and not on the caller's shell.
 */
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "location/ort.h"

#include <gtest/gtest.h>

namespace {

// at() throws if the key is missing, and the result of dict() is dereferenced unchecked, so the
// entry must be present and must hold a dictionary.
const Plist::Wert::Dict& umgebungVon(const Plist::Wert::Dict& d) {
    return *d.at("EnvironmentVariables").dict();
}

} // namespace

// Pins the whole definition: exactly ten top-level keys and six environment entries, so any key
// added or dropped fails a size check. HOME fixes the folder path, and removing LC_ALL and LANG
// forces the en_US.UTF-8 fallback.
TEST(AgentPlist, ZehnEintraegeMitIhrenTypen) {
    UmgebungFuerTest env;
    env.setze("HOME", "/Users/x");
    env.entferne("LC_ALL");
    env.entferne("LANG");
    Ort ort;
    auto d = Dienst::agentPlist(ort, "/usr/bin/python3", 8490, {"/usr/bin/python3"});
    const std::string ordner = "/Users/x/Library/Application Support/Tovan-Dienst";
    EXPECT_EQ(d.size(), 10u);
    EXPECT_EQ(d.at("Label"), Plist::Wert("de.kestrum.tovan.dienst"));
    EXPECT_EQ(d.at("ProgramArguments"),
              Plist::Wert(Plist::Wert::Liste{"/usr/bin/python3", ordner + "/tovan-dienst.py"}));
    EXPECT_EQ(d.at("WorkingDirectory"), Plist::Wert(ordner));
    EXPECT_EQ(d.at("RunAtLoad"), Plist::Wert(true));
    EXPECT_EQ(d.at("KeepAlive"), Plist::Wert(true));
    EXPECT_EQ(d.at("ThrottleInterval"), Plist::Wert(10)); // an integer, not a text
    EXPECT_EQ(d.at("ProcessType"), Plist::Wert("Interactive"));
    EXPECT_EQ(d.at("StandardOutPath"), Plist::Wert(ordner + "/tovan-dienst.log"));
    // Output and errors share one log file, so the two entries must compare equal.
    EXPECT_EQ(d.at("StandardErrorPath"), d.at("StandardOutPath"));

    const auto& u = umgebungVon(d);
    EXPECT_EQ(u.size(), 6u);
    EXPECT_EQ(u.at("TOVAN_DIENST_DIR"), Plist::Wert(ordner));
    EXPECT_EQ(u.at("DASH_PORT"), Plist::Wert("8490"));
    EXPECT_EQ(u.at("DASH_BIND"), Plist::Wert("127.0.0.1"));
    // With /usr/bin/python3 as the only tool, the path is just the default list: /usr/bin is
    // already in it and is not added a second time.
    EXPECT_EQ(u.at("PATH"),
              Plist::Wert("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
    EXPECT_EQ(u.at("LANG"), Plist::Wert("en_US.UTF-8"));
    EXPECT_EQ(u.at("LC_CTYPE"), u.at("LANG"));
    // The locale goes into LANG and LC_CTYPE only; LC_ALL is never written into the agent's
    // environment.
    EXPECT_EQ(u.count("LC_ALL"), 0u);
}

// Absolute tool folders not in the default list are inserted after /usr/local/bin and before
// /usr/bin. In the second case, ~/.local/bin is inserted there, while /opt/homebrew/bin still
// appears once even though two tools live in it.
TEST(AgentPlist, SuchpfadMitWerkzeugordnern) {
    struct Fall {
        std::vector<std::string> werkzeuge;
        const char* pfad;
    } faelle[] = {
        {{"/usr/bin/python3"}, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {{"/opt/homebrew/bin/tmux", "/Users/x/.local/bin/claude", "/opt/homebrew/bin/python3"},
         "/opt/homebrew/bin:/usr/local/bin:/Users/x/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        {{}, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        // A tool without an absolute folder adds nothing: no entry relative to the agent.
        {{"python3", "bin/tmux"}, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(Dienst::suchpfad(f.werkzeuge), f.pfad);
    }
}

// The cases pin the rules. An LC_ALL of "C" is passed over in favour of LANG. Lowercase "utf-8" is
// accepted, but "UTF8" without the hyphen falls back to en_US.UTF-8. A UTF-8 LC_ALL beats LANG,
// and neither variable set gives en_US.UTF-8.
TEST(AgentPlist, GebietsschemaAusLcAllUndLang) {
    struct Fall {
        const char* lcAll;
        const char* lang;
        const char* erwartet;
    } faelle[] = {
        {"C", "de_DE.UTF-8", "de_DE.UTF-8"},    {nullptr, "de_DE.utf-8", "de_DE.utf-8"},
        {nullptr, "de_DE.UTF8", "en_US.UTF-8"}, {"fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"},
        {nullptr, nullptr, "en_US.UTF-8"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.lcAll ? f.lcAll : "-") + " / " + (f.lang ? f.lang : "-"));
        UmgebungFuerTest env;
        // Both variables are set or removed explicitly in every case, so no value from an earlier
        // case or from the shell can carry over.
        if (f.lcAll)
            env.setze("LC_ALL", f.lcAll);
        else
            env.entferne("LC_ALL");
        if (f.lang)
            env.setze("LANG", f.lang);
        else
            env.entferne("LANG");
        EXPECT_EQ(Dienst::gebietsschema(), f.erwartet);
        // The same choice must reach the built definition, not only gebietsschema() itself.
        auto u = umgebungVon(Dienst::agentPlist(Ort(), "/usr/bin/python3", 8490, {}));
        EXPECT_EQ(u.at("LANG"), Plist::Wert(f.erwartet));
        EXPECT_EQ(u.at("LC_CTYPE"), Plist::Wert(f.erwartet));
    }
}

// The same inputs must give identical XML bytes. The written file is then read back by a fresh Ort
// with no port wish, which must take port 8591 from the installed agent.
TEST(AgentPlist, GleicheBytesUndZurueckgelesenVonAgentUmgebung) {
    TempOrdner tmp("agent");
    const std::string heim = tmp.pfad();
    UmgebungFuerTest env("HOME", heim);
    Ort ort;
    ort.portWunsch = 8591;
    auto d = Dienst::agentPlist(ort, "/usr/bin/python3", 8591, {"/opt/homebrew/bin/tmux"});
    const std::string xml = Plist::alsXml(d);
    EXPECT_EQ(xml, Plist::alsXml(Dienst::agentPlist(ort, "/usr/bin/python3", 8591,
                                                    {"/opt/homebrew/bin/tmux"})));
    schreibe(ort.plist(), xml);
    Ort ohneWunsch;
    auto umgebung = ohneWunsch.agentUmgebung();
    ASSERT_TRUE(umgebung);
    EXPECT_EQ(umgebung->at("DASH_PORT"), "8591");
    EXPECT_EQ(ohneWunsch.port(), 8591); // an installed agent keeps its port
}

// ausPrint only reads lines whose trimmed text starts with "pid = " or "state = ". A pid must be a
// whole int32 right after "= ": empty, letters, an extra space or 99999999999 are rejected, while
// a sign is allowed. A later valid pid replaces an earlier one, and an invalid later line keeps
// it. Any "state = running" line sets laeuft, even when another state line follows.
TEST(AgentPrint, PidUndZustand) {
    struct Fall {
        const char* ausgabe;
        std::optional<std::int32_t> pid;
        bool laeuft;
    } faelle[] = {
        {"gui/501/x = {\n\tstate = running\n\tpid = 4711\n}", 4711, true},
        {"gui/501/x = {\n\tstate = waiting\n}", std::nullopt, false},
        {"\tpid = \n", std::nullopt, false},
        {"\tpid = abc\n", std::nullopt, false},
        {"\tpid = 12\n\tpid = x\n", 12, false},
        {"\tpid = 99999999999\n", std::nullopt, false},
        {"\tstate = running (x)\n", std::nullopt, false},
        {" \tpid = 4711 \t\n  state = running\t\n", 4711, true}, // blanks and tabs trimmed
        {"\tpid =  4711\n", std::nullopt, false},                // the rest must be a number
        {"\tpid = 12\n\tpid = 34\n", 34, false},                 // the later line wins
        {"\tpid = -5\n\tpid = +7\n", 7, false},
        {"\tpid = -5\n", -5, false},
        {"\tstate = running\n\tstate = waiting\n", std::nullopt, true},
        {"\tprocess pid = 5\n", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ausgabe);
        auto g = Dienst::ausPrint(f.ausgabe);
        EXPECT_EQ(g.pid, f.pid);
        EXPECT_EQ(g.laeuft, f.laeuft);
    }
}

// An existing path in TOVAN_DIENST_SERVER wins, whether it is a file or a folder. A missing or
// empty value falls back to the bundled tovan-dienst.py.
TEST(AgentQuelle, UmgebungsvariableVorBundle) {
    TempOrdner tmp("quelle");
    const std::string datei = tmp / "server.py";
    schreibe(datei, "print()\n");
    UmgebungFuerTest env("TOVAN_DIENST_SERVER", datei);
    EXPECT_EQ(Dienst::serverQuelle(), datei);
    // Anything that exists counts, a folder too.
    env.setze("TOVAN_DIENST_SERVER", tmp.pfad());
    EXPECT_EQ(Dienst::serverQuelle(), tmp.pfad());
    // A variable naming a missing file is ignored: the resource beside the test binary counts.
    env.setze("TOVAN_DIENST_SERVER", datei + ".fehlt");
    auto quelle = Dienst::serverQuelle();
    ASSERT_TRUE(quelle);
    EXPECT_NE(*quelle, datei + ".fehlt");
    EXPECT_NE(quelle->find("tovan-dienst.py"), std::string::npos);
    env.setze("TOVAN_DIENST_SERVER", "");
    // An empty variable gives the same fallback as a missing file.
    EXPECT_EQ(Dienst::serverQuelle(), quelle);
}
