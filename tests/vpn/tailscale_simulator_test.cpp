// The VPN client's program and status against the simulated Mac's client stand-in.
#include "platform/files.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const std::string simulatorOrdner = std::string(TOVAN_QUELLEN) + "/simulator";

// Time limit for making or stopping a simulated Mac.
constexpr double simulatorZeit = 60.0;

// The value of one "export NAME=WORD" line, WORD in POSIX single quotes ('\'' for a quote).
std::optional<std::pair<std::string, std::string>> exportZeile(const std::string& zeile) {
    const std::string anfang = "export ";
    if (zeile.rfind(anfang, 0) != 0) return std::nullopt;
    auto gleich = zeile.find('=');
    if (gleich == std::string::npos) return std::nullopt;
    std::string name = zeile.substr(anfang.size(), gleich - anfang.size());
    std::string wert;
    bool inQuote = false;
    for (std::size_t i = gleich + 1; i < zeile.size(); ++i) {
        char c = zeile[i];
        if (inQuote) {
            if (c == '\'')
                inQuote = false;
            else
                wert += c;
        } else if (c == '\'') {
            inQuote = true;
        } else if (c == '\\' && i + 1 < zeile.size()) {
            wert += zeile[++i];
        } else {
            wert += c;
        }
    }
    return std::make_pair(name, wert);
}

class TailscaleSimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Dateien::istAusfuehrbar(simulatorOrdner + "/neu"))
            GTEST_SKIP() << "no simulated Mac in " << simulatorOrdner;
        std::string muster = (fs::temp_directory_path() / "tovan-vpn-XXXXXX").string();
        ASSERT_NE(::mkdtemp(muster.data()), nullptr);
        ordner_ = muster;
        wurzel_ = ordner_ + "/mac";
    }

    void TearDown() override {
        for (const auto& [name, alt] : alteUmgebung_) {
            if (alt)
                ::setenv(name.c_str(), alt->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        if (!ordner_.empty()) {
            if (fs::exists(wurzel_))
                ausfuehren(simulatorOrdner + "/stopp", {wurzel_}, simulatorZeit);
            std::error_code fehler;
            fs::remove_all(ordner_, fehler);
        }
    }

    // Makes the simulated Mac with `szenario` and switches this process's environment to it.
    void starte(const std::string& szenario) {
        Lauf lauf =
            ausfuehren(simulatorOrdner + "/neu", {wurzel_, "--szenario", szenario}, simulatorZeit);
        ASSERT_EQ(lauf.code, 0) << lauf.alles();
        std::istringstream zeilen(lauf.ausgabe);
        std::map<std::string, std::string> werte;
        for (std::string zeile; std::getline(zeilen, zeile);) {
            if (auto paar = exportZeile(zeile)) werte[paar->first] = paar->second;
        }
        for (const char* name : {"TOVAN_DIENST_WURZEL", "HOME", "PATH"}) {
            ASSERT_EQ(werte.count(name), 1u) << name << " missing in: " << lauf.ausgabe;
            if (!alteUmgebung_.count(name)) {
                const char* alt = std::getenv(name);
                alteUmgebung_[name] = alt ? std::optional<std::string>(alt) : std::nullopt;
            }
            ::setenv(name, werte[name].c_str(), 1);
        }
    }

    std::string appProgramm() const {
        return wurzel_ + "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
    }

    std::string ordner_;
    std::string wurzel_;
    std::map<std::string, std::optional<std::string>> alteUmgebung_;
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
    const std::string imPfad = wurzel_ + "/opt/homebrew/bin/tailscale";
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

} // namespace
