#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "location/ort.h"
#include "platform/bundle.h"
#include "platform/plist.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// ---- a small writer of binary property lists, for inputs no ordinary writer makes ----

// The marker byte of an object of `art` (high nibble) with `anzahl` elements, with the count
// as a following integer object when it does not fit the low nibble.
std::string kopf(unsigned art, std::uint64_t anzahl) {
    std::string s;
    if (anzahl < 15) {
        s += static_cast<char>((art << 4) | anzahl);
        return s;
    }
    s += static_cast<char>((art << 4) | 0xF);
    s += '\x13'; // an integer of eight bytes
    for (int i = 7; i >= 0; --i)
        s += static_cast<char>((anzahl >> (8 * i)) & 0xFF);
    return s;
}

// References are four bytes wide in every list written here.
std::string ref(std::uint64_t index) {
    std::string s;
    for (int i = 3; i >= 0; --i)
        s += static_cast<char>((index >> (8 * i)) & 0xFF);
    return s;
}

std::string ascii(const std::string& text) {
    return kopf(0x5, text.size()) + text;
}

std::string utf16(const std::u16string& text) {
    std::string s = kopf(0x6, text.size());
    for (char16_t c : text) {
        s += static_cast<char>(c >> 8);
        s += static_cast<char>(c & 0xFF);
    }
    return s;
}

std::string liste(const std::vector<std::uint64_t>& elemente) {
    std::string s = kopf(0xA, elemente.size());
    for (auto e : elemente)
        s += ref(e);
    return s;
}

std::string dict(const std::vector<std::uint64_t>& schluessel,
                 const std::vector<std::uint64_t>& werte) {
    std::string s = kopf(0xD, schluessel.size());
    for (auto k : schluessel)
        s += ref(k);
    for (auto w : werte)
        s += ref(w);
    return s;
}

// The whole file: header, the objects in order, the offset table (four-byte offsets), trailer.
std::string binaer(const std::vector<std::string>& objekte, std::uint64_t wurzel = 0) {
    std::string s = "bplist00";
    std::vector<std::uint64_t> stellen;
    for (const auto& o : objekte) {
        stellen.push_back(s.size());
        s += o;
    }
    const std::uint64_t tabelle = s.size();
    for (auto p : stellen)
        s += ref(p);
    s += std::string(6, '\0');
    s += '\x04'; // offset size
    s += '\x04'; // reference size
    for (std::uint64_t wert : {static_cast<std::uint64_t>(objekte.size()), wurzel, tabelle})
        for (int i = 7; i >= 0; --i)
            s += static_cast<char>((wert >> (8 * i)) & 0xFF);
    return s;
}

const std::string xmlKopf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";

} // namespace

// ---- texts holding U+0000 ----

TEST(PlistNul, TextMitNulMachtDieListeUnlesbar) {
    using namespace std::string_literals;
    // {"a": <text>, "b": "ok"}, and the same with the text as a key.
    struct Fall {
        const char* name;
        std::string text;
    } faelle[] = {
        {"ascii", ascii("x\0y"s)},
        {"utf16", utf16(u"x\0y"s)},
        {"nur nul", ascii("\0"s)},
        {"nul am ende", utf16(u"x\0"s)},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Plist::lesen(
                      binaer({dict({1, 2}, {3, 4}), ascii("a"), ascii("b"), f.text, ascii("ok")})),
                  std::nullopt);
        EXPECT_EQ(Plist::lesen(
                      binaer({dict({1, 2}, {3, 4}), f.text, ascii("b"), ascii("x"), ascii("ok")})),
                  std::nullopt);
        EXPECT_EQ(Plist::lesen(binaer({liste({1}), f.text})), std::nullopt);
    }
    // The same list with plain texts reads: the writer above is right.
    const auto w = Plist::lesen(
        binaer({dict({1, 2}, {3, 4}), ascii("a"), ascii("b"), utf16(u"x\u00e4"), ascii("ok")}));
    ASSERT_TRUE(w && w->dict());
    EXPECT_EQ(w->dict()->at("a"), Plist::Wert("x\xC3\xA4"));
    EXPECT_EQ(w->dict()->at("b"), Plist::Wert("ok"));
}

