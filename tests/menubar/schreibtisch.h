// A desktop session for the menu-bar application's process tests: a virtual X display (Xvfb),
// a window manager (openbox) and a system-tray host (trayer) that docks status items, as on a
// user's desktop; background processes started with a changed environment; and the X tools a
// user's eyes and hands stand in for (xdotool, xwininfo, xclip).
#pragma once

#include "hilfe/kind.h"
#include "hilfe/umgebung.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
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

namespace schreibtisch {

using Uhr = std::chrono::steady_clock;

// A program in the first of the folders that has it; empty when none has.
inline std::string finde(const std::string& name) {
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
        KindListen listen(programm, argumente, umgebung);
        posix_spawn_file_actions_t aktionen;
        posix_spawn_file_actions_init(&aktionen);
        posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
        if (!protokoll.empty()) {
            posix_spawn_file_actions_addopen(&aktionen, 1, protokoll.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&aktionen, 1, 2);
        }
        if (posix_spawn(&pid_, programm.c_str(), &aktionen, nullptr, listen.argv(),
                        listen.envp()) != 0)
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
        for (;;) {
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (Uhr::now() >= ende) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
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

inline std::string liesDatei(const std::string& pfad) {
    std::ifstream f(pfad);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A window as the X server lists it.
struct XFenster {
    std::string id;
    std::string name;
    int x = 0, y = 0, breite = 0, hoehe = 0; // on the screen
};

// A desktop: display, window manager and tray host; `bereit()` when all three came up and the
// tray host owns the status area.
class Schreibtisch {
  public:
    Schreibtisch() : anzeige_(finde("Xvfb")) {
        if (anzeige_.name().empty()) return;
        const Umgebungsaenderung u = umgebung();
        const std::string openbox = finde("openbox"), trayer = finde("trayer");
        if (openbox.empty() || trayer.empty() || finde("xdotool").empty()) return;
        wm_ = std::make_unique<Hintergrund>(openbox, std::vector<std::string>{}, u);
        // The window manager first (it announces itself on the root window), then the tray
        // host; on a busy machine either may take a while, and a tray host that ended early
        // is started once more.
        const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto warte = [&](const std::function<bool()>& b) {
            while (std::chrono::steady_clock::now() < ende && !b())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return b();
        };
        if (!warte([&] {
                return x("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            }))
            return;
        for (int versuch = 0; versuch < 2 && !bereit_; ++versuch) {
            tray_ = std::make_unique<Hintergrund>(
                trayer,
                std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype",
                                         "request", "--height", "24", "--SetDockType", "true",
                                         "--expand", "false", "--transparent", "false"},
                u);
            // The tray host is up when its panel window is mapped.
            bereit_ = warte([&] {
                          return !suche({"--onlyvisible", "--class", "trayer"}).empty() ||
                                 tray_->warten(0.0).has_value();
                      }) &&
                      !suche({"--onlyvisible", "--class", "trayer"}).empty();
        }
    }

    bool bereit() const { return bereit_; }
    const std::string& name() const { return anzeige_.name(); }

    // The environment of a program on this desktop.
    Umgebungsaenderung umgebung() const {
        return {{"DISPLAY", anzeige_.name()},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    }

    // Runs an X tool (found in the usual folders) on this desktop; its standard output.
    std::string x(const std::string& werkzeug, const std::vector<std::string>& argumente) const {
        return starte(finde(werkzeug), argumente, umgebung(), 20.0).aus;
    }

    // The ids of the windows `xdotool search` finds with these arguments.
    std::vector<std::string> suche(const std::vector<std::string>& argumente) const {
        std::vector<std::string> args{"search"};
        args.insert(args.end(), argumente.begin(), argumente.end());
        std::vector<std::string> ids;
        std::istringstream aus(x("xdotool", args));
        for (std::string zeile; std::getline(aus, zeile);)
            if (!zeile.empty()) ids.push_back(zeile);
        return ids;
    }

    // Where a window is on the screen and its size; none when it is gone.
    std::optional<XFenster> fenster(const std::string& id) const {
        std::istringstream aus(x("xwininfo", {"-id", id}));
        XFenster f;
        f.id = id;
        bool gefunden = false;
        for (std::string zeile; std::getline(aus, zeile);) {
            const auto wert = [&](const std::string& vorn) -> std::optional<int> {
                const auto p = zeile.find(vorn);
                if (p == std::string::npos) return std::nullopt;
                return std::atoi(zeile.c_str() + p + vorn.size());
            };
            if (const auto n = zeile.find("xwininfo: Window id: "); n != std::string::npos) {
                const auto a = zeile.find('"'), b = zeile.rfind('"');
                if (a != std::string::npos && b > a) f.name = zeile.substr(a + 1, b - a - 1);
                gefunden = true;
            }
            if (auto v = wert("Absolute upper-left X:")) f.x = *v;
            if (auto v = wert("Absolute upper-left Y:")) f.y = *v;
            if (auto v = wert("Width:")) f.breite = *v;
            if (auto v = wert("Height:")) f.hoehe = *v;
        }
        if (!gefunden) return std::nullopt;
        return f;
    }

    // A left click at the middle of a window, with the pointer moved there first.
    void klicken(const XFenster& f) const {
        x("xdotool", {"mousemove", "--sync", std::to_string(f.x + f.breite / 2),
                      std::to_string(f.y + f.hoehe / 2)});
        x("xdotool", {"click", "1"});
    }

    // Keys typed as on the keyboard, to the window that has the focus.
    void tasten(const std::vector<std::string>& tasten) const {
        std::vector<std::string> args{"key", "--delay", "80"};
        args.insert(args.end(), tasten.begin(), tasten.end());
        x("xdotool", args);
    }

    // The clipboard's text.
    std::string ablage() const { return x("xclip", {"-selection", "clipboard", "-o"}); }

  private:
    Anzeige anzeige_;
    std::unique_ptr<Hintergrund> wm_;
    std::unique_ptr<Hintergrund> tray_;
    bool bereit_ = false;
};

} // namespace schreibtisch
