// The prerequisite check on the recording machine and an empty Mac root: every point's cases,
// the order and number of the points, the questions asked, the aligned table and the verdict
// of "--pruefen".
#include "hilfe/dateien.h"
#include "hilfe/leerer_mac.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "lifecycle/pruefung.h"
#include "location/ort.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Art = Punkt::Art;

// A connected client's status answer. The numeric start of "Version" becomes the "1.76.1" of the
// Tailscale point. The DNS name ends in a dot, which the "connected" point shows without. MagicDNS
// on and a non-empty CertDomains give ok for the seventh and eighth points.
const std::string verbundenJson =
    R"({"Version":"1.76.1-t0123456789-gabcdef","BackendState":"Running",)"
    R"("Self":{"DNSName":"mac.tailnet-name.ts.net."},"CurrentTailnet":{"MagicDNSEnabled":true},)"
    R"("CertDomains":["mac.tailnet-name.ts.net"]})";

// Remedy the python3 point carries even when it is ok, as VollstaendigerMac expects. Only the "not
// found" case in Python expects a different one, pointing to the developer tools.
const std::string pythonAbhilfe =
    "Python 3.9 or newer is needed: xcode-select --install or brew install python";

// A Mac on which everything is present: macOS 14.5, the developer tools, Python 3.12 as the
// system interpreter, tmux, claude, the VPN client connected with name and certificates, the
// port free, an empty serve configuration, the agent not loaded.
class PruefungAblauf : public ::testing::Test {
  protected:
    // Every path the check looks at lies below this empty root. Tests reach into it with pfad, and
    // programm creates an executable there and returns its full path.
    LeererMac mac;
    MaschinenAttrappe m;
    Ort ort;
    // Full paths returned when the fixture creates the programs, so expected texts can embed them.
    // Claude's path is expected shortened to "~/.local/bin/claude", the others in full.
    std::string python, tmux, claude, tailscale;

    // Rules are keyed by a full path or a bare program name plus leading arguments. The python
    // rule keyed by {"-c"} answers the longer "-c import sys…" call listed in VollstaendigerMac.
    void SetUp() override {
        mac.macos("14.5");
        // The folder that the xcode-select rule reports is created, so the reported path exists
        // below the root.
        fs::create_directories(mac.pfad("/Library/Developer/CommandLineTools"));
        m.regel("xcode-select", {"-p"}, lauf(0, mac.pfad("/Library/Developer/CommandLineTools")));
        python = mac.programm("/usr/bin/python3");
        m.regel(python, {"-c"}, lauf(0, "3.12.1"));
        tmux = mac.programm("/opt/homebrew/bin/tmux");
        m.regel("tmux", {"-V"}, lauf(0, "tmux 3.4"));
        claude = mac.programm("/Users/tester/.local/bin/claude");
        m.regel("claude", {"--version"}, lauf(0, "2.0.0 (Claude Code)"));
        // Exit code 113 is the answer every test uses for an agent that is not loaded. DienstPort
        // contrasts it with a "state = running" answer that carries a pid.
        m.regel("launchctl", {"print"}, lauf(113));
        // The client is installed as the application here, and its rules use the capitalised name
        // "Tailscale". ohneApp switches to the lowercase program on PATH.
        tailscale = mac.tailscaleApp();
        m.regel("Tailscale", {"status"}, lauf(0, verbundenJson));
        // An empty serve configuration, which the ninth point reports as "HTTPS port 443 free"
        // when no HTTPS port is wished.
        m.regel("Tailscale", {"serve"}, lauf(0, "{}"));
    }

    // The VPN client only as "tailscale" in the tool folders, without the application.
    void ohneApp() {
        // The application folder goes first, so that only the PATH program is left for the check
        // to find.
        fs::remove_all(mac.pfad("/Applications"));
        tailscale = mac.programm("/usr/local/bin/tailscale");
        m.regel("tailscale", {"status"}, lauf(0, verbundenJson));
        m.regel("tailscale", {"serve"}, lauf(0, "{}"));
    }

    // Runs the whole check against the fixture's Ort and the current rules. Tests re-register
    // rules in loops and expect the newest answer, so a later rule for the same command must win.
    std::vector<Punkt> punkte() { return Pruefung::punkte(ort, m.maschine()); }
};

