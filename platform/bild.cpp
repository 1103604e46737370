#include "platform/bild.h"

#include <cerrno>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Bilder {

std::optional<std::string> png(const Bild& bild) {
    if (bild.breite <= 0 || bild.hoehe <= 0) return std::nullopt;
    const auto anzahl =
        static_cast<std::size_t>(bild.breite) * static_cast<std::size_t>(bild.hoehe);
    if (bild.grau.size() != anzahl) return std::nullopt;

    png_image kopf{};
    kopf.version = PNG_IMAGE_VERSION;
    kopf.width = static_cast<png_uint_32>(bild.breite);
    kopf.height = static_cast<png_uint_32>(bild.hoehe);
    kopf.format = PNG_FORMAT_GRAY;

    // The first call only measures, the second one writes.
    png_alloc_size_t laenge = 0;
    if (!png_image_write_to_memory(&kopf, nullptr, &laenge, 0, bild.grau.data(), bild.breite,
                                   nullptr) ||
        laenge == 0) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    std::string daten(laenge, '\0');
    if (!png_image_write_to_memory(&kopf, daten.data(), &laenge, 0, bild.grau.data(), bild.breite,
                                   nullptr)) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    png_image_free(&kopf);
    daten.resize(laenge);
    return daten;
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

[[noreturn]] void scheitern(int nummer, const std::string& pfad) {
    throw std::system_error(nummer, std::generic_category(), pfad);
}

} // namespace

std::string temporaerName(const std::string& pfad) {
    const auto strich = pfad.rfind('/');
    const std::string vorn = strich == std::string::npos ? "" : pfad.substr(0, strich + 1);
    return vorn + "." + nameVon(pfad) + "." + std::to_string(::getpid()) + ".neu";
}

void schreibeAtomar(const std::string& pfad, std::string_view daten, std::optional<mode_t> rechte) {
    if (pfad.empty()) scheitern(ENOENT, pfad);
    if (nameVon(pfad).empty()) scheitern(EISDIR, pfad);
    const std::string temp = temporaerName(pfad);

    // A leftover of an earlier run (a file or a planted link) goes first; unlink never
    // follows a link.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) scheitern(errno, pfad);

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          rechte ? *rechte : rechteNachMaske);
    if (fd < 0) scheitern(errno, pfad);

    auto aufgeben = [&](int nummer, bool offen) {
        if (offen) ::close(fd);
        ::unlink(temp.c_str());
        scheitern(nummer, pfad);
    };

    // The creation mask may have narrowed given permissions.
    if (rechte && ::fchmod(fd, *rechte) != 0) aufgeben(errno, true);

    std::size_t geschrieben = 0;
    while (geschrieben < daten.size()) {
        const ssize_t n = ::write(fd, daten.data() + geschrieben, daten.size() - geschrieben);
        if (n < 0) {
            if (errno == EINTR) continue;
            aufgeben(errno, true);
        }
        geschrieben += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) aufgeben(errno, true);
    if (::close(fd) != 0) aufgeben(errno, false);

    if (::rename(temp.c_str(), pfad.c_str()) != 0) aufgeben(errno, false);

    // Make the new name durable as well; a folder that cannot be synced changes nothing.
    const int ordner = ::open(ordnerVon(pfad).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ordner >= 0) {
        ::fsync(ordner);
        ::close(ordner);
    }
}

} // namespace Bilder
