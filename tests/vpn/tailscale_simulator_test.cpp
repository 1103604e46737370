// The VPN client's program and status against the simulated Mac's client stand-in.
#include "hilfe/sim_mac.h"
#include "platform/files.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const std::string simulatorOrdner = std::string(TOVAN_QUELLEN) + "/simulator";

class TailscaleSimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Dateien::istAusfuehrbar(simulatorOrdner + "/neu"))
            GTEST_SKIP() << "no simulated Mac in " << simulatorOrdner;
    }

    // Makes the simulated Mac with `szenario` and switches this process's environment to it.
    void starte(const std::string& szenario) {
        try {
            mac_.emplace(std::vector<std::string>{"--szenario", szenario});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }

    std::string appProgramm() const {
        return mac_->pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
    }

    std::optional<SimMac> mac_;
};

TEST_F(TailscaleSimulator, VerbundenerClientImAppBuendel) {
    ASSERT_NO_FATAL_FAILURE(starte("verbunden"));
    auto programm = Tailscale::cli();
    ASSERT_TRUE(programm.has_value());
    EXPECT_EQ(*programm, appProgramm());

    auto zustand = Tailscale::zustand(*programm);
    ASSERT_TRUE(zustand.has_value());
    EXPECT_TRUE(zustand->laeuft);
    EXPECT_EQ(zustand->backend, "Running");
    ASSERT_TRUE(zustand->dns.has_value());
    EXPECT_FALSE(zustand->dns->empty());
    EXPECT_NE(zustand->dns->back(), '.');
    EXPECT_TRUE(zustand->magicDNS);
    EXPECT_TRUE(zustand->zertifikate);
    EXPECT_FALSE(zustand->version.empty());
    EXPECT_EQ(zustand->version.find('-'), std::string::npos);
}

TEST_F(TailscaleSimulator, GetrennterClientLaeuftNicht) {
    ASSERT_NO_FATAL_FAILURE(starte("getrennt"));
    auto programm = Tailscale::cli();
    ASSERT_TRUE(programm.has_value());
    auto zustand = Tailscale::zustand(*programm);
    ASSERT_TRUE(zustand.has_value());
    EXPECT_FALSE(zustand->laeuft);
    EXPECT_FALSE(zustand->backend.empty());
    EXPECT_NE(zustand->backend, "Running");
}

TEST_F(TailscaleSimulator, NichtAusfuehrbaresAppProgrammFaelltAufSuchpfadZurueck) {
    ASSERT_NO_FATAL_FAILURE(starte("verbunden"));
    // A separate copy first on PATH; the bundle's program then loses its executable bits.
    const std::string imPfad = mac_->pfad("/opt/homebrew/bin/tailscale");
    ASSERT_TRUE(fs::copy_file(appProgramm(), imPfad));
    ASSERT_EQ(::chmod(imPfad.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(appProgramm().c_str(), 0644), 0);

    auto programm = Tailscale::cli();
    ASSERT_TRUE(programm.has_value());
    EXPECT_EQ(*programm, imPfad);
    auto zustand = Tailscale::zustand(*programm);
    ASSERT_TRUE(zustand.has_value());
    EXPECT_TRUE(zustand->laeuft);

    // Without the copy no client is found, and the bundle's program cannot be started: no state.
    ASSERT_TRUE(fs::remove(imPfad));
    EXPECT_EQ(Tailscale::cli(), std::nullopt);
    EXPECT_EQ(Tailscale::zustand(appProgramm()), std::nullopt);
}

TEST_F(TailscaleSimulator, LeereServeAntwortIstEineLeereKonfiguration) {
    ASSERT_NO_FATAL_FAILURE(starte("verbunden"));
    auto programm = Tailscale::cli();
    ASSERT_TRUE(programm.has_value());
    // Port 443 forwarded elsewhere, as the stored configuration shows ...
    ASSERT_EQ(ausfuehren(*programm,
                         {"serve", "--bg", "--yes", "--https=443", "http://127.0.0.1:8484"}, 15.0)
                  .code,
              0);
    auto frage = [&] {
        Lauf l = ausfuehren(*programm, {"serve", "status", "--json"}, 15.0);
        EXPECT_EQ(l.code, 0);
        EXPECT_FALSE(l.zeitUm);
        return l;
    };
    EXPECT_EQ(Tailscale::deuten(frage().ausgabe, 443),
              Tailscale::Belegung(Tailscale::Weiterleitung{"http://127.0.0.1:8484"}));
    // ... until the client answers with nothing at all and exit 0: that is an empty
    // configuration, the port is free.
    ASSERT_EQ(mac_->skript("szenario", {"verbunden", "serve_status_roh=\"\""}), 0);
    const Lauf leer = frage();
    EXPECT_EQ(leer.ausgabe, "");
    EXPECT_EQ(leer.fehlerAusgabe, "");
    EXPECT_EQ(Tailscale::deuten(leer.ausgabe, 443), Tailscale::Belegung(Tailscale::Frei{}));
}

} // namespace
