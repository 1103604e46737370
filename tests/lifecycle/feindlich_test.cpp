// Hostile inputs on the recording machine: labels, folders, the data folder's files, the
// agent's property list and the VPN client's serve configuration in forms the program never
// writes itself, fed to the commands that read them. Every command must end with its
// documented status and a clear line, stay inside its waits on the fake clock, and leave a file
// outside the installation (and the sibling dashboard's folder) exactly as it was. A row runs
// its commands one after another on one world, so a set-up that repairs an input is followed
// by the commands that read the repaired state.
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "lifecycle/einrichten.h"
#include "lifecycle/entfernen.h"
#include "lifecycle/pruefung.h"
#include "lifecycle/stand.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "qr/befehle.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Aufruf = MaschinenAttrappe::Aufruf;

const std::string dns = "mac.tailnet-name.ts.net";

// The longest a command may take on the fake clock: the set-up's service wait (20 s), its
// certificate wait (60 s), the forwarding (60 s) and a few 15-second queries, with room.
constexpr auto laengsterBefehl = 5min;
// The longest a command may take on the real clock: nothing here waits for real.
constexpr auto laengsterEchterBefehl = 20s;

mode_t rechte(const std::string& pfad) {
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool da(const std::string& pfad) {
    std::error_code egal;
    return fs::symlink_status(pfad, egal).type() != fs::file_type::not_found;
}

// A serve configuration whose HTTPS port `https` forwards to `ziel`.
std::string weiterleitung(int https, const std::string& ziel) {
    const std::string p = std::to_string(https);
    return R"({"TCP": {")" + p + R"(": {"HTTPS": true}}, "Web": {")" + dns + ":" + p +
           R"(": {"Handlers": {"/": {"Proxy": ")" + ziel + R"("}}}}})";
}

// A Mac with launchd, the VPN client and the service modelled on the recording machine, a
// standard installation made by the set-up itself, a file of the user's outside it and the
// sibling dashboard's folder.
struct Welt {
    TempOrdner wurzel{"feindlich"};
    const std::string heim = wurzel / "Users/tester";
    const std::string draussen = heim + "/Dokumente/brief.txt";
    const std::string nachbar = heim + "/.sorvel/dashboard-token";
    UmgebungFuerTest umgebung{sprachUmgebung("C")};
    MaschinenAttrappe m;
    Ort ort;

    bool geladen = false;
    int pid = 4711;
    std::string serveKonfig = "{}";
    std::function<Lauf()> serveStatus; // replaces the answer to "serve status --json"

