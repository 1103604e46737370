// The prerequisite check against the simulated Mac: its version file, interpreter stand-ins,
// tmux and claude, a real agent and a real listening port, and the VPN client's scenarios.
#include "hilfe/dateien.h"
#include "hilfe/installation.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sammler.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "lifecycle/pruefung.h"
#include "location/ort.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Art = Punkt::Art;

// Fixture that keeps the C language setting in force for each test's lifetime, so the report's
// English texts can be compared word for word.
class PruefungSim : public ::testing::Test {
  protected:
    UmgebungFuerTest sprache_{sprachUmgebung("C")};
};

// Replaces the simulated tmux by one that prints `zeile` for -V.
void tmuxMit(const SimMac& mac, const std::string& zeile) {
    // The script is placed inside the simulated root, at the Homebrew tmux path the check looks
    // at.
    const std::string pfad = mac.pfad("/opt/homebrew/bin/tmux");
    fs::remove(pfad);
    // The script ignores its arguments and prints `zeile` for any call, -V included. `zeile` must
    // not contain a single quote, because it is placed inside the script's single-quoted string.
    schreibe(pfad, "#!/bin/sh\nprintf '%s\\n' '" + zeile + "'\n");
    ::chmod(pfad.c_str(), 0755);
}

} // namespace

