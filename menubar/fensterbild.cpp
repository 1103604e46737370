#include "menubar/fensterbild.h"

#include "cli/meldungen.h"
#include "lifecycle/stand.h"
#include "menubar/koppel_fenster.h"
#include "menubar/leiste.h"
#include "menubar/menue.h"

#include <QAction>
#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fensterbild {

namespace {

// How long the event loop runs before the window is drawn.
constexpr std::chrono::milliseconds laufZeit{300};
// Permissions of the written file: the QR code carries the access token.
constexpr mode_t bildRechte = 0600;

// Writes `daten` to `pfad` directly (created, or an existing regular file replaced), with the
// permissions `bildRechte`; empty on success, else the system's error text. A symbolic link at
// the path is not followed, and nothing but a regular file is written to. A file left
// incomplete by a failed write is removed.
std::string schreibeDirekt(const std::string& pfad, const QByteArray& daten) {
    const int fd =
        ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, bildRechte);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int fehler = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::strerror(fehler);
    }
    int fehler = 0;
    if (::fchmod(fd, bildRechte) != 0 || ::ftruncate(fd, 0) != 0) fehler = errno;
    const char* p = daten.constData();
    std::size_t rest = std::size_t(daten.size());
    while (!fehler && rest > 0) {
        const ssize_t n = ::write(fd, p, rest);
        if (n < 0) {
            if (errno == EINTR) continue;
            fehler = errno;
            break;
        }
        p += n;
        rest -= std::size_t(n);
    }
    if (::close(fd) != 0 && !fehler) fehler = errno;
    if (!fehler) return {};
    ::unlink(pfad.c_str());
    return std::strerror(fehler);
}

} // namespace

bool dunkel() {
    const char* wert = std::getenv("TOVAN_DIENST_DUNKEL");
    return wert && std::strcmp(wert, "1") == 0;
}

std::int32_t machen(const Ort& ort, const std::string& nach) {
    Leiste leiste(ort, false);
    leiste.anwenden(Dienst::stand(ort, probeZeit));
    leiste.modell().logErsetzen({"Einrichten …", "  ok      Beispielzeile im Protokoll"});

    // The lines come from the menu itself, so they show what the menu really holds.
    QMenu menue;
    leiste.baueMenue(&menue);
    for (const Menue::Punkt& p : Leiste::punkteAus(menue))
        Ausgabe::senke(Menue::textZeile(p));

    KoppelFenster fenster(leiste.modell());
    fenster.setPalette(KoppelFenster::palette(dunkel()));
    fenster.setAttribute(Qt::WA_DontShowOnScreen);
    fenster.show();
    // The event loop runs for a moment, so everything pending (layout, fonts, images) is done.
    QEventLoop schleife;
    QTimer::singleShot(laufZeit, &schleife, &QEventLoop::quit);
    schleife.exec();
    const QPixmap bild = fenster.grab();
    if (bild.isNull()) return 1;
    QByteArray png;
    QBuffer puffer(&png);
    if (!puffer.open(QIODevice::WriteOnly) || !bild.save(&puffer, "PNG") || png.isEmpty()) return 1;

    if (const std::string fehler = schreibeDirekt(nach, png); !fehler.empty()) {
        Ausgabe::senke("FEHLER " + nach + ": " + fehler);
        return 1;
    }
    Ausgabe::senke("Fensterbild: " + nach + " (" + std::to_string(fenster.width()) + "×" +
                   std::to_string(fenster.height()) + ")");
    return 0;
}

} // namespace Fensterbild
