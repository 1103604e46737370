// Bundle folders with an Info.plist, as the tests of the bundle and of the command line set
// them up.
#pragma once

#include "hilfe/dateien.h"

#include <optional>
#include <string>

// The identifier of the standard installation's bundle.
inline constexpr const char* standardKennung = "de.kestrum.tovan.dienst";

// An Info.plist with the given text values (absent ones left out) plus extra raw XML.
inline std::string infoPlist(std::optional<std::string> kennung, std::optional<std::string> kurz,
                             std::optional<std::string> build, const std::string& roh = "") {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (kennung) s += "<key>CFBundleIdentifier</key><string>" + *kennung + "</string>\n";
    if (kurz) s += "<key>CFBundleShortVersionString</key><string>" + *kurz + "</string>\n";
    if (build) s += "<key>CFBundleVersion</key><string>" + *build + "</string>\n";
    return s + roh + "</dict>\n</plist>\n";
}

// A bundle folder X.app with an executable file and, when given, its Info.plist; returns the
// executable's path.
inline std::string bundleAnlegen(const std::string& app, const std::optional<std::string>& plist) {
    const std::string exe = app + "/Contents/MacOS/Tovan-Dienst";
    schreibe(exe, "#!/bin/sh\n");
    if (plist) schreibe(app + "/Contents/Info.plist", *plist);
    return exe;
}
