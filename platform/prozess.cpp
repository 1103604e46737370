#include "platform/prozess.h"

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

void schliesse(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose both ends are close-on-exec. Both ends stay blocking (the child shares the write
// end's open file description); the read end is only read after poll reported it readable.
bool machePipe(int p[2]) {
#ifdef __APPLE__
    // No pipe2 here; the spawn closes every descriptor not named in its file actions
    // (POSIX_SPAWN_CLOEXEC_DEFAULT), so the short window before FD_CLOEXEC is harmless for
    // our own children.
    if (::pipe(p) != 0) return false;
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(p, O_CLOEXEC) == 0;
#endif
}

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
    int aus = -1;    // read end of standard output
    int fehler = -1; // read end of standard error
    int ende = -1;   // readable once the child has ended (pidfd, or the waiting thread's pipe)
    int endeSchreiben = -1;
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
        schliesse(ende);
        schliesse(endeSchreiben);
    }

    // Reads one piece from `fd`; closes it at its end or on an error.
    void lies(int& fd, Strom strom, const Stueck& stueck) {
        char puffer[stueckGroesse];
        ssize_t n;
        do {
            n = ::read(fd, puffer, sizeof puffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            if (stueck) stueck(strom, std::string_view(puffer, static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            schliesse(fd);
        }
    }

    // One poll over the open streams (and the end, when `mitEnde`); true when the end came.
    bool einmal(int ms, bool mitEnde, const Stueck& stueck) {
        pollfd f[3];
        int* ziel[3];
        Strom strom[3];
        nfds_t anzahl = 0;
        if (aus >= 0) {
            f[anzahl] = {aus, POLLIN, 0};
            ziel[anzahl] = &aus;
            strom[anzahl++] = Strom::ausgabe;
        }
        if (fehler >= 0) {
            f[anzahl] = {fehler, POLLIN, 0};
            ziel[anzahl] = &fehler;
            strom[anzahl++] = Strom::fehler;
        }
        const nfds_t streams = anzahl;
        if (mitEnde) f[anzahl++] = {ende, POLLIN, 0};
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
        schliesse(aus);
        schliesse(fehler);
        schliesse(ende);
        schliesse(endeSchreiben);
    }
};

Kind::Kind(std::unique_ptr<Zustand> z) : z_(std::move(z)) {}
Kind::~Kind() = default;

std::variant<std::unique_ptr<Kind>, std::string>
Kind::starten(const std::string& programm, const std::vector<std::string>& argumente,
              const std::optional<std::vector<std::string>>& umgebung) {
    int ausP[2], fehlerP[2];
    if (!machePipe(ausP)) return fehlerText(errno);
    if (!machePipe(fehlerP)) {
        int e = errno;
        ::close(ausP[0]);
        ::close(ausP[1]);
        return fehlerText(e);
    }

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

    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&aktionen, ausP[1], 1);
    posix_spawn_file_actions_adddup2(&aktionen, fehlerP[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t keine, alle;
    sigemptyset(&keine);
    sigfillset(&alle);
    sigdelset(&alle, SIGKILL);
    sigdelset(&alle, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &keine);
    posix_spawnattr_setsigdefault(&attr, &alle);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int e = ::posix_spawn(&pid, programm.c_str(), &aktionen, &attr, argv.data(),
                          umgebung ? envp.data() : elternUmgebung());
    posix_spawn_file_actions_destroy(&aktionen);
    posix_spawnattr_destroy(&attr);
    ::close(ausP[1]);
    ::close(fehlerP[1]);
    if (e != 0) {
        ::close(ausP[0]);
        ::close(fehlerP[0]);
        return fehlerText(e);
    }

    auto z = std::make_unique<Zustand>();
    z->pid = pid;
    z->aus = ausP[0];
    z->fehler = fehlerP[0];
    z->ende = oeffnePidfd(pid);
    if (z->ende < 0) {
        // No pidfd: a thread waits for the end without reaping it (the owner reaps, so a
        // signal never reaches a recycled process id) and wakes the poll through a pipe.
        int p[2];
        if (!machePipe(p)) return fehlerText(errno); // the destructor kills and reaps
        z->ende = p[0];
        z->endeSchreiben = p[1];
        try {
            z->warter = std::thread([pid, fd = p[1]] {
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
        if (z_->aus < 0 && z_->fehler < 0) return true;
        if (std::chrono::steady_clock::now() >= bis) {
            // One last look without waiting, so data already there is not left behind.
            z_->einmal(0, false, stueck);
            return z_->aus < 0 && z_->fehler < 0;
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
