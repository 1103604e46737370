/*
 * Tests the message layer: parsing of string tables into key-to-text maps, placeholder detection
 * and formatting, the order of candidate languages, lookup across per-language .lproj folders with
 * fallbacks, caching of loaded tables (also across threads), and the output sink. The lookup tests
 * build throwaway resource folders and set the language environment per case, so each expectation
 * follows from one table layout and one locale. The sink tests redirect standard output into a
 * datagram socket, where each write call arrives as its own datagram and can be checked on its
 * own.
 */
#include "cli/befehl.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/bundle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Meldungen::Tabelle;

// ---- string tables ----

TEST(Meldung, TabelleLesen) {
    // An empty optional marks the cases whose text must be rejected as a whole rather than parsed
    // in part.
    const std::optional<Tabelle> kaputt;
    struct {
        const char* name;
        std::string text;
        std::optional<Tabelle> soll;
    } faelle[] = {
        {"ein Eintrag", "\"a\" = \"b\";", Tabelle{{"a", "b"}}},
        {"ohne Leerraum", "\"a\"=\"b\";\"c\"=\"d\";", Tabelle{{"a", "b"}, {"c", "d"}}},
        {"Byte-Order-Mark", "\xEF\xBB\xBF\"a\" = \"b\";\n", Tabelle{{"a", "b"}}},
        {"Escapes", R"("e" = "\"q\" \\ n\n t\t r\r";)", Tabelle{{"e", "\"q\" \\ n\n t\t r\r"}}},
        {"Unicode-Escapes", R"("u" = "\U00e4\u20AC\UD83D\UDE00";)",
         Tabelle{{"u", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        {"anderes Escape steht für sich", R"("x" = "\%\'";)", Tabelle{{"x", "%'"}}},
        {"Kommentare überall",
         "/* a\n \"x\" = \"y\"; */\n// \"z\" = \"w\";\n\"a\" /* mitten */ = // Zeile\n \"b\" ;\n"
         "// am Ende ohne Zeilenende",
         Tabelle{{"a", "b"}}},
        {"Zeilenumbruch im Wert", "\"a\" = \"x\ny\";", Tabelle{{"a", "x\ny"}}},
        {"UTF-8 direkt", "\"\xC3\xBC\" = \"\xC3\x9F\";", Tabelle{{"\xC3\xBC", "\xC3\x9F"}}},
        {"Kommentarzeichen im Wert", "\"a\" = \"http://x /* y */\";",
         Tabelle{{"a", "http://x /* y */"}}},
        {"leer", "", Tabelle{}},
        {"nur Kommentare", "/* nichts */\n// auch nichts\n", Tabelle{}},
        {"doppelter Schlüssel: der letzte gilt", "\"a\" = \"1\";\n\"a\" = \"2\";",
         Tabelle{{"a", "2"}}},
        {"Semikolon fehlt", "\"a\" = \"b\"\n\"c\" = \"d\";", kaputt},
        {"Semikolon fehlt am Ende", "\"a\" = \"b\"", kaputt},
        {"Gleichheitszeichen fehlt", "\"a\" \"b\";", kaputt},
        {"offene Zeichenkette", "\"a\" = \"b;", kaputt},
        {"offener Kommentar", "\"a\" = \"b\"; /* bis zum Ende", kaputt},
        {"Schlüssel ohne Anführungszeichen", "a = \"b\";", kaputt},
        {"nur ein Schlüssel", "\"a\";", kaputt},
        {"Reste danach", "\"a\" = \"b\"; x", kaputt},
        {"ungültiges UTF-8", "\"a\" = \"\xFF\";", kaputt},
        {"UTF-16", std::string("\xFF\xFE\"\0a\0\"\0", 8), kaputt},
        {"kurzes Hex", R"("a" = "\U12";)", kaputt},
        {"kein Hex", R"("a" = "\UZZZZ";)", kaputt},
        {"einsames hohes Surrogat", R"("a" = "\UD83D";)", kaputt},
        {"einsames tiefes Surrogat", R"("a" = "\UDE00";)", kaputt},
        {"Backslash am Ende", "\"a\" = \"b\\", kaputt},
    };
    // A single bad case reports its name through the trace and does not stop the remaining cases.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Meldungen::tabelleLesen(f.text), f.soll);
    }
}

// ---- placeholders and formatting ----

TEST(Meldung, PlatzhalterArtUndReihenfolge) {
    using Meldungen::Art;
    // Unnumbered placeholders count from 0 on their own, apart from numbered ones: %@ gets index 0
    // and x%d index 1 even though %2$@ and %1$ld came first; %5@ and the lone trailing % are not
    // placeholders, so five remain.
    const auto p = Meldungen::platzhalter("%2$@ %1$ld %% %@ x%d %5@ %");
    ASSERT_EQ(p.size(), 5u);
    const std::pair<std::size_t, Art> soll[] = {
        {1, Art::Text}, {0, Art::Zahl}, {0, Art::Prozent}, {0, Art::Text}, {1, Art::Zahl}};
    for (std::size_t k = 0; k < p.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(p[k].art, soll[k].second);
        // A literal %% has no argument, so its index is not compared.
        if (p[k].art != Art::Prozent) EXPECT_EQ(p[k].index, soll[k].first);
    }
}

// Numbered forms like %2$@ are 1-based in the text and pick arguments out of order; unknown or
// malformed sequences are copied unchanged.
TEST(Meldung, Formatieren) {
    struct {
        const char* vorlage;
        std::vector<LArg> argumente;
        const char* soll;
    } faelle[] = {
        {"%@ und %@", {"a", "b"}, "a und b"},
        {"%ld Dateien", {std::int64_t{5}}, "5 Dateien"},
        {"%d/%i/%lld/%lli/%qd/%s",
         {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5}, "t"},
         "1/2/3/4/5/t"},
        {"%2$@ vor %1$@", {"a", "b"}, "b vor a"},
        {"%2$ld von %1$ld", {std::int64_t{3}, std::int64_t{4}}, "4 von 3"},
        {"%1$@ %1$@", {"x"}, "x x"},
        {"100%% von %@", {"x"}, "100% von x"},
        {"%ld", {INT64_MIN}, "-9223372036854775808"},
        {"\xC3\xA4%@\xC3\xB6", {"\xC3\xBC"}, "\xC3\xA4\xC3\xBC\xC3\xB6"},
        // An argument of the other kind is inserted as text.
        {"%ld Dateien", {"viele"}, "viele Dateien"},
        {"Port %@", {std::int64_t{-7}}, "Port -7"},
        // A missing argument inserts nothing.
        {"%@ und %@", {"x"}, "x und "},
        {"[%3$@]", {"a"}, "[]"},
        // No known placeholder: stays as typed.
        {"%x %5@ %-d %0$@ 50%", {"a"}, "%x %5@ %-d %0$@ 50%"},
        {"ohne Platzhalter", {"a"}, "ohne Platzhalter"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.vorlage);
        EXPECT_EQ(Meldungen::formatieren(f.vorlage, f.argumente), f.soll);
    }
}

