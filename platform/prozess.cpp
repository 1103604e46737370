#include "platform/prozess.h"

#include "platform/deskriptor.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifdef __APPLE__
#include <crt_externs.h>
#else
extern char** environ;
#endif

namespace Prozess {

namespace {

// Bytes read from a stream per piece at most.
constexpr std::size_t stueckGroesse = 64 * 1024;

char** elternUmgebung() {
#ifdef __APPLE__
    return *_NSGetEnviron(); // `environ` is not reachable from every image on macOS
#else
    return environ;
#endif
}

std::string fehlerText(int nummer) {
    return std::generic_category().message(nummer);
}

// A pipe whose both ends are close-on-exec. Both ends stay blocking (the child shares the write
// end's open file description); the read end is only read after poll reported it readable.
bool machePipe(Deskriptor& lesen, Deskriptor& schreiben) {
    int p[2];
#ifdef __APPLE__
    // No pipe2 here; the spawn closes every descriptor not named in its file actions
    // (POSIX_SPAWN_CLOEXEC_DEFAULT), so the short window before FD_CLOEXEC is harmless for
    // our own children.
    if (::pipe(p) != 0) return false;
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
#endif
    lesen.zuruecksetzen(p[0]);
    schreiben.zuruecksetzen(p[1]);
    return true;
}

// The child's file actions and attributes, each destroyed with its owner once initialised.
struct SpawnVorgaben {
    posix_spawn_file_actions_t aktionen;
    posix_spawnattr_t attr;
    bool aktionenBereit = false;
    bool attrBereit = false;

    SpawnVorgaben() = default;
    SpawnVorgaben(const SpawnVorgaben&) = delete;
    SpawnVorgaben& operator=(const SpawnVorgaben&) = delete;
    ~SpawnVorgaben() {
        if (aktionenBereit) posix_spawn_file_actions_destroy(&aktionen);
        if (attrBereit) posix_spawnattr_destroy(&attr);
    }

