// The installed service as it is right now: a snapshot of its state, the status report built
// from it, and the restart through launchd.
#pragma once

#include "location/ort.h"
#include "tools/maschine.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Dienst {

// One snapshot of the service's state; never changed after it was taken.
struct Stand {
    bool eingerichtet = false;          // the agent's property list exists
    bool geladen = false;               // launchd knows the agent
    std::optional<std::int32_t> pid;    // the running service's process id
    bool antwortet = false;             // "/api/info" with the token answered 200
    std::optional<std::string> adresse; // content of "dashboard-https"
    std::optional<std::string> token;   // content of "dashboard-token"
    std::int64_t port = 0;              // the loopback port of the service

    bool operator==(const Stand&) const = default;
};

// Time limit of the info probe of the status report, in seconds.
inline constexpr double statusProbeZeit = 3.0;

// Takes a snapshot: files, launchd's answer and, when the agent is loaded and a token exists,
// one info probe with the time limit `zeit` (seconds). Never fails.
Stand stand(const Ort& ort, double zeit, const Maschine& m = Maschine::echt());

// The "--status" command: prints the report and returns 0 when the service runs and answers,
// 1 otherwise (also when it is not set up). Never throws.
std::int32_t status(const Ort& ort, const Maschine& m = Maschine::echt());

// Restarts the service: kickstart -k of a loaded agent, or loading it from its property list
// when launchd does not know it, holding the installation's lock meanwhile. True when the
// restart was accepted; false (with no command run) when there is neither agent nor property
// list, or another operation of the installation holds the lock. Prints nothing, never throws.
bool neuStarten(const Ort& ort, const Maschine& m = Maschine::echt());

} // namespace Dienst
