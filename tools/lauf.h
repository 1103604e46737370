// Running child programs with time limits, live output and an abort test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct Lauf {
    std::int32_t code = -1;
    std::string ausgabe;       // standard output, UTF-8, trimmed
    std::string fehlerAusgabe; // standard error, trimmed; the start error when it could not start
    bool zeitUm = false;

    // ausgabe and fehlerAusgabe, the empty ones left out, joined by "\n".
    std::string alles() const;
};

// One captured stream while the child runs.
struct Puffer {
    std::string d;
    mutable std::mutex l;

    void anhaengen(const char* daten, std::size_t n);
    // All bytes so far as UTF-8 (ill-formed sequences become U+FFFD).
    std::string text() const;
};

using Umgebung = std::map<std::string, std::string>;

// Runs `programm` (absolute path, no PATH search) with `argumente`; never longer than `zeit`
// seconds (then SIGTERM, one second, SIGKILL). `umgebung` replaces the environment when given;
// `live` gets each piece of output; `abbruch` is asked with all output so far and stops the
// child when it returns true. Never fails: code -1 and the reason when it cannot start.
Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente, double zeit,
                const std::optional<Umgebung>& umgebung = std::nullopt,
                const std::function<void(const std::string&)>& live = nullptr,
                const std::function<bool(const std::string&)>& abbruch = nullptr);

// The command line for display, each element shell-quoted when needed, joined by blanks.
std::string befehlText(const std::string& programm, const std::vector<std::string>& argumente);