// An ok point without a remedy. The macOS and python3 points carry a remedy even when ok, so they
// are written out in full instead.
Punkt ok(const std::string& name, const std::string& text) {
    return {Art::ok, name, text, std::nullopt};
}

} // namespace

// The nine points in their fixed order, on which the index checks below rely: 0 macOS, 1 python3,
// 2 tmux, 3 claude, 4 Port, 5 Tailscale, 6 connected, 7 HTTPS, 8 forwarding. Without wishes, the
// ports are 8490 and 443.
TEST_F(PruefungAblauf, VollstaendigerMac) {
    Sammler s;
    EXPECT_EQ(punkte(), (std::vector<Punkt>{
                            {Art::ok, "macOS", "14.5.0", "macOS 14 or newer is required"},
                            {Art::ok, "python3", "3.12.1 (" + python + ")", pythonAbhilfe},
                            ok("tmux", "3.4 (" + tmux + ")"),
                            ok("claude", "2.0.0 (~/.local/bin/claude)"),
                            ok("Port", "8490 free"),
                            ok("Tailscale", "1.76.1 (" + tailscale + ")"),
                            ok("connected", "mac.tailnet-name.ts.net"),
                            ok("HTTPS", "certificates on"),
                            ok("forwarding", "HTTPS port 443 free"),
                        }));
    // punkte only gathers points; printing is left to drucken and befehl.
    EXPECT_TRUE(s.zeilen.empty()) << "punkte prints nothing";
    // Each probe is called once, in the order of the points, with the serve query last.
    EXPECT_EQ(
        m.aufrufTexte(),
        (std::vector<std::string>{
            "xcode-select -p", "python3 -c import sys;print('%d.%d.%d' % sys.version_info[:3])",
            "tmux -V", "claude --version", "launchctl print " + ort.dienstZiel(),
            "Tailscale status --json", "Tailscale serve status --json"}));
    EXPECT_EQ(m.aufrufe.back().zeit, 15.0);
}

TEST_F(PruefungAblauf, MacosVersion) {
    struct Fall {
        std::optional<std::string> version; // none: no SystemVersion.plist
        std::string text;
        Art art;
    } faelle[] = {
        {"13.6.1", "13.6.1", Art::fehlt}, {"14.2", "14.2.0", Art::ok},
        {"14", "14.0.0", Art::ok},        {"10.15.7", "10.15.7", Art::fehlt},
        {"15.1.2.3", "15.1.2", Art::ok},  {std::nullopt, "0.0.0", Art::fehlt},
        {"x.y", "0.0.0", Art::fehlt},
    };
    // All cases share one root. Each case writes the version file anew, or removes it, before the
    // check runs.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.version.value_or("(no file)"));
        if (f.version)
            mac.macos(*f.version);
        else
            fs::remove(mac.pfad("/System/Library/CoreServices/SystemVersion.plist"));
        const auto p = punkte();
        // The remedy stays the same whether the point is ok or not.
        EXPECT_EQ(p[0], (Punkt{f.art, "macOS", f.text, "macOS 14 or newer is required"}));
    }
}

