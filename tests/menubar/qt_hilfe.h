// The Qt application the menu bar's tests run in (made once, kept for the process) and waiting
// with a running event loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <functional>

// The process's QApplication, made at the first call; on Qt's offscreen platform unless the
// environment chooses one, so no test window reaches a real display.
inline QApplication& qtAnwendung() {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "tovan_leiste_tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv); // kept until the process ends
    return *app;
}

// Runs the event loop until `bedingung` holds or `ms` milliseconds have passed; whether it
// holds.
inline bool warteBis(const std::function<bool()>& bedingung, int ms = 20000) {
    QElapsedTimer uhr;
    uhr.start();
    while (!bedingung()) {
        if (uhr.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds.
inline void laufen(int ms) {
    warteBis([] { return false; }, ms);
}
