// Removal on the recording machine: the call sequence of every path (launchd, the serve query
// and its switch-off), the printed lines and exit codes, what is deleted on disk and what stays
// (other programs' forwarding, foreign files, link targets), and the dry run that changes
// nothing.
#include "hilfe/dateien.h"
#include "hilfe/leerer_mac.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "lifecycle/agent.h"
#include "lifecycle/entfernen.h"
#include "location/ort.h"
#include "platform/plist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds the serve configuration JSON that the recording machine answers with: the HTTPS port as a
// TCP entry, plus a Web handler for "/" on the tailnet host at that port that proxies to `ziel`.
// With the default, both keys carry "443"; with 8443 both carry "8443", so a match needs the same
// HTTPS port on both sides.
std::string webNach(const std::string& ziel, int httpsPort = 443) {
    const std::string p = std::to_string(httpsPort);
    return R"({"TCP":{")" + p + R"(":{"HTTPS":true}},"Web":{"mac.tailnet-name.ts.net:)" + p +
           R"(":{"Handlers":{"/":{"Proxy":")" + ziel + R"("}}}}})";
}

// symlink_status does not follow links, so a dangling link still counts as present. The error_code
// overload returns not_found instead of throwing when the path or its parent is missing.
bool da(const std::string& pfad) {
    std::error_code egal;
    return fs::symlink_status(pfad, egal).type() != fs::file_type::not_found;
}

// Each test gets its own empty simulated Mac, a recording machine `m` that answers commands by
// program name and leading arguments, and the default Ort. All tests in one body share `mac`, so
// loop cases clean up after themselves.
class EntfernenAblauf : public ::testing::Test {
  protected:
    LeererMac mac;
    // tailscaleApp puts the client in place and yields its path (WeiterleitungsSchritt calls it
    // again to restore the client after deleting /Applications). VollstaendigeEntfernung checks
    // that the switch-off runs exactly this program.
    std::string tailscale = mac.tailscaleApp();
    // `m` records every call (aufrufe), every signal (signale), the live pids and the taken ports.
    // A rule registered later for the same program and arguments wins over an earlier one, which
    // the bootout rules rely on to change what later print calls answer.
    MaschinenAttrappe m;
    Ort ort;

    // Expected call texts as aufrufTexte shows them: the program by its bare name followed by the
    // arguments. The full client path is checked separately through aufrufe[i].programm.
    std::string print() const { return "launchctl print " + ort.dienstZiel(); }
    std::string bootout() const { return "launchctl bootout " + ort.dienstZiel(); }
    std::string serveStatus() const { return "Tailscale serve status --json"; }
    // The switch-off names the HTTPS port that was read from the address file: 443 when the
    // address has no port, 8443 for ":8443".
    std::string serveAus(int https = 443) const {
        return "Tailscale serve --yes --https=" + std::to_string(https) + " off";
    }

    // A complete installation of `o` on `port`: property list, the five files, launchd running
    // it as `pid`; a bootout makes launchd forget it and ends the process.
    void installiert(const Ort& o, int port = 8490, int pid = 4711) {
        // The property list carries the port, so a later removal without "--port" learns from it
        // which forwarding target is this installation's (see WeiterleitungOhneBekanntenPort).
        schreibe(o.plist(), Plist::alsXml(Dienst::agentPlist(o, "/usr/bin/python3", port, {})));
        // Together with dashboard-https these make five files. .tovan-dienst is the marker that
        // lets a non-default folder be deleted as a whole.
        for (const char* name :
             {"tovan-dienst.py", ".tovan-dienst", "dashboard-token", "tovan-dienst.log"})
            schreibe(o.datei(name), std::string(name) + "\n");
        // An address without a port means HTTPS port 443, so the removal's switch-off and its
        // "HTTPS port 443 released" line follow from this file.
        schreibe(o.datei("dashboard-https"), "https://mac.tailnet-name.ts.net\n");
        // Registered before the bootout rule, so the start query sees the service running with
        // `pid`.
        launchdKennt(pid);
        m.lebendePids.insert(pid);
        // The bootout rule captures pid by value. Once called, it makes every later print answer
        // 113 and takes the pid off the live set, so the check step sees launchd forget the agent
        // and the process end.
        m.regel("launchctl", {"bootout"},
                [this, pid](const MaschinenAttrappe::Aufruf&, const Maschine::Live&,
                            const Maschine::Abbruch&) {
                    m.regel("launchctl", {"print"}, lauf(113));
                    m.lebendePids.erase(pid);
                    return lauf(0);
                });
    }
    // print answers 0 with a block whose "pid = N" line gives the running process. The removal
    // reports it as "Stopped (pid N)" and checks it again in step 4.
    void launchdKennt(int pid) {
        m.regel(
            "launchctl", {"print"},
            lauf(0, "gui/501/x = {\n\tstate = running\n\tpid = " + std::to_string(pid) + "\n}"));
    }
    // Exit 113 from print is reported as "Was not loaded", and the removal then makes no bootout
    // call.
    void nichtGeladen() { m.regel("launchctl", {"print"}, lauf(113)); }
    // Only the serve status query is answered here; tests that expect a switch-off add their own
    // rule for "serve --yes".
    void serve(const Lauf& l) { m.regel("Tailscale", {"serve", "status"}, l); }