// One interpreter of 3.9 or newer anywhere is enough. With a 3.8 system interpreter and a 3.11 one
// from Homebrew, the point is ok and shows the Homebrew path.
TEST_F(PruefungAblauf, Python) {
    struct Fall {
        const char* name;
        std::optional<std::string> system, homebrew; // versions; none: no such interpreter
        Punkt erwartet;
    } faelle[] = {
        {"none",
         std::nullopt,
         std::nullopt,
         {Art::fehlt, "python3", "not found",
          "install Apple's command-line developer tools: xcode-select --install"}},
        {"3.8 only",
         "3.8.10",
         std::nullopt,
         {Art::fehlt, "python3", "3.8.10 (" + mac.pfad("/usr/bin/python3") + ")", pythonAbhilfe}},
        {"3.8 and a newer one",
         "3.8.10",
         "3.11.4",
         {Art::ok, "python3", "3.11.4 (" + mac.pfad("/opt/homebrew/bin/python3") + ")",
          pythonAbhilfe}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // A fresh mock per case holds only the developer tools and that case's interpreters. No
        // rule from an earlier case can answer.
        MaschinenAttrappe eigene;
        eigene.regel("xcode-select", {"-p"},
                     lauf(0, mac.pfad("/Library/Developer/CommandLineTools")));
        // Both interpreter files are removed first, so only the programs this case creates are
        // found.
        fs::remove(mac.pfad("/usr/bin/python3"));
        fs::remove(mac.pfad("/opt/homebrew/bin/python3"));
        if (f.system) eigene.regel(mac.programm("/usr/bin/python3"), {"-c"}, lauf(0, *f.system));
        if (f.homebrew)
            eigene.regel(mac.programm("/opt/homebrew/bin/python3"), {"-c"}, lauf(0, *f.homebrew));
        const auto p = Pruefung::punkte(ort, eigene.maschine());
        EXPECT_EQ(p[1], f.erwartet);
    }
}

// Version texts are cut down: "tmux 3.4" gives "3.4", only the first line of tmux's output counts,
// and claude's output is trimmed to its first word. A present tool stays ok even with a failing
// exit or empty output. Then the tmux text keeps the blank before the parenthesis, while the
// claude text does not.
TEST_F(PruefungAblauf, TmuxUndClaude) {
    struct Fall {
        const char* name;
        std::optional<Lauf> tmuxV, claudeV; // none: the tool is missing
        Punkt tmuxPunkt, claudePunkt;
    } faelle[] = {
        {"usual texts", lauf(0, "tmux 3.4"), lauf(0, "2.0.0 (Claude Code)"),
         ok("tmux", "3.4 (" + tmux + ")"), ok("claude", "2.0.0 (~/.local/bin/claude)")},
        {"other version forms", lauf(0, "tmux next-3.5\nmore"), lauf(0, "  1.2.3   x"),
         ok("tmux", "next-3.5 (" + tmux + ")"), ok("claude", "1.2.3 (~/.local/bin/claude)")},
        {"no version text", lauf(1, "tmux 3.4"), lauf(0, ""), ok("tmux", " (" + tmux + ")"),
         ok("claude", "(~/.local/bin/claude)")},
        {"both missing",
         std::nullopt,
         std::nullopt,
         {Art::fehlt, "tmux", "not found", "brew install tmux (Homebrew: https://brew.sh)"},
         {Art::fehlt, "claude", "not found",
          "install Claude Code: curl -fsSL https://claude.ai/install.sh | bash"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Each present case recreates the program and re-registers its answer, so the cases would
        // hold in any order.
        if (f.tmuxV) {
            mac.programm("/opt/homebrew/bin/tmux");
            m.regel("tmux", {"-V"}, *f.tmuxV);
        } else {
            // Removing the file the fixture created is what makes the check report "not found".
            fs::remove(tmux);
        }
        if (f.claudeV) {
            mac.programm("/Users/tester/.local/bin/claude");
            m.regel("claude", {"--version"}, *f.claudeV);
        } else {
            fs::remove(claude);
        }
        const auto p = punkte();
        EXPECT_EQ(p[2], f.tmuxPunkt);
        EXPECT_EQ(p[3], f.claudePunkt);
    }
}

// A free port is ok whether the agent runs or not. A taken port counts as this service's only
// while the agent runs and the listener is not foreign. Otherwise it is "taken by another
// program", and the remedy suggests the next port: 9000 leads to 9001.
TEST_F(PruefungAblauf, DienstPort) {
    struct Fall {
        const char* name;
        std::optional<std::int64_t> wunsch;
        bool belegt;
        bool agent;
        Punkt erwartet;
        bool fremd = false; // the listener is not the agent's process
    } faelle[] = {
        {"free", std::nullopt, false, false, ok("Port", "8490 free")},
        {"free, agent loaded", std::nullopt, false, true, ok("Port", "8490 free")},
        {"taken by this service", std::nullopt, true, true,
         ok("Port", "8490 in use by Tovan-Dienst")},
        {"taken by another user's process while the agent runs",
         std::nullopt,
         true,
         true,
         {Art::fehlt, "Port", "8490 taken by another program",
          "choose another port: --einrichten --port 8491"},
         true},
        {"taken by another program",
         std::nullopt,
         true,
         false,
         {Art::fehlt, "Port", "8490 taken by another program",
          "choose another port: --einrichten --port 8491"}},
        {"wished port taken",
         9000,
         true,
         false,
         {Art::fehlt, "Port", "9000 taken by another program",
          "choose another port: --einrichten --port 9001"}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // A new Ort per case keeps an earlier portWunsch from leaking. o.port() gives the wished
        // port or 8490.
        Ort o;
        o.portWunsch = f.wunsch;
        // The fixture's mock is shared by all cases, so the taken and foreign port sets are
        // emptied before each case fills them.
        m.belegtePorts.clear();
        if (f.belegt) m.belegtePorts.insert(o.port());
        m.fremdePorts.clear();
        if (f.fremd) m.fremdePorts.insert(o.port());
        m.regel("launchctl", {"print"},
                f.agent ? lauf(0, "\tstate = running\n\tpid = 4711\n") : lauf(113));
        EXPECT_EQ(Pruefung::punkte(o, m.maschine())[4], f.erwartet);
    }
}

// When the client is skipped, missing, silent or not connected, the list stops after one or two
// VPN points. Silent means a non-zero exit or output that is not JSON. The remedy depends on
// whether the client is the application or the PATH program. A missing Version leaves the text
// empty before the path, and a missing BackendState shows "unknown".
TEST_F(PruefungAblauf, VpnEndetFrueh) {
    const std::string appAbhilfe = "open the Tailscale app (in Applications)";
    struct Fall {
        const char* name;
        bool ohneTailscale;
        bool app;                   // the application is installed (else the program on PATH)
        bool client;                // the program exists at all
        std::optional<Lauf> status; // the answer to "status --json"
        std::vector<Punkt> vpn;     // the points from the sixth on
    } faelle[] = {
        {"--ohne-tailscale",
         true,
         true,
         true,
         std::nullopt,
         {{Art::hinweis, "Tailscale", "skipped (--ohne-tailscale)", std::nullopt}}},
        {"client missing",
         false,
         false,
         false,
         std::nullopt,
         {{Art::fehlt, "Tailscale", "not installed",
           "install Tailscale and sign in: https://tailscale.com/download"}}},
        {"silent, with the app",
         false,
         true,
         true,
         lauf(1, ""),
         {{Art::fehlt, "Tailscale",
           mac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale") + " does not respond",
           appAbhilfe}}},
        {"silent, without the app",
         false,
         false,
         true,
         lauf(0, "no JSON"),
         {{Art::fehlt, "Tailscale", mac.pfad("/usr/local/bin/tailscale") + " does not respond",
           "start Tailscale: sudo brew services start tailscale"}}},
        {"not connected, with the app",
         false,
         true,
         true,
         lauf(0, R"({"Version":"1.80.0","BackendState":"Stopped"})"),
         {ok("Tailscale",
             "1.80.0 (" + mac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale") + ")"),
          {Art::fehlt, "connected", "no (Stopped)",
           "sign in through the Tailscale icon in the menu bar"}}},
        {"not connected, without the app, no backend",
         false,
         false,
         true,
         lauf(0, "{}"),
         {ok("Tailscale", " (" + mac.pfad("/usr/local/bin/tailscale") + ")"),
          {Art::fehlt, "connected", "no (unknown)",
           "sign in: " + mac.pfad("/usr/local/bin/tailscale") + " up"}}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Both install forms are cleared before each case, so only the one chosen below exists.
        fs::remove_all(mac.pfad("/Applications"));
        fs::remove(mac.pfad("/usr/local/bin/tailscale"));
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(113));
        // With client false, neither form is created, which gives "not installed".
        if (f.client) {
            const std::string programm =
                f.app ? mac.tailscaleApp() : mac.programm("/usr/local/bin/tailscale");
            // With no status rule, the client exists but has no answer. Only the
            // "--ohne-tailscale" case does this, where the check never asks it.
            if (f.status) eigene.regel(programm, {"status"}, *f.status);
        }
        Ort o;
        o.ohneTailscale = f.ohneTailscale;
        const auto p = Pruefung::punkte(o, eigene.maschine());
        // The five points before the VPN are always present. Only the VPN tail varies.
        ASSERT_EQ(p.size(), 5 + f.vpn.size());
        EXPECT_EQ(std::vector<Punkt>(p.begin() + 5, p.end()), f.vpn);
        // No serve query without a connected client.
        for (const auto& a : eigene.aufrufe)
            EXPECT_NE(a.argumente[0], "serve");
    }
}

// The seventh point becomes "MagicDNS" when no name is usable, either because MagicDNS is off or
// because "Self" is missing. Certificates count as on only with a non-empty CertDomains; an empty
// list or null means off.
TEST_F(PruefungAblauf, VerbundenNameUndZertifikate) {
    const Punkt ohneName = {Art::fehlt, "MagicDNS", "no name",
                            "turn on MagicDNS: https://login.tailscale.com/admin/dns"};
    const Punkt zertifikateAus = {
        Art::fehlt, "HTTPS", "certificates off",
        "enable once: https://login.tailscale.com/admin/dns → HTTPS Certificates"};
    struct Fall {
        const char* name;
        std::string status;
        Punkt siebter, achter;
    } faelle[] = {
        {"MagicDNS off",
         R"({"BackendState":"Running","Self":{"DNSName":"mac.x.ts.net."},)"
         R"("CurrentTailnet":{"MagicDNSEnabled":false},"CertDomains":["mac.x.ts.net"]})",
         ohneName, ok("HTTPS", "certificates on")},
        {"no name", R"({"BackendState":"Running","CertDomains":[]})", ohneName, zertifikateAus},
        {"certificates off",
         R"({"BackendState":"Running","Self":{"DNSName":"mac.x.ts.net."},"CertDomains":null})",
         ok("connected", "mac.x.ts.net"), zertifikateAus},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Overrides the fixture's status answer. Its empty serve answer stays in place, so the
        // ninth point is the same in every case.
        m.regel("Tailscale", {"status"}, lauf(0, f.status));
        const auto p = punkte();
        // The list goes on to the HTTPS port in every case.
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(p[6], f.siebter);
        EXPECT_EQ(p[7], f.achter);
        EXPECT_EQ(p[8], ok("forwarding", "HTTPS port 443 free"));
    }
}

TEST_F(PruefungAblauf, NurEinHostnameIstEinName) {
    // A name the client reports that is no host name is no usable name: the "MagicDNS" point
    // says so, and nothing of the name reaches the table.
    const Punkt ohneName = {Art::fehlt, "MagicDNS", "no name",
                            "turn on MagicDNS: https://login.tailscale.com/admin/dns"};
    struct Fall {
        const char* name;
        std::string dns; // as JSON string contents
        Punkt punkt;
    } faelle[] = {
        {"host name with trailing dot", "mac-1.tail1234.ts.net.",
         ok("connected", "mac-1.tail1234.ts.net")},
        {"host name without trailing dot", "mac.ts.net", ok("connected", "mac.ts.net")},
        {"escape sequence", R"(mac\u001b[2J.ts.net.)", ohneName},
        {"slash", "mac/evil.ts.net.", ohneName},
        {"hash", "mac#x.ts.net.", ohneName},
        {"blank", "mac x.ts.net.", ohneName},
        {"empty label", "mac..ts.net.", ohneName},
        {"two trailing dots", "mac.ts.net..", ohneName},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        m.regel(
            "Tailscale", {"status"},
            lauf(0, R"({"BackendState":"Running","Self":{"DNSName":")" + f.dns +
                        R"("},"CurrentTailnet":{"MagicDNSEnabled":true},"CertDomains":["x"]})"));
        const auto p = punkte();
        // A rejected name does not end the list: all nine points remain.
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(p[6], f.punkt);
    }
}

// Forwarding is judged by what the serve configuration holds on the wished HTTPS port. Free, or a
// site on another port, is ok. A proxy to this service's local address shows an arrow. Another
// target or a TCP forward fails with a remedy. A failed query or a non-object answer is only a
// note, with no remedy.
TEST_F(PruefungAblauf, HttpsPort) {
    // Builds a configuration with port 8443 as HTTPS and one site on the connected name's port
    // 8443, proxying "/" to ziel.
    auto web = [](const std::string& ziel) {
        return R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:8443":)"
               R"({"Handlers":{"/":{"Proxy":")" +
               ziel + R"("}}}}})";
    };
    struct Fall {
        const char* name;
        Lauf serve;
        Punkt erwartet;
    } faelle[] = {
        {"free", lauf(0, "{}"), ok("forwarding", "HTTPS port 8443 free")},
        {"another port's site", lauf(0, R"({"Web":{"mac:443":{"Handlers":{"/":{"Proxy":"x"}}}}})"),
         ok("forwarding", "HTTPS port 8443 free")},
        {"this service", lauf(0, web("http://localhost:8490/")),
         ok("forwarding", "HTTPS port 8443 → Tovan-Dienst")},
        {"another target",
         lauf(0, web("http://127.0.0.1:3000")),
         {Art::fehlt, "forwarding", "HTTPS port 8443 already points to http://127.0.0.1:3000",
          "set up alongside: --einrichten --https-port 8443 (or take it over with --ersetzen)"}},
        {"used otherwise",
         lauf(0, R"({"TCP":{"8443":{"TCPForward":"127.0.0.1:22"}}})"),
         {Art::fehlt, "forwarding", "HTTPS port 8443 in use: TCP forwarding to 127.0.0.1:22",
          "set up alongside: --einrichten --https-port 8443 (--ersetzen would overwrite the "
          "current use)"}},
        {"query fails",
         lauf(1, "{}"),
         {Art::hinweis, "forwarding", "state of “tailscale serve” not readable", std::nullopt}},
        {"not JSON",
         lauf(0, "[]"),
         {Art::hinweis, "forwarding", "state of “tailscale serve” not readable", std::nullopt}},
    };
    Ort o;
    o.httpsPortWunsch = 8443;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Replaces only the serve answer. The status answer from SetUp keeps the client connected.
        m.regel("Tailscale", {"serve"}, f.serve);
        EXPECT_EQ(Pruefung::punkte(o, m.maschine())[8], f.erwartet);
    }
}