// Point 0 is the macOS check. 13.6.1 is below 14 and fails. 14.2 passes and is reported with three
// parts as 14.2.0. The remedy text stays attached even when the point is ok.
TEST_F(PruefungSim, MacosVersion) {
    struct Fall {
        const char* version;
        Punkt erwartet;
    } faelle[] = {
        {"13.6.1", {Art::fehlt, "macOS", "13.6.1", "macOS 14 or newer is required"}},
        {"14.2", {Art::ok, "macOS", "14.2.0", "macOS 14 or newer is required"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.version);
        SimMac mac({"--macos", f.version});
        Ort ort;
        // With ohneTailscale the VPN client is not asked. The last point becomes a "skipped" note,
        // as OhneTailscaleSechsPunkteExitNull shows. Only point 0 is compared here.
        ort.ohneTailscale = true;
        EXPECT_EQ(Pruefung::punkte(ort)[0], f.erwartet);
    }
}

// Point 1 is the interpreter. Without any python3 the remedy is the developer tools. With only
// 3.8.10 the point fails as below 3.9, and the text names the found version and its full path
// inside the simulated root.
TEST_F(PruefungSim, Interpreter) {
    {
        SCOPED_TRACE("none");
        SimMac mac({"--ohne", "python"});
        EXPECT_EQ(Pruefung::punkte(Ort())[1],
                  (Punkt{Art::fehlt, "python3", "not found",
                         "install Apple's command-line developer tools: xcode-select --install"}));
    }
    {
        SCOPED_TRACE("3.8 only");
        SimMac mac({"--ohne", "python"});
        // Adds a python3 at usr/bin that reports 3.8.10. A result of 0 means the helper script
        // succeeded.
        ASSERT_EQ(mac.skript("python-attrappe", {"usr/bin/python3", "3.8.10"}), 0);
        EXPECT_EQ(Pruefung::punkte(Ort())[1],
                  (Punkt{Art::fehlt, "python3", "3.8.10 (" + mac.pfad("/usr/bin/python3") + ")",
                         "Python 3.9 or newer is needed: xcode-select --install or brew install "
                         "python"}));
    }
}

// Points 2 and 3 are tmux and claude. The text is the version word after the program's name plus
// its path. Tmux lies outside the home folder and gets its full path. Claude lies under it and is
// shown with ~.
TEST_F(PruefungSim, TmuxUndClaude) {
    {
        SimMac mac;
        tmuxMit(mac, "tmux 3.4");
        auto p = Pruefung::punkte(Ort());
        EXPECT_EQ(p[2], (Punkt{Art::ok, "tmux", "3.4 (" + mac.pfad("/opt/homebrew/bin/tmux") + ")",
                               std::nullopt}));
        // The stand-in prints "2.0.0 (claude)": its first word and the short path.
        EXPECT_EQ(p[3], (Punkt{Art::ok, "claude", "2.0.0 (~/.local/bin/claude)", std::nullopt}));

        // Second round: a non-numeric version word such as "next-3.6" is kept as printed. A claude
        // that prints nothing leaves only the parenthesised path.
        tmuxMit(mac, "tmux next-3.6");
        const std::string claude = mac.heim() + "/.local/bin/claude";
        fs::remove(claude);
        schreibe(claude, "#!/bin/sh\nexit 0\n");
        ::chmod(claude.c_str(), 0755);
        p = Pruefung::punkte(Ort());
        EXPECT_EQ(p[2].text, "next-3.6 (" + mac.pfad("/opt/homebrew/bin/tmux") + ")");
        EXPECT_EQ(p[3].text, "(~/.local/bin/claude)");
    }
    {
        // With both programs absent, tmux gets the Homebrew remedy. For claude only the kind and
        // the text are checked.
        SimMac ohne({"--ohne", "tmux", "--ohne", "claude"});
        const auto p = Pruefung::punkte(Ort());
        EXPECT_EQ(p[2], (Punkt{Art::fehlt, "tmux", "not found",
                               "brew install tmux (Homebrew: https://brew.sh)"}));
        EXPECT_EQ(p[3].art, Art::fehlt);
        EXPECT_EQ(p[3].text, "not found");
    }
}

// Point 4 is the port. First a socket of this test process holds it, which counts as another
// program, and the remedy proposes the next port (taken 50000 → --port 50001). After the socket
// closes, the service is set up by hand on that same port, and the check then attributes the port
// to Tovan-Dienst and counts it ok.
TEST_F(PruefungSim, PortDiesesDienstesOderEinesAnderen) {
    SimMac mac;
    Ort ort;
    ort.ohneTailscale = true;
    // lauscher returns a listening descriptor. A negative value means no socket was opened, so the
    // test stops.
    const int fd = lauscher();
    ASSERT_GE(fd, 0);
    ort.portWunsch = portVon(fd);
    const std::string port = std::to_string(*ort.portWunsch);
    EXPECT_EQ(
        Pruefung::punkte(ort)[4],
        (Punkt{Art::fehlt, "Port", port + " taken by another program",
               "choose another port: --einrichten --port " + std::to_string(*ort.portWunsch + 1)}));
    ::close(fd);

    vonHandEinrichten(mac, ort, static_cast<int>(*ort.portWunsch));
    EXPECT_EQ(Pruefung::punkte(ort)[4],
              (Punkt{Art::ok, "Port", port + " in use by Tovan-Dienst", std::nullopt}));
}

// With tmux 3.4, a free port and no VPN client asked, the list ends after six points with a
// "skipped" note. befehl finds nothing missing and returns 0. The Sammler collects the lines
// befehl prints while it lives.
TEST_F(PruefungSim, OhneTailscaleSechsPunkteExitNull) {
    SimMac mac;
    tmuxMit(mac, "tmux 3.4");
    Ort ort;
    ort.ohneTailscale = true;
    ort.portWunsch = freierPort();
    const auto p = Pruefung::punkte(ort);
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[5], (Punkt{Art::hinweis, "Tailscale", "skipped (--ohne-tailscale)", std::nullopt}));
    Sammler s;
    EXPECT_EQ(Pruefung::befehl(ort), 0);
}

