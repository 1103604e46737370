// The menu-bar application as a process: the bundle's program without a command word, on a
// virtual X display (no status area there) and a simulated Mac whose service is not set up.
// Its pairing window must open; a second start for the default installation hands over to it
// and ends, one for another installation keeps running; SIGTERM ends them cleanly.
#include "hilfe/sim_mac.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"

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

using Uhr = std::chrono::steady_clock;

// A program in the first of the folders that has it; empty when none has.
std::string finde(const std::string& name) {
    for (const char* ordner : {"/usr/bin", "/usr/local/bin", "/opt/X11/bin", "/opt/homebrew/bin"}) {
        const std::string pfad = std::string(ordner) + "/" + name;
        if (::access(pfad.c_str(), X_OK) == 0) return pfad;
    }
    return {};
}

// A child process started in the background with this environment changed by `umgebung`,
// standard output and error into `protokoll` (when given); killed and reaped at the end.
class Hintergrund {
  public:
    Hintergrund(const std::string& programm, const std::vector<std::string>& argumente,
                const Umgebungsaenderung& umgebung, const std::string& protokoll = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string eintrag(*e);
            if (!umgebung.count(eintrag.substr(0, eintrag.find('=')))) env.push_back(eintrag);
        }
        for (const auto& [name, wert] : umgebung)
            if (wert) env.push_back(name + "=" + *wert);
        std::vector<std::string> args{programm};
        args.insert(args.end(), argumente.begin(), argumente.end());
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t aktionen;
        posix_spawn_file_actions_init(&aktionen);
        posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
        if (!protokoll.empty()) {
            posix_spawn_file_actions_addopen(&aktionen, 1, protokoll.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&aktionen, 1, 2);
        }
        if (posix_spawn(&pid_, programm.c_str(), &aktionen, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&aktionen);
    }
    ~Hintergrund() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Hintergrund(const Hintergrund&) = delete;
    Hintergrund& operator=(const Hintergrund&) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the child ended within `sekunden`; none when it still runs.
    std::optional<int> warten(double sekunden) {
        const auto ende = Uhr::now() + std::chrono::duration<double>(sekunden);
        while (Uhr::now() < ende) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

// A virtual X display (Xvfb) that chooses its own free number.
class Anzeige {
  public:
    explicit Anzeige(const std::string& xvfb) {
        // The server writes its display number into the pipe's write end, which it inherits.
        int rohr[2];
        if (::pipe(rohr) != 0) return;
        server_ = std::make_unique<Hintergrund>(
            xvfb,
            std::vector<std::string>{"-displayfd", std::to_string(rohr[1]), "-nolisten", "tcp",
                                     "-screen", "0", "1280x800x24"},
            Umgebungsaenderung{});
        ::close(rohr[1]);
        std::string zahl;
        pollfd p{rohr[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(rohr[0], &c, 1) != 1 || c == '\n') break;
            zahl += c;
        }
        ::close(rohr[0]);
        if (!zahl.empty()) name_ = ":" + zahl;
    }
    ~Anzeige() {
        if (server_ && server_->pid() > 0) {
            ::kill(server_->pid(), SIGTERM);
            server_->warten(5.0);
        }
    }

    // ":N", or empty when the server did not come up.
    const std::string& name() const { return name_; }

  private:
    std::unique_ptr<Hintergrund> server_;
    std::string name_;
};

std::string lies(const std::string& pfad) {
    std::ifstream f(pfad);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether the X server's window tree has a window titled "Tovan-Dienst" 380 pixels wide.
bool fensterImBaum(const std::string& xwininfo, const std::string& anzeige,
                   const std::string& ablage) {
    Hintergrund x(xwininfo, {"-root", "-tree", "-display", anzeige}, {}, ablage);
    if (!x.warten(10.0)) return false;
    std::istringstream baum(lies(ablage));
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
        const std::string text = lies(protokoll);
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
        ASSERT_FALSE(leiste.warten(0.2)) << "ended early:\n" << lies(protokoll);
    }
    ASSERT_EQ(gezeigt(), 2u) << lies(protokoll);
    EXPECT_TRUE(imBaum) << lies(ablage / "baum.txt");

    // A second start for the default installation asks the first for its window and ends.
    Hintergrund zweite(programm, {}, umgebung, ablage / "zweite.log");
    const auto zweiteEnde = zweite.warten(30.0);
    ASSERT_TRUE(zweiteEnde) << "the second instance keeps running:\n"
                            << lies(ablage / "zweite.log");
    EXPECT_TRUE(WIFEXITED(*zweiteEnde) && WEXITSTATUS(*zweiteEnde) == 0)
        << lies(ablage / "zweite.log");
    EXPECT_EQ(lies(ablage / "zweite.log").find("Fenster gezeigt"), std::string::npos);
    const auto bis = Uhr::now() + std::chrono::seconds(10);
    while (Uhr::now() < bis && gezeigt() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gezeigt(), 3u) << "the first instance showed its window again:\n" << lies(protokoll);

    // One for another installation runs beside it.
    Hintergrund andere(programm, {"--label", "de.kestrum.tovan.dienst.zweit"}, umgebung,
                       ablage / "andere.log");
    EXPECT_FALSE(andere.warten(5.0)) << lies(ablage / "andere.log");

    for (Hintergrund* h : {&andere, &leiste}) {
        ASSERT_EQ(::kill(h->pid(), SIGTERM), 0);
        const auto status = h->warten(20.0);
        ASSERT_TRUE(status) << "still running 20 s after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << lies(protokoll);
    }
}
