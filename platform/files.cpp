#include "platform/files.h"

#include "platform/system.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Dateien {

std::optional<std::string> lesen(const std::string& pfad) {
    // Opening does not wait (a FIFO without a writer would block here); only a regular file is
    // read, so a FIFO or a device in place of a one-value file cannot hang or flood the reader.
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string inhalt;
    char puffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        inhalt.append(puffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return inhalt;
}

bool existiert(const std::string& pfad) {
    struct stat st;
    return !pfad.empty() && ::stat(pfad.c_str(), &st) == 0;
}

bool istAusfuehrbar(const std::string& pfad) {
    struct stat st;
    return !pfad.empty() && ::stat(pfad.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(pfad.c_str(), X_OK) == 0;
}

bool istOrdner(const std::string& pfad) {
    struct stat st;
    return !pfad.empty() && ::stat(pfad.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string standardisiert(const std::string& pfad) {
    if (pfad.empty()) return pfad;
    const bool absolut = pfad.front() == '/';
    std::vector<std::string> teile;
    std::size_t i = 0;
    while (i <= pfad.size()) {
        std::size_t j = pfad.find('/', i);
        if (j == std::string::npos) j = pfad.size();
        std::string teil = pfad.substr(i, j - i);
        if (teil.empty() || teil == ".") {
        } else if (teil == "..") {
            if (!teile.empty() && teile.back() != "..")
                teile.pop_back();
            else if (!absolut)
                teile.push_back(teil);
        } else {
            teile.push_back(teil);
        }
        i = j + 1;
    }
    std::string aus = absolut ? "/" : "";
    for (std::size_t k = 0; k < teile.size(); ++k) {
        if (k) aus += '/';
        aus += teile[k];
    }
    return aus.empty() ? std::string(".") : aus;
}

std::string verbinde(const std::string& ordner, const std::string& name) {
    if (ordner.empty()) return name;
    if (ordner.back() == '/') return ordner + name;
    return ordner + "/" + name;
}

std::string absolut(const std::string& eingabe) {
    std::string p = eingabe;
    if (p == "~")
        p = System::heimOrdner();
    else if (p.rfind("~/", 0) == 0)
        p = verbinde(System::heimOrdner(), p.substr(2));
    if (!p.empty() && p.front() != '/') {
        std::error_code fehler;
        auto hier = std::filesystem::current_path(fehler);
        if (!fehler) p = verbinde(hier.string(), p);
    }
    return p;
}

} // namespace Dateien
