#include "platform/system.h"

#include "platform/files.h"
#include "platform/plist.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace System {

std::string wurzel() {
    const char* w = std::getenv("TOVAN_DIENST_WURZEL");
    if (!w || !*w) return {};
    struct stat st;
    if (::stat(w, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::string s(w);
    // A relative root is taken against the current folder, so that the fixed paths stay
    // absolute (they reach child processes and the agent's search path). ".." is left to the
    // kernel, which resolves it through links as stat above did.
    if (s.front() != '/') {
        std::error_code fehler;
        const std::string hier = std::filesystem::current_path(fehler).string();
        if (fehler || hier.empty() || hier.front() != '/') return {};
        s = Dateien::verbinde(hier, s);
    }
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s == "/" ? std::string() : s;
}

std::string pfad(std::string_view absolut) {
    return wurzel() + std::string(absolut);
}

std::string heimOrdner() {
    std::string heim;
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') {
        heim = h;
    } else if (const passwd* pw = ::getpwuid(::getuid());
               pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        heim = pw->pw_dir;
    } else {
        heim = "/";
    }
    while (heim.size() > 1 && heim.back() == '/')
        heim.pop_back();
    return heim;
}

unsigned benutzerId() {
    return static_cast<unsigned>(::getuid());
}

std::optional<std::string> macosVersion() {
    auto bytes = Dateien::lesen(pfad(systemVersion), Plist::groessteListe);
    if (!bytes) return std::nullopt;
    auto wert = Plist::lesen(*bytes);
    if (!wert) return std::nullopt;
    const auto* dict = wert->dict();
    if (!dict) return std::nullopt;
    auto it = dict->find("ProductVersion");
    if (it == dict->end() || !it->second.text()) return std::nullopt;
    return *it->second.text();
}

bool appsUeberOpen() {
#ifdef __APPLE__
    return true;
#else
    return !wurzel().empty();
#endif
}

} // namespace System