// Five client states: absent, silent app, silent command-line tool, disconnected app, disconnected
// tool. Absent or silent clients end the list at six points. A client that answers but is stopped
// adds a seventh, "connected", point. Its remedy depends on whether the app or
// /usr/local/bin/tailscale was found.
TEST_F(PruefungSim, VpnClientFehltSchweigtOderIstGetrennt) {
    const std::string app = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
    struct Fall {
        std::vector<std::string> optionen;
        std::size_t anzahl;
        Punkt letzter;
    } faelle[] = {
        {{"--ohne", "tailscale"},
         6,
         {Art::fehlt, "Tailscale", "not installed",
          "install Tailscale and sign in: https://tailscale.com/download"}},
        {{"--szenario", "still"},
         6,
         {Art::fehlt, "Tailscale", app + " does not respond",
          "open the Tailscale app (in Applications)"}},
        {{"--szenario", "still", "--ohne", "tailscale-app"},
         6,
         {Art::fehlt, "Tailscale", "/usr/local/bin/tailscale does not respond",
          "start Tailscale: sudo brew services start tailscale"}},
        {{"--szenario", "getrennt"},
         7,
         {Art::fehlt, "connected", "no (Stopped)",
          "sign in through the Tailscale icon in the menu bar"}},
        {{"--szenario", "getrennt", "--ohne", "tailscale-app"},
         7,
         {Art::fehlt, "connected", "no (Stopped)", "sign in: /usr/local/bin/tailscale up"}},
    };
    for (const auto& f : faelle) {
        // The trace label is the second option, plus the fourth when there are more than two.
        // Options therefore come in pairs, as in "still tailscale-app".
        SCOPED_TRACE(f.optionen[1] + (f.optionen.size() > 2 ? " " + f.optionen[3] : ""));
        SimMac mac(f.optionen);
        auto p = Pruefung::punkte(Ort());
        ASSERT_EQ(p.size(), f.anzahl);
        Punkt erwartet = f.letzter;
        // Paths of the root: the program's full path (it lies outside the home folder).
        for (std::string* t : {&erwartet.text, &*erwartet.abhilfe}) {
            for (const std::string& fest : {app, std::string("/usr/local/bin/tailscale")}) {
                const auto i = t->find(fest);
                if (i != std::string::npos) t->replace(i, fest.size(), mac.pfad(fest));
            }
        }
        EXPECT_EQ(p.back(), erwartet);
        // The simulated client logs each call it gets. An absent client gets none, and every other
        // case gets exactly one.
        EXPECT_EQ(mac.protokoll("var/sim/tailscale/aufrufe.log").size(),
                  f.optionen[1] == "tailscale" ? 0u : 1u)
            << "only the status is asked";
    }
}

// A connected client grows the list to nine points: version at 5, name/connection at 6, HTTPS
// certificates at 7, forwarding at 8. Without MagicDNS, point 6 becomes "no name" and the
// certificates are off too. Without certificates, point 6 is "connected" with the simulated DNS
// name and only point 7 fails.
TEST_F(PruefungSim, NameUndZertifikate) {
    const Punkt keinName = {Art::fehlt, "MagicDNS", "no name",
                            "turn on MagicDNS: https://login.tailscale.com/admin/dns"};
    const Punkt zertifikateAus = {
        Art::fehlt, "HTTPS", "certificates off",
        "enable once: https://login.tailscale.com/admin/dns → HTTPS Certificates"};
    {
        SimMac mac({"--szenario", "ohne_magicdns"});
        const auto p = Pruefung::punkte(Ort());
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(p[5].text, "1.76.1 (" + simTailscale(mac) + ")");
        EXPECT_EQ(p[6], keinName);
        EXPECT_EQ(p[7], zertifikateAus);
        EXPECT_EQ(p[8].name, "forwarding");
    }
    {
        SimMac mac({"--szenario", "ohne_zertifikate"});
        const auto p = Pruefung::punkte(Ort());
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(p[6], (Punkt{Art::ok, "connected", simDns, std::nullopt}));
        EXPECT_EQ(p[7], zertifikateAus);
    }
}

