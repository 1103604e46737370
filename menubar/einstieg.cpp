#include "menubar/einstieg.h"

#include "cli/meldungen.h"
#include "menubar/fensterbild.h"
#include "menubar/leiste.h"
#include "menubar/qt_sprache.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Test setting: the refresh interval in milliseconds instead of ten seconds (for the
// memory and time measurements of many refreshes).
constexpr const char* taktVariable = "TOVAN_DIENST_TAKT_MS";
// Test setting: when set to "1", a line "Tovan-Dienst: Fenster gezeigt" on standard error each
// time the pairing window is shown.
constexpr const char* meldenVariable = "TOVAN_DIENST_FENSTER_MELDEN";

// The pipe the SIGTERM handler writes to; the main loop reads it and quits.
int endeRohr[2] = {-1, -1};

extern "C" void beiSigterm(int) {
    const int alt = errno;
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(endeRohr[1], &b, 1);
    errno = alt;
}

std::chrono::milliseconds takt() {
    const char* wert = std::getenv(taktVariable);
    if (!wert || !*wert) return Leiste::taktStandard;
    char* ende = nullptr;
    const long ms = std::strtol(wert, &ende, 10);
    if (*ende || ms <= 0) return Leiste::taktStandard;
    return std::chrono::milliseconds(ms);
}

// The snapshot is drawn offscreen and needs no display: Qt's offscreen platform, unless the
// environment names one, so that a display that is named but does not answer changes nothing.
// A Mac always has its own platform.
void plattformWaehlen() {
#ifndef __APPLE__
    if (std::getenv("QT_QPA_PLATFORM")) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
}

// The snapshot's output is its menu lines and its result line: Qt's own notes and warnings
// (a missing runtime folder, fonts) are not shown; its critical and fatal messages are.
void qtMeldung(QtMsgType art, const QMessageLogContext&, const QString& text) {
    if (art != QtCriticalMsg && art != QtFatalMsg) return;
    const QByteArray zeile = text.toLocal8Bit() + '\n';
    Ausgabe::anDeskriptor(STDERR_FILENO, std::string_view(zeile.constData(), zeile.size()));
}

} // namespace

extern "C" int tovan_leiste_starten(const Ort* ort, bool fensterBeimStart, int* argc, char** argv) {
    QApplication app(*argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovan-Dienst"));
    QApplication::setQuitOnLastWindowClosed(false);
    QtSprache::laden(QtSprache::sprache());

    // SIGTERM ends the event loop, so the application quits as from its menu.
    std::unique_ptr<QSocketNotifier> ende;
    if (::pipe2(endeRohr, O_CLOEXEC | O_NONBLOCK) == 0) {
        ende = std::make_unique<QSocketNotifier>(endeRohr[0], QSocketNotifier::Read);
        QObject::connect(ende.get(), &QSocketNotifier::activated, &app, [] {
            char b[16];
            while (::read(endeRohr[0], b, sizeof b) > 0) {
            }
            QCoreApplication::quit();
        });
        struct sigaction sa {};
        sa.sa_handler = beiSigterm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
    }

    Leiste leiste(*ort, fensterBeimStart);
    if (const char* melden = std::getenv(meldenVariable); melden && std::string(melden) == "1")
        QObject::connect(&leiste, &Leiste::fensterGezeigt, [] {
            std::fputs("Tovan-Dienst: Fenster gezeigt\n", stderr);
            std::fflush(stderr);
        });
    leiste.starten(takt());
    const int status = app.exec();
    ::signal(SIGTERM, SIG_DFL);
    // Quit ends the process now, whatever runs on the work thread: the socket and the status
    // item go, then the process ends without waiting for the running operation (its child
    // processes end by their own time limits). Nothing needs saving; a set-up cut off here is
    // completed by the next one.
    leiste.abbauen();
    std::fflush(nullptr);
    std::_Exit(status);
}

extern "C" int tovan_fensterbild(const Ort* ort, const std::string* png) {
    plattformWaehlen();
    qInstallMessageHandler(qtMeldung);
    static int argc = 1;
    static char name[] = "Tovan-Dienst";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QtSprache::laden(QtSprache::sprache());
    return Fensterbild::machen(*ort, *png);
}
