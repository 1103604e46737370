#include "platform/files.h"

#include "platform/deskriptor.h"
#include "platform/system.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Dateien {

std::optional<std::string> lesen(const std::string& pfad) {
    return lesen(pfad, std::string().max_size());
}

namespace {

// The whole regular file opened with the extra `flags`; absent as described at `lesen`.
std::optional<std::string> lesenMit(const std::string& pfad, std::size_t hoechstens, int flags) {
    // Opening does not wait (a FIFO without a writer would block here); only a regular file is
    // read, so a FIFO or a device in place of a one-value file cannot hang or flood the reader.
    const Deskriptor fd(::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > hoechstens)
        return std::nullopt;
    std::string inhalt;
    char puffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), puffer, sizeof puffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // A file that grew past the bound while being read is too large as well.
        if (static_cast<std::size_t>(n) > hoechstens - inhalt.size()) return std::nullopt;
        inhalt.append(puffer, static_cast<std::size_t>(n));
    }
    return inhalt;
}

} // namespace

std::optional<std::string> lesen(const std::string& pfad, std::size_t hoechstens) {
    return lesenMit(pfad, hoechstens, 0);
}

std::optional<std::string> lesenOhneVerweis(const std::string& pfad, std::size_t hoechstens) {
    return lesenMit(pfad, hoechstens, O_NOFOLLOW);
}

