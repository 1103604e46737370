// The set-up's last step asks the menu-bar application for its pairing window: a running
// instance gets the message on its socket (and on a Mac the distributed notification),
// otherwise the application is started with "--fenster". Decisions on the recording machine, the
// detached start and the simulated Mac's "open" for real.
#include "hilfe/bundle.h"
#include "hilfe/dateien.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sim_mac.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/einrichten.h"
#include "platform/einzeln.h"
#include "platform/mitteilung.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something a real process does.
constexpr int ankunftMs = 10000;

Bundle::Info bundle(const std::string& app, std::optional<std::string> kennung) {
    Bundle::Info i;
    i.bundlePfad = app;
    i.ausfuehrbar = app + "/Contents/MacOS/Tovan-Dienst";
    i.ressourcen = app + "/Contents/Resources";
    i.kennung = std::move(kennung);
    return i;
}

// A user's socket folder of its own and no simulated Mac, for each case.
class Fenster : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(laufzeit_.pfad().c_str(), 0700);
        umgebung_.setze("XDG_RUNTIME_DIR", laufzeit_.pfad());
        umgebung_.entferne("TOVAN_DIENST_WURZEL");
    }

    // The server this user's instance would run.
    std::unique_ptr<Einzeln::Server> server() {
        auto start = Einzeln::Server::starten(*Einzeln::pfad());
        auto* s = std::get_if<std::unique_ptr<Einzeln::Server>>(&start);
        return s ? std::move(*s) : nullptr;
    }

    TempOrdner laufzeit_{"laufzeit"};
    TempOrdner app_{"app"};
    UmgebungFuerTest umgebung_;
    MaschinenAttrappe m_;
};

TEST_F(Fenster, NurDasProgrammImStandardBundle) {
    struct Fall {
        const char* name;
        std::optional<std::string> bundlePfad;
        std::optional<std::string> kennung;
    };
    const Fall faelle[] = {
        {"ohne Bundle", std::nullopt, std::nullopt},
        {"ohne Kennung", app_.pfad(), std::nullopt},
        {"andere Kennung", app_.pfad(), "de.kestrum.tovan.dienst.zwei"},
        {"Kennung mit Anhang", app_.pfad(), "de.kestrum.tovan.dienstx"},
    };
    auto s = server();
    ASSERT_TRUE(s);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Bundle::Info info = bundle(app_.pfad(), f.kennung);
        info.bundlePfad = f.bundlePfad;
        Dienst::fensterZeigen(info, m_.maschine());
        pollfd p{s->deskriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "a message was sent";
        EXPECT_TRUE(m_.aufrufe.empty());
        EXPECT_TRUE(m_.losgeloest.empty());
    }
}

TEST_F(Fenster, LaufendeInstanzBekommtDieNachricht) {
    auto s = server();
    ASSERT_TRUE(s);
#ifdef __APPLE__
    // On a Mac the request then also goes out as the distributed notification.
    int gesehen = 0;
    auto beobachter = Mitteilung::Beobachter::anmelden(Mitteilung::fenster, [&] { ++gesehen; });
    ASSERT_TRUE(beobachter);
#endif
    std::atomic<bool> genommen = false;
    std::thread instanz([&] {
        pollfd p{s->deskriptor(), POLLIN, 0};
        if (::poll(&p, 1, ankunftMs) > 0) genommen = s->annehmen();
    });
    Dienst::fensterZeigen(bundle(app_.pfad(), standardKennung), m_.maschine());
    instanz.join();
    EXPECT_TRUE(genommen);
#ifdef __APPLE__
    for (int i = 0; i < ankunftMs / 50 && gesehen == 0; ++i)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    EXPECT_EQ(gesehen, 1);
#endif
    EXPECT_TRUE(m_.aufrufe.empty());
    EXPECT_TRUE(m_.losgeloest.empty());
}

TEST_F(Fenster, OhneInstanzStartetDasProgrammLosgeloest) {
    // No server; also with a socket file left behind by an ended instance.
    for (const bool verwaist : {false, true}) {
        SCOPED_TRACE(verwaist ? "verwaiste Datei" : "keine Datei");
        if (verwaist) {
            auto s = server();
            ASSERT_TRUE(s);
            const std::string p = s->pfad();
            fs::rename(p, p + ".weg");
            s.reset();
            fs::rename(p + ".weg", p);
            ASSERT_TRUE(fs::is_socket(p));
        }
        m_.losgeloest.clear();
        Dienst::fensterZeigen(bundle(app_.pfad(), standardKennung), m_.maschine());
        ASSERT_EQ(m_.losgeloest.size(), 1u);
        EXPECT_EQ(m_.losgeloest[0].programm, app_.pfad() + "/Contents/MacOS/Tovan-Dienst");
        EXPECT_EQ(m_.losgeloest[0].argumente, std::vector<std::string>{"--fenster"});
        EXPECT_TRUE(m_.aufrufe.empty());
    }
}

