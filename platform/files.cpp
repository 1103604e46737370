#include "platform/files.h"

#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Dateien {

std::optional<std::string> lesen(const std::string& pfad) {
    return lesen(pfad, std::string().max_size());
}

std::optional<std::string> lesen(const std::string& pfad, std::size_t hoechstens) {
    // Opening does not wait (a FIFO without a writer would block here); only a regular file is
    // read, so a FIFO or a device in place of a one-value file cannot hang or flood the reader.
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > hoechstens) {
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
        // A file that grew past the bound while being read is too large as well.
        if (static_cast<std::size_t>(n) > hoechstens - inhalt.size()) {
            ::close(fd);
            return std::nullopt;
        }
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

std::string aufgeloest(const std::string& pfad) {
    constexpr int hoechstensVerweise = 40;
    std::deque<std::string> rest;
    auto voranstellen = [&rest](const std::string& p) {
        std::vector<std::string> teile;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            if (j > i) teile.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        rest.insert(rest.begin(), teile.begin(), teile.end());
    };
    std::string aktuell = "/";
    voranstellen(pfad);
    if (pfad.empty() || pfad.front() != '/') {
        std::error_code fehler;
        const auto hier = std::filesystem::current_path(fehler);
        if (!fehler) voranstellen(hier.string());
    }
    int verweise = 0;
    while (!rest.empty()) {
        const std::string teil = std::move(rest.front());
        rest.pop_front();
        if (teil == ".") continue;
        // What is resolved so far holds no link, so its parent is the real one.
        if (teil == "..") {
            const auto strich = aktuell.rfind('/');
            aktuell = strich == 0 || strich == std::string::npos ? "/" : aktuell.substr(0, strich);
            continue;
        }
        const std::string kandidat = verbinde(aktuell, teil);
        struct stat st;
        if (verweise < hoechstensVerweise && ::lstat(kandidat.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            std::string ziel(PATH_MAX, '\0');
            const ssize_t n = ::readlink(kandidat.c_str(), ziel.data(), ziel.size());
            if (n > 0 && static_cast<std::size_t>(n) < ziel.size()) {
                ziel.resize(static_cast<std::size_t>(n));
                ++verweise;
                if (ziel.front() == '/') aktuell = "/";
                voranstellen(ziel);
                continue;
            }
        }
        aktuell = kandidat;
    }
    return aktuell;
}

std::string verbinde(const std::string& ordner, const std::string& name) {
    if (ordner.empty()) return name;
    if (ordner.back() == '/') return ordner + name;
    return ordner + "/" + name;
}

namespace {

std::string ordnerVon(const std::string& pfad) {
    const auto strich = pfad.rfind('/');
    if (strich == std::string::npos) return ".";
    if (strich == 0) return "/";
    return pfad.substr(0, strich);
}

std::string nameVon(const std::string& pfad) {
    const auto strich = pfad.rfind('/');
    return strich == std::string::npos ? pfad : pfad.substr(strich + 1);
}

// Read-write for everyone; open() narrows it by the process's file-creation mask.
constexpr mode_t rechteNachMaske = 0666;

// The 64-bit FNV-1a hash of the bytes: a short, stable stand-in for a file name.
std::uint64_t fnv1a(std::string_view bytes) {
    constexpr std::uint64_t anfang = 0xcbf29ce484222325ull;
    constexpr std::uint64_t faktor = 0x100000001b3ull;
    std::uint64_t h = anfang;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= faktor;
    }
    return h;
}

} // namespace

std::string temporaerName(const std::string& pfad) {
    const auto strich = pfad.rfind('/');
    const std::string vorn = strich == std::string::npos ? "" : pfad.substr(0, strich + 1);
    char kennung[17];
    std::snprintf(kennung, sizeof kennung, "%016llx",
                  static_cast<unsigned long long>(fnv1a(nameVon(pfad))));
    return vorn + "." + kennung + "." + std::to_string(::getpid()) + ".neu";
}

void atomarSchreiben(const std::string& pfad, std::string_view daten,
                     std::optional<mode_t> rechte) {
    using Schritt = SchreibFehler::Schritt;
    const std::string temp = temporaerName(pfad);
    auto scheitern = [&](int nummer, Schritt schritt) {
        throw SchreibFehler(nummer, schritt, pfad, temp);
    };
    if (pfad.empty()) scheitern(ENOENT, Schritt::anlegen);
    if (nameVon(pfad).empty()) scheitern(EISDIR, Schritt::ersetzen);

    // A leftover of an earlier run (a file or a planted link) goes first; unlink never
    // follows a link.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        scheitern(errno, Schritt::anlegen);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          rechte ? *rechte : rechteNachMaske);
    if (fd < 0) scheitern(errno, Schritt::anlegen);

    auto aufgeben = [&](int nummer, bool offen, Schritt schritt) {
        if (offen) ::close(fd);
        ::unlink(temp.c_str());
        scheitern(nummer, schritt);
    };
    // The creation mask may have narrowed the given permissions.
    if (rechte && ::fchmod(fd, *rechte) != 0) aufgeben(errno, true, Schritt::anlegen);
    std::size_t geschrieben = 0;
    while (geschrieben < daten.size()) {
        const ssize_t n = ::write(fd, daten.data() + geschrieben, daten.size() - geschrieben);
        if (n < 0) {
            if (errno == EINTR) continue;
            aufgeben(errno, true, Schritt::anlegen);
        }
        geschrieben += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) aufgeben(errno, true, Schritt::anlegen);
    // After a successful fsync an interrupted close has still released the descriptor.
    if (::close(fd) != 0 && errno != EINTR) aufgeben(errno, false, Schritt::anlegen);

    if (::rename(temp.c_str(), pfad.c_str()) != 0) aufgeben(errno, false, Schritt::ersetzen);

    // Make the new name durable as well; a folder that cannot be synced changes nothing.
    const int ordner = ::open(ordnerVon(pfad).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ordner >= 0) {
        ::fsync(ordner);
        ::close(ordner);
    }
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
