// A snapshot of a set-up service that runs and answers, for the menu-bar tests.
#pragma once

#include "lifecycle/stand.h"
#include "menubar/menue.h"

#include <string>

inline Dienst::Stand laufend(const std::string& adresse = "https://mac.tailnet.ts.net:8443",
                             const std::string& token = "GeheimerToken123") {
    Dienst::Stand s = Menue::anfangsStand();
    s.eingerichtet = true;
    s.geladen = true;
    s.pid = 4711;
    s.antwortet = true;
    s.adresse = adresse;
    s.token = token;
    return s;
}
