#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

TEST(Text, TrimmenEntferntUnicodeLeerraumAnBeidenEnden) {
    struct Fall {
        const char* ein;
        const char* aus;
    } faelle[] = {
        {"  abc \n", "abc"},
        {"\xC2\xA0\xE2\x80\x83x y\xE2\x80\xA8", "x y"}, // no-break space, em space, line separator
        {"\n\n", ""},
        {"", ""},
        {"\xC2\x85z\t\r", "z"}, // NEXT LINE
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Text::trimmen(f.ein), f.aus);
    }
}

TEST(Text, BuchstabenUndZahlenNachUnicode) {
    EXPECT_TRUE(Text::istBuchstabeOderZahl(U'ä'));
    EXPECT_TRUE(Text::istBuchstabeOderZahl(U'٣')); // Arabic-Indic digit three
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U'_'));
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U' '));
    EXPECT_FALSE(Text::istBuchstabeOderZahl(U'.'));
}

TEST(Text, ZeichenZaehltGraphemeNichtBytes) {
    EXPECT_EQ(Text::zeichenAnzahl("█▀▄ "), 4u);
    EXPECT_EQ(Text::zeichenAnzahl("e\xCC\x81"), 1u); // e + combining acute
    EXPECT_EQ(Text::zeichenAnzahl(""), 0u);
}

TEST(Text, UngueltigesUtf8WirdErsetzt) {
    EXPECT_FALSE(Text::gueltigesUtf8("a\xFF"));
    EXPECT_EQ(Text::ersetzeUngueltiges("a\xFF"
                                       "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Text::ersetzeUngueltiges("\xE2\x82"), "\xEF\xBF\xBD"); // cut multi-byte character
}

TEST(Dateien, StandardisiertLoestPunkteAuf) {
    struct Fall {
        const char* ein;
        const char* aus;
    } faelle[] = {
        {"/a/./b/../c/", "/a/c"},
        {"/", "/"},
        {"/..", "/"},
        {"//x//y", "/x/y"},
        {"/a/b/../../..", "/"},
        {"", ""},
        // A relative path stays relative; ".." that cannot be resolved is kept.
        {".", "."},
        {"./", "."},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a/./b/", "../a/b"},
        {"~/x/../y", "~/y"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::standardisiert(f.ein), f.aus);
    }
}

TEST(Dateien, AbsolutMitHeimUndAktuellemOrdner) {
    TempOrdner tmp{"absolut"};
    const std::string heim = tmp / "heim";
    const std::string hier = tmp / "hier";
    std::filesystem::create_directories(hier);
    UmgebungFuerTest umgebung("HOME", heim);
    const auto vorher = std::filesystem::current_path();
    std::filesystem::current_path(hier);
    struct Fall {
        std::string ein;
        std::string aus;
    } faelle[] = {
        {"~", heim},
        {"~/", heim + "/"},
        {"~/a/b", heim + "/a/b"},
        {"~anna/x", hier + "/~anna/x"}, // only the user's own "~" is expanded
        {"a/b", hier + "/a/b"},
        {"./a", hier + "/./a"},
        {"/a/../b", "/a/../b"},
        {"", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::absolut(f.ein), f.aus);
    }
    std::filesystem::current_path(vorher);
}

TEST(Dateien, LesenExistiertOrdner) {
    TempOrdner tmp{"dateien"};
    schreibe(tmp / "datei", std::string("a\0b", 3));
    std::filesystem::create_symlink(tmp / "fehlt", tmp / "toter-verweis");
    std::filesystem::create_symlink(tmp / "datei", tmp / "verweis");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0); // no writer: an open read would wait
    struct Fall {
        std::string pfad;
        std::optional<std::string> bytes;
        bool existiert, ordner;
    } faelle[] = {
        {tmp / "datei", std::string("a\0b", 3), true, false},
        {tmp / "verweis", std::string("a\0b", 3), true, false},
        {tmp / "toter-verweis", std::nullopt, false, false},
        {tmp / "fehlt", std::nullopt, false, false},
        {tmp.pfad(), std::nullopt, true, true},
        {tmp / "fifo", std::nullopt, true, false},
        {"/dev/zero", std::nullopt, true, false}, // a device would never end
        {"", std::nullopt, false, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.pfad);
        EXPECT_EQ(Dateien::lesen(f.pfad), f.bytes);
        EXPECT_EQ(Dateien::existiert(f.pfad), f.existiert);
        EXPECT_EQ(Dateien::istOrdner(f.pfad), f.ordner);
    }
}

TEST(Dateien, AufgeloestFolgtVerweisenSoweitDerPfadBesteht) {
    TempOrdner tmp;
    const std::string t = std::filesystem::canonical(tmp.pfad()).string();
    std::filesystem::create_directories(t + "/a/b");
    std::filesystem::create_directory_symlink(t + "/a", t + "/abs");
    std::filesystem::create_directory_symlink("a/b", t + "/rel");
    std::filesystem::create_directory_symlink(t + "/fehlt/ziel", t + "/tot");
    std::filesystem::create_directory_symlink("kette2", t + "/kette1");
    std::filesystem::create_directory_symlink("abs", t + "/kette2");
    std::filesystem::create_directory_symlink("schleife", t + "/schleife");
    struct Fall {
        std::string ein, aus;
    } faelle[] = {
        {t + "/a/b", t + "/a/b"},
        {t + "//a/./b/", t + "/a/b"},
        {t + "/abs/b/neu/x", t + "/a/b/neu/x"},
        {t + "/rel/../c", t + "/a/c"}, // ".." of the link's target, not of the link
        {t + "/tot/mehr", t + "/fehlt/ziel/mehr"},
        {t + "/kette1/b", t + "/a/b"},
        {t + "/fehlt/../a", t + "/a"},
        {t + "/schleife/x", t + "/schleife/x"}, // gives up after 40 links
        {"/", "/"},
        {"/..", "/"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Dateien::aufgeloest(f.ein), f.aus);
    }
    const auto vorher = std::filesystem::current_path();
    std::filesystem::current_path(t);
    EXPECT_EQ(Dateien::aufgeloest("rel/x"), t + "/a/b/x");
    std::filesystem::current_path(vorher);
}

TEST(Plist, XmlHinUndZurueckMitTypen) {
    Plist::Wert::Dict d{
        {"Label", "x"}, {"Zahl", 10}, {"An", true}, {"Liste", Plist::Wert::Liste{"a", "b"}}};
    std::string xml = Plist::alsXml(d);
    EXPECT_EQ(xml, Plist::alsXml(d));
    auto zurueck = Plist::lesen(xml);
    ASSERT_TRUE(zurueck);
    EXPECT_EQ(*zurueck, Plist::Wert(d));
    EXPECT_FALSE(Plist::lesen("kein plist"));
}

TEST(Plist, DatenUndDatumMachenDieListeNichtUnlesbar) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>D</key><data>AAE=</data><key>T</key><date>2026-01-01T00:00:00Z</date>"
        "<key>S</key><string>x</string></dict></plist>";
    auto w = Plist::lesen(xml);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->dict());
    EXPECT_EQ(w->dict()->at("S"), Plist::Wert("x"));
    EXPECT_FALSE(w->dict()->at("D").text());
}