// Columns are counted in characters, not bytes. The status word fills 7 columns after two blanks,
// and names are padded to the widest name plus 2. With "python3" as the widest, texts start at
// column 18: "macOS" and "Größe" get 4 blanks each, and "é" gets 8. Remedies are printed only for
// failed points, under the text column.
TEST(PruefungDrucken, SpaltenNachZeichen) {
    UmgebungFuerTest sprache(sprachUmgebung("C"));
    // "Größe" has 5 characters in 7 bytes, "e" with a combining accent is one character.
    const std::vector<Punkt> punkte = {
        {Art::ok, "macOS", "14.5.0", "remedy of an ok point"},
        {Art::fehlt, "python3", "not found", "install it"},
        {Art::hinweis, "Größe", "a note", "remedy of a note"},
        {Art::fehlt, "e\u0301", "x", std::nullopt},
    };
    // Lines printed while the Sammler exists are gathered in its zeilen.
    Sammler s;
    Pruefung::drucken(punkte);
    // The widest name has 7 characters: every text starts after 2 + 5 + 2 + 8 + 1 columns, and
    // the arrow of a remedy stands in that column.
    EXPECT_EQ(s.zeilen, (std::vector<std::string>{
                            "  ok     macOS" + std::string(4, ' ') + "14.5.0",
                            "  FAIL   python3" + std::string(2, ' ') + "not found",
                            std::string(18, ' ') + "→ install it",
                            "  note   Größe" + std::string(4, ' ') + "a note",
                            "  FAIL   e\u0301" + std::string(8, ' ') + "x",
                        }));
    s.zeilen.clear();
    // An empty list prints no line at all.
    Pruefung::drucken({});
    EXPECT_TRUE(s.zeilen.empty());
}