    // The Sammler is alive during the call, and its zeilen hold every line the removal printed.
    // These come back with the exit code; trocken true asks for the dry run.
    std::pair<std::vector<std::string>, int> entfernen(const Ort& o, bool trocken = false) {
        Sammler s;
        const int code = Dienst::entfernen(o, trocken, m.maschine());
        return {s.zeilen, code};
    }
};

// The step-3 header for the default folder, with the home directory shown as "~". Tests use it to
// find where step 2's single line ends.
const std::string ordnerKopf = "\n[3/4] Data folder ~/Library/Application Support/Tovan-Dienst";

} // namespace

// Two installations exist; the one with a label outside the required prefix is refused with a
// single line and exit code 2. Not even launchd is queried, and neither installation loses a file.
TEST_F(EntfernenAblauf, GeschuetzterOrtEineZeileNichtsAngefasst) {
    Ort fremd;
    fremd.label = "com.example.dienst";
    installiert(fremd);
    installiert(ort);
    const auto [zeilen, code] = entfernen(fremd);
    EXPECT_EQ(zeilen, std::vector<std::string>{"  ✗ The label must begin with "
                                               "de.kestrum.tovan.dienst, was "
                                               "“com.example.dienst”."});
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(m.aufrufe.empty());
    EXPECT_TRUE(da(fremd.plist()));
    EXPECT_TRUE(da(ort.datei("dashboard-token")));
}

// With nothing installed and the client skipped, exactly two print calls remain: the start query
// and the final check. No signal is sent, and the port check still reports the default 8490.
TEST_F(EntfernenAblauf, NichtsInstalliert) {
    nichtGeladen();
    Ort o;
    o.ohneTailscale = true;
    const auto [zeilen, code] = entfernen(o);
    EXPECT_EQ(zeilen, (std::vector<std::string>{
                          "Removing Tovan-Dienst",
                          "\n[1/4] Stop the service",
                          "  ✓ Was not loaded",
                          "\n[2/4] Tailscale forwarding",
                          "  ✓ skipped (--ohne-tailscale)",
                          ordnerKopf,
                          "  ✓ Does not exist",
                          "\n[4/4] Check",
                          "  ✓ launchd no longer knows de.kestrum.tovan.dienst",
                          "  ✓ No plist left",
                          "  ✓ No process was running",
                          "  ✓ Port 8490 free",
                          "Tovan-Dienst removed.",
                      }));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m.aufrufTexte(), (std::vector<std::string>{print(), print()}));
    EXPECT_TRUE(m.signale.empty());
}

// The full path: stop, plist, forwarding, folder and check all succeed, giving exit 0 and fourteen
// lines.
TEST_F(EntfernenAblauf, VollstaendigeEntfernung) {
    installiert(ort);
    serve(lauf(0, webNach("http://localhost:8490/")));
    m.regel("Tailscale", {"serve", "--yes"}, lauf(0));
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen, (std::vector<std::string>{
                          "Removing Tovan-Dienst",
                          "\n[1/4] Stop the service",
                          "  ✓ Stopped (pid 4711)",
                          "  ✓ plist deleted",
                          "\n[2/4] Tailscale forwarding",
                          "  ✓ HTTPS port 443 released",
                          ordnerKopf,
                          "  ✓ Deleted – after a new setup the iPhone must be paired again",
                          "\n[4/4] Check",
                          "  ✓ launchd no longer knows de.kestrum.tovan.dienst",
                          "  ✓ No plist left",
                          "  ✓ Process 4711 ended",
                          "  ✓ Port 8490 free",
                          "Tovan-Dienst removed.",
                      }));
    EXPECT_EQ(code, 0);
    // The start query, the unload (query, bootout, query), the serve query and switch-off, and
    // the final query.
    EXPECT_EQ(m.aufrufTexte(), (std::vector<std::string>{print(), print(), bootout(), print(),
                                                         serveStatus(), serveAus(), print()}));
    // Pins the zeit the recording machine stamps on the serve query (index 4) and on the
    // switch-off (index 5).
    EXPECT_EQ(m.aufrufe[4].zeit, 15.0);
    EXPECT_EQ(m.aufrufe[5].zeit, 30.0);
    EXPECT_EQ(m.aufrufe[5].programm, tailscale);
    EXPECT_FALSE(da(ort.plist()));
    EXPECT_FALSE(da(ort.ordner));
    // Only the data folder goes; its parent directory under Library stays.
    EXPECT_TRUE(da(mac.heim() + "/Library/Application Support")) << "only the folder itself goes";
}

