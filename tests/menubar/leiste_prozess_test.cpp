// The menu-bar application as a process: the bundle's program without a command word, on a
// virtual X display (no status area there) and a simulated Mac whose service is not set up.
// Its pairing window must open; a second start for the default installation hands over to it
// and ends, one for another installation keeps running; SIGTERM ends them cleanly.
#include "hilfe/sim_mac.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "schreibtisch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace schreibtisch;

// Whether the X server's window tree has a window titled "Tovan-Dienst" 380 pixels wide.
bool fensterImBaum(const std::string& xwininfo, const std::string& anzeige,
                   const std::string& ablage) {
    Hintergrund x(xwininfo, {"-root", "-tree", "-display", anzeige}, {}, ablage);
    if (!x.warten(10.0)) return false;
    std::istringstream baum(liesDatei(ablage));
    for (std::string zeile; std::getline(baum, zeile);)
        if (zeile.find("\"Tovan-Dienst\"") != std::string::npos &&
            zeile.find(" 380x") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(LeisteSim, FensterUebergabeUndSigterm) {
    const std::string xvfb = finde("Xvfb");
#ifdef __APPLE__
    if (xvfb.empty()) GTEST_SKIP() << "no Xvfb on this Mac";
#endif
    ASSERT_FALSE(xvfb.empty()) << "Xvfb is missing (scripts/deps installs it)";
    const std::string xwininfo = finde("xwininfo");
    Anzeige anzeige(xvfb);
    ASSERT_FALSE(anzeige.name().empty()) << "Xvfb did not start";

    SimMac mac;
    TempOrdner ablage{"leiste"};
    // A socket folder of its own, so no other test's instance is found there.
    TempOrdner laufzeit{"laufzeit"};
    const Umgebungsaenderung umgebung = {
        {"DISPLAY", anzeige.name()},          {"QT_QPA_PLATFORM", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},    {"XDG_RUNTIME_DIR", laufzeit.pfad()},
        {"TOVAN_DIENST_FENSTER_MELDEN", "1"}, {"LANG", "C"}};
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    const std::string protokoll = ablage / "leiste.log";
    Hintergrund leiste(programm, {}, umgebung, protokoll);
    ASSERT_GT(leiste.pid(), 0);

    // Shown at the start (no status area) and after the first refresh (not set up).
    const auto gezeigt = [&] {
        const std::string text = liesDatei(protokoll);
        std::size_t n = 0;
        for (auto p = text.find("Tovan-Dienst: Fenster gezeigt"); p != std::string::npos;
             p = text.find("Tovan-Dienst: Fenster gezeigt", p + 1))
            ++n;
        return n;
    };
    const auto ende = Uhr::now() + std::chrono::seconds(60);
    bool imBaum = xwininfo.empty();
    while (Uhr::now() < ende && !(gezeigt() >= 2 && imBaum)) {
        if (!imBaum) imBaum = fensterImBaum(xwininfo, anzeige.name(), ablage / "baum.txt");
        ASSERT_FALSE(leiste.warten(0.2)) << "ended early:\n" << liesDatei(protokoll);
    }
    ASSERT_EQ(gezeigt(), 2u) << liesDatei(protokoll);
    EXPECT_TRUE(imBaum) << liesDatei(ablage / "baum.txt");

    // A second start for the default installation asks the first for its window and ends.
    Hintergrund zweite(programm, {}, umgebung, ablage / "zweite.log");
    const auto zweiteEnde = zweite.warten(30.0);
    ASSERT_TRUE(zweiteEnde) << "the second instance keeps running:\n"
                            << liesDatei(ablage / "zweite.log");
    EXPECT_TRUE(WIFEXITED(*zweiteEnde) && WEXITSTATUS(*zweiteEnde) == 0)
        << liesDatei(ablage / "zweite.log");
    EXPECT_EQ(liesDatei(ablage / "zweite.log").find("Fenster gezeigt"), std::string::npos);
    const auto bis = Uhr::now() + std::chrono::seconds(10);
    while (Uhr::now() < bis && gezeigt() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gezeigt(), 3u) << "the first instance showed its window again:\n"
                             << liesDatei(protokoll);

    // One for another installation runs beside it.
    Hintergrund andere(programm, {"--label", "de.kestrum.tovan.dienst.zweit"}, umgebung,
                       ablage / "andere.log");
    EXPECT_FALSE(andere.warten(5.0)) << liesDatei(ablage / "andere.log");

    for (Hintergrund* h : {&andere, &leiste}) {
        ASSERT_EQ(::kill(h->pid(), SIGTERM), 0);
        const auto status = h->warten(20.0);
        ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << liesDatei(protokoll);
    }
}

TEST(LeisteSim, FremderSocketOrdnerWeichtInDenHeimordner) {
    // Another user has made the temporary folder's socket folder: the program says so on
    // standard error and listens below the home folder instead, where a second start finds it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempOrdner tmp{"tmp"}, heim{"heim"}, ablage{"leiste"};
    ::chmod(tmp.pfad().c_str(), 0777);
    const std::string fremd = tmp / ("tovan-dienst-" + std::to_string(::getuid()));
    std::filesystem::create_directory(fremd);
    ::chmod(fremd.c_str(), 0700);
    ASSERT_EQ(::chown(fremd.c_str(), 65534, 65534), 0);
    const Umgebungsaenderung umgebung = {{"QT_QPA_PLATFORM", "offscreen"},
                                         {"DISPLAY", std::nullopt},
                                         {"XDG_RUNTIME_DIR", std::nullopt},
                                         {"TMPDIR", tmp.pfad()},
                                         {"HOME", heim.pfad()},
                                         {"TOVAN_DIENST_WURZEL", std::nullopt},
                                         {"TOVAN_DIENST_FENSTER_MELDEN", "1"},
                                         {"LANG", "C"}};
    const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
    Hintergrund leiste(programm, {}, umgebung, ablage / "leiste.log");
    const std::string sock =
        heim / (".tovan-dienst/de.kestrum.tovan.dienst." + std::to_string(::getuid()) + ".sock");
    const auto ende = Uhr::now() + std::chrono::seconds(60);
    while (Uhr::now() < ende && !std::filesystem::is_socket(sock))
        ASSERT_FALSE(leiste.warten(0.2)) << liesDatei(ablage / "leiste.log");
    ASSERT_TRUE(std::filesystem::is_socket(sock)) << liesDatei(ablage / "leiste.log");
    const std::string log = liesDatei(ablage / "leiste.log");
    EXPECT_NE(log.find("Tovan-Dienst: The folder " + fremd + " is not yours alone"),
              std::string::npos)
        << log;
    // A second start hands over to it and ends.
    Hintergrund zweite(programm, {}, umgebung, ablage / "zweite.log");
    const auto status = zweite.warten(30);
    ASSERT_TRUE(status) << liesDatei(ablage / "zweite.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_EQ(::kill(leiste.pid(), SIGTERM), 0);
    EXPECT_TRUE(leiste.warten(20));
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes at the end";
}
