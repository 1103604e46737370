// The layers of the code run one way: platform/ at the ground, the message lookup, error type
// and output sink above it, the domain folders above those, the command line and the menu bar
// on top. Every quoted include of every source file is checked against that order, and Qt is
// included only by the menu bar and the platform's application layer.
#include "platform/files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

// The layer of a source file or include path ("folder/file.h"): its folder, except the three
// pieces of cli/ that lie below everything but platform/.
std::string schicht(const std::string& pfad) {
    for (const char* unten : {"cli/meldungen.", "cli/fehler."})
        if (pfad.rfind(unten, 0) == 0) return "meldungen";
    const auto schnitt = pfad.find('/');
    return schnitt == std::string::npos ? "" : pfad.substr(0, schnitt);
}

// Which layers each layer may include (itself included).
const std::map<std::string, std::set<std::string>>& erlaubt() {
    static const std::map<std::string, std::set<std::string>> regeln = [] {
        const std::set<std::string> unten = {"platform", "meldungen"};
        auto mit = [](std::set<std::string> s, std::initializer_list<const char*> mehr) {
            for (const char* m : mehr)
                s.insert(m);
            return s;
        };
        std::map<std::string, std::set<std::string>> r;
        r["platform"] = {"platform"};
        r["meldungen"] = unten;
        r["location"] = mit(unten, {"location"});
        r["tools"] = mit(unten, {"tools"});
        r["vpn"] = mit(unten, {"location", "tools", "vpn"});
        r["qr"] = mit(unten, {"location", "tools", "qr"});
        r["lifecycle"] = mit(unten, {"location", "tools", "vpn", "qr", "lifecycle"});
        r["selftest"] = mit(unten, {"location", "tools", "vpn", "qr", "lifecycle", "selftest"});
        r["menubar"] = mit(r["selftest"], {"menubar"});
        r["cli"] = mit(r["menubar"], {"cli"});
        return r;
    }();
    return regeln;
}

struct Verstoss {
    std::string datei;
    std::string include;
};

std::vector<Verstoss> verstoesse() {
    const std::regex include("^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]");
    std::vector<Verstoss> aus;
    for (const auto& [layer, _] : erlaubt()) {
        const std::string ordner = layer == "meldungen" ? "cli" : layer;
        const std::filesystem::path wurzel = std::filesystem::path(TOVAN_QUELLEN) / ordner;
        std::error_code fehler;
        if (!std::filesystem::is_directory(wurzel, fehler)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(wurzel, fehler)) {
            const auto endung = e.path().extension();
            if (!e.is_regular_file() || (endung != ".cpp" && endung != ".h")) continue;
            const std::string datei =
                std::filesystem::relative(e.path(), TOVAN_QUELLEN).generic_string();
            const std::string eigene = schicht(datei);
            if (eigene != layer) continue; // cli/meldungen.* is visited as "meldungen" only
            const auto text = Dateien::lesen(e.path().string());
            if (!text) {
                aus.push_back({datei, "(unreadable)"});
                continue;
            }
            const bool qtErlaubt = eigene == "menubar" || datei.rfind("platform/app", 0) == 0;
            std::size_t i = 0;
            while (i < text->size()) {
                auto j = text->find('\n', i);
                if (j == std::string::npos) j = text->size();
                const std::string zeile = text->substr(i, j - i);
                i = j + 1;
                std::smatch m;
                if (!std::regex_search(zeile, m, include)) continue;
                const std::string ziel = m[2].str();
                if (m[1] == "<") {
                    if (!qtErlaubt && ziel.rfind("Q", 0) == 0) aus.push_back({datei, ziel});
                    continue;
                }
                if (!erlaubt().at(eigene).count(schicht(ziel))) aus.push_back({datei, ziel});
            }
        }
    }
    return aus;
}

} // namespace

TEST(Schichten, KeinIncludeNachOben) {
    for (const auto& v : verstoesse())
        ADD_FAILURE() << v.datei << " includes " << v.include
                      << ", which lies above it or outside the layers";
}

TEST(Schichten, RegelnErkennenEinenVerstoss) {
    // The rule table itself: a domain folder may not reach the command line, the ground may
    // not reach anything above it, and the messages may not reach a domain folder.
    EXPECT_FALSE(erlaubt().at("qr").count(schicht("cli/befehl.h")));
    EXPECT_FALSE(erlaubt().at("platform").count(schicht("cli/meldungen.h")));
    EXPECT_FALSE(erlaubt().at("meldungen").count(schicht("location/ort.h")));
    EXPECT_FALSE(erlaubt().at("tools").count(schicht("lifecycle/agent.h")));
    EXPECT_TRUE(erlaubt().at("lifecycle").count(schicht("cli/meldungen.h")));
    EXPECT_TRUE(erlaubt().at("cli").count(schicht("lifecycle/agent.h")));
}
