// The access token over a whole life on the simulated Mac, run as the user runs it: set-up,
// status, link, QR code, the phone opening the pairing link and asking the API, and removal.
// The token must never reach a child program's arguments (the stand-ins' call logs), the
// service's log, or any file but the token file itself.
#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/telefon.h"
#include "hilfe/umgebung.h"
#include "location/kopplung.h"
#include "location/ort.h"
#include "tools/holen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Files larger than this are not searched (the simulated Mac holds none).
constexpr std::uintmax_t groessteDurchsuchte = 64u << 20;

// Every regular file below `ordner` (links not followed) whose bytes hold `text`.
std::vector<std::string> dateienMit(const std::string& ordner, const std::string& text) {
    std::vector<std::string> treffer;
    std::error_code fehler;
    for (auto it = fs::recursive_directory_iterator(
             ordner, fs::directory_options::skip_permission_denied, fehler);
         !fehler && it != fs::recursive_directory_iterator(); it.increment(fehler)) {
        std::error_code egal;
        if (!it->is_regular_file(egal) || it->is_symlink(egal) ||
            it->file_size(egal) > groessteDurchsuchte)
            continue;
        if (lies(it->path().string()).find(text) != std::string::npos)
            treffer.push_back(it->path().string());
    }
    return treffer;
}

} // namespace

TEST(TokenGeheimSim, NurInDerTokenDatei) {
    SimMac mac;
    UmgebungFuerTest sprache(sprachUmgebung("C"));
    Ort ort;
    const int port = freierPort();
    int https = freierPort();
    while (https == port)
        https = freierPort();
    const auto einrichtung =
        starte(TOVAN_PROGRAMM, {"--einrichten", "--port", std::to_string(port), "--https-port",
                                std::to_string(https), "--ohne-fenster"});
    ASSERT_EQ(einrichtung.status, 0) << einrichtung.aus << einrichtung.fehler;
    const auto token = ort.token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 32u);

    const std::string png = mac.heim() + "/koppeln.png";
    for (const std::vector<std::string>& befehl :
         {std::vector<std::string>{"--status"}, {"--link"}, {"--qr"}, {"--qr", "--png", png}}) {
        const auto l = starte(TOVAN_PROGRAMM, befehl);
        EXPECT_EQ(l.status, 0) << befehl.front() << l.aus << l.fehler;
    }
    // What the phone does: the pairing link in a browser, the API with the header.
    const auto link = holen(Kopplung::link(ort.lokal(), *token), std::nullopt, 5.0);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->code, 200);
    const auto info = wieDasTelefon(ort.lokal() + "/api/info", *token, 5.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, 200);

    // The call logs of launchd's and the VPN client's stand-ins hold every argument.
    const auto launchd = mac.protokoll("var/sim/launchctl.log");
    const auto vpn = mac.protokoll("var/sim/tailscale/aufrufe.log");
    EXPECT_FALSE(launchd.empty());
    EXPECT_FALSE(vpn.empty());
    const std::string log = lies(ort.datei("tovan-dienst.log"));
    EXPECT_NE(log.find("GET / 200"), std::string::npos) << log;
    EXPECT_EQ(log.find(*token), std::string::npos) << log;
    // The whole simulated Mac, its home folder included; the QR picture encodes the token but
    // does not hold its text.
    EXPECT_EQ(dateienMit(mac.wurzel(), *token),
              std::vector<std::string>{ort.datei("dashboard-token")});

    const auto entfernen = starte(TOVAN_PROGRAMM, {"--entfernen"});
    EXPECT_EQ(entfernen.status, 0) << entfernen.aus << entfernen.fehler;
    EXPECT_EQ(dateienMit(mac.wurzel(), *token), std::vector<std::string>{});
    EXPECT_GT(mac.protokoll("var/sim/launchctl.log").size(), launchd.size());
}
