// The menu-bar application on a desktop as a user meets it: Xvfb with a window manager and a
// tray host that docks the status item, a simulated Mac, and the program driven with the
// pointer and the keyboard (xdotool), its windows read from the X server and its clipboard
// with xclip. Refreshes come every 300 ms, so several pass during each check.
#include "hilfe/installation.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/temp_ordner.h"
#include "location/kopplung.h"
#include "schreibtisch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace schreibtisch;
using Uhr = std::chrono::steady_clock;

// The refresh interval of the tested process.
constexpr int taktMs = 300;

bool warteAuf(const std::function<bool()>& bedingung, double sekunden) {
    const auto ende = Uhr::now() + std::chrono::duration<double>(sekunden);
    while (!bedingung()) {
        if (Uhr::now() > ende) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The program on a desktop, with a simulated Mac and a socket folder of its own.
class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef __APPLE__
        GTEST_SKIP() << "an X desktop test";
#endif
        ASSERT_TRUE(tisch_.bereit())
            << "Xvfb, openbox, trayer or xdotool is missing (scripts/deps installs them)";
        ::chmod(laufzeit_.pfad().c_str(), 0700);
    }

    // The program's environment on this desktop.
    Umgebungsaenderung umgebung() const {
        Umgebungsaenderung u = tisch_.umgebung();
        u["XDG_RUNTIME_DIR"] = laufzeit_.pfad();
        u["TOVAN_DIENST_TAKT_MS"] = std::to_string(taktMs);
        u["TOVAN_DIENST_FENSTER_MELDEN"] = "1";
        u["LANG"] = "C";
        return u;
    }

    // Starts the menu-bar program with `argumente`; its output goes to `name`.log.
    std::unique_ptr<Hintergrund> starten(const std::vector<std::string>& argumente,
                                         const std::string& name) {
        const std::string programm = std::filesystem::canonical(TOVAN_PROGRAMM).string();
        return std::make_unique<Hintergrund>(programm, argumente, umgebung(),
                                             ablage_ / (name + ".log"));
    }
    std::string protokoll(const std::string& name) const {
        return liesDatei(ablage_ / (name + ".log"));
    }

    // The program's shown top-level windows (named "Tovan-Dienst"), besides the status item.
    std::vector<XFenster> fenster() const {
        std::vector<XFenster> f;
        for (const auto& id : tisch_.suche({"--onlyvisible", "--classname", "^Tovan-Dienst$"}))
            if (auto w = tisch_.fenster(id);
                w && w->breite > 1 && (w->breite > 64 || w->hoehe > 64))
                f.push_back(*w);
        return f;
    }
    // The pairing window (380 wide), when shown.
    std::optional<XFenster> koppelFenster() const {
        for (const auto& w : fenster())
            if (w.breite == 380) return w;
        return std::nullopt;
    }
    // The status item docked in the tray host; none before it docks.
    std::optional<XFenster> statusItem() const {
        for (const auto& id : tisch_.suche({"--onlyvisible", "--classname", "^Tovan-Dienst$"}))
            if (auto w = tisch_.fenster(id);
                w && w->breite > 8 && w->breite <= 64 && w->hoehe <= 64)
                return w;
        return std::nullopt;
    }
    // The open menu: a shown window of the program near the status item, neither the pairing
    // window nor the status item.
    std::optional<XFenster> menue(const XFenster& item) const {
        for (const auto& w : fenster())
            if (w.breite != 380 && std::abs(w.y - (item.y + item.hoehe)) < 40) return w;
        return std::nullopt;
    }

    // Opens the menu with a click on the docked status item; the test fails when it does not
    // open.
    XFenster menueOeffnen() {
        std::optional<XFenster> item;
        EXPECT_TRUE(warteAuf([&] { return (item = statusItem()).has_value(); }, 30))
            << "the status item did not dock:\n"
            << tisch_.x("xwininfo", {"-root", "-tree"});
        if (!item) return {};
        tisch_.klicken(*item);
        std::optional<XFenster> m;
        EXPECT_TRUE(warteAuf([&] { return (m = menue(*item)).has_value(); }, 10))
            << "no menu after the click";
        item_ = *item;
        return m.value_or(XFenster{});
    }

    Schreibtisch tisch_;
    SimMac mac_;
    TempOrdner ablage_{"desktop"};
    TempOrdner laufzeit_{"laufzeit"};
    XFenster item_;
};