// A dry run only queries. launchd and the serve configuration are each asked once, step 4 makes no
// final print call and prints only its header, and the "would" line shows the client's full path.
// No signal is sent, and the plist and folder contents are unchanged.
TEST_F(EntfernenAblauf, TrockenlaufFragtAlles) {
    installiert(ort);
    serve(lauf(0, webNach("http://127.0.0.1:8490")));
    const auto vorher = namenIn(ort.ordner);
    const auto [zeilen, code] = entfernen(ort, true);
    EXPECT_EQ(zeilen, (std::vector<std::string>{
                          "Removing Tovan-Dienst (dry run – nothing is changed)",
                          "\n[1/4] Stop the service",
                          "  → would launchctl bootout " + ort.dienstZiel(),
                          "  → would delete ~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist",
                          "\n[2/4] Tailscale forwarding",
                          "  → would " + tailscale + " serve --yes --https=443 off",
                          ordnerKopf,
                          "  → would delete the folder (token, service program, address, log)",
                          "\n[4/4] Check",
                          "Dry run finished – nothing was changed.",
                      }));
    EXPECT_EQ(code, 0);
    // Launchd and the serve configuration are asked; nothing is changed.
    EXPECT_EQ(m.aufrufTexte(), (std::vector<std::string>{print(), serveStatus()}));
    EXPECT_TRUE(m.signale.empty());
    EXPECT_TRUE(da(ort.plist()));
    EXPECT_EQ(namenIn(ort.ordner), vorher);
}

// The serve status rule fails the test if the plist still exists when it is asked. So the port
// (9123 from the plist) and the HTTPS port (8443 from the address file) must have been read before
// step 1 deleted them.
TEST_F(EntfernenAblauf, PortsWerdenVorDemLoeschenGelesen) {
    // The port comes from the property list and the HTTPS port from the address file; both are
    // gone by the time the forwarding and the check need them.
    installiert(ort, 9123);
    schreibe(ort.datei("dashboard-https"), "https://mac.tailnet-name.ts.net:8443\n");
    m.regel(
        "Tailscale", {"serve", "status"},
        [this](const MaschinenAttrappe::Aufruf&, const Maschine::Live&, const Maschine::Abbruch&) {
            EXPECT_FALSE(da(ort.plist())) << "the serve step comes after the plist";
            return lauf(0, webNach("http://127.0.0.1:9123", 8443));
        });
    m.regel("Tailscale", {"serve", "--yes"}, lauf(0));
    // A port still reported as taken after the removal makes the check line fail, but the exit
    // code stays 0.
    m.belegtePorts = {9123};
    const auto [zeilen, code] = entfernen(ort);
    // Calls are print, print, bootout, print, serve status, then the switch-off, so index 5 must
    // name 8443 rather than the default 443.
    EXPECT_EQ(m.aufrufTexte()[5], serveAus(8443));
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), "  ✓ HTTPS port 8443 released"),
              zeilen.end());
    // A port still taken (by another program) is reported but does not fail the removal.
    EXPECT_NE(std::find(zeilen.begin(), zeilen.end(), "  ✗ Port 9123 free"), zeilen.end());
    EXPECT_EQ(zeilen.back(), "Tovan-Dienst removed.");
    EXPECT_EQ(code, 0);
}

// One fresh recording machine per case, with launchd not loaded. The calls are therefore print,
// the optional query, the optional switch-off and the final print, and step 2 always prints
// exactly one line.
TEST_F(EntfernenAblauf, WeiterleitungsSchritt) {
    struct Fall {
        const char* name;
        bool ohneClient;
        std::optional<Lauf> query;
        std::optional<Lauf> aus; // answer to the switch-off; none: not run
        std::string zeile;
        int code;
    } faelle[] = {
        {"own forwarding switched off", false, lauf(0, webNach("HTTP://LocalHost:8490//")), lauf(0),
         "  ✓ HTTPS port 443 released", 0},
        {"switch-off fails", false, lauf(0, webNach("http://127.0.0.1:8490")),
         lauf(1, "", "serve: not allowed"),
         "  ✗ Turning off tailscale serve failed: serve: not "
         "allowed",
         1},
        {"another target stays", false, lauf(0, webNach("http://127.0.0.1:9000")), std::nullopt,
         "  ✓ HTTPS port 443 points to http://127.0.0.1:9000, not to Tovan-Dienst – left in place",
         0},
        {"used otherwise", false, lauf(0, R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})"),
         std::nullopt, "  ✓ No forwarding of Tovan-Dienst", 0},
        {"nothing configured", false, lauf(0, "{}"), std::nullopt,
         "  ✓ No forwarding of Tovan-Dienst", 0},
        {"query fails", false, lauf(1, webNach("http://127.0.0.1:8490")), std::nullopt,
         "  ✓ No forwarding of Tovan-Dienst", 0},
        {"client missing", true, std::nullopt, std::nullopt,
         "  ✓ Tailscale not installed – nothing to do", 0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(113));
        if (f.query) eigene.regel("Tailscale", {"serve", "status"}, *f.query);
        if (f.aus) eigene.regel("Tailscale", {"serve", "--yes"}, *f.aus);
        // The cases share the fixture's mac, so deleting /Applications for the missing client must
        // be undone for the following cases by calling tailscaleApp again.
        if (f.ohneClient)
            fs::remove_all(mac.pfad("/Applications"));
        else
            mac.tailscaleApp();
        // The port is known: a forwarding to it is this installation's.
        Ort o = ort;
        // A port given as if with "--port": no plist exists here, so without it no forwarding
        // would count as this installation's.
        o.portWunsch = 8490;
        Sammler s;
        EXPECT_EQ(Dienst::entfernen(o, false, eigene.maschine()), f.code);
        // Index layout: 0 title, 1 step-1 header, 2 "Was not loaded", 3 step-2 header, 4 its
        // result, 5 the step-3 header.
        ASSERT_GE(s.zeilen.size(), 6u);
        EXPECT_EQ(s.zeilen[3], "\n[2/4] Tailscale forwarding");
        EXPECT_EQ(s.zeilen[4], f.zeile);
        EXPECT_EQ(s.zeilen[5], ordnerKopf) << "the step prints exactly one line";
        std::vector<std::string> erwartet = {print()};
        if (f.query) erwartet.push_back(serveStatus());
        if (f.aus) erwartet.push_back(serveAus());
        erwartet.push_back(print());
        EXPECT_EQ(eigene.aufrufTexte(), erwartet);
    }
}

