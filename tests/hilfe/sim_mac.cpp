#include "hilfe/sim_mac.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const std::string simulatorOrdner = std::string(TOVAN_QUELLEN) + "/simulator/";

// Runs python3 with the script and arguments; stdout goes to `ausgabe` when given.
int starte(const std::vector<std::string>& argumente, std::string* ausgabe) {
    int rohr[2] = {-1, -1};
    if (ausgabe && ::pipe(rohr) != 0) return -1;
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    if (ausgabe) {
        posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
        posix_spawn_file_actions_addclose(&aktionen, rohr[0]);
        posix_spawn_file_actions_addclose(&aktionen, rohr[1]);
    }
    std::vector<char*> argv;
    for (const auto& a : argumente)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int fehler = ::posix_spawn(&pid, argv[0], &aktionen, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&aktionen);
    if (ausgabe) {
        ::close(rohr[1]);
        if (fehler == 0) {
            char puffer[4096];
            ssize_t n;
            while ((n = ::read(rohr[0], puffer, sizeof puffer)) > 0)
                ausgabe->append(puffer, static_cast<std::size_t>(n));
        }
        ::close(rohr[0]);
    }
    if (fehler != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of "export NAME='...'" with '\'' unquoted.
std::string wertAus(const std::string& ausgabe, const std::string& name) {
    const std::string anfang = "export " + name + "='";
    auto a = ausgabe.find(anfang);
    if (a == std::string::npos) throw std::runtime_error("simulator/neu printed no " + name);
    a += anfang.size();
    auto e = ausgabe.find('\n', a);
    std::string roh = ausgabe.substr(a, e == std::string::npos ? std::string::npos : e - a);
    if (!roh.empty() && roh.back() == '\'') roh.pop_back();
    std::string wert;
    for (std::size_t i = 0; i < roh.size(); ++i) {
        if (roh.compare(i, 4, "'\\''") == 0) {
            wert += '\'';
            i += 3;
        } else {
            wert += roh[i];
        }
    }
    return wert;
}

} // namespace

SimMac::SimMac(const std::vector<std::string>& optionen) {
    char vorlage[] = "/tmp/tovan-sim-XXXXXX";
    if (!::mkdtemp(vorlage)) throw std::runtime_error("no temporary folder");
    wurzel_ = vorlage;
    std::vector<std::string> argumente = {TOVAN_PYTHON, simulatorOrdner + "neu", wurzel_};
    argumente.insert(argumente.end(), optionen.begin(), optionen.end());
    std::string ausgabe;
    if (starte(argumente, &ausgabe) != 0) {
        std::filesystem::remove_all(wurzel_);
        throw std::runtime_error("simulator/neu failed for " + wurzel_);
    }
    heim_ = wertAus(ausgabe, "HOME");
    umgebung_.setze("TOVAN_DIENST_WURZEL", wertAus(ausgabe, "TOVAN_DIENST_WURZEL"));
    umgebung_.setze("HOME", heim_);
    umgebung_.setze("PATH", wertAus(ausgabe, "PATH"));
    umgebung_.entferne("TOVAN_DIENST_SERVER");
}

SimMac::~SimMac() {
    starte({TOVAN_PYTHON, simulatorOrdner + "stopp", wurzel_}, nullptr);
    std::error_code fehler;
    std::filesystem::remove_all(wurzel_, fehler);
}

std::vector<std::string> SimMac::protokoll(const std::string& relativ) const {
    std::vector<std::string> zeilen;
    std::ifstream datei(wurzel_ + "/" + relativ);
    for (std::string z; std::getline(datei, z);)
        zeilen.push_back(z);
    return zeilen;
}

int SimMac::skript(const std::string& name, const std::vector<std::string>& argumente) const {
    std::vector<std::string> alle = {TOVAN_PYTHON, simulatorOrdner + name, wurzel_};
    alle.insert(alle.end(), argumente.begin(), argumente.end());
    return starte(alle, nullptr);
}
