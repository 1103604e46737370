// The launchd agent of an installation: its definition, the service program to install, and
// loading, unloading and querying it through launchctl.
#pragma once

#include "location/ort.h"
#include "platform/plist.h"
#include "tools/maschine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Dienst {

// launchd's answer about a loaded agent.
struct Geladen {
    std::optional<std::int32_t> pid;
    bool laeuft = false;
};

// The agent definition (ten entries) for `ort`, run by the interpreter `python` on `port`;
// the folders of `werkzeuge` go onto the service's search path. Reads LC_ALL and LANG of this
// process for the service's locale. Never fails.
Plist::Wert::Dict agentPlist(const Ort& ort, const std::string& python, std::int64_t port,
                             const std::vector<std::string>& werkzeuge);

// The search path for the service: fixed folders with the tools' folders in between.
std::string suchpfad(const std::vector<std::string>& werkzeuge);

// The locale for the service: the first of LC_ALL, LANG naming UTF-8, else "en_US.UTF-8".
std::string gebietsschema();

// The service program to install: TOVAN_DIENST_SERVER when something exists there, else the
// bundle's resource "tovan-dienst.py"; absent when neither exists.
std::optional<std::string> serverQuelle();

// Loads the agent (up to five bootstrap attempts); true when it is loaded afterwards.
bool laden(const Ort& ort, const Maschine& m = Maschine::echt());

// Unloads the agent and makes sure its last process is gone; true when both hold.
bool ausladen(const Ort& ort, const Maschine& m = Maschine::echt());

// launchd's state of the agent; absent when launchd does not know it.
std::optional<Geladen> laufend(const Ort& ort, const Maschine& m = Maschine::echt());

// Reads the output of "launchctl print" (pid and running state).
Geladen ausPrint(const std::string& ausgabe);

} // namespace Dienst
