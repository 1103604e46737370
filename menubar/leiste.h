// The menu-bar application's owner: the status item with its menu, the pairing window and its
// model, the refresh timer and the work thread on which every state probe and every lifecycle
// operation runs one after another. All its fields belong to the main thread; results of the
// work thread come back to it as queued calls that do nothing once the object is gone.
#pragma once

#include "lifecycle/stand.h"
#include "location/ort.h"
#include "menubar/fenster_modell.h"
#include "menubar/menue.h"
#include "platform/einzeln.h"
#include "platform/mitteilung.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KoppelFenster;
class QAction;
class QIcon;
class QMenu;

class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;

// One thread that runs the tasks given to it one after another, in order. Its destruction
// waits for the running task and drops the ones still waiting.
class Arbeit {
  public:
    Arbeit();
    ~Arbeit();
    Arbeit(const Arbeit&) = delete;
    Arbeit& operator=(const Arbeit&) = delete;

    // Queues `aufgabe` behind the others.
    void einreihen(std::function<void()> aufgabe);

  private:
    void laufen();

    std::mutex sperre_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> warteschlange_;
    bool ende_ = false;
    std::thread faden_;
};

class Leiste : public QObject {
    Q_OBJECT

  public:
    // What the application does to the service: the state probe and the three lifecycle
    // operations. The real ones by default; tests put their own in.
    struct Dienste {
        std::function<Dienst::Stand(const Ort&, double zeit)> stand;
        std::function<bool(const Ort&)> neuStarten;
        std::function<void(const Ort&)> einrichten;
        std::function<void(const Ort&)> entfernen;
    };
    // The real operations (Dienst::stand, neuStarten, einrichten, entfernen).
    static Dienste echteDienste();

    // Time limit of the state probe of every refresh, in seconds, and the refresh interval.
    static constexpr double probeZeit = 1.5;
    static constexpr std::chrono::milliseconds taktStandard{10000};

    // An application for `ort`; shows the pairing window after the first refresh when
    // `fensterBeimStart`. Nothing is shown and nothing runs until `starten`.
    Leiste(Ort ort, bool fensterBeimStart, Dienste dienste = echteDienste());
    ~Leiste() override;

    // The start: output without terminal QR codes, the status item with its menu (or, where
    // the desktop has no status area, the pairing window at once), the refresh timer every
    // `takt`, and the first refresh, after which the window opens when asked for at start or
    // when the service is not set up.
    void starten(std::chrono::milliseconds takt = taktStandard);

    // Brings `ziel` (the status menu when null) up to the state and the busy flag: its items are
    // made at the first call, one for each place of the menu; later calls change their texts,
    // enabling and visibility in place.
    void baueMenue(QMenu* ziel = nullptr);

    // Probes the state on the work thread, then applies it here and runs `danach`.
    void aktualisieren(std::function<void()> danach = {});

    // Applies a probed state: the status image, the menu and the model.
    void anwenden(const Dienst::Stand& neu);

    // Runs one lifecycle operation on the work thread with every output line going to the
    // window's log; ignored while one runs. The log starts with `titel` + " …".
    void imHintergrund(const std::string& titel, std::function<void(const Ort&)> aufgabe);

    // The menu's actions.
    void fensterZeigen();
    void linkKopieren();
    void neuStarten();
    void einrichten();
    void entfernen();
    void beenden();

    // The end of the application: the show-window socket is closed and removed, the status
    // item and the window are hidden. The work thread is left alone (the caller ends the
    // process without waiting for it).
    void abbauen();

    // The removal question (warning; the destructive button first, then cancel), not shown.
    std::unique_ptr<QMessageBox> entfernenFrage() const;

    // The status image: a phone with waves while the service runs and answers, else one
    // struck through; masks on a Mac, elsewhere drawn in the palette's window-text colour.
    static QIcon symbol(bool laeuft);

    // A menu item as data again: title (as shown), action, key equivalent and enabling.
    static Menue::Punkt punktAus(const QAction& aktion);
    // The shown items of `menue` as data, in order (hidden places left out).
    static std::vector<Menue::Punkt> punkteAus(const QMenu& menue);

    const Ort& ort() const { return ort_; }
    QMessageBox* frage() const { return frage_; }
    const Dienst::Stand& stand() const { return stand_; }
    bool beschaeftigt() const { return beschaeftigt_; }
    FensterModell& modell() { return modell_; }
    QMenu* menue() const { return menue_.get(); }
    KoppelFenster* fenster() const { return fenster_.get(); }
    QSystemTrayIcon* item() const { return item_.get(); }

  signals:
    // The pairing window has been shown (for the process-level tests' hook).
    void fensterGezeigt();

  private:
    // Raises and activates the open removal question, if one is open.
    void frageNachVorn();
    // Calls `f` on the main thread with this object, unless it is gone by then.
    void aufHaupt(std::function<void(Leiste&)> f);
    // Start-up, single instance: the default installation's instance becomes the user's
    // listening instance when none runs. False when another instance of the default
    // installation runs: that one has been asked for its window, and this one ends (when it
    // does not answer in time, this one takes its socket over). An instance for another
    // installation runs beside it and listens on a socket of its own; one without a safe
    // socket folder carries on without listening.
    bool einzelnPruefen();
    // Start-up, the show-window request of other processes: the distributed notification where
    // the system has it, else the listening socket watched on the event loop; each request shows
    // the window.
    void einzelnHoeren();

    const Ort ort_;
    const bool fensterBeimStart_;
    const Dienste dienste_;
    std::unique_ptr<Einzeln::Server> einzeln_; // the listening socket, when this instance has it
    std::unique_ptr<QSocketNotifier> wache_;   // watches it (goes before it)
    std::unique_ptr<Mitteilung::Beobachter> beobachter_; // the show-window notification's
    // Connections whose request is still being read, each watched by a notifier (a child of
    // this object) that removes it here when done.
    std::map<Einzeln::Anfrage*, std::unique_ptr<Einzeln::Anfrage>> anfragen_;
    std::unique_ptr<QSystemTrayIcon> item_;
    std::unique_ptr<QMenu> menue_;
    std::unique_ptr<KoppelFenster> fenster_;
    FensterModell modell_;
    QTimer* timer_ = nullptr;
    QPointer<QMessageBox> frage_; // the removal question while it is open
    Dienst::Stand stand_;
    bool beschaeftigt_ = false;
    bool symbolLaeuft_ = true; // the image the status item shows
    Arbeit arbeit_; // last: destroyed first, so no task outlives the fields it reports to
};