TEST(PlistNul, XmlMitNulIstKeineListe) {
    using namespace std::string_literals;
    struct Fall {
        const char* name;
        std::string bytes;
    } faelle[] = {
        {"text mit nul-byte", xmlKopf + "<dict><key>a</key><string>x\0y</string></dict></plist>"s},
        {"schluessel mit nul-byte",
         xmlKopf + "<dict><key>a\0b</key><string>x</string></dict></plist>"s},
        {"zeichenreferenz null",
         xmlKopf + "<dict><key>a</key><string>x&#0;y</string></dict></plist>"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Plist::lesen(f.bytes), std::nullopt);
    }
}

// The readers of the bundle's information, the agent's list and the system version meet such
// lists without ending the process.
TEST(PlistNul, DieLeserUeberstehenEinenTextMitNul) {
    using namespace std::string_literals;
    TempOrdner tmp{"plist"};
    UmgebungFuerTest umgebung("HOME", tmp / "heim");
    umgebung.setze("TOVAN_DIENST_WURZEL", tmp / "wurzel");
    std::filesystem::create_directories(tmp / "wurzel");

    // CFBundleShortVersionString holds a NUL, CFBundleVersion is plain.
    schreibe(tmp / "X.app/Contents/MacOS/Tovan-Dienst", "#!/bin/sh\n");
    schreibe(tmp / "X.app/Contents/Info.plist",
             binaer({dict({1, 2}, {3, 4}), ascii("CFBundleShortVersionString"),
                     ascii("CFBundleVersion"), utf16(u"1\0.2"s), ascii("7")}));
    const auto info = Bundle::fuer(tmp / "X.app/Contents/MacOS/Tovan-Dienst");
    EXPECT_TRUE(info.bundlePfad);
    EXPECT_EQ(info.kurzeVersion, std::nullopt);
    EXPECT_EQ(info.buildNummer, std::nullopt);

    Ort ort;
    schreibe(ort.plist(), binaer({dict({1}, {2}), ascii("EnvironmentVariables"), dict({3}, {4}),
                                  ascii("DASH_PORT"), ascii("9\0"s)}));
    EXPECT_EQ(ort.agentUmgebung(), std::nullopt);
    EXPECT_EQ(ort.port(), 8490);

    schreibe(tmp / "wurzel" + std::string(System::systemVersion),
             binaer({dict({1}, {2}), ascii("ProductVersion"), utf16(u"14\0"s)}));
    EXPECT_EQ(System::macosVersion(), std::nullopt);
}

// ---- nesting and size ----

namespace {

// Runs `arbeit` on a thread with a stack of `groesse` bytes (a Mac gives its worker threads
// 512 KB) and waits for it.
void aufKleinemStapel(std::size_t groesse, const std::function<void()>& arbeit) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, groesse), 0);
    pthread_t faden;
    auto start = [](void* a) -> void* {
        (*static_cast<const std::function<void()>*>(a))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&faden, &attr, start, const_cast<std::function<void()>*>(&arbeit)), 0);
    pthread_join(faden, nullptr);
    pthread_attr_destroy(&attr);
}

constexpr std::size_t macFadenStapel = 512 * 1024;

// `ebenen` nested one-element arrays, the innermost holding the text "x".
std::string tiefBinaer(std::size_t ebenen) {
    std::vector<std::string> objekte;
    for (std::size_t i = 0; i < ebenen; ++i)
        objekte.push_back(liste({i + 1}));
    objekte.push_back(ascii("x"));
    return binaer(objekte);
}

std::string tiefXml(std::size_t ebenen) {
    std::string s = xmlKopf;
    for (std::size_t i = 0; i < ebenen; ++i)
        s += "<array>";
    s += "<string>x</string>";
    for (std::size_t i = 0; i < ebenen; ++i)
        s += "</array>";
    return s + "</plist>";
}

// A list of `ebenen` arrays that each hold the next one twice: few bytes, but 2^ebenen values
// once unfolded.
std::string geteiltBinaer(std::size_t ebenen) {
    std::vector<std::string> objekte;
    for (std::size_t i = 0; i < ebenen; ++i)
        objekte.push_back(liste({i + 1, i + 1}));
    objekte.push_back(ascii("x"));
    return binaer(objekte);
}

