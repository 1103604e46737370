// The parsed invocation.
#pragma once

#include "location/ort.h"

#include <optional>
#include <string>
#include <vector>

struct Aufruf {
    std::optional<std::string> befehl;
    Ort ort;
    bool trocken = false;
    bool ersetzen = false;
    bool fenster = true;
    bool fensterBeimStart = false;
    std::optional<std::string> png;
    std::optional<bool> farbe;

    // The defaults: no command (menu-bar mode), the default Ort, no options.
    Aufruf() = default;
    // Parses the arguments (without the program path); throws Fehler with the finished message.
    explicit Aufruf(const std::vector<std::string>& argumente);
};