    Welt() {
        fs::create_directories(heim);
        umgebung.setze("TOVAN_DIENST_WURZEL", wurzel.pfad());
        umgebung.setze("HOME", heim);
        umgebung.setze("PATH", wurzel / "leer");
        const std::string quelle = wurzel / "quelle/tovan-dienst.py";
        schreibe(quelle, "print('dienst')\n");
        umgebung.setze("TOVAN_DIENST_SERVER", quelle);
        for (const std::string& p :
             {wurzel / "opt/homebrew/bin/python3", wurzel / "opt/homebrew/bin/tmux",
              heim + "/.local/bin/claude",
              wurzel / "Applications/Tailscale.app/Contents/MacOS/Tailscale"}) {
            schreibe(p, "");
            fs::permissions(p, fs::perms::owner_all);
        }
        schreibe(draussen, "geheim\n");
        ::chmod(draussen.c_str(), 0640);
        schreibe(nachbar, "nachbar\n");
        schreibe(wurzel / "System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                 "<key>ProductVersion</key><string>14.5</string>\n</dict>\n</plist>\n");
        ort = Ort();

        m.regel("xcode-select", {}, lauf(2, "", "xcode-select: error"));
        m.regel("python3", {"-c"}, lauf(0, "3.12.1"));
        m.regel("tmux", {"-V"}, lauf(0, "tmux 3.4"));
        m.regel("claude", {"--version"}, lauf(0, "2.0.0 (Claude Code)"));
        m.regel("launchctl", {"print"}, [this](const Aufruf&, auto&, auto&) {
            if (!geladen) return lauf(113, "", "Could not find service");
            return lauf(0, "\tstate = running\n\tpid = " + std::to_string(pid));
        });
        m.regel("launchctl", {"bootstrap"}, [this](const Aufruf&, auto&, auto&) {
            if (geladen) return lauf(5, "", "Bootstrap failed: 5: Input/output error");
            geladen = true;
            m.lebendePids.insert(++pid);
            return lauf(0);
        });
        m.regel("launchctl", {"bootout"}, [this](const Aufruf&, auto&, auto&) {
            if (!geladen) return lauf(3, "", "Boot-out failed: 3: No such process");
            geladen = false;
            m.lebendePids.erase(pid);
            return lauf(0);
        });
        m.regel("launchctl", {"kickstart"}, [this](const Aufruf&, auto&, auto&) {
            m.lebendePids.erase(pid);
            m.lebendePids.insert(++pid);
            return lauf(0);
        });
        m.regel("Tailscale", {"status", "--json"}, [](const Aufruf&, auto&, auto&) {
            return lauf(0, R"({"BackendState": "Running", "Self": {"DNSName": ")" + dns +
                               R"(."}, "CertDomains": [")" + dns + R"("]})");
        });
        m.regel("Tailscale", {"serve", "status", "--json"}, [this](const Aufruf&, auto&, auto&) {
            return serveStatus ? serveStatus() : lauf(0, serveKonfig);
        });
        m.regel("Tailscale", {"serve", "--bg"}, [this](const Aufruf& a, auto&, auto&) {
            serveKonfig = weiterleitung(std::stoi(a.argumente.at(3).substr(8)), a.argumente.at(4));
            return lauf(0, "Serve started and running in the background.");
        });
        m.regel("Tailscale", {"serve", "--yes"}, [this](const Aufruf&, auto&, auto&) {
            serveKonfig = "{}";
            return lauf(0);
        });
        for (int port : {8490, 8500}) {
            const std::string lokal = "http://127.0.0.1:" + std::to_string(port);
            m.http(lokal + "/healthz", [this](const auto&) -> std::optional<Antwort> {
                if (!geladen) return std::nullopt;
                return Antwort{200, "ok"};
            });
            m.http(lokal + "/api/info", [this](const std::optional<std::string>& t) {
                const auto token = lesen(ort.datei("dashboard-token"));
                return Antwort{token && t == token ? 200 : 401, ""};
            });
        }
        m.http("https://" + dns + "/healthz", Antwort{200, "ok"});
    }

    // The standard installation, set up by the set-up itself.
    void einrichten() {
        Sammler s;
        ASSERT_EQ(Dienst::einrichten(ort, false, false, false, m.maschine()), 0)
            << ::testing::PrintToString(s.zeilen);
    }

    // Runs one command word against `ort`; the lines go to `zeilen`.
    int befehl(const std::string& wort, std::vector<std::string>& zeilen) {
        Sammler s;
        int code = -1;
        if (wort == "--status")
            code = Dienst::status(ort, m.maschine());
        else if (wort == "--link" || wort == "--qr")
            code = Kopplungsbefehl(wort, ort, std::nullopt, false);
        else if (wort == "--einrichten")
            code = Dienst::einrichten(ort, false, false, false, m.maschine());
        else if (wort == "--entfernen")
            code = Dienst::entfernen(ort, false, m.maschine());
        else if (wort == "--pruefen")
            code = Pruefung::befehl(ort, m.maschine());
        zeilen = s.zeilen;
        return code;
    }

    // True when nothing of the installation `ort` is left: no agent, no property list, no
    // data folder, no forwarding.
    bool nichtsUebrig() const {
        return !geladen && !da(ort.plist()) && !da(ort.ordner) && serveKonfig == "{}";
    }
};

// One command of a row: its word, the status it must end with and a text one of its lines
// must hold.
struct Schritt {
    const char* befehl;
    int code;
    std::string zeile;
};

struct Fall {
    const char* name;
    bool installiert; // the standard installation is set up before `vorbereiten`
    std::function<void(Welt&)> vorbereiten;
    std::vector<Schritt> schritte;
    bool amEndeNichtsUebrig = false; // the last command is a removal that leaves nothing
};

