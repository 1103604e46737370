#include "platform/einzeln.h"

#include "platform/deskriptor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Einzeln {

namespace {

using Uhr = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The folder's own mode; nothing for group or others.
constexpr mode_t ordnerRechte = 0700;
// Connections that may wait for the listener.
constexpr int warteschlange = 8;
// The lock beside the socket is held only for a bind or a replacement; a holder that keeps it
// longer is given up on.
constexpr auto sperrFrist = 2s;
constexpr auto sperrTakt = 10ms;
// A sender's wait on a full socket buffer while it connects.
constexpr int verbindenMs = 500;

std::string uidText() {
    return std::to_string(static_cast<unsigned long>(::getuid()));
}

bool absolut(const char* p) {
    return p && p[0] == '/';
}

// True when `pfad` is a real folder (not a symbolic link) owned by this user whose mode gives
// group and others nothing; with `genau`, its mode must be exactly 0700.
bool sichererOrdner(const std::string& pfad, bool genau) {
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    const mode_t rechte = st.st_mode & 07777;
    return genau ? rechte == ordnerRechte : (rechte & 077) == 0;
}

std::string dateiName() {
    return std::string(kennung) + "." + uidText() + ".sock";
}

std::string ohneSchraegstrich(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

Deskriptor lokalerSocket() {
#ifdef SOCK_CLOEXEC
    Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
#else
    Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd) {
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    }
#endif
#ifdef SO_NOSIGPIPE
    // No SIGPIPE on a peer that went away (macOS; Linux uses MSG_NOSIGNAL per send).
    if (fd) {
        int an = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &an, sizeof an);
    }
#endif
    return fd;
}

#ifdef MSG_NOSIGNAL
constexpr int sendeFlags = MSG_NOSIGNAL;
#else
constexpr int sendeFlags = 0;
#endif

sockaddr_un adresse(const std::string& pfad) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, pfad.c_str(), pfad.size() + 1);
    return a;
}

// Milliseconds left until `bis`, at least 0.
int rest(Uhr::time_point bis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
}

// Waits until `fd` has `ereignis` or `bis` has come; true when it has.
bool warte(int fd, short ereignis, Uhr::time_point bis) {
    for (;;) {
        pollfd f{fd, ereignis, 0};
        const int n = ::poll(&f, 1, rest(bis));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Writes all of `text` before `bis`; false when the peer went away or time ran out.
bool schreibeAlles(int fd, std::string_view text, Uhr::time_point bis) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), sendeFlags);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!warte(fd, POLLOUT, bis)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads until the peer closes its side, at most `grenze` bytes (one more shows the text was
// longer) and until `bis`. Absent when time ran out or reading failed.
std::optional<std::string> liesBisEnde(int fd, std::size_t grenze, Uhr::time_point bis) {
    std::string text;
    char puffer[64];
    for (;;) {
        const ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
        if (n == 0) return text;
        if (n > 0) {
            text.append(puffer, static_cast<std::size_t>(n));
            if (text.size() > grenze) return text;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!warte(fd, POLLIN, bis)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
}

// Whether the peer of a connected local socket runs as this user. Where the platform cannot
// tell, it counts as this user: the folder already keeps others out.
bool peerIstWir(int fd) {
#if defined(SO_PEERCRED)
    ucred c{};
    socklen_t laenge = sizeof c;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &laenge) != 0) return false;
    return c.uid == ::geteuid();
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::geteuid();
#else
    (void)fd;
    return true;
#endif
}

enum class Verbindung { angenommen, abgewiesen, fehler };

// Connects a fresh socket to `pfad`: angenommen when a listener took the connection (or its
// queue is full, which only a live listener has), abgewiesen when nobody listens there.
Verbindung verbinden(const std::string& pfad, Deskriptor& sock) {
    sock = lokalerSocket();
    if (!sock) return Verbindung::fehler;
    sockaddr_un a = adresse(pfad);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return Verbindung::angenommen;
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
        // A full queue (Linux answers EAGAIN) or a connection still being made.
        if (!warte(sock.get(), POLLOUT, Uhr::now() + std::chrono::milliseconds(verbindenMs)))
            return Verbindung::angenommen;
        int fehler = 0;
        socklen_t laenge = sizeof fehler;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &fehler, &laenge) == 0 && fehler == 0)
            return Verbindung::angenommen;
        errno = fehler;
    }
    return errno == ECONNREFUSED || errno == ENOENT ? Verbindung::abgewiesen : Verbindung::fehler;
}

