// An empty Mac root for tests on the recording machine: a temporary folder that
// TOVAN_DIENST_WURZEL, HOME (ROOT/Users/tester) and PATH (ROOT/usr/local/bin) point at, with
// English messages. Programs placed in it are found by the file-system searches; the recording
// machine answers when they are "run".
#pragma once

#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

class LeererMac {
  public:
    LeererMac() {
        std::filesystem::create_directories(heim());
        std::filesystem::create_directories(pfad("/usr/local/bin"));
        umgebung_.aendere(sprachUmgebung("C"));
        umgebung_.setze("TOVAN_DIENST_WURZEL", wurzel_.pfad());
        umgebung_.setze("HOME", heim());
        umgebung_.setze("PATH", pfad("/usr/local/bin"));
        umgebung_.entferne("TOVAN_DIENST_SERVER");
    }

    // The root folder.
    const std::string& wurzel() const { return wurzel_.pfad(); }
    // The home folder inside the root.
    std::string heim() const { return wurzel_.pfad() + "/Users/tester"; }
    // A path below the root ("/usr/bin/tmux" → ROOT/usr/bin/tmux).
    std::string pfad(const std::string& absolut) const { return wurzel_.pfad() + absolut; }

    // Places an executable file at the absolute path below the root (the home folder is
    // "/Users/tester") and returns its real path.
    std::string programm(const std::string& absolut) const {
        const std::string p = pfad(absolut);
        schreibe(p, "#!/bin/sh\nexit 99\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // The VPN client's program inside its application folder.
    std::string tailscaleApp() const {
        return programm("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
    }
    // The macOS version file with the given ProductVersion.
    void macos(const std::string& version) const {
        schreibe(pfad("/System/Library/CoreServices/SystemVersion.plist"),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                 "<key>ProductVersion</key><string>" +
                     version + "</string>\n</dict>\n</plist>\n");
    }

  private:
    TempOrdner wurzel_{"mac"};
    UmgebungFuerTest umgebung_;
};
