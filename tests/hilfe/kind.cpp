/*
 * Spawns child processes with a built argument list and environment, and collects their output.
 * KindListen builds the null-terminated argv and envp; starte spawns the program with standard
 * output and error on two pipes, reads both without blocking in 10 ms steps and checks for the
 * child's end with a non-blocking waitpid until it ends or the deadline passes, then drains the
 * pipes once more. starteProgramm spawns the tested program with every stream on /dev/null and
 * returns at once.
 */
#include "hilfe/kind.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long one wait for output lasts before the child's end is looked at again.
constexpr int blickMs = 10;

// Reads what is waiting on the non-blocking descriptor into `ziel`; closes it at its end.
void lies(int& fd, std::string& ziel) {
    // EINTR retries the read; EAGAIN means nothing more for now and leaves the descriptor open;
    // end of file or another error closes it and sets it to -1, which poll ignores and later calls
    // skip.
    while (fd >= 0) {
        char puffer[4096];
        ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n > 0) {
            ziel.append(puffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            ::close(fd);
            fd = -1;
        }
    }
}

// Both ends of a pipe, closed on exec.
bool rohr(int (&enden)[2]) {
    // Close-on-exec keeps other children from inheriting these ends and holding a pipe open; the
    // copies made by dup2 onto 1 and 2 do not carry the flag, so the child still writes to them.
    if (::pipe(enden) != 0) return false;
    for (int fd : enden)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

int statusAus(int roh) {
    if (WIFEXITED(roh)) return WEXITSTATUS(roh);
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(roh)) return 128 + WTERMSIG(roh);
    return -1;
}

} // namespace

KindListen::KindListen(const std::string& programm, const std::vector<std::string>& argumente,
                       const Umgebungsaenderung& umgebung) {
    // Every inherited entry whose name appears in `umgebung` is dropped, then names with a value
    // are added back, so a name mapped to no value ends up removed.
    for (char** e = environ; *e; ++e) {
        std::string eintrag = *e;
        if (!umgebung.contains(eintrag.substr(0, eintrag.find('=')))) env_.push_back(eintrag);
    }
    for (const auto& [name, wert] : umgebung)
        if (wert) env_.push_back(name + "=" + *wert);
    args_ = {programm};
    args_.insert(args_.end(), argumente.begin(), argumente.end());
    // The pointers are taken only after both string lists are complete, because growing them
    // afterwards could move the strings.
    for (auto& e : env_)
        envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (auto& a : args_)
        argv_.push_back(a.data());
    argv_.push_back(nullptr);
}

KindErgebnis starte(const std::string& programm, const std::vector<std::string>& argumente,
                    const Umgebungsaenderung& umgebung, double zeit) {
    // `listen` must live until posix_spawn has returned, since argv and envp point into it.
    KindListen listen(programm, argumente, umgebung);
    KindErgebnis ergebnis;
    int aus[2] = {-1, -1}, fehler[2] = {-1, -1};
    if (!rohr(aus)) return ergebnis;
    if (!rohr(fehler)) {
        ::close(aus[0]);
        ::close(aus[1]);
        return ergebnis;
    }
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    // Standard input comes from /dev/null, so a child that reads input gets end of file at once.
    posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&aktionen, aus[1], 1);
    posix_spawn_file_actions_adddup2(&aktionen, fehler[1], 2);
    pid_t pid = -1;
    const int gestartet =
        ::posix_spawn(&pid, programm.c_str(), &aktionen, nullptr, listen.argv(), listen.envp());
    posix_spawn_file_actions_destroy(&aktionen);
    ::close(aus[1]);
    ::close(fehler[1]);
    if (gestartet != 0) {
        ::close(aus[0]);
        ::close(fehler[0]);
        return ergebnis;
    }
    // Non-blocking ends let lies() return at an empty pipe, so the loop keeps checking the child
    // and the deadline.
    for (int fd : {aus[0], fehler[0]})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(zeit);
    int* quellen[2] = {&aus[0], &fehler[0]};
    std::string* ziele[2] = {&ergebnis.aus, &ergebnis.fehler};
    int roh = 0;
    // Becomes false when waitpid fails with anything but EINTR; the status then stays -1.
    bool gewartet = true;
    for (;;) {
        pollfd fds[2] = {{aus[0], POLLIN, 0}, {fehler[0], POLLIN, 0}};
        ::poll(fds, 2, blickMs); // closed ends are -1 and ignored; then it only waits
        for (int k = 0; k < 2; ++k)
            lies(*quellen[k], *ziele[k]);
        const pid_t fertig = ::waitpid(pid, &roh, WNOHANG);
        if (fertig == pid) break;
        if (fertig < 0 && errno != EINTR) {
            gewartet = false;
            break;
        }
        // At the deadline the child is killed and waited for, giving status 137 and zeitUm.
        if (std::chrono::steady_clock::now() >= ende) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &roh, 0) < 0 && errno == EINTR) {
            }
            ergebnis.zeitUm = true;
            break;
        }
    }
    // What the child wrote before its end is in the pipes now; nothing later is waited for.
    for (int k = 0; k < 2; ++k) {
        // A last drain; ends still open, held by a grandchild, are closed here without waiting for
        // it.
        lies(*quellen[k], *ziele[k]);
        if (*quellen[k] >= 0) ::close(*quellen[k]);
    }
    if (gewartet) ergebnis.status = statusAus(roh);
    return ergebnis;
}

pid_t starteProgramm(const std::vector<std::string>& argumente) {
    // An empty change passes this process's environment on unchanged.
    KindListen listen(TOVAN_PROGRAMM, argumente, {});
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&aktionen, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int fehler =
        ::posix_spawn(&pid, TOVAN_PROGRAMM, &aktionen, nullptr, listen.argv(), listen.envp());
    posix_spawn_file_actions_destroy(&aktionen);
    // posix_spawn returns an error number rather than setting errno; any nonzero value gives -1.
    return fehler == 0 ? pid : -1;
}
