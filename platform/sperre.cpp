/*
 * Prepares a folder only this user can reach and takes a non-blocking exclusive flock on a file
 * inside it, so processes of the same user can exclude one another. privaterOrdner creates the
 * folder, checks its type and owner, and narrows its permissions. versuchen opens or creates the
 * lock file without following links, checks it, then tries the lock once. The lock lasts as long
 * as the descriptor kept in Gehalten.
 */
#include "platform/sperre.h"

#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sperre {

namespace {

std::error_code systemFehler(int nummer) {
    return {nummer, std::generic_category()};
}

} // namespace

std::optional<std::error_code> privaterOrdner(const std::string& ordner) {
    struct stat st;
    // lstat reports a symbolic link as a link, so S_ISDIR below rejects it instead of following
    // it.
    if (::lstat(ordner.c_str(), &st) != 0) {
        if (errno != ENOENT) return systemFehler(errno);
        // The parents are ordinary folders of the home; only the last one is private.
        try {
            const std::string eltern = Dateien::ordnerVon(ordner);
            if (eltern != ordner) Dateien::ordnerAnlegen(eltern, std::nullopt);
        } catch (const Dateien::AnlegFehler& f) {
            return f.code();
        }
        // EEXIST is accepted because another process may create the folder between lstat and
        // mkdir; the second lstat then checks whatever is there.
        if (::mkdir(ordner.c_str(), 0700) != 0 && errno != EEXIST) return systemFehler(errno);
        if (::lstat(ordner.c_str(), &st) != 0) return systemFehler(errno);
    }
    if (!S_ISDIR(st.st_mode)) return systemFehler(ENOTDIR);
    if (st.st_uid != ::geteuid()) return systemFehler(EPERM);
    // Mode 0755 has 055 in the 077 bits and is narrowed to 0700; mode 0700 gives 0 and chmod is
    // skipped.
    if ((st.st_mode & 077) != 0 && ::chmod(ordner.c_str(), 0700) != 0) return systemFehler(errno);
    return std::nullopt;
}

std::optional<Gehalten> versuchen(const std::string& datei, std::error_code& fehler) {
    fehler.clear();
    // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps it from waiting when
    // something other than a regular file is in place, which fstat then refuses.
    Deskriptor fd(
        ::open(datei.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
        fehler = systemFehler(errno);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        fehler = systemFehler(EPERM);
        return std::nullopt;
    }
    // An interrupted flock is retried; EWOULDBLOCK is mapped to the portable errc so callers can
    // compare against one value.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        fehler = errno == EWOULDBLOCK
                     ? std::make_error_code(std::errc::resource_unavailable_try_again)
                     : systemFehler(errno);
        return std::nullopt;
    }
    return Gehalten{std::move(fd)};
}

} // namespace Sperre