TEST_F(Fenster, AufDemSimuliertenMacUeberOpen) {
    TempOrdner wurzel("wurzel");
    umgebung_.setze("TOVAN_DIENST_WURZEL", wurzel.pfad());
    m_.regel("open", {}, lauf(1, "", "kaputt")); // its result changes nothing
    Dienst::fensterZeigen(bundle(app_.pfad(), standardKennung), m_.maschine());
    ASSERT_EQ(m_.aufrufe.size(), 1u);
    EXPECT_EQ(m_.aufrufe[0].programm, wurzel.pfad() + "/usr/bin/open");
    EXPECT_EQ(m_.aufrufe[0].argumente,
              (std::vector<std::string>{app_.pfad(), "--args", "--fenster"}));
    EXPECT_EQ(m_.aufrufe[0].zeit, 10.0);
    EXPECT_TRUE(m_.losgeloest.empty());
}

TEST_F(Fenster, OhneSicherenOrdnerWirdGestartet) {
    // Both folders open to others: no socket, so nobody can be asked; the window still comes.
    TempOrdner tmp("tmp");
    ::chmod(laufzeit_.pfad().c_str(), 0777);
    fs::create_directory(tmp / ("tovan-dienst-" + std::to_string(::getuid())));
    ::chmod((tmp / ("tovan-dienst-" + std::to_string(::getuid()))).c_str(), 0777);
    umgebung_.setze("TMPDIR", tmp.pfad());
    umgebung_.entferne("HOME"); // and no home folder to stand in
    ASSERT_FALSE(Einzeln::pfad());
    m_.losStartFehler = "No such file or directory";
    Dienst::fensterZeigen(bundle(app_.pfad(), standardKennung), m_.maschine());
    EXPECT_EQ(m_.losgeloest.size(), 1u);
}

TEST_F(Fenster, EchterStartUeberlebtUndHinterlaesstKeinKind) {
    // A bundle whose executable writes its arguments, whether its standard input is the null
    // device, its session and terminal, then lingers a moment.
    const std::string app = app_ / "Tovan-Dienst.app";
    const std::string exe = bundleAnlegen(app, infoPlist(standardKennung, "1", "1"));
    const std::string bericht = exe + ".bericht";
    schreibe(exe, R"sh(#!/bin/sh
{ echo "$@"
  [ /dev/stdin -ef /dev/null ] && echo null
  ps -o sid=,tty= -p $$
} > "$0.bericht.neu"
mv "$0.bericht.neu" "$0.bericht"
sleep 1
)sh");
    ::chmod(exe.c_str(), 0755);
    Dienst::fensterZeigen(bundle(app, standardKennung), Maschine::echt());
    for (int i = 0; i < ankunftMs / 20 && !fs::exists(bericht); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(bericht));
    const auto zeilen = zeilenVon(lies(bericht));
    ASSERT_EQ(zeilen.size(), 3u);
    EXPECT_EQ(zeilen[0], "--fenster");
    EXPECT_EQ(zeilen[1], "null");
    // A session of its own, without a controlling terminal.
    std::istringstream sitzung(zeilen[2]);
    pid_t sid = 0;
    std::string terminal;
    sitzung >> sid >> terminal;
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_EQ(terminal, "?");
    // Not a child of this process: nothing to reap, now or after its end.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(FensterSim, OpenDesSimuliertenMacs) {
    SimMac mac;
    TempOrdner laufzeit("laufzeit");
    TempOrdner app("app");
    UmgebungFuerTest u("XDG_RUNTIME_DIR", laufzeit.pfad());
    Dienst::fensterZeigen(bundle(app / "Tovan-Dienst.app", standardKennung), Maschine::echt());
    EXPECT_EQ(mac.protokoll("var/sim/open.log"),
              std::vector<std::string>{"[\"" + app.pfad() +
                                       "/Tovan-Dienst.app\", \"--args\", \"--fenster\"]"});
}

} // namespace