// The expected lists show en always present and no language twice: en goes second after a first
// preference other than en, and an empty preference gives en then de.
TEST(Meldung, KandidatenOhneWiederholung) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Meldungen::kandidaten({}), (V{"en", "de"}));
    EXPECT_EQ(Meldungen::kandidaten({"de"}), (V{"de", "en"}));
    EXPECT_EQ(Meldungen::kandidaten({"en", "de"}), (V{"en", "de"}));
    EXPECT_EQ(Meldungen::kandidaten({"fr", "de"}), (V{"fr", "en", "de"}));
}

// ---- lookup in a resources folder ----

namespace {

// With LANG=C the expected result for "waechter" is the German text, so this en entry is passed
// over even though the rest of the table is used.
const char* const tabelleEn = R"(/* test table */
"gruss" = "Hello %@";
"nur_en" = "only English";
"prozent" = "100 % sure %d";
"reihe" = "%1$@ before %2$@";
"waechter" = "\U0001";
)";
const char* const tabelleDe = R"("gruss" = "Hallo %@";
"nur_de" = "nur Deutsch";
"reihe" = "%2$@ nach %1$@";
"waechter" = "deutscher Ersatz";
)";

} // namespace

// LANG is only honoured off macOS, so the expectations below would not hold there.
TEST(Meldung, NachschlagenMitFallbacks) {
#ifdef __APPLE__
    GTEST_SKIP() << "on a Mac the system's language preference decides, not LANG";
#endif
    // Three tables: en and de are full, fr has only "gruss", so other fr keys must fall through to
    // en and then de.
    TempOrdner r;
    schreibe(r / "en.lproj/Localizable.strings", tabelleEn);
    schreibe(r / "de.lproj/Localizable.strings", tabelleDe);
    schreibe(r / "fr.lproj/Localizable.strings", "\"gruss\" = \"Bonjour %@\";");
    struct {
        const char* lang;
        const char* key;
        std::vector<LArg> argumente;
        const char* soll;
    } faelle[] = {
        {"C", "gruss", {"Ana"}, "Hello Ana"},
        {"C", "nur_de", {}, "nur Deutsch"},
        {"C", "fehlt", {"x", std::int64_t{1}}, "fehlt"},
        {"C", "prozent", {}, "100 % sure %d"},
        {"C", "reihe", {"a", "b"}, "a before b"},
        {"C", "waechter", {}, "deutscher Ersatz"},
        {"de_DE.UTF-8", "gruss", {"Ana"}, "Hallo Ana"},
        {"de_DE.UTF-8", "nur_en", {}, "only English"},
        {"de_DE.UTF-8", "reihe", {"a", "b"}, "b nach a"},
        {"de_DE.UTF-8", "fehlt", {}, "fehlt"},
        {"fr_FR.UTF-8", "gruss", {"Ana"}, "Bonjour Ana"},
        {"fr_FR.UTF-8", "nur_de", {}, "nur Deutsch"},
        {"fr_FR.UTF-8", "nur_en", {}, "only English"},
        {"ja_JP.UTF-8", "gruss", {"Ana"}, "Hello Ana"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.lang) + " " + f.key);
        // The environment override lives for one iteration only, so each case sees exactly its own
        // LANG.
        UmgebungFuerTest umgebung(sprachUmgebung(f.lang));
        // A key found in no table comes back as the key itself, and its arguments are dropped.
        EXPECT_EQ(Meldungen::nachschlagen(r.pfad(), f.key, f.argumente), f.soll);
    }
}

