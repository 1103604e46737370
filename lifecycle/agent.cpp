/*
 * Builds the launchd agent definition for an installation and drives launchctl to load, query and
 * unload it. agentPlist combines the search path from suchpfad and the locale from gebietsschema
 * into the service environment. ausPrint turns "launchctl print" output into a pid and running
 * state, laufend runs that query, and laden and ausladen rely on laufend to confirm their outcome.
 * Command runs, clock readings, sleeps, liveness probes and signals all go through the Maschine
 * passed in, so every timing loop follows that Maschine's clock.
 */
#include "lifecycle/agent.h"

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tools/lauf.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <set>

namespace Dienst {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t drosselSekunden = 10; // launchd's pause before a restart
constexpr const char* bindAdresse = "127.0.0.1";
constexpr const char* standardGebietsschema = "en_US.UTF-8";

// These are time limits in seconds for each launchctl run. Bootstrap is tried up to five times,
// with an 800 ms pause after each failed attempt.
constexpr double printZeit = 5.0;
constexpr double bootstrapZeit = 10.0;
constexpr int bootstrapVersuche = 5;
constexpr auto bootstrapPause = 800ms;
constexpr double bootoutZeit = 15.0;
// Used by ausladen: up to 8 s for launchd to forget the agent, 5 s for the old process to exit by
// itself, then 3 s more after SIGTERM, polling every 250 ms.
constexpr auto ausladenWarten = 8s;
constexpr auto prozessWarten = 5s;
constexpr auto nachTermWarten = 3s;
constexpr auto abfrageTakt = 250ms;

std::string launchctl() {
    return System::pfad(System::launchctl);
}

// A process counts as gone as soon as a signal-0 probe of its pid fails.
bool wartenBisWeg(const Maschine& m, std::int32_t pid, Maschine::Uhr::duration hoechstens) {
    // Returns false only when the process is still alive at or after the deadline, so with a zero
    // duration a live process fails after a single probe.
    const auto ende = m.jetzt() + hoechstens;
    while (m.lebt(pid)) {
        if (m.jetzt() >= ende) return false;
        m.schlafen(abfrageTakt);
    }
    return true;
}

} // namespace

