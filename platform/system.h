// The fixed absolute paths the program looks at or runs, the home folder and the user id.
// When TOVAN_DIENST_WURZEL names a folder, every fixed path is looked up below it instead
// of "/" (the simulated Mac of simulator/); on a Mac the variable is unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace System {

// Real-Mac paths as the program knows them; pass them through `pfad` before use.
inline constexpr std::string_view launchctl = "/bin/launchctl";
inline constexpr std::string_view xcodeSelect = "/usr/bin/xcode-select";
inline constexpr std::string_view open = "/usr/bin/open";
inline constexpr std::string_view tailscaleApp =
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
inline constexpr std::string_view pythonSystem = "/usr/bin/python3";
inline constexpr std::string_view pythonHomebrew = "/opt/homebrew/bin/python3";
inline constexpr std::string_view pythonLokal = "/usr/local/bin/python3";
inline constexpr std::string_view systemVersion =
    "/System/Library/CoreServices/SystemVersion.plist";
// The system's bundle of trusted certificate authorities (PEM).
inline constexpr std::string_view zertifikate = "/etc/ssl/cert.pem";

// The folder that stands for "/": TOVAN_DIENST_WURZEL when it names an existing folder (a
// relative one taken against the current folder; no trailing "/"), else empty (the real root,
// also when the variable names "/").
std::string wurzel();

// A fixed absolute path resolved below `wurzel()`; unchanged when there is no such root.
std::string pfad(std::string_view absolut);

// The user's home folder: $HOME when set and absolute, else the password database's entry;
// without trailing "/". Never fails (falls back to "/").
std::string heimOrdner();

// The process's real user id.
unsigned benutzerId();

// True where applications are started through "open": on a Mac, and on the simulated Mac
// (a root is set), which starts them through its own "open" as a Mac does.
bool appsUeberOpen();

// The macOS product version (e.g. "14.5") from SystemVersion.plist below the root; absent
// when the file is missing or unreadable.
std::optional<std::string> macosVersion();

} // namespace System