// A table that fails to parse, or a folder without a table, is treated like an absent language and
// the next candidate answers; with no table at all the key itself is returned.
TEST(Meldung, KaputteOderFehlendeTabelleWirdUebersprungen) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    struct {
        const char* name;
        std::optional<std::string> en; // absent: no en.lproj folder
        bool enOrdner;
        bool de;
        const char* soll;
    } faelle[] = {
        {"englische Tabelle kaputt", "\"gruss\" = \"Hello %@\"", true, true, "Hallo Ana"},
        {"englische Tabelle ungültiges UTF-8", "\"gruss\" = \"\xFF%@\";", true, true, "Hallo Ana"},
        {"englischer Ordner ohne Tabelle", std::nullopt, true, true, "Hallo Ana"},
        {"kein englischer Ordner", std::nullopt, false, true, "Hallo Ana"},
        {"gar keine Tabelle", std::nullopt, false, false, "gruss"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        TempOrdner r;
        // The folder is created without a file for the case where en.lproj exists but holds no
        // table.
        if (f.enOrdner) std::filesystem::create_directories(r / "en.lproj");
        if (f.en) schreibe(r / "en.lproj/Localizable.strings", *f.en);
        if (f.de) schreibe(r / "de.lproj/Localizable.strings", tabelleDe);
        EXPECT_EQ(Meldungen::nachschlagen(r.pfad(), "gruss", {"Ana"}), f.soll);
    }
}

TEST(Meldung, LNutztDieTabellenDesProgramms) {
#ifdef __APPLE__
    GTEST_SKIP() << "on a Mac the system's language preference decides, not LANG";
#endif
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    // The program's own en table serves as reference, so the test does not depend on its wording.
    const auto en = Meldungen::tabelleLaden(Bundle::prozess().ressourcen + "/en.lproj");
    ASSERT_TRUE(en && en->contains("dienst.ok"));
    EXPECT_EQ(L("dienst.ok"), en->at("dienst.ok"));
    // An unknown key returns itself even though an argument was passed.
    EXPECT_EQ(L("dienst.gibt_es_nicht", {"x"}), "dienst.gibt_es_nicht");
}

