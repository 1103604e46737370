#include "tools/schreiben.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); both end here.
[[maybe_unused]] std::string fehlerTextAus(int, const char* puffer) {
    return puffer;
}
[[maybe_unused]] std::string fehlerTextAus(const char* text, const char*) {
    return text;
}

// The operating system's text for an error number.
std::string fehlerText(int nummer) {
    char puffer[256] = {};
    return fehlerTextAus(::strerror_r(nummer, puffer, sizeof puffer), puffer);
}

// "." + name + "." + pid + ".neu" in the target's folder.
std::string temporaerPfad(const std::string& nach) {
    const std::size_t schnitt = nach.rfind('/');
    const std::string ordner = schnitt == std::string::npos ? "" : nach.substr(0, schnitt + 1);
    const std::string name = schnitt == std::string::npos ? nach : nach.substr(schnitt + 1);
    return ordner + "." + name + "." + std::to_string(::getpid()) + ".neu";
}

// Writes all bytes, across partial writes and interruptions; false on a write error.
bool alles(int fd, const std::string& text) {
    const char* zeiger = text.data();
    std::size_t rest = text.size();
    while (rest > 0) {
        const ssize_t n = ::write(fd, zeiger, rest);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        zeiger += n;
        rest -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates `temp` afresh (never through a link) with exactly `rechte` and the text, flushed to
// disk; false when any of it fails (nothing is left behind then).
bool temporaerSchreiben(const std::string& temp, const std::string& text, mode_t rechte) {
    // A leftover of an earlier run is removed; a link planted here is removed, not followed.
    ::unlink(temp.c_str());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, rechte);
    if (fd < 0) return false;
    bool gut = ::fchmod(fd, rechte) == 0 && alles(fd, text) && ::fsync(fd) == 0;
    // After a successful fsync an interrupted close has still released the descriptor.
    if (::close(fd) != 0 && errno != EINTR) gut = false;
    if (!gut) ::unlink(temp.c_str());
    return gut;
}

} // namespace

void schreiben(const std::string& text, const std::string& nach, mode_t rechte) {
    const std::string temp = temporaerPfad(nach);
    if (!temporaerSchreiben(temp, text, rechte))
        throw Fehler(L("dienst.kann_nicht_schreiben", {temp}));
    if (::rename(temp.c_str(), nach.c_str()) != 0) {
        const std::string grund = fehlerText(errno);
        ::unlink(temp.c_str());
        throw Fehler(L("dienst.kann_nicht_ersetzen", {nach, grund}));
    }
    ::chmod(nach.c_str(), rechte);
}
