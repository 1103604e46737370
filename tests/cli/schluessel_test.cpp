// The localisation tables against the code: every message key used in the sources exists in
// both tables, both tables carry the same keys with the same placeholders, and every call of L
// with a literal key and a braced argument list passes as many arguments as the text takes.
#include "cli/meldungen.h"
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string_view>

namespace {

using Meldungen::Tabelle;

std::optional<Tabelle> tabelle(const char* sprache) {
    return Meldungen::tabelleLaden(std::string(TOVAN_QUELLEN) + "/resources/" + sprache + ".lproj");
}

// The program's source files (.cpp and .h): path relative to the source root → text.
std::map<std::string, std::string> quellen() {
    std::map<std::string, std::string> dateien;
    for (const char* ordner :
         {"cli", "location", "tools", "vpn", "lifecycle", "qr", "selftest", "menubar"}) {
        const std::filesystem::path wurzel = std::filesystem::path(TOVAN_QUELLEN) / ordner;
        std::error_code fehler;
        if (!std::filesystem::is_directory(wurzel, fehler)) continue;
        for (const auto& eintrag : std::filesystem::recursive_directory_iterator(wurzel, fehler)) {
            const auto endung = eintrag.path().extension();
            if (!eintrag.is_regular_file() || (endung != ".cpp" && endung != ".h")) continue;
            auto text = Dateien::lesen(eintrag.path().string());
            if (text)
                dateien.emplace(std::filesystem::relative(eintrag.path(), TOVAN_QUELLEN).string(),
                                *text);
        }
    }
    return dateien;
}

// Key → the first source file that uses it.
std::map<std::string, std::string> schluesselImCode() {
    const std::regex literal("\"((?:dienst|allgemein)\\.[a-z0-9_]+)\"");
    std::map<std::string, std::string> gefunden;
    for (const auto& [datei, text] : quellen())
        for (std::sregex_iterator it(text.begin(), text.end(), literal), ende; it != ende; ++it)
            gefunden.emplace((*it)[1].str(), datei);
    return gefunden;
}

bool wortzeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end (one past the closing quote) of the string, character or raw string literal that
// begins at `i`; the rest of the line for one that is not closed there.
std::size_t literalEnde(std::string_view t, std::size_t i) {
    if (t[i] == 'R') {
        const std::size_t klammer = t.find('(', i + 2);
        if (klammer == std::string_view::npos) return t.size();
        const std::string schluss = ")" + std::string(t.substr(i + 2, klammer - i - 2)) + "\"";
        const std::size_t ende = t.find(schluss, klammer);
        return ende == std::string_view::npos ? t.size() : ende + schluss.size();
    }
    const char quote = t[i];
    for (std::size_t k = i + 1; k < t.size(); ++k) {
        if (t[k] == '\\')
            ++k;
        else if (t[k] == quote || t[k] == '\n')
            return k + 1;
    }
    return t.size();
}

// Whether a literal begins at `i`: a quote (not a digit separator) or a raw string "R\"".
bool literalBeginnt(std::string_view t, std::size_t i) {
    const char vorher = i > 0 ? t[i - 1] : ' ';
    if (t[i] == '"') return true;
    if (t[i] == '\'') return !(vorher >= '0' && vorher <= '9');
    return t[i] == 'R' && i + 1 < t.size() && t[i + 1] == '"' &&
           (!wortzeichen(vorher) || vorher == '8' || vorher == 'u' || vorher == 'U' ||
            vorher == 'L');
}

// The text with every comment replaced by blanks (line breaks kept, so line numbers stay);
// literals are left as they are.
std::string ohneKommentare(std::string_view t) {
    std::string aus(t);
    std::size_t i = 0;
    while (i < t.size()) {
        if (t.substr(i, 2) == "//" || t.substr(i, 2) == "/*") {
            const std::size_t ende = t[i + 1] == '/' ? t.find('\n', i) : t.find("*/", i + 2);
            const std::size_t bis = ende == std::string_view::npos ? t.size()
                                    : t[i + 1] == '/'              ? ende
                                                                   : ende + 2;
            for (; i < bis; ++i)
                if (aus[i] != '\n') aus[i] = ' ';
        } else if (literalBeginnt(t, i)) {
            i = literalEnde(t, i);
        } else {
            ++i;
        }
    }
    return aus;
}

// The number of arguments in the braced list that begins at `t[i] == '{'`: its top-level
// elements. Absent when the list does not close or an element holds a top-level "<" (a
// template argument list may hide a comma there).
std::optional<std::size_t> listenLaenge(std::string_view t, std::size_t i) {
    std::size_t tiefe = 0, elemente = 0;
    bool inhalt = false;
    for (++i; i < t.size();) {
        const char c = t[i];
        if (literalBeginnt(t, i)) {
            inhalt = true;
            i = literalEnde(t, i);
            continue;
        }
        ++i;
        if (c == '(' || c == '[' || c == '{') {
            ++tiefe;
        } else if (c == ')' || c == ']' || c == '}') {
            if (tiefe == 0)
                return c == '}' ? std::optional(elemente + (inhalt ? 1 : 0)) : std::nullopt;
            --tiefe;
        } else if (tiefe == 0 && c == ',') {
            if (inhalt) ++elemente;
            inhalt = false;
            continue;
        } else if (tiefe == 0 && c == '<') {
            return std::nullopt;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') inhalt = true;
    }
    return std::nullopt;
}

// One call of L with a literal key whose argument count can be read from the source.
struct Aufrufstelle {
    std::string key;
    std::string ort; // "file:line"
    std::size_t argumente;
};

// The calls L("key") and L("key", {a, b, ...}) in a source text (comments ignored). Calls
// whose arguments are not a braced list, or cannot be counted safely, are left out.
std::vector<Aufrufstelle> aufrufstellen(const std::string& datei, const std::string& quelle) {
    static const std::regex aufruf(
        "(^|[^A-Za-z0-9_])L\\(\\s*\"((?:dienst|allgemein)\\.[a-z0-9_]+)\"");
    const std::string t = ohneKommentare(quelle);
    std::vector<Aufrufstelle> stellen;
    for (std::sregex_iterator it(t.begin(), t.end(), aufruf), ende; it != ende; ++it) {
        std::size_t i = static_cast<std::size_t>(it->position(0) + it->length(0));
        auto leer = [&] {
            while (i < t.size() && std::string_view(" \t\r\n").find(t[i]) != std::string_view::npos)
                ++i;
        };
        leer();
        std::optional<std::size_t> zahl;
        if (i < t.size() && t[i] == ')') {
            zahl = 0;
        } else if (i < t.size() && t[i] == ',') {
            ++i;
            leer();
            if (i < t.size() && t[i] == '{') zahl = listenLaenge(t, i);
        }
        if (!zahl) continue;
        const auto zeile = 1 + std::count(t.begin(), t.begin() + it->position(2), '\n');
        stellen.push_back({(*it)[2].str(), datei + ":" + std::to_string(zeile), *zahl});
    }
    return stellen;
}

// The placeholders of a text as argument index → kind; a text that uses one argument with
// two kinds is reported.
std::map<std::size_t, Meldungen::Art> signatur(const std::string& text, bool& widerspruch) {
    std::map<std::size_t, Meldungen::Art> arten;
    for (const auto& p : Meldungen::platzhalter(text)) {
        if (p.art == Meldungen::Art::Prozent) continue;
        auto [it, neu] = arten.emplace(p.index, p.art);
        if (!neu && it->second != p.art) widerspruch = true;
    }
    return arten;
}

std::string beschreibe(const std::map<std::size_t, Meldungen::Art>& arten) {
    std::string s;
    for (const auto& [index, art] : arten)
        s += std::to_string(index + 1) + (art == Meldungen::Art::Text ? ":text " : ":zahl ");
    return s.empty() ? "(keine)" : s;
}

} // namespace

TEST(Schluessel, BeideTabellenLassenSichLesen) {
    EXPECT_TRUE(tabelle("en")) << "resources/en.lproj/Localizable.strings";
    EXPECT_TRUE(tabelle("de")) << "resources/de.lproj/Localizable.strings";
}

TEST(Schluessel, JederSchluesselImCodeStehtInBeidenTabellen) {
    const auto en = tabelle("en");
    const auto de = tabelle("de");
    ASSERT_TRUE(en && de);
    const auto benutzt = schluesselImCode();
    ASSERT_FALSE(benutzt.empty());
    for (const auto& [key, datei] : benutzt) {
        EXPECT_TRUE(en->contains(key)) << key << " (" << datei << ") fehlt in en";
        EXPECT_TRUE(de->contains(key)) << key << " (" << datei << ") fehlt in de";
    }
}

TEST(Schluessel, TabellenHabenGleicheSchluesselUndPlatzhalter) {
    const auto en = tabelle("en");
    const auto de = tabelle("de");
    ASSERT_TRUE(en && de);
    for (const auto& [key, _] : *en)
        EXPECT_TRUE(de->contains(key)) << key << " nur in en";
    for (const auto& [key, _] : *de)
        EXPECT_TRUE(en->contains(key)) << key << " nur in de";
    for (const auto& [key, textEn] : *en) {
        auto it = de->find(key);
        if (it == de->end()) continue;
        bool widerspruchEn = false, widerspruchDe = false;
        const auto sigEn = signatur(textEn, widerspruchEn);
        const auto sigDe = signatur(it->second, widerspruchDe);
        EXPECT_FALSE(widerspruchEn) << key << ": en nutzt ein Argument mit zwei Arten";
        EXPECT_FALSE(widerspruchDe) << key << ": de nutzt ein Argument mit zwei Arten";
        EXPECT_EQ(sigEn, sigDe) << key << ": en " << beschreibe(sigEn) << "/ de "
                                << beschreibe(sigDe);
        // Arguments are numbered without gaps.
        std::size_t erwartet = 0;
        for (const auto& [index, art] : sigEn)
            EXPECT_EQ(index, erwartet++) << key << ": Lücke in den Argumenten";
    }
}

TEST(Schluessel, AufrufstellenZaehlen) {
    struct {
        const char* quelle;
        std::vector<std::size_t> soll; // the counted calls, in order
    } faelle[] = {
        {R"(L("dienst.a"); L("dienst.b", {}); L( "dienst.c" , { x } );)", {0, 0, 1}},
        {R"(L("dienst.a", {f(a, b), g[1], {c, d}, "x, y", ',', [&] { return h(1, 2); }()}))", {6}},
        {"L(\"dienst.a\",\n  {a,\n   b,});", {2}},
        {R"(L("dienst.a", {R"d(", ")d", 1'000, s}))", {3}},
        {"// L(\"dienst.a\", {a});\n/* L(\"dienst.b\") */ x = \"L(\\\"dienst.c\\\")\";", {}},
        {R"(L("dienst.a", argumente); L("dienst.b", {std::pair<int, int>{1, 2}}); XL("dienst.c"))",
         {}},
        {R"(L("dienst.a", {a < b ? x : y}); L("dienst.b", {a, b)", {}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.quelle);
        std::vector<std::size_t> ist;
        for (const auto& stelle : aufrufstellen("x.cpp", f.quelle))
            ist.push_back(stelle.argumente);
        EXPECT_EQ(ist, f.soll);
    }
}

TEST(Schluessel, JederAufrufUebergibtSovieleArgumenteWieDerTextNimmt) {
    const auto en = tabelle("en");
    ASSERT_TRUE(en);
    std::size_t geprueft = 0;
    for (const auto& [datei, text] : quellen()) {
        for (const auto& stelle : aufrufstellen(datei, text)) {
            auto it = en->find(stelle.key);
            if (it == en->end()) continue; // reported by the test of the keys
            bool widerspruch = false;
            const std::size_t erwartet = signatur(it->second, widerspruch).size();
            EXPECT_EQ(stelle.argumente, erwartet)
                << stelle.ort << ": " << stelle.key << " bekommt " << stelle.argumente
                << " Argumente, der Text nimmt " << erwartet;
            ++geprueft;
        }
    }
    EXPECT_GT(geprueft, 0u) << "keine Aufrufstelle gefunden";
}