bool rechteSetzen(const std::string& pfad, mode_t rechte) {
    const Deskriptor fd(::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st;
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::fchmod(fd.get(), rechte) == 0;
}

std::optional<std::string> ende(const std::string& pfad, std::size_t hoechstens) {
    const Deskriptor fd(::open(pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto groesse = static_cast<std::uintmax_t>(st.st_size);
    const off_t ab = groesse > hoechstens ? static_cast<off_t>(groesse - hoechstens) : 0;
    std::string inhalt;
    char puffer[65536];
    while (inhalt.size() < hoechstens) {
        const std::size_t wunsch = std::min(sizeof puffer, hoechstens - inhalt.size());
        ssize_t n = ::pread(fd.get(), puffer, wunsch, ab + static_cast<off_t>(inhalt.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        inhalt.append(puffer, static_cast<std::size_t>(n));
    }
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

Eintrag eintrag(const std::string& pfad) {
    struct stat st;
    if (pfad.empty() || ::lstat(pfad.c_str(), &st) != 0) return Eintrag::keiner;
    if (S_ISLNK(st.st_mode)) return Eintrag::link;
    if (S_ISDIR(st.st_mode)) return Eintrag::ordner;
    if (S_ISREG(st.st_mode)) return Eintrag::datei;
    return Eintrag::anderes;
}

void entferne(const std::string& pfad) {
    struct stat st;
    if (::lstat(pfad.c_str(), &st) != 0) throw EntfernFehler(errno, pfad);
    if (S_ISDIR(st.st_mode)) throw EntfernFehler(EISDIR, pfad);
    if (::unlink(pfad.c_str()) != 0) throw EntfernFehler(errno, pfad);
}

namespace {

struct OrdnerSchliessen {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Removes everything inside the folder open at `fd` (named `pfad` in errors); `fd` ends with it.
// Each entry is looked at without following it; a sub-folder is opened relative to its parent
// with O_NOFOLLOW, so a link swapped in meanwhile is refused instead of entered.
void leeren(Deskriptor fd, const std::string& pfad, const std::string& zuletzt = "") {
    std::unique_ptr<DIR, OrdnerSchliessen> ordner(::fdopendir(fd.get()));
    if (!ordner) throw EntfernFehler(errno, pfad);
    fd.release(); // the folder stream owns it now
    std::vector<std::string> namen;
    errno = 0;
    while (const dirent* e = ::readdir(ordner.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") namen.push_back(name);
    }
    if (errno != 0) throw EntfernFehler(errno, pfad);
    const auto letzter = std::find(namen.begin(), namen.end(), zuletzt);
    if (letzter != namen.end()) std::rotate(letzter, letzter + 1, namen.end());

    const int basis = ::dirfd(ordner.get());
    for (const auto& name : namen) {
        const std::string voll = verbinde(pfad, name);
        struct stat st;
        if (::fstatat(basis, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw EntfernFehler(errno, voll);
        }
        if (S_ISDIR(st.st_mode)) {
            Deskriptor kind(
                ::openat(basis, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!kind) throw EntfernFehler(errno, voll);
            leeren(std::move(kind), voll);
            if (::unlinkat(basis, name.c_str(), AT_REMOVEDIR) != 0)
                throw EntfernFehler(errno, voll);
        } else if (::unlinkat(basis, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw EntfernFehler(errno, voll);
        }
    }
}

} // namespace

void ordnerAnlegen(const std::string& pfad, std::optional<mode_t> rechte) {
    constexpr mode_t elternRechte = 0755;
    const std::string eltern = ordnerVon(pfad);
    if (eltern != pfad && !istOrdner(eltern)) ordnerAnlegen(eltern, std::nullopt);
    if (::mkdir(pfad.c_str(), rechte.value_or(elternRechte)) != 0 && errno != EEXIST)
        throw AnlegFehler(errno, pfad);
    if (!istOrdner(pfad)) throw AnlegFehler(ENOTDIR, pfad);
    // The creation mask may have narrowed the permissions.
    if (rechte && ::chmod(pfad.c_str(), *rechte) != 0) throw AnlegFehler(errno, pfad);
}

void entferneOrdner(const std::string& pfad, const std::string& zuletzt) {
    const std::string sauber = standardisiert(pfad);
    const std::string name = nameVon(sauber);
    if (name.empty() || name == "." || name == "..") throw EntfernFehler(EINVAL, pfad);

    const Deskriptor obenFd(::open(ordnerVon(sauber).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!obenFd) throw EntfernFehler(errno, pfad);
    const int oben = obenFd.get();

    // A link is refused with ELOOP on every system (Linux answers the open below with ENOTDIR);
    // O_NOFOLLOW still refuses one swapped in between the two calls.
    struct stat st;
    if (::fstatat(oben, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw EntfernFehler(errno, pfad);
    if (S_ISLNK(st.st_mode)) throw EntfernFehler(ELOOP, pfad);
    Deskriptor fd(::openat(oben, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw EntfernFehler(errno, pfad);
    leeren(std::move(fd), pfad, zuletzt);
    if (::unlinkat(oben, name.c_str(), AT_REMOVEDIR) != 0) throw EntfernFehler(errno, pfad);
}

void leereOrdner(const std::string& pfad, const std::string& zuletzt) {
    Deskriptor fd(::open(pfad.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw EntfernFehler(errno, pfad);
    leeren(std::move(fd), pfad, zuletzt);
}

namespace {

// Write permission for the group or for others.
constexpr mode_t fremdesSchreiben = S_IWGRP | S_IWOTH;
// How many symbolic links the walk of `besitz` follows; past them the path leads nowhere.
constexpr int hoechstensVerweiseImBesitz = 40;

// A walk along a path from "/", one entry at a time: "." is skipped, ".." goes up from the real
// folder reached so far (what is walked holds no link), and a symbolic link can be replaced by
// its target. A relative path is taken against the current working folder.
class Gang {
  public:
    // `ok` is false when the path is relative and the current folder cannot be had.
    Gang(const std::string& pfad, bool& ok) {
        voranstellen(pfad);
        ok = true;
        if (pfad.empty() || pfad.front() != '/') {
            std::error_code fehler;
            const auto hier = std::filesystem::current_path(fehler);
            ok = !fehler;
            if (ok) voranstellen(hier.string());
        }
    }
    // The path of the next entry inside the folder walked so far; absent at the end.
    std::optional<std::string> naechster() {
        while (!rest_.empty()) {
            std::string teil = std::move(rest_.front());
            rest_.pop_front();
            if (teil == ".") continue;
            if (teil == "..") {
                aktuell_ = ordnerVon(aktuell_);
                continue;
            }
            return verbinde(aktuell_, teil);
        }
        return std::nullopt;
    }
    // Goes on at the target of the symbolic link `eintrag` instead of it; false (nothing
    // changed) when the link cannot be read.
    bool verweisFolgen(const std::string& eintrag) {
        std::string ziel(PATH_MAX, '\0');
        const ssize_t n = ::readlink(eintrag.c_str(), ziel.data(), ziel.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= ziel.size()) return false;
        ziel.resize(static_cast<std::size_t>(n));
        if (ziel.front() == '/') aktuell_ = "/";
        voranstellen(ziel);
        return true;
    }
    // Takes the entry as the folder walked so far.
    void betreten(std::string eintrag) { aktuell_ = std::move(eintrag); }
    // The folder walked so far.
    const std::string& aktuell() const { return aktuell_; }

  private:
    void voranstellen(const std::string& p) {
        const auto teile = Text::teilen(p, "/");
        rest_.insert(rest_.begin(), teile.begin(), teile.end());
    }
    std::deque<std::string> rest_;
    std::string aktuell_ = "/";
};

// True when only `benutzer` (or root) can change what the folder holds.
bool sichererOrdner(const struct stat& st, uid_t benutzer) {
    if (st.st_uid != benutzer && st.st_uid != 0) return false;
    return (st.st_mode & fremdesSchreiben) == 0 || (st.st_mode & S_ISVTX) != 0;
}

} // namespace

BesitzBefund besitz(const std::string& pfad, uid_t benutzer) {
    const auto fremd = [](std::string stelle) { return BesitzBefund{Besitz::fremd, stelle}; };
    bool ok;
    Gang gang(pfad, ok);
    if (!ok) return fremd(pfad);
    int verweise = 0;
    while (const auto kandidat = gang.naechster()) {
        // The folder looked into: whoever may write it may swap what comes next.
        struct stat st;
        if (::lstat(gang.aktuell().c_str(), &st) != 0 || !sichererOrdner(st, benutzer))
            return fremd(gang.aktuell());
        if (::lstat(kandidat->c_str(), &st) != 0) {
            // Missing from here on: the set-up makes the rest itself. Below a file nothing can
            // be made; that is left to the step that tries.
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return fremd(*kandidat);
        }
        if (S_ISLNK(st.st_mode)) {
            // A link can be changed by its owner (in a sticky folder) and by whoever may write
            // its folder, which was looked at above.
            if (st.st_uid != benutzer && st.st_uid != 0) return fremd(*kandidat);
            // A loop leads nowhere; whatever uses the path fails there on its own.
            if (++verweise > hoechstensVerweiseImBesitz) return {};
            if (!gang.verweisFolgen(*kandidat)) return fremd(*kandidat);
            continue;
        }
        gang.betreten(*kandidat);
    }
    // The end of the way: the folder itself.
    struct stat st;
    if (::lstat(gang.aktuell().c_str(), &st) != 0) return fremd(gang.aktuell());
    if (st.st_uid != benutzer) return fremd(gang.aktuell());
    if (S_ISDIR(st.st_mode) && (st.st_mode & fremdesSchreiben) != 0) return {Besitz::offen, ""};
    return {};
}

bool ordnerRechteSetzen(const std::string& pfad, mode_t rechte, uid_t benutzer) {
    const Deskriptor fd(::open(pfad.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    if (st.st_uid != benutzer) {
        errno = EPERM;
        return false;
    }
    return ::fchmod(fd.get(), rechte) == 0;
}

std::string standardisiert(const std::string& pfad) {
    if (pfad.empty()) return pfad;
    const bool absolut = pfad.front() == '/';
    std::vector<std::string> teile;
    for (auto& teil : Text::teilen(pfad, "/")) {
        if (teil == ".") {
        } else if (teil == "..") {
            if (!teile.empty() && teile.back() != "..")
                teile.pop_back();
            else if (!absolut)
                teile.push_back(std::move(teil));
        } else {
            teile.push_back(std::move(teil));
        }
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
    // Without the current folder a relative path is taken from "/".
    bool egal;
    Gang gang(pfad, egal);
    int verweise = 0;
    while (const auto kandidat = gang.naechster()) {
        struct stat st;
        if (verweise < hoechstensVerweise && ::lstat(kandidat->c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode) && gang.verweisFolgen(*kandidat)) {
            ++verweise;
            continue;
        }
        gang.betreten(*kandidat);
    }
    return gang.aktuell();
}

std::string verbinde(const std::string& ordner, const std::string& name) {
    if (ordner.empty()) return name;
    if (ordner.back() == '/') return ordner + name;
    return ordner + "/" + name;
}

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

namespace {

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

namespace {

// How every temporary file name for the file `name` begins: "." and the 16 hexadecimal digits
// that stand for the name, then ".".
std::string temporaerAnfang(const std::string& name) {
    char kennung[17];
    std::snprintf(kennung, sizeof kennung, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
    return std::string(".") + kennung + ".";
}

} // namespace

std::string temporaerName(const std::string& pfad) {
    const auto strich = pfad.rfind('/');
    const std::string vorn = strich == std::string::npos ? "" : pfad.substr(0, strich + 1);
    return vorn + temporaerAnfang(nameVon(pfad)) + std::to_string(::getpid()) + ".neu";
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
    Deskriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         rechte ? *rechte : rechteNachMaske));
    if (!fd) scheitern(errno, Schritt::anlegen);

    // The descriptor is closed before the temporary file goes.
    auto aufgeben = [&](int nummer, Schritt schritt) {
        fd.zuruecksetzen();
        ::unlink(temp.c_str());
        scheitern(nummer, schritt);
    };
    // The creation mask may have narrowed the given permissions.
    if (rechte && ::fchmod(fd.get(), *rechte) != 0) aufgeben(errno, Schritt::anlegen);
    std::size_t geschrieben = 0;
    while (geschrieben < daten.size()) {
        const ssize_t n = ::write(fd.get(), daten.data() + geschrieben, daten.size() - geschrieben);
        if (n < 0) {
            if (errno == EINTR) continue;
            aufgeben(errno, Schritt::anlegen);
        }
        geschrieben += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) aufgeben(errno, Schritt::anlegen);
    // After a successful fsync an interrupted close has still released the descriptor.
    if (::close(fd.release()) != 0 && errno != EINTR) aufgeben(errno, Schritt::anlegen);

    if (::rename(temp.c_str(), pfad.c_str()) != 0) aufgeben(errno, Schritt::ersetzen);

    // Make the new name durable as well; a folder that cannot be synced changes nothing.
    const Deskriptor ordner(::open(ordnerVon(pfad).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (ordner) ::fsync(ordner.get());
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

void verwaisteEntfernen(const std::string& pfad) {
    const std::string name = nameVon(pfad);
    if (name.empty()) return;
    const auto strich = pfad.rfind('/');
    const std::string ordner = strich == std::string::npos ? "." : pfad.substr(0, strich + 1);
    const std::string anfang = temporaerAnfang(name);
    const std::string ende = ".neu";
    std::error_code fehler;
    for (std::filesystem::directory_iterator it(ordner, fehler), aus; !fehler && it != aus;
         it.increment(fehler)) {
        const std::string eintrag = it->path().filename().string();
        if (eintrag.size() <= anfang.size() + ende.size() || eintrag.rfind(anfang, 0) != 0 ||
            eintrag.compare(eintrag.size() - ende.size(), ende.size(), ende) != 0)
            continue;
        const std::string ziffern =
            eintrag.substr(anfang.size(), eintrag.size() - anfang.size() - ende.size());
        if (ziffern.size() > 9 || ziffern.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(ziffern));
        if (pid < 1 || pid == ::getpid()) continue;
        // Only a writer that is certainly gone: a living process (or one we may not probe)
        // may still be writing.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlink(it->path().c_str());
    }
}

} // namespace Dateien
