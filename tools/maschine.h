// The machine as the lifecycle sees it: child programs, the clock and waiting, and the probes of
// the local service, of ports and of processes. Operations take the real one by default; a test
// hands in a fake that records every call, answers from a script and moves its clock forward
// instead of waiting.
#pragma once

#include "tools/holen.h"
#include "tools/lauf.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct Maschine {
    using Uhr = std::chrono::steady_clock;
    using Live = std::function<void(const std::string&)>;
    using Abbruch = std::function<bool(const std::string&)>;

    // The pieces; every one must be set (echt() sets them all).
    std::function<Lauf(const std::string& programm, const std::vector<std::string>& argumente,
                       double zeit, const std::optional<Umgebung>& umgebung, const Live& live,
                       const Abbruch& abbruch)>
        lauf;
    std::function<Uhr::time_point()> uhr;
    std::function<void(Uhr::duration)> schlaf;
    std::function<std::optional<Antwort>(const std::string& url,
                                         const std::optional<std::string>& token, double zeit,
                                         std::optional<std::int32_t> eigner)>
        http;
    std::function<bool(std::int64_t port)> portPruefung;
    std::function<bool(std::int64_t port, std::int32_t pid)> inhaberPruefung;
    std::function<bool(std::int32_t pid)> prozessProbe;
    std::function<void(std::int32_t pid, int signal)> signalSenden;
    std::function<std::optional<std::string>(const std::string& programm,
                                             const std::vector<std::string>& argumente)>
        losStart;

    // The real machine: ausfuehren, the steady clock, sleeping, holen, portFrei, portGehoert, kill,
    // Prozess::loslassen.
    static const Maschine& echt();

    // Runs a child program as ausfuehren does.
    Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                    double zeit, const std::optional<Umgebung>& umgebung = std::nullopt,
                    const Live& live = nullptr, const Abbruch& abbruch = nullptr) const {
        return lauf(programm, argumente, zeit, umgebung, live, abbruch);
    }
    // The current time of this machine's clock.
    Uhr::time_point jetzt() const { return uhr(); }
    // Waits `dauer` (the fake only moves its clock).
    void schlafen(Uhr::duration dauer) const { schlaf(dauer); }
    // One HTTP GET as holen does: a token goes only to a listener held by process `eigner`.
    std::optional<Antwort> holen(const std::string& url, const std::optional<std::string>& token,
                                 double zeit,
                                 std::optional<std::int32_t> eigner = std::nullopt) const {
        return http(url, token, zeit, eigner);
    }
    // True when the loopback port is free, as portFrei.
    bool portFrei(std::int64_t port) const { return portPruefung(port); }
    // True when process `pid` alone listens on the loopback port, as portGehoert.
    bool portGehoert(std::int64_t port, std::int32_t pid) const {
        return inhaberPruefung(port, pid);
    }
    // True while a signal-0 probe of `pid` succeeds.
    bool lebt(std::int32_t pid) const { return prozessProbe(pid); }
    // Sends `signal` to `pid`; the outcome is not reported.
    void signal(std::int32_t pid, int sig) const { signalSenden(pid, sig); }
    // Starts a program detached from this process (its own session, not our child, standard
    // streams on the null device); the start error's description, or nothing when it started.
    std::optional<std::string> loslassen(const std::string& programm,
                                         const std::vector<std::string>& argumente) const {
        return losStart(programm, argumente);
    }
};