TEST(Meldung, TabellenWerdenEinmalGeladenUndBehalten) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    TempOrdner r;
    schreibe(r / "en.lproj/Localizable.strings", tabelleEn);
    schreibe(r / "de.lproj/Localizable.strings", tabelleDe);
    Meldungen::Tabellen tabellen;
    // Under LANG=C the candidates are en then de; "nur_de" forces the de table to load, so two
    // tables are held afterwards.
    EXPECT_EQ(Meldungen::nachschlagen(tabellen, r.pfad(), "gruss", {"Ana"}), "Hello Ana");
    EXPECT_EQ(Meldungen::nachschlagen(tabellen, r.pfad(), "nur_de"), "nur Deutsch");
    EXPECT_EQ(tabellen.geladen(), 2u);

    // Changed on disk: the kept tables still answer, a fresh lookup sees the change.
    schreibe(r / "en.lproj/Localizable.strings", "\"gruss\" = \"Hi %@\";");
    std::filesystem::remove(r / "de.lproj/Localizable.strings");
    // Repeated lookups through the same Tabellen object must keep answering from memory even
    // though en changed and de was deleted on disk.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(Meldungen::nachschlagen(tabellen, r.pfad(), "gruss", {"Ana"}), "Hello Ana");
        EXPECT_EQ(Meldungen::nachschlagen(tabellen, r.pfad(), "nur_de"), "nur Deutsch");
    }
    EXPECT_EQ(tabellen.geladen(), 2u);
    // The overload without a Tabellen object reads the disk again and sees the new en text.
    EXPECT_EQ(Meldungen::nachschlagen(r.pfad(), "gruss", {"Ana"}), "Hi Ana");

    // A missing table is remembered as missing.
    TempOrdner leer;
    std::filesystem::create_directories(leer / "en.lproj");
    // The en folder has no table yet, so the lookup falls back to returning the key.
    EXPECT_EQ(Meldungen::nachschlagen(tabellen, leer.pfad(), "gruss"), "gruss");
    schreibe(leer / "en.lproj/Localizable.strings", tabelleEn);
    // The table written afterwards is ignored because its absence was already recorded; the count
    // rises from 2 to 3 for that absent entry, not 4.
    EXPECT_EQ(Meldungen::nachschlagen(tabellen, leer.pfad(), "gruss"), "gruss");
    EXPECT_EQ(tabellen.geladen(), 3u);
}

TEST(Meldung, TabellenUeberFaedenGeteilt) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    TempOrdner r;
    schreibe(r / "en.lproj/Localizable.strings", tabelleEn);
    schreibe(r / "de.lproj/Localizable.strings", tabelleDe);
    Meldungen::Tabellen tabellen;
    // 8 threads times 200 rounds gives distinct names 0 to 1599, so a mixed-up argument between
    // threads would show as a wrong greeting.
    constexpr int faeden = 8;
    constexpr int runden = 200;
    // Atomic because every thread increments it without other synchronisation.
    std::atomic<int> falsch{0};
    std::vector<std::thread> liste;
    for (int f = 0; f < faeden; ++f)
        liste.emplace_back([&, f] {
            for (int i = 0; i < runden; ++i) {
                const std::string name = std::to_string(f * runden + i);
                if (Meldungen::nachschlagen(tabellen, r.pfad(), "gruss", {name}) != "Hello " + name)
                    ++falsch;
                if (Meldungen::nachschlagen(tabellen, r.pfad(), "nur_de") != "nur Deutsch")
                    ++falsch;
            }
        });
    for (auto& t : liste)
        t.join();
    EXPECT_EQ(falsch, 0);
    // Despite concurrent first use, each table must have been loaded exactly once.
    EXPECT_EQ(tabellen.geladen(), 2u);
}

TEST(Meldung, LLiestJedeTabelleNurEinmal) {
    // The argument parser's error path, for one, asks for several messages in a row.
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    const std::string erstes = L("dienst.ok");
    // The process-wide cache may already hold tables from earlier tests, so only a lower bound is
    // checked here.
    const std::size_t geladen = Meldungen::prozessTabellen().geladen();
    EXPECT_GE(geladen, 1u);
    // 500 rounds of three lookups must not raise the count; the check after switching to German
    // allows at most one more table.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(L("dienst.ok"), erstes);
        L("dienst.keine_zahl", {"--port", std::to_string(i)});
        L("dienst.gibt_es_nicht");
    }
    UmgebungFuerTest deutsch(sprachUmgebung("de_DE.UTF-8"));
    L("dienst.ok");
    // At most the German table came in addition (on a Mac the system's preference decides).
    EXPECT_LE(Meldungen::prozessTabellen().geladen(), 2u);
    EXPECT_GE(Meldungen::prozessTabellen().geladen(), geladen);
}

