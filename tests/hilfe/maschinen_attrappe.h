// A machine for tests that stand inside the process: every child program, HTTP probe, port
// probe, process probe and signal is recorded and answered from a script, and the clock only
// moves when the code under test sleeps or a scripted child "takes" time.
#pragma once

#include "tools/maschine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MaschinenAttrappe {
  public:
    using Uhr = Maschine::Uhr;

    // One recorded child-program call.
    struct Aufruf {
        std::string programm;
        std::vector<std::string> argumente;
        double zeit = 0;
        // "programm-name arg1 arg2": the program's last path component and the arguments.
        std::string text() const;
    };

    // A child that runs for a while on the fake clock: pieces of output at given times after
    // its start, and an end (exit status at a time after the start) or none (it waits until it
    // is stopped). The runner's rules hold: the abort test is asked every 40 ms with all
    // output so far, the time limit stops it (zeitUm), a stop gives status 15.
    struct Verlauf {
        std::vector<std::pair<Uhr::duration, std::string>> ausgabe;
        std::vector<std::pair<Uhr::duration, std::string>> fehlerAusgabe;
        std::optional<std::pair<Uhr::duration, std::int32_t>> ende;
    };

    using Antwortgeber =
        std::function<Lauf(const Aufruf&, const Maschine::Live&, const Maschine::Abbruch&)>;

    MaschinenAttrappe();

    // The machine to hand to the code under test; valid while this object lives.
    const Maschine& maschine() const { return maschine_; }

    // Answers calls whose program ends with `programm` ("" for any) and whose arguments begin
    // with `anfang`. Later rules win over earlier ones. Unanswered calls give code -1 and
    // "no rule" as the start error.
    void regel(const std::string& programm, const std::vector<std::string>& anfang, Lauf lauf);
    void regel(const std::string& programm, const std::vector<std::string>& anfang,
               Antwortgeber antwort);
    // The same with a child that runs on the fake clock.
    void regel(const std::string& programm, const std::vector<std::string>& anfang,
               Verlauf verlauf);

    // Answers of the HTTP probe by exact URL; absent URLs get no answer. A function may look
    // at the token and the clock.
    void http(const std::string& url, std::optional<Antwort> antwort);
    void http(const std::string& url,
              std::function<std::optional<Antwort>(const std::optional<std::string>&)> antwort);

    // Ports that are busy (everything else is free).
    std::set<std::int64_t> belegtePorts;
    // Ports held by a process other than the one asked about (another user's, say): the owner
    // test fails for them and a token sent there gets no answer. Every other port counts as held
    // by whichever pid is asked about.
    std::set<std::int64_t> fremdePorts;
    // Processes that are alive; SIGTERM or SIGKILL to one of them ends it unless it is in
    // `stur` (then only SIGKILL does).
    std::set<std::int32_t> lebendePids;
    std::set<std::int32_t> stur;
    // The answer to every detached start: nothing (started) or a start error.
    std::optional<std::string> losStartFehler;

    // What happened, in order.
    std::vector<Aufruf> aufrufe;
    std::vector<std::string> httpAufrufe; // URL, with " token=..." when one was sent
    std::vector<std::pair<std::int32_t, int>> signale;
    std::vector<Aufruf> losgeloest; // detached starts (zeit 0)
    std::vector<Uhr::duration> schlaefe;

    // The fake clock: starts at an arbitrary fixed point and moves by sleeps and scripted
    // children.
    Uhr::time_point jetzt;
    // The time that has passed on the fake clock since the start.
    Uhr::duration vergangen() const { return jetzt - start_; }

    // The recorded calls as text(), in order.
    std::vector<std::string> aufrufTexte() const;

  private:
    struct Regel {
        std::string programm;
        std::vector<std::string> anfang;
        Antwortgeber antwort;
    };
    Lauf laufen(const Aufruf& a, const Verlauf& v, const Maschine::Live& live,
                const Maschine::Abbruch& abbruch);

    std::vector<Regel> regeln_;
    std::map<std::string, std::function<std::optional<Antwort>(const std::optional<std::string>&)>>
        http_;
    Uhr::time_point start_;
    Maschine maschine_;
};

// A Lauf with the given status and standard output.
Lauf lauf(std::int32_t code, const std::string& ausgabe = "", const std::string& fehler = "");