// Each case fails the switch-off (exit 1), so the exit code is always 1. The text after the fixed
// prefix is what is compared.
TEST_F(EntfernenAblauf, AbschaltfehlerZeigtDieAusgabeDesClients) {
    // The failure line shows what the client said, all of it (its version notice included),
    // bounded and with nothing that could steer the terminal, never a bare exit status.
    const std::string anfang = "  ✗ Turning off tailscale serve failed: ";
    const std::string ersatz = "\xEF\xBF\xBD"; // U+FFFD
    struct Fall {
        const char* name;
        Lauf aus;
        std::string text;
    } faelle[] = {
        {"error stream", lauf(1, "", "serve: not allowed"), "serve: not allowed"},
        {"version notice only", lauf(1, "", "Warning: client version \"1.2\" != tailscaled"),
         "Warning: client version \"1.2\" != tailscaled"},
        {"both streams, several lines", lauf(1, "first\n\nsecond", "third"), "first second third"},
        {"escape sequences", lauf(1, "", "\x1B]0;titel\x07\x1B[2Jweg"),
         ersatz + "]0;titel" + ersatz + ersatz + "[2Jweg"},
        {"flood", lauf(1, std::string(1 << 20, 'x')), std::string(500, 'x') + "…"},
        {"nothing said", lauf(1), ""},
    };
    // Both streams are joined and blank lines dropped: "first\n\nsecond" plus "third" gives "first
    // second third". ESC and BEL bytes each become U+FFFD while the printable rest stays. 1 MiB of
    // "x" is cut to 500 characters plus "…". Silence leaves nothing after the colon.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(113));
        eigene.regel("Tailscale", {"serve", "status"}, lauf(0, webNach("http://127.0.0.1:8490")));
        eigene.regel("Tailscale", {"serve", "--yes"}, f.aus);
        Ort o = ort;
        o.portWunsch = 8490;
        Sammler s;
        EXPECT_EQ(Dienst::entfernen(o, false, eigene.maschine()), 1);
        ASSERT_GE(s.zeilen.size(), 5u);
        EXPECT_EQ(s.zeilen[3], "\n[2/4] Tailscale forwarding");
        EXPECT_EQ(s.zeilen[4], anfang + f.text);
    }
}

// launchd forgets the agent, but pid 4711 stays alive because this bootout rule, unlike the
// fixture's, does not take it off the live set and stur makes it ignore SIGTERM.
TEST_F(EntfernenAblauf, ProzessUeberlebtDasAusladen) {
    installiert(ort);
    // launchd forgets the agent, but its process ignores SIGTERM.
    m.stur.insert(4711);
    m.regel(
        "launchctl", {"bootout"},
        [this](const MaschinenAttrappe::Aufruf&, const Maschine::Live&, const Maschine::Abbruch&) {
            m.regel("launchctl", {"print"}, lauf(113));
            return lauf(0);
        });
    serve(lauf(0, "{}"));
    // Line indexes: 2 stop result, 3 plist, 5 forwarding, 7 folder, 9 launchd check, 10 plist
    // check, 11 process check. A failed stop does not keep the later steps from running.
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen[2], "  ✗ The service is still running (launchctl bootout did not take "
                         "effect)");
    EXPECT_EQ(zeilen[3], "  ✓ plist deleted") << "a failed unload does not keep the rest";
    EXPECT_EQ(zeilen[7], "  ✓ Deleted – after a new setup the iPhone must be paired again");
    EXPECT_EQ(zeilen[9], "  ✓ launchd no longer knows de.kestrum.tovan.dienst");
    EXPECT_EQ(zeilen[11], "  ✗ Process 4711 ended");
    EXPECT_EQ(zeilen.back(), "Not completely removed – see the lines marked ✗ above.");
    EXPECT_EQ(code, 1);
    // Exactly one SIGTERM to 4711 is recorded and nothing after it, though the process outlived
    // it.
    EXPECT_EQ(m.signale, (std::vector<std::pair<std::int32_t, int>>{{4711, SIGTERM}}));
}

