// The installation among other actors on the simulated Mac: another local user who takes the
// service's port while it restarts, and a second command of the user's own at the same time.
#include "cli/meldungen.h"
#include "hilfe/fremder.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "hilfe/umgebung.h"
#include "lifecycle/agent.h"
#include "location/ort.h"
#include "tools/holen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

std::vector<std::string> einrichtenArgumente(int port) {
    return {"--einrichten", "--ohne-tailscale", "--ohne-fenster", "--port", std::to_string(port)};
}

} // namespace

// Another user binds the port between the service's death and launchd's restart. Status and a
// second set-up send it nothing; set-up names the port as taken by another program.
TEST(NebenanSim, FremderAufDemPortBekommtKeinenToken) {
    std::string grund;
    const auto wer = fremderBenutzer(grund);
    if (!wer) GTEST_SKIP() << grund;
    SimMac mac;
    UmgebungFuerTest sprache(sprachUmgebung("C"));
    const int port = freierPort();
    const auto erste = starte(TOVAN_PROGRAMM, einrichtenArgumente(port));
    ASSERT_EQ(erste.status, 0) << erste.aus << erste.fehler;
    Ort ort;
    const auto token = ort.token();
    ASSERT_TRUE(token);
    const auto geladen = Dienst::laufend(ort);
    ASSERT_TRUE(geladen && geladen->pid);

    ::kill(*geladen->pid, SIGKILL);
    FremderLauscher fremd(*wer, static_cast<std::uint16_t>(port));
    ASSERT_TRUE(fremd.lauscht());

    const auto status = starte(TOVAN_PROGRAMM, {"--status"});
    EXPECT_EQ(status.status, 1) << status.aus;
    EXPECT_NE(status.aus.find("Response:   none"), std::string::npos) << status.aus;

    const auto zweite = starte(TOVAN_PROGRAMM, einrichtenArgumente(port));
    EXPECT_EQ(zweite.status, 1) << zweite.aus;
    EXPECT_NE(zweite.aus.find(L("dienst.port_einem_anderen_programm",
                                {std::to_string(port), std::to_string(port + 1)})),
              std::string::npos)
        << zweite.aus;
    EXPECT_EQ(zweite.aus.find(L("dienst.fertig_tovan_dienst_laeuft")), std::string::npos);

    const std::string empfangen = fremd.empfangen();
    EXPECT_EQ(empfangen.find(*token), std::string::npos) << empfangen;
    EXPECT_EQ(empfangen.find("X-Token"), std::string::npos) << empfangen;
}

// Set-up and removal started together, at several offsets: each waits for the other, both
// succeed, and the end state is the one of whichever ended last.
TEST(NebenanSim, EinrichtenUndEntfernenZugleich) {
    SimMac mac;
    UmgebungFuerTest sprache(sprachUmgebung("C"));
    const int port = freierPort();
    const auto vorher = starte(TOVAN_PROGRAMM, einrichtenArgumente(port));
    ASSERT_EQ(vorher.status, 0) << vorher.aus;
    Ort ort;
    for (const int versatzMs : {0, 50, 300}) {
        SCOPED_TRACE(versatzMs);
        KindErgebnis einrichtung, entfernung;
        Uhr::time_point endeEinrichtung, endeEntfernung;
        std::thread a([&] {
            einrichtung = starte(TOVAN_PROGRAMM, einrichtenArgumente(port));
            endeEinrichtung = Uhr::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(versatzMs));
        std::thread b([&] {
            entfernung = starte(TOVAN_PROGRAMM, {"--entfernen", "--ohne-tailscale"});
            endeEntfernung = Uhr::now();
        });
        a.join();
        b.join();
        ASSERT_EQ(einrichtung.status, 0) << einrichtung.aus;
        ASSERT_EQ(entfernung.status, 0) << entfernung.aus;
        const auto geladen = Dienst::laufend(ort);
        if (endeEinrichtung > endeEntfernung) {
            EXPECT_TRUE(geladen && geladen->pid);
            EXPECT_TRUE(fs::exists(ort.plist()));
            EXPECT_TRUE(ort.token());
            EXPECT_TRUE(holen(ort.lokal() + "/healthz", std::nullopt, 2.0));
        } else {
            EXPECT_FALSE(geladen);
            EXPECT_FALSE(fs::exists(ort.plist()));
            EXPECT_FALSE(fs::exists(ort.ordner));
            EXPECT_FALSE(holen(ort.lokal() + "/healthz", std::nullopt, 1.0));
            // The next round starts from an installation again.
            const auto wieder = starte(TOVAN_PROGRAMM, einrichtenArgumente(port));
            ASSERT_EQ(wieder.status, 0) << wieder.aus;
        }
    }
}