// An exclusive lock on `pfad` + ".lock", held while the descriptor lives; none when it cannot
// be had within sperrFrist.
Deskriptor sperren(const std::string& pfad) {
    const std::string datei = pfad + ".lock";
    Deskriptor fd(::open(datei.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fd;
    const auto bis = Uhr::now() + sperrFrist;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Uhr::now() >= bis) return Deskriptor();
        std::this_thread::sleep_for(sperrTakt);
    }
    return fd;
}

} // namespace

bool passt(const std::string& pfad) {
    return !pfad.empty() && pfad.size() < sizeof(sockaddr_un{}.sun_path) &&
           pfad.find('\0') == std::string::npos;
}

std::optional<std::string> ordner(std::string* verworfen) {
    const std::string name = dateiName();
    const char* laufzeit = std::getenv("XDG_RUNTIME_DIR");
    if (absolut(laufzeit)) {
        const std::string o = ohneSchraegstrich(laufzeit);
        if (sichererOrdner(o, false) && passt(o + "/" + name)) return o;
    }
    // A folder of this user's own in the shared temporary folder, made when missing.
    const auto eigenerOrdner = [&](const std::string& o) -> bool {
        // A folder that exists already is checked just as a new one.
        if (::mkdir(o.c_str(), ordnerRechte) != 0 && errno != EEXIST) return false;
        return sichererOrdner(o, true);
    };
    std::vector<std::string> basen;
    const char* tmp = std::getenv("TMPDIR");
    if (absolut(tmp)) basen.push_back(ohneSchraegstrich(tmp));
    basen.emplace_back("/tmp");
    for (const auto& basis : basen) {
        const std::string o = (basis == "/" ? "" : basis) + "/tovan-dienst-" + uidText();
        if (!passt(o + "/" + name)) continue;
        if (eigenerOrdner(o)) return o;
        // Taken by someone else (or not a private folder): the home folder stands in.
        if (verworfen) *verworfen = o;
        break;
    }
    const char* heim = std::getenv("HOME");
    if (!absolut(heim)) return std::nullopt;
    const std::string o = ohneSchraegstrich(heim) + "/" + std::string(heimOrdner);
    if (!passt(o + "/" + name) || !eigenerOrdner(o)) return std::nullopt;
    return o;
}

std::optional<std::string> pfad(std::string* verworfen) {
    const auto o = ordner(verworfen);
    if (!o) return std::nullopt;
    return *o + "/" + dateiName();
}

Server::Server(int fd, std::string pfad, dev_t geraet, ino_t knoten)
    : fd_(fd), pfad_(std::move(pfad)), geraet_(geraet), knoten_(knoten) {}

std::variant<std::unique_ptr<Server>, Belegt, Unmoeglich> Server::starten(const std::string& pfad,
                                                                          bool ersetzen) {
    if (!passt(pfad)) return Unmoeglich{"path too long for a local socket: " + pfad};
    const Deskriptor sperre = sperren(pfad);
    if (!sperre) return Unmoeglich{"no lock beside " + pfad};
    Deskriptor sock = lokalerSocket();
    if (!sock) return Unmoeglich{std::string("socket: ") + std::strerror(errno)};
    sockaddr_un a = adresse(pfad);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EADDRINUSE) return Unmoeglich{std::string("bind: ") + std::strerror(errno)};
        struct stat st {};
        if (::lstat(pfad.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return Unmoeglich{"not a socket: " + pfad};
        Deskriptor probe;
        const Verbindung v = verbinden(pfad, probe);
        if (v == Verbindung::angenommen && !ersetzen) return Belegt{};
        if (v == Verbindung::fehler)
            return Unmoeglich{std::string("connect: ") + std::strerror(errno)};
        // Nobody accepts there (the file of an instance that ended without removing it), or
        // the instance there is taken over: its listening socket keeps working until it ends,
        // but nobody reaches it by this path any more.
        if (::unlink(pfad.c_str()) != 0 && errno != ENOENT)
            return Unmoeglich{std::string("unlink: ") + std::strerror(errno)};
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return Unmoeglich{std::string("bind: ") + std::strerror(errno)};
    }
    struct stat st {};
    if (::listen(sock.get(), warteschlange) != 0 || ::lstat(pfad.c_str(), &st) != 0) {
        const std::string grund = std::strerror(errno);
        ::unlink(pfad.c_str());
        return Unmoeglich{"listen: " + grund};
    }
    return std::unique_ptr<Server>(new Server(sock.release(), pfad, st.st_dev, st.st_ino));
}

Server::~Server() {
    // Removed while still listening, so no other instance can have replaced it in between.
    struct stat st {};
    if (::lstat(pfad_.c_str(), &st) == 0 && st.st_dev == geraet_ && st.st_ino == knoten_)
        ::unlink(pfad_.c_str());
    ::close(fd_);
}

