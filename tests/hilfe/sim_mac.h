// A fresh simulated Mac per test case: made with simulator/neu, its environment
// (TOVAN_DIENST_WURZEL, HOME, PATH) set in this process for the case's length, and everything
// its launchd stand-in started stopped with simulator/stopp when the case ends.
#pragma once

#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"

#include <string>
#include <vector>

class SimMac {
  public:
    // Extra arguments for simulator/neu, e.g. {"--szenario", "getrennt"}. Throws
    // std::runtime_error with the simulator's output when it cannot be made.
    explicit SimMac(const std::vector<std::string>& optionen = {});
    ~SimMac();
    SimMac(const SimMac&) = delete;
    SimMac& operator=(const SimMac&) = delete;

    // The simulated root folder.
    const std::string& wurzel() const { return ordner_.pfad(); }
    // The simulated user's home folder.
    const std::string& heim() const { return heim_; }
    // A path below the simulated root ("/usr/bin/python3" → ROOT/usr/bin/python3).
    std::string pfad(const std::string& absolut) const { return wurzel() + absolut; }
    // The lines of one of the stand-ins' call logs (e.g. "var/sim/launchctl.log"); none when
    // it is missing.
    std::vector<std::string> protokoll(const std::string& relativ) const;
    // Runs a simulator script (e.g. "szenario") with arguments; returns its exit status, -1
    // when it could not be started.
    int skript(const std::string& name, const std::vector<std::string>& argumente) const;

  private:
    TempOrdner ordner_{"sim"};
    std::string heim_;
    UmgebungFuerTest umgebung_;
};
