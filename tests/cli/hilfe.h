// Helpers for the command-line tests: a temporary folder, file writing, a child-process
// runner with its own environment, and a sink that collects lines.
#pragma once

#include "cli/meldungen.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace CliTest {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempOrdner {
  public:
    TempOrdner() {
        std::string muster = (std::filesystem::temp_directory_path() / "tovan-cli-XXXXXX").string();
        pfad_ = ::mkdtemp(muster.data()) ? muster : std::string();
    }
    ~TempOrdner() {
        std::error_code fehler;
        if (!pfad_.empty()) std::filesystem::remove_all(pfad_, fehler);
    }
    TempOrdner(const TempOrdner&) = delete;
    TempOrdner& operator=(const TempOrdner&) = delete;
    const std::string& pfad() const { return pfad_; }
    std::string operator/(const std::string& name) const { return pfad_ + "/" + name; }

  private:
    std::string pfad_;
};

// Writes the bytes to the path, creating the folders above it.
inline void schreibe(const std::string& pfad, const std::string& inhalt) {
    std::filesystem::create_directories(std::filesystem::path(pfad).parent_path());
    std::ofstream aus(pfad, std::ios::binary | std::ios::trunc);
    aus << inhalt;
}

struct KindErgebnis {
    int status = -1; // exit status, or 128 + signal
    std::string aus;
    std::string fehler;
};

// Runs the program with the arguments and the current environment changed by `umgebung`
// (a value sets, no value removes); collects standard output and standard error.
inline KindErgebnis starte(const std::string& programm, const std::vector<std::string>& argumente,
                           const std::map<std::string, std::optional<std::string>>& umgebung) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string eintrag = *e;
        if (!umgebung.contains(eintrag.substr(0, eintrag.find('=')))) env.push_back(eintrag);
    }
    for (const auto& [name, wert] : umgebung)
        if (wert) env.push_back(name + "=" + *wert);
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {programm};
    args.insert(args.end(), argumente.begin(), argumente.end());
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    KindErgebnis ergebnis;
    int aus[2], fehler[2];
    if (::pipe(aus) != 0) return ergebnis;
    if (::pipe(fehler) != 0) {
        ::close(aus[0]);
        ::close(aus[1]);
        return ergebnis;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(aus[1], 1);
        ::dup2(fehler[1], 2);
        ::close(aus[0]);
        ::close(aus[1]);
        ::close(fehler[0]);
        ::close(fehler[1]);
        ::execve(programm.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(aus[1]);
    ::close(fehler[1]);
    pollfd fds[2] = {{aus[0], POLLIN, 0}, {fehler[0], POLLIN, 0}};
    std::string* ziele[2] = {&ergebnis.aus, &ergebnis.fehler};
    int offen = 2;
    while (pid > 0 && offen > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char puffer[4096];
            ssize_t n = ::read(fds[k].fd, puffer, sizeof puffer);
            if (n > 0) {
                ziele[k]->append(puffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --offen;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        ergebnis.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ergebnis;
}

// Replaces the output sink for its lifetime and collects the lines it receives.
class Sammler {
  public:
    Sammler() : alt_(Ausgabe::senke) {
        Ausgabe::senke = [this](const std::string& zeile) { zeilen.push_back(zeile); };
    }
    ~Sammler() { Ausgabe::senke = alt_; }
    Sammler(const Sammler&) = delete;
    Sammler& operator=(const Sammler&) = delete;
    std::vector<std::string> zeilen;

  private:
    Ausgabe::Senke alt_;
};

} // namespace CliTest
