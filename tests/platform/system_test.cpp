/*
 * Tests how the platform layer finds the user's home folder, a fixed program path under the root
 * named by TOVAN_DIENST_WURZEL, and the macOS version read from the system version list under that
 * root. Each test walks a table of cases, sets the variable for one iteration through a scoped
 * helper, and compares the result with the expected value. Where the home folder falls back to the
 * password database, the expected value is computed here from that database.
 */
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The password database's home folder of this process's user.
std::string heimAusPasswortdatei() {
    // A missing entry, a null folder or a relative one all give "/"; the loop stops at one
    // character, so "/" survives and "//" becomes "/".
    const passwd* pw = ::getpwuid(::getuid());
    std::string heim = pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : "/";
    while (heim.size() > 1 && heim.back() == '/')
        heim.pop_back();
    return heim;
}

// Runs in the given folder for its lifetime and goes back afterwards.
class ImOrdner {
  public:
    // The previous folder is saved before the change, so the destructor can go back to it even
    // when an assertion ends the test early.
    explicit ImOrdner(const std::string& ordner) : vorher_(fs::current_path()) {
        fs::current_path(ordner);
    }
    ~ImOrdner() { fs::current_path(vorher_); }

  private:
    fs::path vorher_;
};

TEST(System, HeimOrdnerAusHomeNurWennAbsolut) {
    struct Fall {
        const char* name;
        std::optional<std::string> home;
        std::string heim; // "" : the password database's entry
    } faelle[] = {
        {"absolut", "/Users/anna", "/Users/anna"},
        {"schraegstriche am ende", "/Users/anna//", "/Users/anna"},
        {"wurzel", "/", "/"},
        {"nur schraegstriche", "//", "/"},
        {"relativ", "Users/anna", ""},
        {"leer", "", ""},
        {"nicht gesetzt", std::nullopt, ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        UmgebungFuerTest umgebung("HOME", f.home);
        // An empty expectation stands for the password database's home, so relative, empty and
        // unset HOME must all land there.
        EXPECT_EQ(System::heimOrdner(), f.heim.empty() ? heimAusPasswortdatei() : f.heim);
    }
}

TEST(System, FesterPfadUnterDerWurzelNurWennSieEinOrdnerIst) {
    TempOrdner tmp{"wurzel"};
    const std::string sim = tmp / "sim";
    fs::create_directories(sim);
    schreibe(tmp / "datei", "x");
    fs::create_directory_symlink(sim, tmp / "verweis");
    struct Fall {
        const char* name;
        std::optional<std::string> wurzel;
        std::string launchctl;
    } faelle[] = {
        {"nicht gesetzt", std::nullopt, "/bin/launchctl"},
        {"leer", "", "/bin/launchctl"},
        {"ordner", sim, sim + "/bin/launchctl"},
        {"ordner mit schraegstrich", sim + "/", sim + "/bin/launchctl"},
        {"verweis auf einen ordner", tmp / "verweis", tmp / "verweis/bin/launchctl"},
        {"eine datei", tmp / "datei", "/bin/launchctl"},
        {"fehlt", tmp / "fehlt", "/bin/launchctl"},
        {"die echte wurzel", "/", "/bin/launchctl"},
        {"relativ zum aktuellen ordner", "sim", sim + "/bin/launchctl"},
        {"relativ und fehlend", "fehlt", "/bin/launchctl"},
    };
    // Set before the loop so the relative cases "sim" and "fehlt" resolve inside tmp; declared
    // after tmp, it is destroyed first, leaving the folder before tmp removes it.
    ImOrdner hier(tmp.pfad());
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        UmgebungFuerTest umgebung("TOVAN_DIENST_WURZEL", f.wurzel);
        EXPECT_EQ(System::pfad(System::launchctl), f.launchctl);
    }
}

TEST(System, MacosVersionAusDerSystemVersionUnterDerWurzel) {
    TempOrdner sim{"wurzel"};
    UmgebungFuerTest umgebung("TOVAN_DIENST_WURZEL", sim.pfad());
    // Plain concatenation, not path joining, puts the file at the spot under the root where the
    // reader looks.
    const std::string datei = sim.pfad() + std::string(System::systemVersion);
    const auto liste = [](const std::string& innen) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + innen +
               "</dict></plist>";
    };
    struct Fall {
        const char* name;
        std::optional<std::string> inhalt; // nullopt: no file
        std::optional<std::string> version;
    } faelle[] = {
        {"keine datei", std::nullopt, std::nullopt},
        {"version",
         liste("<key>ProductName</key><string>macOS</string>"
               "<key>ProductVersion</key><string>14.5</string>"),
         "14.5"},
        {"ohne version", liste("<key>ProductName</key><string>macOS</string>"), std::nullopt},
        {"version als zahl", liste("<key>ProductVersion</key><integer>14</integer>"), std::nullopt},
        {"keine property list", "14.5", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Removing first keeps one case's file from leaking into the next, above all into "keine
        // datei"; removing a missing file is no error.
        fs::remove(datei);
        if (f.inhalt) schreibe(datei, *f.inhalt);
        EXPECT_EQ(System::macosVersion(), f.version);
    }
}

} // namespace