// The mirror case: the process ends, but print keeps answering "running". The stop line and the
// launchd check both fail, the process check passes, and the exit code is 1.
TEST_F(EntfernenAblauf, LaunchdBehaeltDenAgenten) {
    installiert(ort);
    // The bootout answers and the process ends, but launchd keeps the agent.
    m.regel(
        "launchctl", {"bootout"},
        [this](const MaschinenAttrappe::Aufruf&, const Maschine::Live&, const Maschine::Abbruch&) {
            m.lebendePids.erase(4711);
            return lauf(0);
        });
    serve(lauf(0, "{}"));
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen[2], "  ✗ The service is still running (launchctl bootout did not take "
                         "effect)");
    EXPECT_EQ(zeilen[9], "  ✗ launchd no longer knows de.kestrum.tovan.dienst");
    EXPECT_EQ(zeilen[11], "  ✓ Process 4711 ended");
    EXPECT_EQ(code, 1);
}

// launchd reports pid 1, which is also in the live set. The removal neither signals nor probes it,
// reports it ended, and finishes with exit 0.
TEST_F(EntfernenAblauf, PidUnterZweiWirdNieGeprueft) {
    installiert(ort, 8490, 1);
    m.lebendePids.insert(1); // would count as alive if it were probed
    serve(lauf(0, "{}"));
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen[11], "  ✓ Process 1 ended");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(m.signale.empty());
}

// A non-default folder without the marker: only the service's own files that exist as regular
// files are named. dashboard-https is a directory here and is skipped, and notizen.txt and
// .versteckt stay.
TEST_F(EntfernenAblauf, OrdnerOhneKennzeichenBehaeltFremdeDateien) {
    Ort o;
    o.ordner = mac.heim() + "/Projekte/geteilt";
    nichtGeladen();
    serve(lauf(0, "{}"));
    for (const char* name : {"tovan-dienst.py", "dashboard-token", "tovan-dienst.log"})
        schreibe(o.datei(name), "x");
    schreibe(o.datei("notizen.txt"), "meins");
    schreibe(o.datei(".versteckt"), "meins");
    fs::create_directories(o.datei("dashboard-https")); // a folder of that name is not a file

    const auto vorher = namenIn(o.ordner);
    const auto [trocken, codeTrocken] = entfernen(o, true);
    EXPECT_EQ(codeTrocken, 0);
    EXPECT_EQ(namenIn(o.ordner), vorher);
    // The first five lines are the title and steps 1 and 2. The last two are the step-4 header and
    // the dry-run closing line, so this slice is step 3 alone.
    const std::vector<std::string> ordnerZeilen(trocken.begin() + 5, trocken.end() - 2);
    EXPECT_EQ(ordnerZeilen, (std::vector<std::string>{
                                "\n[3/4] Data folder ~/Projekte/geteilt",
                                "  ! The folder carries no .tovan-dienst marker – it stays; only "
                                "the service's own files are deleted",
                                "  → would delete tovan-dienst.py",
                                "  → would delete dashboard-token",
                                "  → would delete tovan-dienst.log",
                            }));

    // In the real run step 3 prints its header and one notice line, and the files are deleted
    // without a line each; the step-4 header follows at index 7.
    const auto [zeilen, code] = entfernen(o);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(zeilen[5], "\n[3/4] Data folder ~/Projekte/geteilt");
    EXPECT_EQ(zeilen[7], "\n[4/4] Check") << "the files go silently";
    EXPECT_EQ(namenIn(o.ordner),
              (std::vector<std::string>{".versteckt", "dashboard-https", "notizen.txt"}));
    EXPECT_EQ(lies(o.datei("notizen.txt")), "meins");
}

// The whole folder, foreign file included, goes only for the default folder or for one carrying
// the marker (written with the label). Otherwise fremd.txt and the folder stay. remove_all clears
// the way for the next case.
TEST_F(EntfernenAblauf, GanzerOrdnerNurMitKennzeichenOderAlsStandard) {
    struct Fall {
        const char* name;
        bool standard;
        bool marke;
        bool ganz;
    } faelle[] = {
        {"default folder without marker", true, false, true},
        {"other folder with marker", false, true, true},
        {"other folder without marker", false, false, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Ort o;
        if (!f.standard) o.ordner = mac.heim() + "/Tovan-Zwei";
        schreibe(o.datei("fremd.txt"), "x");
        if (f.marke) schreibe(o.datei(".tovan-dienst"), o.label);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(113));
        Sammler s;
        EXPECT_EQ(Dienst::entfernen(o, false, eigene.maschine()), 0);
        EXPECT_EQ(da(o.ordner), !f.ganz);
        EXPECT_EQ(da(o.datei("fremd.txt")), !f.ganz);
        fs::remove_all(o.ordner);
    }
}

TEST_F(EntfernenAblauf, KennzeichenAlsLinkZaehltNicht) {
    Ort o;
    o.ordner = mac.heim() + "/Tovan-Zwei";
    schreibe(mac.heim() + "/echte-marke", o.label);
    schreibe(o.datei("fremd.txt"), "x");
    fs::create_symlink(mac.heim() + "/echte-marke", o.datei(".tovan-dienst"));
    nichtGeladen();
    const auto [zeilen, code] = entfernen(o);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lies(o.datei("fremd.txt")), "x");
    EXPECT_EQ(lies(mac.heim() + "/echte-marke"), o.label);
}