TEST(Text, GefaltetOhneGrossKleinUndInEinerNormalform) {
    struct Fall {
        const char* a;
        const char* b;
        bool gleich;
    } faelle[] = {
        {".SORVEL", ".sorvel", true},
        {"Dashboard-Token", "dashboard-token", true},
        {"STRASSE",
         "stra\xC3\x9F"
         "e",
         true},                                 // ß folds to ss
        {"Caf\xC3\xA9", "cafe\xCC\x81", true},  // é composed and decomposed
        {"\xC3\x84rger", "\xC3\xA4RGER", true}, // Ä and ä
        {".sorvel", ".sorve1", false},
        {".sorvel", ".sorvel ", false},
        {"ab\xFF", "AB\xFF", false}, // ill-formed: byte for byte
        {"ab\xFF", "ab\xFF", true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.a) + " | " + f.b);
        EXPECT_EQ(Text::gefaltet(f.a) == Text::gefaltet(f.b), f.gleich);
    }
}

TEST(Text, GanzzahlNurMitVorzeichenUndZiffern) {
    struct Fall {
        const char* ein;
        std::optional<std::int64_t> aus;
    } faelle[] = {
        {"8490", 8490},
        {"+5", 5},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"١٢", std::nullopt}, // Arabic-Indic digits are numbers, but not decimal ASCII digits
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Text::ganzzahl(f.ein), f.aus);
    }
}

TEST(Text, TeilenAnTrennernOhneLeereStuecke) {
    struct Fall {
        const char* text;
        const char* trenner;
        std::vector<std::string> teile;
    } faelle[] = {
        {"a:b:c", ":", {"a", "b", "c"}},
        {"::a::b:", ":", {"a", "b"}},
        {"", ":", {}},
        {":::", ":", {}},
        {"ohne", ":", {"ohne"}},
        {"3.9-rc1.2", ".-", {"3", "9", "rc1", "2"}}, // every byte of the set delimits
        {"zeile 1\n\nzeile 2\n", "\n", {"zeile 1", "zeile 2"}},
        {" a : b ", ":", {" a ", " b "}}, // pieces are not trimmed
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(Text::teilen(f.text, f.trenner), f.teile);
    }
}

TEST(Text, HexZifferNurFuerDieSechzehnZiffern) {
    const std::string ziffern = "0123456789abcdef";
    for (std::size_t i = 0; i < ziffern.size(); ++i) {
        SCOPED_TRACE(ziffern[i]);
        EXPECT_EQ(Text::hexZiffer(ziffern[i]), i);
        const char gross = static_cast<char>(std::toupper(static_cast<unsigned char>(ziffern[i])));
        EXPECT_EQ(Text::hexZiffer(gross), i);
    }
    for (char c : {'g', 'G', 'x', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(Text::hexZiffer(c), std::nullopt);
    }
}