std::size_t zaehle(const std::string& text, const std::string& was) {
    std::size_t n = 0;
    for (auto p = text.find(was); p != std::string::npos; p = text.find(was, p + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(Desktop, SimMenueBleibtUeberAktualisierungenOffen) {
    // An installed, running service: no window at the start, the menu is the only face.
    Ort ort;
    vonHandEinrichten(mac_, ort, freierPort());
    auto leiste = starten({}, "leiste");
    const XFenster m = menueOeffnen();
    ASSERT_FALSE(m.id.empty());
    EXPECT_FALSE(koppelFenster()) << "a set-up service opens no window at the start";
    // The opening's own refresh and several timer refreshes pass while it is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * taktMs));
    const auto nochOffen = menue(item_);
    ASSERT_TRUE(nochOffen) << "the menu closed by itself";
    EXPECT_EQ(nochOffen->id, m.id);
    tisch_.tasten({"Escape"});
    EXPECT_TRUE(warteAuf([&] { return !menue(item_); }, 10));
    ASSERT_FALSE(leiste->warten(0.1)) << protokoll("leiste");
}

TEST_F(Desktop, SimEinrichtenPasstAufDenSchirmUndDieFrageBleibtVorn) {
    // Not set up: the window opens at the start; set-up from the menu fills it with the QR
    // code and the log, and it stays on the 800-pixel screen.
    const int https = freierPort();
    auto leiste = starten(
        {"--port", std::to_string(freierPort()), "--https-port", std::to_string(https)}, "leiste");
    ASSERT_TRUE(warteAuf([&] { return koppelFenster().has_value(); }, 30)) << protokoll("leiste");
    menueOeffnen();
    tisch_.tasten(
        {"Down", "Down", "Return"}); // the QR item, then (past the disabled copy item) set-up
    const Ort ort;
    ASSERT_TRUE(warteAuf(
        [&] {
            const auto f = koppelFenster();
            return std::filesystem::exists(ort.datei("dashboard-https")) && f && f->hoehe > 600;
        },
        90))
        << protokoll("leiste");
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * taktMs));
    const auto f = koppelFenster();
    ASSERT_TRUE(f);
    EXPECT_GE(f->y, 0);
    EXPECT_LE(f->y + f->hoehe, 800) << "the window reaches below the screen";

    // The copy key in the window puts the pairing link on the clipboard.
    const auto adresse = lesen(ort.datei("dashboard-https"));
    const auto token = lesen(ort.datei("dashboard-token"));
    ASSERT_TRUE(adresse && token);
    tisch_.x("xdotool", {"windowactivate", "--sync", f->id});
    tisch_.tasten({"ctrl+c"});
    EXPECT_TRUE(warteAuf([&] { return tisch_.ablage() == Kopplung::link(*adresse, *token); }, 10))
        << tisch_.ablage();

    // The removal question, asked from the menu, stays in front of the window, also when
    // another start asks for the window meanwhile; the window takes no input under it.
    menueOeffnen();
    tisch_.tasten({"Up", "Up", "Return"}); // quit, then removal
    std::optional<XFenster> frage;
    ASSERT_TRUE(warteAuf(
        [&] {
            for (const auto& w : fenster())
                if (w.breite != 380 && w.hoehe > 64 && w.y > 40) frage = w;
            return frage.has_value();
        },
        10));
    // Whether the question stands above the pairing window in the window manager's stacking
    // order (bottom to top).
    const auto frageOben = [&](const std::string& frageId, const std::string& fensterId) {
        const std::string liste = tisch_.x("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
        const auto f = liste.find(frageId + ","), g = liste.find(fensterId + ",");
        const auto f2 = f == std::string::npos ? liste.find(frageId + "\n") : f;
        const auto g2 = g == std::string::npos ? liste.find(fensterId + "\n") : g;
        return f2 != std::string::npos && g2 != std::string::npos && f2 > g2;
    };
    const auto alsHex = [](const std::string& dezimal) {
        char b[32];
        std::snprintf(b, sizeof b, "0x%lx", std::strtoul(dezimal.c_str(), nullptr, 10));
        return std::string(b);
    };
    const std::string frageId = alsHex(frage->id), fensterId = alsHex(f->id);
    EXPECT_TRUE(frageOben(frageId, fensterId));
    const std::size_t gezeigt = zaehle(protokoll("leiste"), "Fenster gezeigt");
    auto zweite = starten({}, "zweite");
    ASSERT_TRUE(zweite->warten(30)) << protokoll("zweite");
    ASSERT_TRUE(
        warteAuf([&] { return zaehle(protokoll("leiste"), "Fenster gezeigt") > gezeigt; }, 10))
        << protokoll("leiste");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(frageOben(frageId, fensterId)) << "the window came in front of the question";
    EXPECT_EQ(alsHex(tisch_.x("xdotool", {"getactivewindow"})), frageId);
    tisch_.tasten({"Escape"}); // cancel
    EXPECT_TRUE(warteAuf([&] { return fenster().size() == 1; }, 10));
    EXPECT_TRUE(std::filesystem::exists(ort.datei("dashboard-https"))) << "nothing removed";
    ASSERT_FALSE(leiste->warten(0.1)) << protokoll("leiste");
}

TEST_F(Desktop, SimBeendenWaehrendEinrichtungEndetSofort) {
    // Every call of the VPN client takes 20 s: a set-up started from the menu is busy for a
    // long while. Quit from the menu ends the process at once; the socket goes with it; a new
    // start shows its window.
    ASSERT_EQ(mac_.skript("szenario", {"verbunden", "verzoegerung=20"}), 0);
    const int https = freierPort();
    const std::vector<std::string> argumente = {"--port", std::to_string(freierPort()),
                                                "--https-port", std::to_string(https)};
    auto leiste = starten(argumente, "leiste");
    ASSERT_TRUE(warteAuf([&] { return koppelFenster().has_value(); }, 30)) << protokoll("leiste");
    menueOeffnen();
    tisch_.tasten({"Down", "Down", "Return"});
    ASSERT_TRUE(
        warteAuf([&] { return !mac_.protokoll("var/sim/tailscale/aufrufe.log").empty(); }, 30))
        << "the set-up did not reach the VPN client";
    const std::string sock =
        laufzeit_ / ("de.kestrum.tovan.dienst." + std::to_string(::getuid()) + ".sock");
    ASSERT_TRUE(std::filesystem::exists(sock));

    menueOeffnen();
    tisch_.tasten({"Up", "Return"}); // quit
    const auto beendet = Uhr::now();
    const auto status = leiste->warten(20);
    ASSERT_TRUE(status) << "still running";
    const double dauer = std::chrono::duration<double>(Uhr::now() - beendet).count();
    EXPECT_LT(dauer, 1.0) << "the process lingered after quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket stayed";

    // A new start is the instance and shows its window (the service is not set up).
    auto neu = starten(argumente, "neu");
    EXPECT_TRUE(warteAuf([&] { return zaehle(protokoll("neu"), "Fenster gezeigt") >= 1; }, 30))
        << protokoll("neu");
    EXPECT_TRUE(warteAuf([&] { return koppelFenster().has_value(); }, 10));
    ASSERT_FALSE(neu->warten(0.1)) << protokoll("neu");
}