    // Standard input from /dev/null, standard output and error to `aus` and `fehler`, an empty
    // signal mask and default dispositions; 0, or the error number of the first call that failed.
    int einrichten(int aus, int fehler) {
        int e = posix_spawn_file_actions_init(&aktionen);
        if (e != 0) return e;
        aktionenBereit = true;
        e = posix_spawnattr_init(&attr);
        if (e != 0) return e;
        attrBereit = true;
        if ((e = posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
            (e = posix_spawn_file_actions_adddup2(&aktionen, aus, 1)) != 0 ||
            (e = posix_spawn_file_actions_adddup2(&aktionen, fehler, 2)) != 0)
            return e;
        sigset_t keine, alle;
        sigemptyset(&keine);
        sigfillset(&alle);
        sigdelset(&alle, SIGKILL);
        sigdelset(&alle, SIGSTOP);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        if ((e = posix_spawnattr_setsigmask(&attr, &keine)) != 0 ||
            (e = posix_spawnattr_setsigdefault(&attr, &alle)) != 0 ||
            (e = posix_spawnattr_setflags(&attr, flags)) != 0)
            return e;
        return 0;
    }
};

// TOVAN_OHNE_PIDFD builds the waiting-thread path on Linux too (the one macOS uses), so that
// it can be tested here.
int oeffnePidfd([[maybe_unused]] pid_t pid) {
#if defined(SYS_pidfd_open) && !defined(TOVAN_OHNE_PIDFD)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); // close-on-exec by default
#else
    return -1;
#endif
}

int millisekundenBis(Zeitpunkt bis) {
    auto rest = bis - std::chrono::steady_clock::now();
    if (rest <= std::chrono::steady_clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(rest).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

struct Kind::Zustand {
    pid_t pid = -1;
    Deskriptor aus;    // read end of standard output
    Deskriptor fehler; // read end of standard error
    Deskriptor ende;   // readable once the child has ended (pidfd, or the waiting thread's pipe)
    Deskriptor endeSchreiben;
    std::thread warter; // only without pidfd: waits (without reaping) and writes to the pipe
    bool gereapt = false;
    int status = -1;

    void reapen() {
        if (gereapt) return;
        if (warter.joinable()) warter.join();
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        gereapt = true;
        if (r == pid) {
            if (WIFEXITED(st))
                status = WEXITSTATUS(st);
            else if (WIFSIGNALED(st))
                status = WTERMSIG(st);
        }
        ende.zuruecksetzen();
        endeSchreiben.zuruecksetzen();
    }

    // Reads one piece from `fd`; closes it at its end or on an error.
    void lies(Deskriptor& fd, Strom strom, const Stueck& stueck) {
        char puffer[stueckGroesse];
        ssize_t n;
        do {
            n = ::read(fd.get(), puffer, sizeof puffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            if (stueck) stueck(strom, std::string_view(puffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            fd.zuruecksetzen();
        }
    }

    // One poll over the open streams (and the end, when `mitEnde`); true when the end came.
    bool einmal(int ms, bool mitEnde, const Stueck& stueck) {
        pollfd f[3];
        Deskriptor* ziel[3];
        Strom strom[3];
        nfds_t anzahl = 0;
        if (aus) {
            f[anzahl] = {aus.get(), POLLIN, 0};
            ziel[anzahl] = &aus;
            strom[anzahl++] = Strom::ausgabe;
        }
        if (fehler) {
            f[anzahl] = {fehler.get(), POLLIN, 0};
            ziel[anzahl] = &fehler;
            strom[anzahl++] = Strom::fehler;
        }
        const nfds_t streams = anzahl;
        if (mitEnde) f[anzahl++] = {ende.get(), POLLIN, 0};
        if (anzahl == 0) return false;
        int n = ::poll(f, anzahl, ms);
        if (n <= 0) return false; // time-out, or EINTR: the caller loops
        for (nfds_t i = 0; i < streams; ++i)
            if (f[i].revents) lies(*ziel[i], strom[i], stueck);
        if (mitEnde && f[streams].revents) {
            reapen();
            return true;
        }
        return false;
    }

    ~Zustand() {
        if (pid > 0 && !gereapt) {
            ::kill(pid, SIGKILL);
            reapen();
        }
        if (warter.joinable()) warter.join();
    }
};

Kind::Kind(std::unique_ptr<Zustand> z) : z_(std::move(z)) {}
Kind::~Kind() = default;

std::variant<std::unique_ptr<Kind>, std::string>
Kind::starten(const std::string& programm, const std::vector<std::string>& argumente,
              const std::optional<std::vector<std::string>>& umgebung) {
    Deskriptor ausLesen, ausSchreiben, fehlerLesen, fehlerSchreiben;
    if (!machePipe(ausLesen, ausSchreiben) || !machePipe(fehlerLesen, fehlerSchreiben))
        return fehlerText(errno);

    std::vector<char*> argv;
    argv.reserve(argumente.size() + 2);
    argv.push_back(const_cast<char*>(programm.c_str()));
    for (const auto& a : argumente)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (umgebung) {
        envp.reserve(umgebung->size() + 1);
        for (const auto& e : *umgebung)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    {
        // A set-up call that fails is a start error like the spawn's own.
        SpawnVorgaben vorgaben;
        if (const int e = vorgaben.einrichten(ausSchreiben.get(), fehlerSchreiben.get()); e != 0)
            return fehlerText(e);
        const int e = ::posix_spawn(&pid, programm.c_str(), &vorgaben.aktionen, &vorgaben.attr,
                                    argv.data(), umgebung ? envp.data() : elternUmgebung());
        if (e != 0) return fehlerText(e);
    }
    // Only the child writes to the pipes now; without our copies of the write ends the read
    // ends see the streams end with it.
    ausSchreiben.zuruecksetzen();
    fehlerSchreiben.zuruecksetzen();

    auto z = std::make_unique<Zustand>();
    z->pid = pid;
    z->aus = std::move(ausLesen);
    z->fehler = std::move(fehlerLesen);
    z->ende.zuruecksetzen(oeffnePidfd(pid));
    if (!z->ende) {
        // No pidfd: a thread waits for the end without reaping it (the owner reaps, so a
        // signal never reaches a recycled process id) and wakes the poll through a pipe.
        if (!machePipe(z->ende, z->endeSchreiben))
            return fehlerText(errno); // the destructor kills and reaps
        try {
            z->warter = std::thread([pid, fd = z->endeSchreiben.get()] {
                siginfo_t info;
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
                       errno == EINTR) {
                }
                char b = 1;
                while (::write(fd, &b, 1) < 0 && errno == EINTR) {
                }
            });
        } catch (const std::system_error& fehler) {
            return std::string(fehler.what());
        }
    }
    return std::unique_ptr<Kind>(new Kind(std::move(z)));
}

bool Kind::warte(Zeitpunkt bis, const Stueck& stueck) {
    for (;;) {
        if (z_->gereapt) return true;
        if (z_->einmal(millisekundenBis(bis), true, stueck)) return true;
        if (std::chrono::steady_clock::now() >= bis) return false;
    }
}

bool Kind::leere(Zeitpunkt bis, const Stueck& stueck) {
    for (;;) {
        if (!z_->aus && !z_->fehler) return true;
        if (std::chrono::steady_clock::now() >= bis) {
            // One last look without waiting, so data already there is not left behind.
            z_->einmal(0, false, stueck);
            return !z_->aus && !z_->fehler;
        }
        z_->einmal(millisekundenBis(bis), false, stueck);
    }
}

void Kind::signal(int nummer) {
    if (z_->pid > 0 && !z_->gereapt) ::kill(z_->pid, nummer);
}

int Kind::status() const {
    return z_->status;
}

} // namespace Prozess

namespace Prozess {

namespace {

// How long the caller waits for the detached program's start to be confirmed.
constexpr int loslassenFristMs = 5000;

// In the detached child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void losgeloestAusfuehren(const char* programm, char* const* argv, char* const* envp,
                                       int meldung) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        ::sigaction(s, &standard, nullptr); // fails harmlessly for SIGKILL and SIGSTOP
    sigset_t keine;
    sigemptyset(&keine);
    ::sigprocmask(SIG_SETMASK, &keine, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    ::execve(programm, argv, envp);
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(meldung, &e, sizeof e);
    ::_exit(127);
}

} // namespace

std::optional<std::string> loslassen(const std::string& programm,
                                     const std::vector<std::string>& argumente) {
    // Everything the children need is made before fork.
    std::vector<std::string> teile;
    teile.reserve(argumente.size() + 1);
    teile.push_back(programm);
    teile.insert(teile.end(), argumente.begin(), argumente.end());
    std::vector<char*> argv;
    for (auto& t : teile)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    char** envp = elternUmgebung();

    // The exec error comes back through this pipe; a successful exec closes it.
    Deskriptor lesen, schreiben;
    if (!machePipe(lesen, schreiben)) return fehlerText(errno);
    const pid_t mitte = ::fork();
    if (mitte < 0) return fehlerText(errno);
    if (mitte == 0) {
        ::setsid();
        const pid_t kind = ::fork();
        if (kind == 0) losgeloestAusfuehren(programm.c_str(), argv.data(), envp, schreiben.get());
        if (kind < 0) {
            const int e = errno;
            [[maybe_unused]] const ssize_t n = ::write(schreiben.get(), &e, sizeof e);
        }
        ::_exit(0);
    }
    schreiben.zuruecksetzen();
    int status = 0;
    while (::waitpid(mitte, &status, 0) < 0 && errno == EINTR) {
    }
    int fehler = 0;
    std::size_t gelesen = 0;
    const auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(loslassenFristMs);
    while (gelesen < sizeof fehler) {
        pollfd f{lesen.get(), POLLIN, 0};
        const int n = ::poll(&f, 1, millisekundenBis(bis));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // no word in time: it is starting
        const ssize_t r = ::read(lesen.get(), reinterpret_cast<char*>(&fehler) + gelesen,
                                 sizeof fehler - gelesen);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        gelesen += static_cast<std::size_t>(r);
    }
    if (gelesen == sizeof fehler) return fehlerText(fehler);
    return std::nullopt;
}

} // namespace Prozess
