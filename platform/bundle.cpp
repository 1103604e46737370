/*
 * Derives bundle facts from the executable's path. bundleVon checks for the X.app/Contents/MacOS
 * shape, ressourcenVon picks Contents/Resources or the executable's folder, and fuer reads three
 * text keys from Contents/Info.plist only when that shape matched. prozess, ressourcenOrdner and
 * ressource all start from eigenerPfad, so each call looks the path up again.
 * bevorzugteLokalisierungen first lists the .lproj folders on disk, then orders them by
 * CoreFoundation's preference on a Mac or by the locale environment variables elsewhere.
 */
#include "platform/bundle.h"

#include "platform/files.h"
#include "platform/plist.h"
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string_view>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace Bundle {

namespace {

std::optional<std::string> textWert(const Plist::Wert::Dict& dict, const char* key) {
    auto it = dict.find(key);
    // A missing key and a value that is not text both give absent, so a numeric CFBundleVersion
    // leaves buildNummer empty.
    if (it == dict.end() || !it->second.text()) return std::nullopt;
    return *it->second.text();
}

// The names of the "xx.lproj" folders in `ressourcen`, without the extension, sorted.
std::vector<std::string> lokalisierungen(const std::string& ressourcen) {
    std::vector<std::string> namen;
    DIR* ordner = ::opendir(ressourcen.c_str());
    if (!ordner) return namen;
    constexpr std::string_view endung = ".lproj";
    while (const dirent* eintrag = ::readdir(ordner)) {
        std::string name = eintrag->d_name;
        // The size check rejects a bare ".lproj", so every kept name has at least one character;
        // "." and ".." fail the suffix test.
        if (name.size() <= endung.size() || !name.ends_with(endung)) continue;
        // A plain file named "de.lproj" does not count; only folders do.
        if (!Dateien::istOrdner(Dateien::verbinde(ressourcen, name))) continue;
        namen.push_back(name.substr(0, name.size() - endung.size()));
    }
    ::closedir(ordner);
    // readdir returns entries in no fixed order; sorting makes the result repeatable.
    std::sort(namen.begin(), namen.end());
    return namen;
}

#ifndef __APPLE__
std::string umgebung(const char* name) {
    const char* wert = std::getenv(name);
    return wert ? std::string(wert) : std::string();
}

// "de_DE.UTF-8@euro" → "de".
std::string sprachcode(const std::string& eintrag) {
    // With no separator, find_first_of gives npos and substr keeps the whole text: "C" stays "C"
    // and "" stays "".
    return eintrag.substr(0, eintrag.find_first_of("_.@"));
}
#endif

// The bundle folder X.app when the executable lies in X.app/Contents/MacOS.
std::optional<std::string> bundleVon(const std::string& ausfuehrbar) {
    const std::string macos = Dateien::ordnerVon(ausfuehrbar);
    const std::string contents = Dateien::ordnerVon(macos);
    const std::string app = Dateien::ordnerVon(contents);
    const std::string appName = Dateien::nameVon(app);
    // The size check rejects a folder named just ".app".
    if (Dateien::nameVon(macos) == "MacOS" && Dateien::nameVon(contents) == "Contents" &&
        appName.size() > 4 && appName.ends_with(".app"))
        return app;
    return std::nullopt;
}

std::string ressourcenVon(const std::string& ausfuehrbar) {
    // /A/Tovan.app/Contents/MacOS/tovan gives /A/Tovan.app/Contents/Resources; /usr/bin/tovan
    // gives /usr/bin.
    if (auto app = bundleVon(ausfuehrbar)) return *app + "/Contents/Resources";
    return Dateien::ordnerVon(ausfuehrbar);
}

} // namespace

Info fuer(const std::string& ausfuehrbar) {
    Info info;
    info.ausfuehrbar = ausfuehrbar;
    info.ressourcen = ressourcenVon(ausfuehrbar);
    info.bundlePfad = bundleVon(ausfuehrbar);
    // From here on every failure returns info with ressourcen and bundlePfad set and the three
    // keys absent.
    if (!info.bundlePfad) return info;
    const std::string contents = *info.bundlePfad + "/Contents";
    auto bytes = Dateien::lesen(Dateien::verbinde(contents, "Info.plist"), Plist::groessteListe);
    if (!bytes) return info;
    auto wert = Plist::lesen(*bytes);
    const Plist::Wert::Dict* dict = wert ? wert->dict() : nullptr;
    if (!dict) return info;
    info.kennung = textWert(*dict, "CFBundleIdentifier");
    info.kurzeVersion = textWert(*dict, "CFBundleShortVersionString");
    info.buildNummer = textWert(*dict, "CFBundleVersion");
    return info;
}

Info prozess() {
    return fuer(eigenerPfad());
}

std::string ressourcenOrdner() {
    const std::string pfad = eigenerPfad();
    return pfad.empty() ? std::string() : ressourcenVon(pfad);
}

std::string eigenerPfad() {
#ifdef __APPLE__
    uint32_t groesse = 0;
    // The first call only stores the needed size, terminating zero included, in groesse; the
    // second fills the buffer.
    _NSGetExecutablePath(nullptr, &groesse);
    std::string roh(groesse, '\0');
    if (_NSGetExecutablePath(roh.data(), &groesse) != 0) return {};
    char echt[PATH_MAX];
    // Resolving links matters because a link outside X.app/Contents/MacOS would otherwise hide the
    // bundle from bundleVon.
    if (!::realpath(roh.c_str(), echt)) return {};
    return echt;
#else
    std::string puffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", puffer.data(), puffer.size());
        if (n < 0) return {};
        // readlink neither terminates the text nor reports truncation, so only a result shorter
        // than the buffer proves the whole path fit; a full buffer is doubled (4096 → 8192) and
        // read again.
        if (static_cast<std::size_t>(n) < puffer.size()) {
            puffer.resize(static_cast<std::size_t>(n));
            return puffer;
        }
        puffer.resize(puffer.size() * 2);
    }
#endif
}

