// The localisation tables against the code: every message key used in the sources exists in
// both tables, and both tables carry the same keys with the same placeholders.
#include "cli/meldungen.h"
#include "platform/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>

namespace {

using Meldungen::Tabelle;

std::optional<Tabelle> tabelle(const char* sprache) {
    return Meldungen::tabelleLaden(std::string(TOVAN_QUELLEN) + "/resources/" + sprache + ".lproj");
}

// Key → the first source file that uses it.
std::map<std::string, std::string> schluesselImCode() {
    const std::regex literal("\"((?:dienst|allgemein)\\.[a-z0-9_]+)\"");
    std::map<std::string, std::string> gefunden;
    for (const char* ordner :
         {"cli", "location", "tools", "vpn", "lifecycle", "qr", "selftest", "menubar"}) {
        const std::filesystem::path wurzel = std::filesystem::path(TOVAN_QUELLEN) / ordner;
        std::error_code fehler;
        if (!std::filesystem::is_directory(wurzel, fehler)) continue;
        for (const auto& eintrag : std::filesystem::recursive_directory_iterator(wurzel, fehler)) {
            const auto endung = eintrag.path().extension();
            if (!eintrag.is_regular_file() || (endung != ".cpp" && endung != ".h")) continue;
            auto text = Dateien::lesen(eintrag.path().string());
            if (!text) continue;
            for (std::sregex_iterator it(text->begin(), text->end(), literal), ende; it != ende;
                 ++it)
                gefunden.emplace((*it)[1].str(),
                                 std::filesystem::relative(eintrag.path(), TOVAN_QUELLEN).string());
        }
    }
    return gefunden;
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