// The order is the two fixed folders first, then the absolute tool folders, then the system
// folders.
std::string suchpfad(const std::vector<std::string>& werkzeuge) {
    std::vector<std::string> liste = {"/opt/homebrew/bin", "/usr/local/bin"};
    // Only a tool's absolute folder: a relative entry would follow the agent's working folder.
    for (const auto& w : werkzeuge)
        if (w.starts_with('/')) liste.push_back(Dateien::ordnerVon(w));
    for (const char* f : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        liste.push_back(f);
    std::set<std::string> gesehen;
    std::string aus;
    for (const auto& e : liste) {
        // A repeated folder is skipped and keeps its first position, so a tool living in a system
        // folder adds no entry.
        if (!gesehen.insert(e).second) continue;
        if (!aus.empty()) aus += ':';
        aus += e;
    }
    return aus;
}

std::string gebietsschema() {
    // LC_ALL is checked before LANG. The test ignores case, so "en_US.utf-8" matches, but "UTF8"
    // without a hyphen does not; the value is returned in its original case.
    for (const char* name : {"LC_ALL", "LANG"}) {
        const char* wert = std::getenv(name);
        if (!wert) continue;
        std::string gross(wert);
        for (char& c : gross)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (gross.find("UTF-8") != std::string::npos) return wert;
    }
    return standardGebietsschema;
}

Plist::Wert::Dict agentPlist(const Ort& ort, const std::string& python, std::int64_t port,
                             const std::vector<std::string>& werkzeuge) {
    // Stdout and stderr share one log file, and LANG and LC_CTYPE both get the same chosen locale.
    const std::string ordner = ort.ordner;
    const std::string log = ort.datei(OrtKonstanten::dateiLog);
    const std::string schema = gebietsschema();
    Plist::Wert::Dict umgebung{
        {"TOVAN_DIENST_DIR", ordner},
        {"DASH_PORT", std::to_string(port)},
        {"DASH_BIND", bindAdresse},
        {"PATH", suchpfad(werkzeuge)},
        {"LANG", schema},
        {"LC_CTYPE", schema},
    };
    return {
        {"Label", ort.label},
        {"ProgramArguments", Plist::Wert::Liste{python, ort.datei(OrtKonstanten::dateiServer)}},
        {"WorkingDirectory", ordner},
        {"EnvironmentVariables", std::move(umgebung)},
        {"RunAtLoad", true},
        {"KeepAlive", true},
        {"ThrottleInterval", drosselSekunden},
        {"ProcessType", "Interactive"},
        {"StandardOutPath", log},
        {"StandardErrorPath", log},
    };
}

// The override is used only when it is non-empty and names an existing path; otherwise the bundle
// resource decides.
std::optional<std::string> serverQuelle() {
    if (const char* p = std::getenv("TOVAN_DIENST_SERVER"); p && *p && Dateien::existiert(p))
        return std::string(p);
    return Bundle::ressource("tovan-dienst.py");
}

// Each line is trimmed, so indentation does not matter. A later valid pid line overwrites an
// earlier one, while an invalid one keeps it, so "pid = 12" followed by "pid = x" leaves 12. Once
// set, laeuft never resets.
Geladen ausPrint(const std::string& ausgabe) {
    Geladen g;
    for (const auto& roh : Text::teilen(ausgabe, "\n")) {
        const std::string zeile = Text::trimmen(roh);
        // A prefix test: rfind anchored at position 0.
        if (zeile.rfind("pid = ", 0) == 0) {
            // A decimal signed 32-bit integer; anything else leaves the pid as it was.
            const auto zahl = Text::ganzzahl(std::string_view(zeile).substr(6));
            if (zahl && *zahl >= INT32_MIN && *zahl <= INT32_MAX)
                g.pid = static_cast<std::int32_t>(*zahl);
        } else if (zeile == "state = running") {
            g.laeuft = true;
        }
    }
    return g;
}

std::optional<Geladen> laufend(const Ort& ort, const Maschine& m) {
    Lauf l = m.ausfuehren(launchctl(), {"print", ort.dienstZiel()}, printZeit);
    // Any nonzero exit or timeout is read as launchd not knowing the agent.
    if (l.code != 0 || l.zeitUm) return std::nullopt;
    return ausPrint(l.ausgabe);
}

bool laden(const Ort& ort, const Maschine& m) {
    for (int versuch = 0; versuch < bootstrapVersuche; ++versuch) {
        Lauf l =
            m.ausfuehren(launchctl(), {"bootstrap", benutzerDomaene(), ort.plist()}, bootstrapZeit);
        if (l.code == 0 && !l.zeitUm) return true;
        // A bootstrap that fails because the agent is already loaded counts as success.
        if (laufend(ort, m)) return true;
        // This sleep also follows the fifth failed attempt, just before returning false.
        m.schlafen(bootstrapPause);
    }
    return false;
}

bool ausladen(const Ort& ort, const Maschine& m) {
    // The pid is taken before bootout, because once the agent is unloaded, laufend returns
    // nothing.
    const auto vorher = laufend(ort, m);
    // The bootout result is ignored; only the following queries decide whether unloading worked.
    m.ausfuehren(launchctl(), {"bootout", ort.dienstZiel()}, bootoutZeit);

    // Poll until launchd forgets the agent; once the wait is over, one last query decides.
    bool entladen = false;
    const auto ende = m.jetzt() + ausladenWarten;
    while (!entladen && m.jetzt() < ende) {
        entladen = !laufend(ort, m);
        if (!entladen) m.schlafen(abfrageTakt);
    }
    if (!entladen) entladen = !laufend(ort, m);

    // Without a known pid, only launchd's state decides.
    if (!vorher || !vorher->pid) return entladen;
    const std::int32_t pid = *vorher->pid;
    // pid 0 and 1 (and negative values) would signal whole groups or launchd itself.
    if (pid < 2) return entladen;
    if (!wartenBisWeg(m, pid, prozessWarten)) {
        m.signal(pid, SIGTERM);
        // The result of this second wait is not used; the final probe below decides.
        wartenBisWeg(m, pid, nachTermWarten);
    }
    // True only when launchd has forgotten the agent and the old process no longer answers the
    // signal-0 probe.
    if (!entladen) return false;
    return !m.lebt(pid);
}

} // namespace Dienst