std::unique_ptr<Anfrage> Server::anfrageAnnehmen() {
#if defined(SOCK_CLOEXEC) && defined(__linux__)
    Deskriptor verbindung(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#else
    Deskriptor verbindung(::accept(fd_, nullptr, nullptr));
    if (verbindung) {
        ::fcntl(verbindung.get(), F_SETFD, FD_CLOEXEC);
        ::fcntl(verbindung.get(), F_SETFL, ::fcntl(verbindung.get(), F_GETFL) | O_NONBLOCK);
    }
#endif
    if (!verbindung || !peerIstWir(verbindung.get())) return nullptr;
    return std::make_unique<Anfrage>(verbindung.release());
}

bool Server::annehmen(int zeitMs) {
    const auto anfrage = anfrageAnnehmen();
    if (!anfrage) return false;
    const auto bis = Uhr::now() + std::chrono::milliseconds(zeitMs);
    for (;;) {
        switch (anfrage->lesen()) {
        case Anfrage::Stand::fenster:
            return true;
        case Anfrage::Stand::verworfen:
            return false;
        case Anfrage::Stand::weiter:
            if (!warte(anfrage->deskriptor(), POLLIN, bis)) return false;
        }
    }
}

Anfrage::~Anfrage() {
    ::close(fd_);
}

Anfrage::Stand Anfrage::lesen() {
    char puffer[64];
    for (;;) {
        const ssize_t n = ::recv(fd_, puffer, sizeof puffer, 0);
        if (n == 0) break;
        if (n > 0) {
            text_.append(puffer, static_cast<std::size_t>(n));
            if (text_.size() > nachrichtFenster.size()) return Stand::verworfen;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Stand::weiter;
        } else {
            return Stand::verworfen;
        }
    }
    if (text_ != nachrichtFenster) return Stand::verworfen;
    // The answer is a few bytes into an empty socket buffer: it goes at once or not at all.
    schreibeAlles(fd_, antwortOk, Uhr::now());
    return Stand::fenster;
}

bool senden(const std::string& pfad, int zeitMs) {
    if (!passt(pfad)) return false;
    Deskriptor sock;
    if (verbinden(pfad, sock) != Verbindung::angenommen) return false;
    const auto bis = Uhr::now() + std::chrono::milliseconds(zeitMs);
    if (!schreibeAlles(sock.get(), nachrichtFenster, bis)) return false;
    ::shutdown(sock.get(), SHUT_WR);
    const auto antwort = liesBisEnde(sock.get(), antwortOk.size(), bis);
    return antwort && *antwort == antwortOk;
}

namespace {

// The process ids of the other installations' sockets in `ordner`, with their paths.
std::vector<std::pair<pid_t, std::string>> nebenSockets(const std::string& ordner) {
    std::vector<std::pair<pid_t, std::string>> gefunden;
    const std::string vorn = std::string(kennung) + "." + uidText() + ".";
    const std::string hinten = ".sock";
    DIR* d = ::opendir(ordner.c_str());
    if (!d) return gefunden;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= vorn.size() + hinten.size() || name.compare(0, vorn.size(), vorn) != 0 ||
            name.compare(name.size() - hinten.size(), hinten.size(), hinten) != 0)
            continue;
        const std::string zahl =
            name.substr(vorn.size(), name.size() - vorn.size() - hinten.size());
        if (zahl.empty() || zahl.find_first_not_of("0123456789") != std::string::npos) continue;
        gefunden.emplace_back(static_cast<pid_t>(std::strtol(zahl.c_str(), nullptr, 10)),
                              ordner + "/" + name);
    }
    ::closedir(d);
    return gefunden;
}

} // namespace

std::optional<std::string> nebenPfad(pid_t pid) {
    const auto o = ordner();
    if (!o) return std::nullopt;
    const std::string p = *o + "/" + std::string(kennung) + "." + uidText() + "." +
                          std::to_string(static_cast<long>(pid)) + ".sock";
    if (!passt(p)) return std::nullopt;
    return p;
}

void verwaisteNebenEntfernen() {
    const auto o = ordner();
    if (!o) return;
    for (const auto& [pid, pfad] : nebenSockets(*o)) {
        struct stat st {};
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (::lstat(pfad.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(pfad.c_str());
    }
}

bool fensterAnfordern(int zeitMs) {
    const auto o = ordner();
    if (!o) return false;
    bool genommen = false;
    if (const auto p = pfad()) genommen = senden(*p, zeitMs);
    for (const auto& [pid, neben] : nebenSockets(*o))
        genommen = senden(neben, zeitMs) || genommen;
    return genommen;
}

} // namespace Einzeln
