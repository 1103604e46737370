// A fresh simulated Mac per test case: made with simulator/neu, its environment
// (TOVAN_DIENST_WURZEL, HOME, PATH) set in this process for the case's length, and everything
// its launchd stand-in started stopped with simulator/stopp when the case ends.
#pragma once

#include "hilfe/umgebung.h"

#include <string>
#include <vector>

class SimMac {
  public:
    // Extra arguments for simulator/neu, e.g. {"--szenario", "getrennt"}.
    explicit SimMac(const std::vector<std::string>& optionen = {});
    ~SimMac();
    SimMac(const SimMac&) = delete;
    SimMac& operator=(const SimMac&) = delete;

    const std::string& wurzel() const { return wurzel_; }
    const std::string& heim() const { return heim_; }
    // A path below the simulated root ("/usr/bin/python3" → ROOT/usr/bin/python3).
    std::string pfad(const std::string& absolut) const { return wurzel_ + absolut; }
    // The lines of one of the stand-ins' call logs (e.g. "var/sim/launchctl.log").
    std::vector<std::string> protokoll(const std::string& relativ) const;
    // Runs a simulator script (e.g. "szenario") with arguments; returns its exit status.
    int skript(const std::string& name, const std::vector<std::string>& argumente) const;

  private:
    std::string wurzel_;
    std::string heim_;
    UmgebungFuerTest umgebung_;
};
