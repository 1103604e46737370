// An installation made by hand on a simulated Mac, as the set-up leaves it: the service
// program, token and marker in the data folder, the agent definition loaded by launchd and
// answering, and (when asked for) the VPN forwarding with its address file.
#pragma once

#include "hilfe/dateien.h"
#include "hilfe/sim_mac.h"
#include "lifecycle/agent.h"
#include "location/ort.h"
#include "platform/plist.h"
#include "tools/holen.h"
#include "tools/lauf.h"
#include "vpn/tailscale.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

// The token of installations made here.
inline constexpr const char* handToken = "GeheimerToken123";

// The simulated VPN client's MagicDNS name.
inline constexpr const char* simDns = "mac.tailnet-sim.localhost";

// Writes the agent definition of `ort` on `port` (run by the simulated system interpreter).
inline void agentSchreiben(const SimMac& mac, const Ort& ort, int port) {
    schreibe(ort.plist(),
             Plist::alsXml(Dienst::agentPlist(ort, mac.pfad("/usr/bin/python3"), port, {})));
}

// Copies the service program, writes token and (unless `ohneMarke`) the marker, writes and
// loads the agent, and waits until "/healthz" answers; the test fails when it does not.
inline void vonHandEinrichten(const SimMac& mac, const Ort& ort, int port, bool ohneMarke = false) {
    std::filesystem::create_directories(ort.ordner);
    std::filesystem::copy_file(std::string(TOVAN_QUELLEN) + "/resources/tovan-dienst.py",
                               ort.datei("tovan-dienst.py"),
                               std::filesystem::copy_options::overwrite_existing);
    schreibe(ort.datei("dashboard-token"), std::string(handToken) + "\n");
    if (!ohneMarke) schreibe(ort.datei(".tovan-dienst"), ort.label + "\n");
    agentSchreiben(mac, ort, port);
    ASSERT_TRUE(Dienst::laden(ort));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    for (int i = 0; i < 80; ++i) {
        if (auto a = holen(url, std::nullopt, 1.0); a && a->code == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "the service did not answer on port " << port;
}

// The simulated VPN client's program inside its application.
inline std::string simTailscale(const SimMac& mac) {
    return mac.pfad("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
}

// Turns the forwarding of `httpsPort` to `port` on through the client stand-in and writes the
// address file of `ort`. The stand-in's HTTPS forwarder listens on `httpsPort` of the host's
// loopback address, shared by every simulated Mac: tests pass a free port, never 443.
inline void weiterleitungEin(const SimMac& mac, const Ort& ort, int port, int httpsPort) {
    const Lauf l = ausfuehren(simTailscale(mac), Tailscale::serveArgs(httpsPort, port), 30.0);
    ASSERT_EQ(l.code, 0) << l.alles();
    schreibe(ort.datei("dashboard-https"), Tailscale::adresse(simDns, httpsPort) + "\n");
}

// The client stand-in's serve configuration file.
inline std::string serveDatei(const SimMac& mac) {
    return mac.pfad("/var/sim/tailscale/serve.json");
}
