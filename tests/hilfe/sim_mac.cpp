#include "hilfe/sim_mac.h"

#include "hilfe/kind.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

const std::string simulatorOrdner = std::string(TOVAN_QUELLEN) + "/simulator/";

// Time limit for one simulator script (making or stopping a simulated Mac included).
constexpr double simulatorZeit = 60.0;

// Runs a simulator script with the interpreter, the root first and then the arguments.
KindErgebnis simulator(const std::string& name, const std::string& wurzel,
                       const std::vector<std::string>& argumente) {
    std::vector<std::string> alle = {simulatorOrdner + name, wurzel};
    alle.insert(alle.end(), argumente.begin(), argumente.end());
    return starte(TOVAN_PYTHON, alle, {}, simulatorZeit);
}

// Runs a simulator script whose output nobody reads; a failing one's words go to the test's log.
int simulatorMitLog(const std::string& name, const std::string& wurzel,
                    const std::vector<std::string>& argumente) {
    const KindErgebnis ergebnis = simulator(name, wurzel, argumente);
    if (ergebnis.status != 0)
        std::cerr << "simulator/" << name << " ended with " << ergebnis.status << ":\n"
                  << ergebnis.aus << ergebnis.fehler;
    return ergebnis.status;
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
    try {
        const KindErgebnis neu = simulator("neu", wurzel(), optionen);
        if (neu.status != 0)
            throw std::runtime_error("simulator/neu failed for " + wurzel() + " (status " +
                                     std::to_string(neu.status) + "): " + neu.aus + neu.fehler);
        heim_ = wertAus(neu.aus, "HOME");
        umgebung_.setze("TOVAN_DIENST_WURZEL", wertAus(neu.aus, "TOVAN_DIENST_WURZEL"));
        umgebung_.setze("HOME", heim_);
        umgebung_.setze("PATH", wertAus(neu.aus, "PATH"));
        umgebung_.entferne("TOVAN_DIENST_SERVER");
    } catch (...) {
        // Whatever a half-made Mac started ends before its folder goes.
        simulatorMitLog("stopp", wurzel(), {});
        throw;
    }
}

SimMac::~SimMac() {
    simulatorMitLog("stopp", wurzel(), {});
}

std::vector<std::string> SimMac::protokoll(const std::string& relativ) const {
    std::vector<std::string> zeilen;
    std::ifstream datei(wurzel() + "/" + relativ);
    for (std::string z; std::getline(datei, z);)
        zeilen.push_back(z);
    return zeilen;
}

int SimMac::skript(const std::string& name, const std::vector<std::string>& argumente) const {
    return simulatorMitLog(name, wurzel(), argumente);
}