// befehl prints a heading, the table and a verdict line. It returns 0 when no point failed and 1
// otherwise; notes do not count. With "forwarding" the widest name, texts start at 2 + 7 + 10 + 2
// = 21.
TEST_F(PruefungAblauf, BefehlUrteil) {
    {
        SCOPED_TRACE("nothing missing");
        Sammler s;
        EXPECT_EQ(Pruefung::befehl(ort, m.maschine()), 0);
        ASSERT_EQ(s.zeilen.size(), 11u);
        EXPECT_EQ(s.zeilen.front(), "Tovan-Dienst – prerequisites");
        // "forwarding" is the widest name (10 characters).
        EXPECT_EQ(s.zeilen[1], "  ok     macOS" + std::string(7, ' ') + "14.5.0");
        EXPECT_EQ(s.zeilen.back(), "Everything is in place. Next: Tovan-Dienst --einrichten");
    }
    {
        SCOPED_TRACE("notes do not count: no VPN, serve unreadable");
        Ort o;
        o.ohneTailscale = true;
        Sammler s;
        EXPECT_EQ(Pruefung::befehl(o, m.maschine()), 0);
        // Heading, the six points left once the VPN is skipped, and the verdict.
        EXPECT_EQ(s.zeilen.size(), 8u);
        // This failing serve answer stays in the shared mock, so the next block also runs with
        // forwarding as a note.
        m.regel("Tailscale", {"serve"}, lauf(1));
        EXPECT_EQ(Pruefung::befehl(ort, m.maschine()), 0);
    }
    {
        SCOPED_TRACE("one point missing");
        // Writes a version below 14 into the root, so exactly one point fails.
        mac.macos("13.6.1");
        Sammler s;
        EXPECT_EQ(Pruefung::befehl(ort, m.maschine()), 1);
        // Heading, nine points, one remedy line under the failed point, and the verdict.
        ASSERT_EQ(s.zeilen.size(), 12u);
        EXPECT_EQ(s.zeilen[1], "  FAIL   macOS" + std::string(7, ' ') + "13.6.1");
        EXPECT_EQ(s.zeilen[2], std::string(21, ' ') + "→ macOS 14 or newer is required");
        EXPECT_EQ(s.zeilen.back(),
                  "Not ready yet – missing points: 1 (the remedy follows each →).");
    }
}