TEST_F(PruefungSim, HttpsPort) {
    SimMac mac;
    auto web = [](const std::string& ziel) {
        return R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:443":)"
               R"({"Handlers":{"/":{"Proxy":")" +
               ziel + R"("}}}}})";
    };
    struct Fall {
        const char* name;
        std::string serve;
        bool scheitert;
        Art art;
        std::string text;
    } faelle[] = {
        {"free", "{}", false, Art::ok, "HTTPS port 443 free"},
        {"this service", web("http://127.0.0.1:8490"), false, Art::ok,
         "HTTPS port 443 → Tovan-Dienst"},
        {"another target", web("http://127.0.0.1:8484"), false, Art::fehlt,
         "HTTPS port 443 already points to http://127.0.0.1:8484"},
        {"used otherwise", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})", false, Art::fehlt,
         "HTTPS port 443 in use: TCP forwarding to 127.0.0.1:22"},
        {"several paths", R"({"Web":{"mac:443":{"Handlers":{"/api":{},"/":{}}}}})", false,
         Art::fehlt, "HTTPS port 443 in use: web paths /, /api"},
        {"query fails", "{}", true, Art::hinweis, "state of “tailscale serve” not readable"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Each case overwrites the file the simulated client answers "serve status" from.
        schreibe(serveDatei(mac), f.serve);
        // The scenario helper sets the client to connected and toggles whether the serve status
        // query fails.
        ASSERT_EQ(mac.skript("szenario", {"verbunden", std::string("serve_status_fehlschlag=") +
                                                           (f.scheitert ? "true" : "false")}),
                  0);
        const auto p = Pruefung::punkte(Ort());
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(p[8].art, f.art);
        EXPECT_EQ(p[8].text, f.text);
    }
}

// The command as the user runs it: the table lines up, the verdict and the exit code.
TEST_F(PruefungSim, BefehlAusgerichtet) {
    // macOS 13.6.1 is the one missing point. It makes the real program exit with 1 and gives the
    // verdict "missing points: 1".
    SimMac mac({"--macos", "13.6.1"});
    tmuxMit(mac, "tmux 3.4");
    const std::string programm = fs::canonical(TOVAN_PROGRAMM).string();
    const std::string port = std::to_string(freierPort());
    const auto e = starte(programm, {"--pruefen", "--port", port}, sprachUmgebung("C"));
    EXPECT_EQ(e.status, 1) << e.aus;
    const auto zeilen = zeilenVon(e.aus);
    // The output has 12 lines: the heading, nine point rows, one remedy line under the macOS row,
    // and the verdict.
    ASSERT_EQ(zeilen.size(), 12u) << e.aus;
    EXPECT_EQ(zeilen[0], "Tovan-Dienst – prerequisites");
    EXPECT_EQ(zeilen.back(), "Not ready yet – missing points: 1 (the remedy follows each →).");
    // Every text starts in the same column: after the widest name ("forwarding") and a blank.
    const std::vector<std::string> texte = {"13.6.1",       "3.",       "3.4 (", "2.0.0 (",
                                            port + " free", "1.76.1 (", simDns,  "certificates on",
                                            "HTTPS port"};
    // `tabelle` is the output line index and starts right after the heading.
    std::size_t tabelle = 1;
    for (const auto& text : texte) {
        const std::string& z = zeilen[tabelle++];
        SCOPED_TRACE(z);
        const auto stelle = z.find(text);
        ASSERT_NE(stelle, std::string::npos);
        // The width is counted in characters with zeichenAnzahl, not in bytes, so multibyte marks
        // in the row do not shift it. Every text starts at column 21.
        EXPECT_EQ(Text::zeichenAnzahl(z.substr(0, stelle)), 2u + 5 + 2 + 11 + 1);
        // After the macOS row the index is 2. That row's remedy line is consumed here as well, so
        // the following rows stay matched to their expected texts.
        if (tabelle == 2) {
            // The remedy of the missing macOS point: its arrow in the same column.
            const std::string& abhilfe = zeilen[tabelle++];
            EXPECT_EQ(Text::zeichenAnzahl(abhilfe.substr(0, abhilfe.find("→"))), 21u);
        }
    }
}

// A label outside the required prefix stops the check before anything is asked. It gives exit code
// 2 and a single error line, with neither launchctl nor the VPN client called.
TEST_F(PruefungSim, GeschuetztesLabelNurFehlerzeile) {
    SimMac mac;
    const std::string programm = fs::canonical(TOVAN_PROGRAMM).string();
    const auto e =
        starte(programm, {"--pruefen", "--label", "com.example.dienst"}, sprachUmgebung("C"));
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.aus, "FEHLER The label must begin with de.kestrum.tovan.dienst, was "
                     "“com.example.dienst”.\n");
    EXPECT_TRUE(mac.protokoll("var/sim/launchctl.log").empty());
    EXPECT_TRUE(mac.protokoll("var/sim/tailscale/aufrufe.log").empty());
}