std::string dateiInhalt(std::size_t n, char c) {
    return std::string(n, c);
}

// A binary property list (bplist00) whose only entry is EnvironmentVariables with DASH_PORT
// 8500, written out byte by byte.
std::string binaerePlist() {
    // { "EnvironmentVariables": { "DASH_PORT": "8500" } } as bplist00, offsets of 1 byte.
    const unsigned char b[] = {
        'b', 'p', 'l', 'i', 's', 't', '0', '0',
        // 0x08: dict with 1 entry: key ref 1, value ref 2
        0xD1, 0x01, 0x02,
        // 0x0B: "EnvironmentVariables" (20 ASCII characters)
        0x5F, 0x10, 0x14, 'E', 'n', 'v', 'i', 'r', 'o', 'n', 'm', 'e', 'n', 't', 'V', 'a', 'r', 'i',
        'a', 'b', 'l', 'e', 's',
        // 0x22: dict with 1 entry: key ref 3, value ref 4
        0xD1, 0x03, 0x04,
        // 0x25: "DASH_PORT"
        0x59, 'D', 'A', 'S', 'H', '_', 'P', 'O', 'R', 'T',
        // 0x2F: "8500"
        0x54, '8', '5', '0', '0',
        // 0x34: offset table
        0x08, 0x0B, 0x22, 0x25, 0x2F,
        // trailer: 6 unused, offset size 1, ref size 1, 5 objects, top 0, table at 0x34
        0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x34};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

const std::string nichtEingerichtet = "Not set up yet (no HTTPS address or no token)";
const std::string keineAntwort = "Response:   none";
// A token file that cannot serve is kept, and the set-up stops at it.
const std::string keinToken = "cannot serve as the token";

std::vector<Fall> faelle() {
    const std::string label = "de.kestrum.tovan.dienst";
    auto mitLabel = [](std::string l) { return [l](Welt& w) { w.ort.label = l; }; };
    auto verboten = [](const std::string& text) {
        return std::vector<Schritt>{
            {"--einrichten", 2, text}, {"--entfernen", 2, text}, {"--pruefen", 2, text}};
    };
    const std::string zeichen = "contains characters that are not allowed";
    const std::string anfang = "The label must begin with";
    auto token = [](Welt& w, const std::string& inhalt) {
        schreibe(w.ort.datei("dashboard-token"), inhalt);
    };
    auto adresse = [](Welt& w, const std::string& inhalt) {
        schreibe(w.ort.datei("dashboard-https"), inhalt);
    };
    auto plist = [](Welt& w, const std::string& inhalt) { schreibe(w.ort.plist(), inhalt); };
    return {
        {"label with a slash", true, mitLabel(label + ".x/../../../Dokumente"), verboten(zeichen)},
        {"label of dots", true, mitLabel(".."), verboten(anfang)},
        {"label with a blank", true, mitLabel(label + ".zwei drei"), verboten(zeichen)},
        {"empty label", true, mitLabel(""), verboten(anfang)},
        {"label with letters outside ASCII",
         false,
         [](Welt& w) {
             w.ort.label = "de.kestrum.tovan.dienst.grüße";
             w.ort.ordner = w.heim + "/Grüße";
         },
         {{"--status", 1, "Not set up"},
          {"--einrichten", 0, "Tovan-Dienst is running"},
          {"--status", 0, "/api/info ok"},
          {"--link", 0, "https://" + dns + "/?t="},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"folder through a link at the home folder", true,
         [](Welt& w) {
             fs::create_directory_symlink(w.heim, w.heim + "/zuhause");
             w.ort.ordner = w.heim + "/zuhause";
         },
         verboten("is a general folder")},
        {"folder through a link into the sibling's folder", true,
         [](Welt& w) {
             fs::create_directory_symlink(w.heim + "/.sorvel", w.heim + "/Nachbar");
             w.ort.ordner = w.heim + "/Nachbar/daten";
         },
         verboten("is off limits")},
        {"data folder that is a link",
         false,
         [](Welt& w) {
             fs::create_directories(w.heim + "/Dokumente/leer");
             w.ort.ordner = w.heim + "/Tovan";
             fs::create_directory_symlink(w.heim + "/Dokumente/leer", w.ort.ordner);
         },
         {{"--einrichten", 0, "Tovan-Dienst is running"},
          {"--link", 0, "https://" + dns + "/?t="},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"marker that is a folder",
         true,
         [](Welt& w) {
             fs::remove(w.ort.datei(".tovan-dienst"));
             fs::create_directories(w.ort.datei(".tovan-dienst/inhalt"));
         },
         {{"--einrichten", 1, "Cannot replace"},
          {"--status", 0, "/api/info ok"},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"token file that is a folder",
         true,
         [](Welt& w) {
             fs::remove(w.ort.datei("dashboard-token"));
             fs::create_directories(w.ort.datei("dashboard-token"));
         },
         {{"--status", 1, keineAntwort},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--einrichten", 1, keinToken},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"token file that is a FIFO",
         true,
         [](Welt& w) {
             fs::remove(w.ort.datei("dashboard-token"));
             ASSERT_EQ(::mkfifo(w.ort.datei("dashboard-token").c_str(), 0600), 0);
         },
         {{"--status", 1, keineAntwort},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--einrichten", 1, keinToken},
          {"--status", 1, keineAntwort},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"token file that links to a file outside",
         true,
         [](Welt& w) {
             fs::remove(w.ort.datei("dashboard-token"));
             fs::create_symlink(w.draussen, w.ort.datei("dashboard-token"));
         },
         {{"--status", 1, keineAntwort},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--einrichten", 1, keinToken},
          {"--link", 1, nichtEingerichtet},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"token file of 1 MB",
         true,
         [token](Welt& w) { token(w, dateiInhalt(1 << 20, 'A')); },
         {{"--status", 1, keineAntwort},
          {"--link", 1, nichtEingerichtet},
          {"--einrichten", 1, keinToken},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"token with a line break inside",
         true,
         [token](Welt& w) { token(w, "abcdef\nghijkl\n"); },
         {{"--status", 1, keineAntwort},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--einrichten", 1, keinToken},
          {"--status", 1, keineAntwort},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"address with another scheme",
         true,
         [adresse](Welt& w) { adresse(w, "ftp://" + dns + "\n"); },
         {{"--status", 0, "Address:    missing"},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--pruefen", 0, ""},
          {"--einrichten", 0, "https://" + dns},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"address with port 0",
         true,
         [adresse](Welt& w) { adresse(w, "https://" + dns + ":0\n"); },
         {{"--status", 0, ""},
          {"--einrichten", 2, "HTTPS port 0 is invalid"},
          {"--entfernen", 2, "HTTPS port 0 is invalid"},
          {"--pruefen", 2, "HTTPS port 0 is invalid"}}},
        {"address with port 70000",
         true,
         [adresse](Welt& w) { adresse(w, "https://" + dns + ":70000\n"); },
         {{"--status", 0, ""},
          {"--einrichten", 2, "HTTPS port 70000 is invalid"},
          {"--entfernen", 2, "HTTPS port 70000 is invalid"}}},
        {"address with control characters",
         true,
         [adresse](Welt& w) { adresse(w, "https://" + dns + "\x1b]0;owned\x07\n"); },
         {{"--status", 0, "Address:    missing"},
          {"--link", 1, nichtEingerichtet},
          {"--qr", 1, nichtEingerichtet},
          {"--einrichten", 0, "https://" + dns},
          {"--link", 0, "https://" + dns + "/?t="},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"binary property list",
         true,
         [plist](Welt& w) { plist(w, binaerePlist()); },
         // The installed forwarding points at the port before: the set-up refuses to take
         // it over, the removal leaves it.
         {{"--status", 0, "port 8500"},
          {"--einrichten", 1, "already points to"},
          {"--entfernen", 0, "left in place"}}},
        {"truncated property list",
         true,
         [](Welt& w) {
             const std::string ganz = lies(w.ort.plist());
             schreibe(w.ort.plist(), ganz.substr(0, ganz.size() / 2));
         },
         {{"--status", 0, "port 8490"},
          {"--pruefen", 0, ""},
          {"--einrichten", 0, "Tovan-Dienst is running"},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"huge property list",
         true,
         [plist](Welt& w) {
             plist(w, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>x</key><string>" +
                          dateiInhalt(8u << 20, 'x') + "</string></dict></plist>");
         },
         {{"--status", 0, "port 8490"},
          {"--einrichten", 0, "Tovan-Dienst is running"},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"property list with a number as DASH_PORT",
         true,
         [plist](Welt& w) {
             plist(w, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      "<key>EnvironmentVariables</key><dict><key>DASH_PORT</key>"
                      "<integer>8500</integer></dict></dict></plist>");
         },
         {{"--status", 0, "port 8490"},
          {"--einrichten", 0, "Tovan-Dienst is running"},
          {"--entfernen", 0, "Tovan-Dienst removed."}},
         true},
        {"serve configuration 10000 levels deep",
         true,
         [](Welt& w) {
             w.serveStatus = [] {
                 std::string tief;
                 for (int i = 0; i < 10000; ++i)
                     tief += R"({"Web":)";
                 tief += "1" + std::string(10000, '}');
                 return lauf(0, tief);
             };
         },
         {{"--status", 0, "Tailscale:  not readable"},
          {"--pruefen", 0, ""},
          {"--einrichten", 1, "does not point"},
          {"--entfernen", 0, "No forwarding of Tovan-Dienst"}}},
    };
}

// Names the case in gtest's messages.
void PrintTo(const Fall& f, std::ostream* os) {
    *os << f.name;
}

class Feindlich : public ::testing::TestWithParam<Fall> {};

} // namespace

TEST_P(Feindlich, KlareZeileInDerFristNichtsDraussenAngefasst) {
    const Fall& f = GetParam();
    Welt w;
    if (f.installiert) {
        w.einrichten();
        if (HasFatalFailure()) return;
    }
    f.vorbereiten(w);
    if (HasFatalFailure()) return;
    // Read as bytes of regular files only: a row may put a folder or a FIFO there.
    auto bytes = [](const std::string& pfad) { return Dateien::lesen(pfad).value_or(""); };
    const std::string standardToken = bytes(Ort().datei("dashboard-token"));
    const std::string standardPlist = bytes(Ort().plist());

    for (const auto& schritt : f.schritte) {
        SCOPED_TRACE(schritt.befehl);
        std::vector<std::string> zeilen;
        const auto uhrVorher = w.m.vergangen();
        const auto echtVorher = std::chrono::steady_clock::now();
        const int code = w.befehl(schritt.befehl, zeilen);
        EXPECT_LE(w.m.vergangen() - uhrVorher, laengsterBefehl);
        EXPECT_LE(std::chrono::steady_clock::now() - echtVorher, laengsterEchterBefehl);
        EXPECT_EQ(code, schritt.code) << ::testing::PrintToString(zeilen);
        bool gefunden = schritt.zeile.empty();
        for (const auto& z : zeilen)
            gefunden = gefunden || z.find(schritt.zeile) != std::string::npos;
        EXPECT_TRUE(gefunden) << "no line holds \"" << schritt.zeile << "\"\n"
                              << ::testing::PrintToString(zeilen);

        // Outside the installation nothing changed, not even a permission.
        EXPECT_EQ(lies(w.draussen), "geheim\n");
        EXPECT_EQ(rechte(w.draussen), 0640u);
        EXPECT_EQ(lies(w.nachbar), "nachbar\n");
        EXPECT_EQ(namenIn(w.heim + "/.sorvel"), std::vector<std::string>{"dashboard-token"});
        // A command refused for its location leaves the standard installation alone.
        if (code == 2 && f.installiert) {
            EXPECT_EQ(bytes(Ort().datei("dashboard-token")), standardToken);
            EXPECT_EQ(bytes(Ort().plist()), standardPlist);
        }
    }
    if (f.amEndeNichtsUebrig) {
        EXPECT_TRUE(w.nichtsUebrig());
    }
}

INSTANTIATE_TEST_SUITE_P(Eingaben, Feindlich, ::testing::ValuesIn(faelle()),
                         [](const ::testing::TestParamInfo<Fall>& i) {
                             return std::to_string(i.index);
                         });

// The token over a whole life on the recording machine: set-up, status, link, QR code and
// removal. It travels only in the request header of the info probe, never as an argument of a
// child program and never inside a URL.
TEST(TokenGeheim, NieInArgumentenOderUrls) {
    Welt w;
    w.einrichten();
    if (HasFatalFailure()) return;
    const auto token = w.ort.token();
    ASSERT_TRUE(token);
    for (const char* wort : {"--einrichten", "--status", "--link", "--qr", "--pruefen"}) {
        std::vector<std::string> zeilen;
        EXPECT_EQ(w.befehl(wort, zeilen), 0) << wort << ::testing::PrintToString(zeilen);
    }
    std::vector<std::string> zeilen;
    EXPECT_EQ(w.befehl("--entfernen", zeilen), 0) << ::testing::PrintToString(zeilen);
    ASSERT_GT(w.m.aufrufe.size(), 10u);
    for (const auto& a : w.m.aufrufe)
        for (const auto& arg : a.argumente)
            EXPECT_EQ(arg.find(*token), std::string::npos) << a.text();
    bool mitToken = false;
    for (const auto& h : w.m.httpAufrufe) {
        const auto url = h.substr(0, h.find(' '));
        EXPECT_EQ(url.find(*token), std::string::npos) << h;
        mitToken = mitToken || h == "http://127.0.0.1:8490/api/info token=" + *token;
    }
    EXPECT_TRUE(mitToken) << "the info probe never sent the token";
}

// The token file as the set-up makes it, watched through the file system's change events while
// the set-up runs with an empty creation mask: the file is created with 0600 (its temporary
// name included), its permissions are set before its first byte, and the final name is never
// changed once it stands.
TEST(TokenGeheim, VomErstenAugenblickNurFuerDenBenutzer) {
    Welt w;
    fs::create_directories(w.ort.ordner); // an empty folder may be used
    const std::string tokenDatei = w.ort.datei("dashboard-token");
    const std::string temp = fs::path(Dateien::temporaerName(tokenDatei)).filename().string();
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, w.ort.ordner.c_str(),
                                  IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVED_TO),
              0);

    // What happened to the token's two names, in order, with the mode seen at each event.
    struct Ereignis {
        std::string name;
        std::uint32_t art;
        mode_t rechte;
    };
    std::vector<Ereignis> ereignisse;
    std::atomic<bool> fertig{false};
    std::thread beobachter([&] {
        alignas(inotify_event) char puffer[64 * 1024];
        for (bool letzte = false; !letzte;) {
            letzte = fertig.load();
            pollfd p{inotify, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(inotify, puffer, sizeof puffer);
            for (ssize_t i = 0; i > -1 && i < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(puffer + i);
                const std::string name = e->len ? e->name : "";
                if (name == temp || name == "dashboard-token")
                    ereignisse.push_back({name, e->mask, rechte(w.ort.datei(name))});
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    });
    const mode_t alteMaske = ::umask(0);
    w.einrichten();
    ::umask(alteMaske);
    fertig = true;
    beobachter.join();
    ::close(inotify);

    ASSERT_EQ(rechte(tokenDatei), 0600u);
    ASSERT_FALSE(ereignisse.empty());
    EXPECT_EQ(ereignisse.front().name, temp);
    EXPECT_TRUE(ereignisse.front().art & IN_CREATE);
    bool beschrieben = false, umbenannt = false;
    for (const auto& e : ereignisse) {
        SCOPED_TRACE(e.name + " " + std::to_string(e.art));
        // A mode of 0 means the name was already gone when it was looked at.
        EXPECT_EQ(e.rechte & 077, 0u);
        if (e.name == temp && (e.art & IN_MODIFY)) beschrieben = true;
        if (e.name == temp && (e.art & IN_ATTRIB)) {
            EXPECT_FALSE(beschrieben) << "permissions changed after the first byte";
        }
        if (e.name == "dashboard-token" && (e.art & IN_MOVED_TO)) umbenannt = true;
        if (e.name == "dashboard-token" && (e.art & IN_ATTRIB)) ADD_FAILURE() << "chmod after";
    }
    EXPECT_TRUE(beschrieben);
    EXPECT_TRUE(umbenannt);
}