// Links inside are removed as links, a dangling one included, and what they point at stays. The
// default folder goes as a whole. The foreign folder keeps unter/ and its link because only the
// named service files are removed, so the folder remains.
TEST_F(EntfernenAblauf, LinksImOrdnerGehenAlsLinks) {
    // Outside the folder: a file and a folder the links point at.
    const std::string draussen = mac.heim() + "/Dokumente";
    schreibe(draussen + "/brief.txt", "wichtig");
    schreibe(draussen + "/tief/notiz.txt", "wichtig");
    nichtGeladen();
    for (bool standard : {true, false}) {
        SCOPED_TRACE(standard ? "whole default folder" : "four files of a foreign folder");
        Ort o;
        if (!standard) o.ordner = mac.heim() + "/Geteilt";
        fs::create_directories(o.ordner + "/unter");
        fs::create_symlink(draussen, o.datei("unter/dokumente"));
        fs::create_symlink(draussen + "/brief.txt", o.datei("dashboard-token"));
        fs::create_symlink(draussen + "/tief", o.datei("tovan-dienst.log"));
        fs::create_symlink(mac.heim() + "/nirgends", o.datei("dashboard-https"));
        Sammler s;
        // The shared `m` answers print with 113 for both iterations; no serve rule is needed for
        // the exit code to be 0.
        EXPECT_EQ(Dienst::entfernen(o, false, m.maschine()), 0);
        EXPECT_FALSE(da(o.datei("dashboard-token")));
        EXPECT_FALSE(da(o.datei("tovan-dienst.log")));
        EXPECT_FALSE(da(o.datei("dashboard-https")));
        EXPECT_EQ(da(o.ordner), !standard);
        EXPECT_EQ(lies(draussen + "/brief.txt"), "wichtig");
        EXPECT_EQ(lies(draussen + "/tief/notiz.txt"), "wichtig");
        fs::remove_all(o.ordner);
    }
}

// The default folder is a link to an unmarked folder. The dry run (exit 0) and the real run (exit
// 1) both refuse with the same line, the link itself stays, and nothing behind it is touched, even
// a file named like the service's token.
TEST_F(EntfernenAblauf, DatenordnerAlsLinkWirdNichtVerfolgt) {
    // The default folder is a link to a folder full of the user's things.
    const std::string ziel = mac.heim() + "/Dokumente";
    schreibe(ziel + "/brief.txt", "wichtig");
    schreibe(ziel + "/dashboard-token", "fremd");
    fs::create_directories(fs::path(ort.ordner).parent_path());
    fs::create_symlink(ziel, ort.ordner);
    nichtGeladen();
    const std::string linkZeile = "  ✗ The data folder is a symbolic link to a folder without "
                                  "the .tovan-dienst marker: nothing behind it is deleted; remove "
                                  "it by hand";
    for (bool trocken : {true, false}) {
        SCOPED_TRACE(trocken ? "dry run" : "real run");
        const auto [zeilen, code] = entfernen(ort, trocken);
        EXPECT_EQ(zeilen[5], ordnerKopf);
        EXPECT_EQ(zeilen[6], linkZeile);
        EXPECT_EQ(code, trocken ? 0 : 1);
        EXPECT_EQ(fs::symlink_status(ort.ordner).type(), fs::file_type::symlink);
        EXPECT_EQ(namenIn(ziel), (std::vector<std::string>{"brief.txt", "dashboard-token"}));
    }
    // Not the default and without marker: the files behind the link stay as well.
    Ort anders;
    anders.ordner = mac.heim() + "/verlinkt";
    fs::create_symlink(ziel, anders.ordner);
    const auto [zeilen, code] = entfernen(anders);
    EXPECT_EQ(zeilen[6], linkZeile);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lies(ziel + "/dashboard-token"), "fremd");
}