// ---- output sink ----

namespace {

// Points descriptor 1 at one end of a datagram socket pair for its lifetime, so that every
// write call arrives as one datagram at the other end.
class StdoutAlsDatagramme {
  public:
    // If the socket pair cannot be created, ok stays false and the tests assert on it before
    // writing.
    StdoutAlsDatagramme() {
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, paar_) != 0) return;
        // Descriptor 1 is pointed at paar_[0]; what is written there is read from paar_[1].
        umleitung_.emplace(paar_[0]);
        ok = umleitung_->ok();
    }
    ~StdoutAlsDatagramme() {
        // The redirection is undone first, so descriptor 1 never refers to a closed socket.
        umleitung_.reset();
        ::close(paar_[0]);
        ::close(paar_[1]);
    }
    // The next datagram, or absent when none is waiting.
    std::optional<std::string> naechstes() {
        // 64 KiB is enough for any line these tests write, so a datagram is not cut short.
        char puffer[65536];
        // MSG_DONTWAIT makes an empty queue return at once with an error instead of blocking,
        // which naechstes reports as absent.
        ssize_t n = ::recv(paar_[1], puffer, sizeof puffer, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(puffer, static_cast<std::size_t>(n));
    }
    // Set only when the socket pair exists and the redirection reports success.
    bool ok = false;

  private:
    // Both ends start at -1 so the destructor's close calls fail harmlessly when socketpair did
    // not succeed.
    int paar_[2] = {-1, -1};
    // Optional so construction can be skipped on failure and destruction ordered by hand.
    std::optional<StandardAusgabeNach> umleitung_;
};

} // namespace

TEST(Ausgabe, StandardSenkeSchreibtJedeZeileInEinemStueck) {
    using Ziel = void (*)(const std::string&);
    // The sink is a std::function; by default it must hold a plain function pointer to
    // standardSenke, not some other callable.
    ASSERT_NE(Ausgabe::senke.target<Ziel>(), nullptr);
    EXPECT_EQ(*Ausgabe::senke.target<Ziel>(), &Ausgabe::standardSenke);

    StdoutAlsDatagramme stdout_;
    ASSERT_TRUE(stdout_.ok);
    // Each call must arrive as exactly one datagram with the newline appended, which proves a line
    // is written in a single write call.
    Ausgabe::senke("abc");
    Ausgabe::senke("\xC3\xA4\xC3\xB6 und mehr");
    // An empty line still produces one write, holding only the newline.
    Ausgabe::senke("");
    EXPECT_EQ(stdout_.naechstes(), "abc\n");
    EXPECT_EQ(stdout_.naechstes(), "\xC3\xA4\xC3\xB6 und mehr\n");
    EXPECT_EQ(stdout_.naechstes(), "\n");
    // Exactly three datagrams arrived, no more.
    EXPECT_EQ(stdout_.naechstes(), std::nullopt);
}

TEST(Ausgabe, ErsetzteSenkeBekommtGenauDieZeilen) {
    UmgebungFuerTest umgebung(sprachUmgebung("C"));
    StdoutAlsDatagramme stdout_;
    ASSERT_TRUE(stdout_.ok);
    std::vector<std::string> zeilen;
    {
        // While the Sammler exists it takes the place of the sink; leaving the scope brings back
        // the default.
        Sammler sammler;
        // Three commands in a row check that the lines come back in order and none are lost.
        EXPECT_EQ(befehlszeile(Aufruf({"--version"})), 0);
        EXPECT_EQ(befehlszeile(Aufruf({"-h"})), 0);
        EXPECT_EQ(befehlszeile(Aufruf({"--version"})), 0);
        zeilen = sammler.zeilen;
    }
    const std::string hilfe =
        L("dienst.hilfe", {Befehl::version(), Befehl::selbst(), "de.kestrum.tovan.dienst"});
    EXPECT_EQ(zeilen,
              (std::vector<std::string>{"Tovan-Dienst ? (?)", hilfe, "Tovan-Dienst ? (?)"}));
    // Nothing reached standard output, and the default sink is back afterwards.
    EXPECT_EQ(stdout_.naechstes(), std::nullopt);
    // After the Sammler is gone, output reaches the redirected standard output again.
    Ausgabe::senke("zurück");
    EXPECT_EQ(stdout_.naechstes(), "zurück\n");
}
