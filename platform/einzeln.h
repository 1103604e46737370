// One menu-bar application per user: a local socket in a folder only the user can reach. The
// running instance listens on it; a second instance, or a set-up in a terminal, connects and
// sends the one message that asks for the pairing window. Plain POSIX, so that programs without
// an event loop can send too; the listening descriptor is exposed for the caller's event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

namespace Einzeln {

// The bundle identifier the socket is named after.
inline constexpr std::string_view kennung = "de.kestrum.tovan.dienst";
// The one message: show the pairing window.
inline constexpr std::string_view nachrichtFenster = "fenster\n";
// The listener's answer when it took the message.
inline constexpr std::string_view antwortOk = "ok\n";

// The folder below the home folder that stands in when the temporary folder's is unusable.
inline constexpr std::string_view heimOrdner = ".tovan-dienst";

// The folder for the socket: $XDG_RUNTIME_DIR when it is set, absolute, a real folder owned by
// this user and closed to others; otherwise "tovan-dienst-<uid>" below $TMPDIR (when absolute
// and the socket path fits) or /tmp, created with mode 0700 when missing and then checked (a
// real folder, not a symbolic link, owned by this user, mode 0700). When that one fails its
// check (another user made it, or it is open), heimOrdner below $HOME, made and checked the
// same way, and the failed folder is put into `verworfen` (when given). Absent when no
// candidate fits and passes.
std::optional<std::string> ordner(std::string* verworfen = nullptr);

// The socket's path for this user: ordner() + "/" + kennung + "." + uid + ".sock"; absent
// when ordner() is.
std::optional<std::string> pfad(std::string* verworfen = nullptr);

// True when `pfad` fits the address of a local socket (with its terminating zero).
bool passt(const std::string& pfad);

// Another instance answered on the path: it keeps running, this one is not the server.
struct Belegt {};
// No server here: the reason (for a log), e.g. the path is not a socket or bind failed.
struct Unmoeglich {
    std::string grund;
};

// One accepted connection of this user whose message is read as it arrives, without waiting:
// for callers with an event loop that watch its descriptor.
class Anfrage {
  public:
    enum class Stand { weiter, fenster, verworfen };

    explicit Anfrage(int fd) : fd_(fd) {}
    ~Anfrage();
    Anfrage(const Anfrage&) = delete;
    Anfrage& operator=(const Anfrage&) = delete;

    // The connection's descriptor (non-blocking), to watch for readability.
    int deskriptor() const { return fd_; }
    // Reads what has arrived, never waiting: weiter while the sender has not finished;
    // fenster when it sent exactly nachrichtFenster and closed its side (it then gets
    // antwortOk, sent without waiting); verworfen for anything else (a different or longer
    // text, a failed read).
    Stand lesen();

  private:
    int fd_;
    std::string text_;
};

// The listening end. The socket is non-blocking and close-on-exec; the file is removed when the
// server ends, but only while it is still the one this server made (same device and inode).
class Server {
  public:
    // Binds and listens on `pfad`. A socket file that nobody accepts on is removed and bound
    // again; so is one another instance accepts on when `ersetzen` (that instance did not
    // answer and is taken over); a file there that is not a socket is left alone (Unmoeglich).
    // The check and the replacement hold a lock file beside the socket, so two starting
    // instances do not both replace it. Returns the server, Belegt when another instance
    // accepts there (and not `ersetzen`), or Unmoeglich.
    static std::variant<std::unique_ptr<Server>, Belegt, Unmoeglich>
    starten(const std::string& pfad, bool ersetzen = false);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The listening descriptor, to watch for readability (a waiting connection).
    int deskriptor() const { return fd_; }
    // The socket's path.
    const std::string& pfad() const { return pfad_; }

    // Accepts one waiting connection and reads one message (at most a few bytes, until the
    // sender closes its side, for at most `zeitMs` milliseconds). Returns true when it was
    // exactly nachrichtFenster from a process of this user; the sender then gets antwortOk.
    // Everything else (nothing waiting, another user, a different or longer text, a sender
    // that does not finish in time) is dropped and gives false. Never blocks longer than
    // `zeitMs`.
    bool annehmen(int zeitMs = 250);

    // Accepts one waiting connection from a process of this user, for reading without
    // waiting; null when nothing waits or the sender is another user (that one is closed).
    std::unique_ptr<Anfrage> anfrageAnnehmen();

  private:
    Server(int fd, std::string pfad, dev_t geraet, ino_t knoten);
    int fd_;
    std::string pfad_;
    dev_t geraet_;
    ino_t knoten_;
};

// Connects to `pfad`, sends nachrichtFenster and waits at most `zeitMs` milliseconds for the
// answer. True when an instance took the message (answered antwortOk); false when nobody
// listens, the path is missing or no answer came in time.
bool senden(const std::string& pfad, int zeitMs = 2000);

// The socket's path of an instance for another installation than the default one, which runs
// beside the default one and listens on a path of its own: ordner() + "/" + kennung + "." +
// uid + "." + `pid` + ".sock"; absent when ordner() is or the path does not fit.
std::optional<std::string> nebenPfad(pid_t pid);

// Removes the sockets of other installations' instances in ordner() whose process no longer
// exists (left behind by an instance that was killed).
void verwaisteNebenEntfernen();

// Asks every running instance for its window, as the platform's notification to all of them
// would: senden() to this user's pfad() and to each socket of another installation's
// instance in ordner(). True when at least one took it; false when none did or there is no
// safe folder.
bool fensterAnfordern(int zeitMs = 2000);

} // namespace Einzeln