std::vector<std::string> bevorzugteLokalisierungen(const std::string& ressourcen) {
    const std::vector<std::string> vorhanden = lokalisierungen(ressourcen);
    std::vector<std::string> liste;
    if (vorhanden.empty()) return liste;
#ifdef __APPLE__
    CFMutableArrayRef namen = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const std::string& name : vorhanden) {
        CFStringRef s =
            CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
        if (!s) continue;
        CFArrayAppendValue(namen, s);
        // The array holds its own reference, so releasing the string here leaves it alive until
        // the array is released.
        CFRelease(s);
    }
    CFArrayRef bevorzugt = CFBundleCopyPreferredLocalizationsFromArray(namen);
    CFRelease(namen);
    if (!bevorzugt) return liste;
    for (CFIndex k = 0; k < CFArrayGetCount(bevorzugt); ++k) {
        auto s = static_cast<CFStringRef>(CFArrayGetValueAtIndex(bevorzugt, k));
        char puffer[256];
        // A name of 256 bytes or more does not fit the buffer and is skipped.
        if (s && CFStringGetCString(s, puffer, sizeof puffer, kCFStringEncodingUTF8))
            liste.emplace_back(puffer);
    }
    CFRelease(bevorzugt);
#else
    std::string gebiet;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        gebiet = umgebung(name);
        if (!gebiet.empty()) break;
    }
    const std::string gebietSprache = sprachcode(gebiet);
    // "C.UTF-8" reduces to "C" and counts as no preference.
    if (gebietSprache.empty() || gebietSprache == "C" || gebietSprache == "POSIX") return liste;
    std::vector<std::string> wuensche = Text::teilen(umgebung("LANGUAGE"), ":");
    // The locale comes after the LANGUAGE entries. With LANGUAGE="fr:de", LANG="de_DE.UTF-8" and
    // folders de and en, the result is ["de"]; the second find drops the repeated "de".
    wuensche.push_back(gebiet);
    for (const std::string& wunsch : wuensche) {
        const std::string code = sprachcode(wunsch);
        if (std::find(vorhanden.begin(), vorhanden.end(), code) != vorhanden.end() &&
            std::find(liste.begin(), liste.end(), code) == liste.end())
            liste.push_back(code);
    }
#endif
    return liste;
}

std::optional<std::string> ressource(const std::string& name) {
    const std::string ordner = ressourcenOrdner();
    if (ordner.empty()) return std::nullopt;
    const std::string pfad = Dateien::verbinde(ordner, name);
    if (!Dateien::existiert(pfad)) return std::nullopt;
    return pfad;
}

} // namespace Bundle
