// The application bundle the executable lives in: found from the executable's own path
// (X.app/Contents/MacOS/exe). An executable outside such a folder has no bundle information;
// its resources are looked up beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Bundle {

struct Info {
    std::optional<std::string> bundlePfad;   // ".../X.app", absent outside a bundle
    std::string ausfuehrbar;                 // the executable's path
    std::string ressourcen;                  // Contents/Resources, or the executable's folder
    std::optional<std::string> kennung;      // CFBundleIdentifier
    std::optional<std::string> kurzeVersion; // CFBundleShortVersionString (text only)
    std::optional<std::string> buildNummer;  // CFBundleVersion (text only)
};

// Bundle information for an executable at `ausfuehrbar` (a real path). It lies in a bundle
// when its folder is "Contents/MacOS" inside a folder ending in ".app"; the three keys come
// from Contents/Info.plist and stay absent when the file is missing, malformed or the value
// is not text. Never fails.
Info fuer(const std::string& ausfuehrbar);

// Bundle information of this process (computed afresh on each call).
Info prozess();

// This process's resources folder, the same as prozess().ressourcen without reading the
// information dictionary; empty when the executable's path cannot be determined.
std::string ressourcenOrdner();

// The path of this process's executable, symbolic links resolved; empty when it cannot be
// determined.
std::string eigenerPfad();

// The localisations found in `ressourcen` ("xx.lproj" folders) ordered by the user's language
// preference; empty when none of the user's languages is present.
// On a Mac the system's preference order decides. Elsewhere the environment does: the first
// non-empty of LC_ALL, LC_MESSAGES and LANG names the locale; unset, "C" or "POSIX" (with any
// ".codeset") means no preference. Otherwise LANGUAGE, when set, gives an ordered colon list
// that comes before the locale. Each entry counts with its language code, the part before
// "_", "." or "@" ("de_DE.UTF-8" → "de").
std::vector<std::string> bevorzugteLokalisierungen(const std::string& ressourcen);

// A resource file inside this process's resources folder; absent when it does not exist.
std::optional<std::string> ressource(const std::string& name);

} // namespace Bundle
