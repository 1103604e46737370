#include "tools/suche.h"

#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

#include <cstdint>
#include <cstdlib>
#include <set>

namespace Suche {

namespace {

// Time limits of the programs asked here, in seconds.
constexpr double versionZeit = 10.0;
constexpr double xcodeSelectZeit = 5.0;
constexpr double pythonZeit = 15.0;

// Asks an interpreter for its version as "major.minor.micro".
constexpr const char* pythonVersionSkript = "import sys;print('%d.%d.%d' % sys.version_info[:3])";

// 3.9 or newer: at least two whole decimal numbers among the "."-separated pieces, the first
// 4 or more, or 3 with the second 9 or more. Pieces that are not numbers are left out.
bool versionPasst(const std::string& version) {
    std::vector<std::int64_t> zahlen;
    for (const auto& teil : Text::teilen(version, "."))
        if (auto zahl = Text::ganzzahl(teil)) zahlen.push_back(*zahl);
    if (zahlen.size() < 2) return false;
    return zahlen[0] >= 4 || (zahlen[0] == 3 && zahlen[1] >= 9);
}

// True for the characters that end a line: line feed, vertical tab, form feed, carriage
// return, next line and the Unicode line and paragraph separators.
bool istZeilenende(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The first line of `text` that is not empty; "" when there is none.
std::string ersteZeile(const std::string& text) {
    std::u32string zeile;
    for (char32_t c : Text::codepunkte(text)) {
        if (!istZeilenende(c)) {
            zeile += c;
        } else if (!zeile.empty()) {
            break;
        }
    }
    std::string aus;
    for (char32_t c : zeile)
        aus += Text::utf8(c);
    return aus;
}

} // namespace

bool entwicklerwerkzeuge(const Maschine& m) {
    Lauf l = m.ausfuehren(System::pfad(System::xcodeSelect), {"-p"}, xcodeSelectZeit);
    return l.code == 0 && !l.zeitUm && Dateien::existiert(l.ausgabe);
}

std::optional<Python> python(const Maschine& m) {
    std::vector<std::string> kandidaten;
    if (entwicklerwerkzeuge(m)) kandidaten.push_back(System::pfad(System::pythonSystem));
    kandidaten.push_back(System::pfad(System::pythonHomebrew));
    kandidaten.push_back(System::pfad(System::pythonLokal));

    std::optional<Python> erster;
    for (const auto& pfad : kandidaten) {
        if (!Dateien::istAusfuehrbar(pfad)) continue;
        Lauf l = m.ausfuehren(pfad, {"-c", pythonVersionSkript}, pythonZeit);
        if (l.code != 0 || l.zeitUm) continue;
        if (versionPasst(l.ausgabe)) return Python{pfad, l.ausgabe, true};
        if (!erster) erster = Python{pfad, l.ausgabe, false};
    }
    return erster;
}

std::vector<std::string> pfadOrdner() {
    const char* p = std::getenv("PATH");
    std::vector<std::string> liste = Text::teilen(p ? p : "", ":");
    const std::string heim = System::heimOrdner();
    for (const std::string& ordner :
         {System::pfad("/opt/homebrew/bin"), System::pfad("/usr/local/bin"), heim + "/.local/bin",
          heim + "/.claude/local", heim + "/.npm-global/bin", heim + "/bin",
          System::pfad("/usr/bin"), System::pfad("/bin")})
        liste.push_back(ordner);

    // Only absolute folders: a relative PATH entry would find whatever lies in the current
    // folder, so every program is found by an absolute path.
    std::vector<std::string> aus;
    std::set<std::string> gesehen;
    for (auto& ordner : liste)
        if (!ordner.empty() && ordner.front() == '/' && gesehen.insert(ordner).second)
            aus.push_back(std::move(ordner));
    return aus;
}

std::optional<std::string> finde(const std::string& name,
                                 const std::optional<std::vector<std::string>>& in) {
    const std::vector<std::string> ordner = in ? *in : pfadOrdner();
    for (const auto& o : ordner) {
        std::string pfad = Dateien::verbinde(o, name);
        if (Dateien::istAusfuehrbar(pfad)) return pfad;
    }
    return std::nullopt;
}

std::string version(const std::string& programm, const std::vector<std::string>& argumente,
                    const Maschine& m) {
    Lauf l = m.ausfuehren(programm, argumente, versionZeit);
    if (l.code != 0 || l.zeitUm) return "";
    return ersteZeile(l.ausgabe);
}

} // namespace Suche