// The link points to a folder carrying the marker. Its contents go, a nested directory link is
// removed as a link, then the link itself goes, while the target folder remains empty. Dry and
// real runs both report at index 6.
TEST_F(EntfernenAblauf, DatenordnerAlsLinkMitKennzeichen) {
    // The data folder is a link to a folder kept elsewhere that carries the marker: what is in
    // that folder goes (links inside as links), then the link; the folder itself stays.
    const std::string draussen = mac.heim() + "/Dokumente";
    schreibe(draussen + "/brief.txt", "wichtig");
    nichtGeladen();
    for (const bool standard : {true, false}) {
        SCOPED_TRACE(standard ? "default folder" : "folder given as a link");
        Ort o;
        if (!standard) o.ordner = mac.heim() + "/Tovan-Link";
        const std::string ziel = mac.heim() + "/Extern/Tovan";
        for (const char* name : {"tovan-dienst.py", "dashboard-token", "dashboard-https",
                                 "tovan-dienst.log", "unter/notiz.txt"})
            schreibe(ziel + "/" + name, "x");
        schreibe(ziel + "/.tovan-dienst", o.label + "\n");
        fs::create_directory_symlink(draussen, ziel + "/unter/dokumente");
        fs::create_symlink(draussen + "/brief.txt", ziel + "/brief-link");
        fs::create_directories(fs::path(o.ordner).parent_path());
        fs::create_directory_symlink(ziel, o.ordner);
        const auto vorher = namenIn(ziel);

        const auto [trockenZeilen, trockenCode] = entfernen(o, true);
        EXPECT_EQ(trockenCode, 0);
        EXPECT_EQ(trockenZeilen.at(6), "  → would empty the folder behind the link (token, "
                                       "service program, address, log), then delete the link");
        EXPECT_EQ(namenIn(ziel), vorher);
        EXPECT_TRUE(fs::is_symlink(o.ordner));

        const auto [zeilen, code] = entfernen(o);
        EXPECT_EQ(code, 0) << ::testing::PrintToString(zeilen);
        EXPECT_EQ(zeilen.at(6), "  ✓ Deleted – after a new setup the iPhone must be paired again");
        EXPECT_FALSE(da(o.ordner));
        EXPECT_TRUE(fs::is_directory(ziel));
        EXPECT_TRUE(namenIn(ziel).empty());
        EXPECT_EQ(lies(draussen + "/brief.txt"), "wichtig");
        EXPECT_EQ(namenIn(draussen), std::vector<std::string>{"brief.txt"});
        // Removes the target tree so the next iteration builds it afresh.
        fs::remove_all(mac.heim() + "/Extern");
    }
}

// The data folder's parent is made writable by everyone (0777). This is refused before any call:
// one line, exit 2, all five files and the plist still present.
TEST_F(EntfernenAblauf, OrdnerEinesAnderenWirdNichtAngefasst) {
    // A data folder on a way another user may change is refused like any other limit: one line,
    // exit 2, nothing stopped or deleted.
    Ort o;
    o.ordner = mac.heim() + "/offen/Tovan";
    installiert(o);
    ::chmod((mac.heim() + "/offen").c_str(), 0777);
    const auto [zeilen, code] = entfernen(o);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(zeilen, std::vector<std::string>{
                          "  ✗ The data folder ~/offen/Tovan is not safe: ~/offen belongs to "
                          "another user or can be changed by other users – choose a folder of "
                          "your own with --ordner."});
    EXPECT_TRUE(m.aufrufe.empty());
    EXPECT_EQ(namenIn(o.ordner),
              (std::vector<std::string>{".tovan-dienst", "dashboard-https", "dashboard-token",
                                        "tovan-dienst.log", "tovan-dienst.py"}));
    EXPECT_TRUE(da(o.plist()));
}

// Both folders carry the marker. The path is resolved as written, so "Verweis/.." cancels to home.
// The header shows ~/Tovan-Zwei, that folder goes, and the same-named one under tief keeps its
// token.
TEST_F(EntfernenAblauf, PunktPunktHinterEinemLinkWirdWieGeschriebenGelesen) {
    // "Verweis/.." read through the link would lead into "tief"; the folder is taken as
    // written (as the limits see it), and the look-alike behind the link stays.
    fs::create_directories(mac.heim() + "/tief/ziel");
    fs::create_symlink(mac.heim() + "/tief/ziel", mac.heim() + "/Verweis");
    for (const std::string& ordner :
         {mac.heim() + "/Tovan-Zwei", mac.heim() + "/tief/Tovan-Zwei"}) {
        schreibe(ordner + "/.tovan-dienst", "de.kestrum.tovan.dienst");
        schreibe(ordner + "/dashboard-token", "x");
    }
    Ort o;
    o.ordner = mac.heim() + "/Verweis/../Tovan-Zwei";
    nichtGeladen();
    const auto [zeilen, code] = entfernen(o);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(zeilen[5], "\n[3/4] Data folder ~/Tovan-Zwei");
    EXPECT_FALSE(da(mac.heim() + "/Tovan-Zwei"));
    EXPECT_EQ(lies(mac.heim() + "/tief/Tovan-Zwei/dashboard-token"), "x");
}

// A directory at the plist path cannot be unlinked. The system error is shown on the plist line
// (index 3), the final check fails at index 10, the exit code is 1, and the directory's content
// stays.
TEST_F(EntfernenAblauf, PlistDieSichNichtLoeschenLaesst) {
    // A folder in place of the property list: it is not emptied, and the removal says so.
    nichtGeladen();
    fs::create_directories(ort.plist());
    schreibe(ort.plist() + "/inhalt", "x");
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen[3],
              "  ✗ ~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist: Is a directory");
    EXPECT_EQ(zeilen[10], "  ✗ No plist left");
    EXPECT_EQ(zeilen.back(), "Not completely removed – see the lines marked ✗ above.");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lies(ort.plist() + "/inhalt"), "x");
}

// A regular file at the default folder path is refused with "Not a directory" at index 6, the exit
// code is 1, and its content stays.
TEST_F(EntfernenAblauf, DatenordnerDerKeinOrdnerIst) {
    // A file in place of the default folder: the deletion is refused, the file stays.
    nichtGeladen();
    schreibe(ort.ordner, "meins");
    const auto [zeilen, code] = entfernen(ort);
    EXPECT_EQ(zeilen[6], "  ✗ ~/Library/Application Support/Tovan-Dienst: Not a directory");
    EXPECT_EQ(zeilen.back(), "Not completely removed – see the lines marked ✗ above.");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(lies(ort.ordner), "meins");
}