// A label without the required prefix, or with characters other than letters, digits, "." and "-",
// makes befehl return 2. It then prints only the error line.
TEST_F(PruefungAblauf, GeschuetzterOrtNurDieFehlerzeile) {
    struct Fall {
        const char* label;
        const char* zeile;
    } faelle[] = {
        {"com.example.dienst",
         "FEHLER The label must begin with de.kestrum.tovan.dienst, was “com.example.dienst”."},
        {"de.kestrum.tovan.dienst.a b",
         "FEHLER Label “de.kestrum.tovan.dienst.a b” contains characters that are not allowed "
         "(only letters, digits, “.” and “-”)."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.label);
        // A mock with no rules. The empty call list shows that the label is refused before any
        // program is asked.
        MaschinenAttrappe eigene;
        Ort o;
        o.label = f.label;
        Sammler s;
        EXPECT_EQ(Pruefung::befehl(o, eigene.maschine()), 2);
        EXPECT_EQ(s.zeilen, std::vector<std::string>{f.zeile});
        EXPECT_TRUE(eigene.aufrufe.empty());
    }
}

// Up to three leading numeric parts are kept, and missing parts become 0. Leading zeros are
// dropped, so "014.02.1" gives 14.2.1. Trailing letters end a part, so "14.2beta" gives 14.2.0. A
// part too large to read becomes 0 while later parts still count, so "99999999999999999999.1"
// gives 0.1.0.
TEST(PruefungVersion, Dreiteilig) {
    struct Fall {
        std::optional<std::string> ein;
        const char* aus;
    } faelle[] = {
        {"14.2", "14.2.0"},      {"13.6.1", "13.6.1"},
        {"15", "15.0.0"},        {"", "0.0.0"},
        {std::nullopt, "0.0.0"}, {"14.2beta", "14.2.0"},
        {"014.02.1", "14.2.1"},  {"99999999999999999999.1", "0.1.0"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein.value_or("(none)"));
        EXPECT_EQ(Pruefung::dreiteilig(f.ein), f.aus);
    }
}