// Levels of nesting of a read value (a text counts as one).
std::size_t ebenenVon(const Plist::Wert& w) {
    std::size_t n = 1;
    const Plist::Wert* p = &w;
    while (p->liste() && !p->liste()->empty()) {
        p = &p->liste()->front();
        ++n;
    }
    return n;
}

} // namespace

TEST(PlistTiefe, GrenzeBeiVierundsechzigEbenenInBeidenFormaten) {
    // The top value is level 0; a text at level 64 is still read, one at 65 is not.
    for (const bool binaerFormat : {true, false}) {
        SCOPED_TRACE(binaerFormat ? "binaer" : "xml");
        auto bytes = [&](std::size_t n) { return binaerFormat ? tiefBinaer(n) : tiefXml(n); };
        const auto tief = Plist::lesen(bytes(64));
        ASSERT_TRUE(tief);
        EXPECT_EQ(ebenenVon(*tief), 65u);
        EXPECT_EQ(Plist::lesen(bytes(65)), std::nullopt);
    }
}

TEST(PlistTiefe, BoesartigeListenAufEinemKleinenStapel) {
    // Each of these used to end the process (stack overflow in libplist's recursive parser
    // or its recursive freeing) or take seconds and hundreds of MB; on a worker thread's stack
    // they must all read as absent.
    struct Fall {
        const char* name;
        std::string bytes;
    } faelle[] = {
        {"binaer 100000 ebenen", tiefBinaer(100000)},
        {"binaer 2000 ebenen", tiefBinaer(2000)},
        {"xml 100000 ebenen", tiefXml(100000)},
        {"xml 20000 ebenen", tiefXml(20000)},
        {"xml ohne schliessende tags",
         [] {
             std::string s = xmlKopf;
             for (int i = 0; i < 50000; ++i)
                 s += "<ARRAY>";
             return s;
         }()},
        {"text vor tiefem xml", "x" + tiefXml(50000)},
        {"tiefe klammern", std::string(100000, '[') + std::string(100000, ']')},
        {"tiefe runde klammern", std::string(100000, '(')},
        {"geteilte objekte 2^40 werte", geteiltBinaer(40)},
        {"geteilte objekte 2^17 werte", geteiltBinaer(17)},
        {"zyklus", binaer({liste({0})})},
        {"zyklus ueber zwei", binaer({liste({1}), dict({2}, {0}), ascii("k")})},
        {"referenz ausserhalb", binaer({liste({7})})},
        {"offset ausserhalb",
         [] {
             auto s = binaer({ascii("x")});
             s[s.size() - 33] = '\x7F'; // the one offset points into the table
             return s;
         }()},
        {"zu gross", std::string(Plist::groessteListe + 1, ' ')},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::optional<Plist::Wert> ergebnis = Plist::Wert("nicht gelaufen");
        aufKleinemStapel(macFadenStapel, [&] { ergebnis = Plist::lesen(f.bytes); });
        EXPECT_EQ(ergebnis, std::nullopt);
    }
}

TEST(PlistTiefe, GeteilteObjekteUnterDerGrenzeWerdenEntfaltet) {
    // 2^10 texts from eleven objects: well-formed and small once unfolded, so it reads.
    std::optional<Plist::Wert> w;
    aufKleinemStapel(macFadenStapel, [&] { w = Plist::lesen(geteiltBinaer(10)); });
    ASSERT_TRUE(w);
    EXPECT_EQ(ebenenVon(*w), 11u);
    // A wide, shallow list is no problem either.
    std::vector<std::string> objekte{""};
    std::vector<std::uint64_t> refs;
    for (std::uint64_t i = 1; i <= 5000; ++i) {
        objekte.push_back(ascii("t" + std::to_string(i)));
        refs.push_back(i);
    }
    objekte[0] = liste(refs);
    const auto breit = Plist::lesen(binaer(objekte));
    ASSERT_TRUE(breit && breit->liste());
    EXPECT_EQ(breit->liste()->size(), 5000u);
    EXPECT_EQ(breit->liste()->back(), Plist::Wert("t5000"));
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