// Root ignores these permissions, so the run is skipped. The read-only directories make the plist
// and one file in the data folder undeletable, and the permissions are restored before the checks
// so the folders can be cleaned up afterwards.
TEST_F(EntfernenAblauf, LoeschfehlerWerdenGemeldet) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
    installiert(ort);
    serve(lauf(0, "{}"));
    // The property list's folder and a sub-folder of the data folder refuse deletion.
    const std::string agenten = mac.heim() + "/Library/LaunchAgents";
    schreibe(ort.datei("gesperrt/datei"), "x");
    ::chmod(agenten.c_str(), 0555);
    ::chmod(ort.datei("gesperrt").c_str(), 0555);
    const auto [zeilen, code] = entfernen(ort);
    ::chmod(agenten.c_str(), 0755);
    ::chmod(ort.datei("gesperrt").c_str(), 0755);
    // Each failure names its own path and system error, and the run still goes on to the check
    // step, which then fails for the plist.
    EXPECT_EQ(zeilen[3],
              "  ✗ ~/Library/LaunchAgents/de.kestrum.tovan.dienst.plist: Permission denied");
    EXPECT_EQ(zeilen[7], "  ✗ ~/Library/Application Support/Tovan-Dienst/gesperrt/datei: "
                         "Permission denied");
    EXPECT_EQ(zeilen[10], "  ✗ No plist left");
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(da(ort.datei("gesperrt/datei")));
}

TEST_F(EntfernenAblauf, WeiterleitungOhneBekanntenPort) {
    // Without "--port" and without a property list naming the port, no forwarding is known to
    // be this installation's: whatever it points at may be another installation's service.
    // It stays and the line says so; only a known port makes a forwarding this one's.
    struct Fall {
        const char* name;
        std::string ziel;
        std::optional<int> plistPort;
        std::optional<int> portWunsch;
        std::string zeile;
    } faelle[] = {
        {"a loopback port", "http://127.0.0.1:9123", std::nullopt, std::nullopt,
         "  ✓ HTTPS port 443 points to http://127.0.0.1:9123, not to Tovan-Dienst – left in place"},
        {"written as localhost", "http://localhost:9123/", std::nullopt, std::nullopt,
         "  ✓ HTTPS port 443 points to http://localhost:9123/, not to Tovan-Dienst – left in "
         "place"},
        {"the default port", "http://127.0.0.1:8490", std::nullopt, std::nullopt,
         "  ✓ HTTPS port 443 points to http://127.0.0.1:8490, not to Tovan-Dienst – left in place"},
        {"the sibling's port", "http://127.0.0.1:8484", std::nullopt, std::nullopt,
         "  ✓ HTTPS port 443 points to http://127.0.0.1:8484, not to Tovan-Dienst – left in place"},
        {"another port than the property list's", "http://127.0.0.1:9123", 9000, std::nullopt,
         "  ✓ HTTPS port 443 points to http://127.0.0.1:9123, not to Tovan-Dienst – left in place"},
        {"the property list's port", "http://127.0.0.1:9123", 9123, std::nullopt,
         "  ✓ HTTPS port 443 released"},
        {"the wished port", "http://localhost:9123/", std::nullopt, 9123,
         "  ✓ HTTPS port 443 released"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe eigene;
        eigene.regel("launchctl", {"print"}, lauf(113));
        eigene.regel("Tailscale", {"serve", "status"}, lauf(0, webNach(f.ziel)));
        eigene.regel("Tailscale", {"serve", "--yes"}, lauf(0));
        // Written anew in each case because the previous removal deleted them; the plist is
        // written only when the case names a port.
        schreibe(ort.datei(".tovan-dienst"), ort.label + "\n");
        schreibe(ort.datei("dashboard-https"), "https://mac.tailnet-name.ts.net\n");
        if (f.plistPort)
            schreibe(ort.plist(),
                     Plist::alsXml(Dienst::agentPlist(ort, "/usr/bin/python3", *f.plistPort, {})));
        Ort o = ort;
        if (f.portWunsch) o.portWunsch = *f.portWunsch;
        Sammler s;
        EXPECT_EQ(Dienst::entfernen(o, false, eigene.maschine()), 0);
        const auto kopf =
            std::find(s.zeilen.begin(), s.zeilen.end(), "\n[2/4] Tailscale forwarding");
        ASSERT_NE(kopf, s.zeilen.end());
        ASSERT_NE(kopf + 1, s.zeilen.end());
        EXPECT_EQ(*(kopf + 1), f.zeile) << ::testing::PrintToString(s.zeilen);
        // A released forwarding adds the switch-off call: print, query, switch-off, final print
        // makes 4 calls, otherwise 3.
        const bool aus = f.zeile.find("released") != std::string::npos;
        EXPECT_EQ(eigene.aufrufTexte().size(), aus ? 4u : 3u);
    }
}
