// Child processes: start with two output pipes, wait for output and for the end, signals.
// POSIX (posix_spawn, poll, waitpid); the end of a child is a readable descriptor (a pidfd
// on Linux, else a pipe written by a small waiting thread), so it is noticed at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Prozess {

enum class Strom { ausgabe, fehler };

// Called with each piece read from one of the child's streams.
using Stueck = std::function<void(Strom, std::string_view)>;

using Zeitpunkt = std::chrono::steady_clock::time_point;

// One started child. Standard input is the null device; standard output and standard error are
// pipes of their own whose read ends only this process holds (close-on-exec). The destructor
// closes the pipes; a child still running then is killed and reaped.
class Kind {
  public:
    struct Zustand;

    // Starts `programm` (a path, no search along PATH) with `argumente` (without the program
    // name). `umgebung` ("NAME=wert" entries) replaces the environment when given. Signal
    // dispositions and the signal mask are reset to their defaults in the child. Returns the
    // child, or the start error's description (e.g. "No such file or directory").
    static std::variant<std::unique_ptr<Kind>, std::string>
    starten(const std::string& programm, const std::vector<std::string>& argumente,
            const std::optional<std::vector<std::string>>& umgebung);

    ~Kind();
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;

    // Reads the streams (each piece to `stueck`) until the child has ended or `bis` has come.
    // Returns true when the child has ended (it is then reaped and `status` is known).
    bool warte(Zeitpunkt bis, const Stueck& stueck);

    // After the end: reads the streams until both are closed or `bis` has come. Returns true
    // when both reached their end; streams still open then are left unread.
    bool leere(Zeitpunkt bis, const Stueck& stueck);

    // Sends a signal (SIGTERM, SIGKILL...) unless the child has already been reaped.
    void signal(int nummer);

    // The exit status, or for a child ended by a signal the signal's number; -1 while running
    // or when the status could not be collected.
    int status() const;

  private:
    explicit Kind(std::unique_ptr<Zustand> z);
    std::unique_ptr<Zustand> z_;
};

// Starts `programm` (a path) with `argumente` detached from this process: in a session of its
// own (no controlling terminal), standard input, output and error on the null device, signal
// dispositions and mask at their defaults, and not a child of this process (an intermediate
// process that ends at once), so it outlives the caller and never lingers as a zombie. Waits
// only until the program has been executed. Returns the start error's description (e.g. "No
// such file or directory"), or nothing when the program was started.
std::optional<std::string> loslassen(const std::string& programm,
                                     const std::vector<std::string>& argumente);

} // namespace Prozess
