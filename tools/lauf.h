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
    std::int32_t code = -1;    // exit status; the signal's number for a child ended by a signal;
                               // -1 when it could not start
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

    // Appends `n` bytes under the lock.
    void anhaengen(const char* daten, std::size_t n);
    // All bytes so far as UTF-8 (ill-formed sequences become U+FFFD).
    std::string text() const;
    // The bytes that arrived since the last call, as UTF-8, up to a multi-byte sequence still
    // incomplete at the end (it comes with the call that sees its rest). Together the pieces are
    // the text of all bytes, except that an ill-formed sequence spanning two calls may give one
    // U+FFFD more. Each byte is decoded once, however often it is asked.
    std::string neu();

  private:
    std::size_t gelesen_ = 0; // d[0, gelesen_) went out through neu()
};

using Umgebung = std::map<std::string, std::string>;

// Runs `programm` (absolute path, no PATH search) with `argumente`, standard input on the null
// device; never longer than `zeit` seconds (then SIGTERM, one second, SIGKILL). `umgebung`
// replaces the environment when given; `live` gets each piece of output as it arrives, decoded
// on its own; `abbruch` is asked every 40 ms with all output so far (standard output, then
// standard error) and stops the child when it returns true. Both are called on the calling
// thread. Streams still held open by a process the child started are read for at most 1.5 s
// after its end. Never fails: code -1 and the start error's description when it cannot start.
Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente, double zeit,
                const std::optional<Umgebung>& umgebung = std::nullopt,
                const std::function<void(const std::string&)>& live = nullptr,
                const std::function<bool(const std::string&)>& abbruch = nullptr);

// The command line for display, each element shell-quoted when needed, joined by blanks.
std::string befehlText(const std::string& programm, const std::vector<std::string>& argumente);
