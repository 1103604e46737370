#include "menubar/leiste.h"

#include "cli/meldungen.h"
#include "lifecycle/einrichten.h"
#include "lifecycle/entfernen.h"
#include "location/kopplung.h"
#include "menubar/koppel_fenster.h"
#include "menubar/menue.h"
#include "menubar/symbole.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>
#include <unistd.h>
#include <variant>

// ---- Arbeit ----

Arbeit::Arbeit() : faden_([this] { laufen(); }) {}

Arbeit::~Arbeit() {
    {
        std::lock_guard<std::mutex> l(sperre_);
        ende_ = true;
        warteschlange_.clear();
    }
    signal_.notify_all();
    faden_.join();
}

void Arbeit::einreihen(std::function<void()> aufgabe) {
    {
        std::lock_guard<std::mutex> l(sperre_);
        warteschlange_.push_back(std::move(aufgabe));
    }
    signal_.notify_one();
}

void Arbeit::laufen() {
    for (;;) {
        std::function<void()> aufgabe;
        {
            std::unique_lock<std::mutex> l(sperre_);
            signal_.wait(l, [this] { return ende_ || !warteschlange_.empty(); });
            if (ende_) return;
            aufgabe = std::move(warteschlange_.front());
            warteschlange_.pop_front();
        }
        aufgabe();
    }
}

// ---- Leiste ----

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// How long a second instance waits for the running one to take its show-window request.
constexpr int fensterAnfrageMs = 2000;
// How long the running instance waits for a connection's request, and how many connections
// it reads at once.
constexpr int anfrageFristMs = 250;
constexpr std::size_t anfragenHoechstens = 8;

// A menu title with "&" doubled, so that it shows as written and makes no mnemonic.
QString menuTitel(const std::string& titel) {
    return qs(titel).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

Leiste::Dienste Leiste::echteDienste() {
    Dienste d;
    d.stand = [](const Ort& ort, double zeit) { return Dienst::stand(ort, zeit); };
    d.neuStarten = [](const Ort& ort) { return Dienst::neuStarten(ort); };
    d.einrichten = [](const Ort& ort) { Dienst::einrichten(ort, false, false, false); };
    d.entfernen = [](const Ort& ort) { Dienst::entfernen(ort, false); };
    return d;
}

Leiste::Leiste(Ort ort, bool fensterBeimStart, Dienste dienste)
    : ort_(std::move(ort)), fensterBeimStart_(fensterBeimStart), dienste_(std::move(dienste)),
      menue_(std::make_unique<QMenu>()), stand_(Menue::anfangsStand()) {
    modell_.leiste = this;
}

Leiste::~Leiste() {
    // The status item goes before its menu and the window before its model; the work thread
    // ends with its running task (the queued ones are dropped) when the fields are destroyed,
    // before this object's base.
    item_.reset();
    fenster_.reset();
}

QIcon Leiste::symbol(bool laeuft) {
    // The panel's text colour: the desktop's palette for window text (the status area shares
    // the desktop's theme).
    const QColor farbe = QGuiApplication::palette().color(QPalette::WindowText);
    return Symbole::maske(laeuft ? Symbole::telefonWellen : Symbole::telefonDurchgestrichen, farbe);
}

Menue::Punkt Leiste::punktAus(const QAction& aktion) {
    Menue::Punkt p;
    if (aktion.isSeparator()) {
        p.trenner = true;
        return p;
    }
    p.titel = aktion.text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
    p.aktion = static_cast<Menue::Aktion>(aktion.data().toInt());
    p.aktiv = aktion.isEnabled();
    if (!aktion.shortcut().isEmpty()) {
        const int taste = aktion.shortcut()[0].key();
        if (taste >= Qt::Key_A && taste <= Qt::Key_Z) p.taste = char('a' + (taste - Qt::Key_A));
    }
    return p;
}

std::vector<Menue::Punkt> Leiste::punkteAus(const QMenu& menue) {
    std::vector<Menue::Punkt> p;
    for (const QAction* a : menue.actions())
        if (a->isVisible()) p.push_back(punktAus(*a));
    return p;
}

void Leiste::baueMenue(QMenu* ziel) {
    QMenu* menue = ziel ? ziel : menue_.get();
    const auto plaetze = Menue::plaetze(stand_, beschaeftigt_);
    // The items are made once; afterwards only their texts, enabling and visibility change, so
    // a menu that is open stays open and shows the new state.
    if (std::size_t(menue->actions().size()) != plaetze.size()) {
        menue->clear();
        for (const auto& platz : plaetze) {
            if (platz && platz->trenner) {
                menue->addSeparator();
                continue;
            }
            QAction* a = menue->addAction(QString());
            a->setShortcutVisibleInContextMenu(true);
            connect(a, &QAction::triggered, this, [this, a] {
                switch (static_cast<Menue::Aktion>(a->data().toInt())) {
                case Menue::Aktion::keine:
                    break;
                case Menue::Aktion::fensterZeigen:
                    fensterZeigen();
                    break;
                case Menue::Aktion::linkKopieren:
                    linkKopieren();
                    break;
                case Menue::Aktion::neuStarten:
                    neuStarten();
                    break;
                case Menue::Aktion::einrichten:
                    einrichten();
                    break;
                case Menue::Aktion::entfernen:
                    entfernen();
                    break;
                case Menue::Aktion::beenden:
                    beenden();
                    break;
                }
            });
        }
    }
    const auto aktionen = menue->actions();
    for (std::size_t i = 0; i < plaetze.size(); ++i) {
        QAction* a = aktionen[qsizetype(i)];
        const auto& p = plaetze[i];
        if (a->isSeparator()) continue;
        if (!p) {
            if (a->isVisible()) a->setVisible(false);
            continue;
        }
        // Shown first: showing an action enables it again.
        if (!a->isVisible()) a->setVisible(true);
        const QString titel = menuTitel(p->titel);
        if (a->text() != titel) a->setText(titel);
        if (a->data().toInt() != static_cast<int>(p->aktion))
            a->setData(static_cast<int>(p->aktion));
        if (a->isEnabled() != p->aktiv) a->setEnabled(p->aktiv);
        const QKeySequence taste =
            p->taste ? QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_A + (p->taste - 'a')))
                     : QKeySequence();
        if (a->shortcut() != taste) a->setShortcut(taste);
    }
}

void Leiste::aufHaupt(std::function<void(Leiste&)> f) {
    // Called on the work thread, which this object's destruction waits for: `this` is alive
    // here, and the queued call does nothing once it is gone.
    QPointer<Leiste> schwach(this);
    QMetaObject::invokeMethod(
        this,
        [schwach, f = std::move(f)] {
            if (schwach) f(*schwach);
        },
        Qt::QueuedConnection);
}

void Leiste::aktualisieren(std::function<void()> danach) {
    arbeit_.einreihen([this, ort = ort_, probe = dienste_.stand, danach = std::move(danach)] {
        const Dienst::Stand neu = probe(ort, probeZeit);
        aufHaupt([neu, danach](Leiste& l) {
            l.anwenden(neu);
            if (danach) danach();
        });
    });
}

void Leiste::anwenden(const Dienst::Stand& neu) {
    stand_ = neu;
    if (item_) {
        const bool laeuft = neu.pid.has_value() && neu.antwortet;
        if (laeuft != symbolLaeuft_) {
            item_->setIcon(symbol(laeuft));
            symbolLaeuft_ = laeuft;
        }
    }
    baueMenue();
    modell_.uebernehmen(neu);
}

void Leiste::imHintergrund(const std::string& titel, std::function<void(const Ort&)> aufgabe) {
    if (beschaeftigt_) return;
    beschaeftigt_ = true;
    baueMenue();
    modell_.logErsetzen({titel + " …"});
    arbeit_.einreihen([this, ort = ort_, aufgabe = std::move(aufgabe)] {
        const Ausgabe::Senke alt = Ausgabe::senke;
        Ausgabe::senke = [this](const std::string& zeile) {
            aufHaupt([zeile](Leiste& l) { l.modell_.logAnhaengen(zeile); });
        };
        try {
            aufgabe(ort);
        } catch (const std::exception& e) {
            Ausgabe::senke("FEHLER " + std::string(e.what()));
        }
        Ausgabe::senke = alt;
        aufHaupt([](Leiste& l) {
            l.beschaeftigt_ = false;
            l.aktualisieren();
        });
    });
}

void Leiste::fensterZeigen() {
    if (!fenster_) {
        fenster_ = std::make_unique<KoppelFenster>(modell_);
        if (const QScreen* schirm = QGuiApplication::primaryScreen()) {
            QRect r = fenster_->frameGeometry();
            r.moveCenter(schirm->availableGeometry().center());
            fenster_->move(r.topLeft());
        }
    }
    fenster_->show();
    fenster_->raise();
    fenster_->activateWindow();
    // An open question stays in front of the window it is asked for.
    frageNachVorn();
    emit fensterGezeigt();
    aktualisieren();
}

void Leiste::linkKopieren() {
    if (!stand_.adresse || !stand_.token) return;
    QClipboard* ablage = QGuiApplication::clipboard();
    ablage->clear();
    ablage->setText(qs(Kopplung::link(*stand_.adresse, *stand_.token)));
    modell_.kopiert();
}

void Leiste::neuStarten() {
    imHintergrund(L("dienst.neu_starten"), [neu = dienste_.neuStarten](const Ort& ort) {
        Ausgabe::senke(L(neu(ort) ? "dienst.neu_gestartet_2" : "dienst.neu_starten_schlug_fehl"));
    });
}

void Leiste::einrichten() {
    fensterZeigen();
    imHintergrund(L("dienst.einrichten"), dienste_.einrichten);
}

std::unique_ptr<QMessageBox> Leiste::entfernenFrage() const {
    // A child of the pairing window while that is shown, so the window manager keeps it above
    // the window; modal to the whole application either way.
    QWidget* eltern = fenster_ && fenster_->isVisible() ? fenster_.get() : nullptr;
    auto frage = std::make_unique<QMessageBox>(eltern);
    frage->setWindowModality(Qt::ApplicationModal);
    frage->setIcon(QMessageBox::Warning);
    frage->setWindowTitle(QStringLiteral("Tovan-Dienst"));
    frage->setText(qs(L("dienst.tovan_dienst_entfernen_2")));
    frage->setInformativeText(qs(L("dienst.dienst_gestoppt_tailscale_weiterleit")));
    QPushButton* weg = frage->addButton(qs(L("dienst.entfernen_2")), QMessageBox::DestructiveRole);
    frage->addButton(qs(L("allgemein.abbrechen")), QMessageBox::RejectRole);
    frage->setDefaultButton(weg);
    return frage;
}

void Leiste::entfernen() {
    if (frage_) { // already asking
        frageNachVorn();
        return;
    }
    const auto frage = entfernenFrage();
    frage_ = frage.get();
    QTimer::singleShot(0, frage.get(), [this] { frageNachVorn(); });
    frage->exec();
    frage_ = nullptr;
    QAbstractButton* gewaehlt = frage->clickedButton();
    if (!gewaehlt || frage->buttonRole(gewaehlt) != QMessageBox::DestructiveRole) return;
    imHintergrund(L("dienst.entfernen_2"), dienste_.entfernen);
}

void Leiste::frageNachVorn() {
    if (!frage_ || !frage_->isVisible()) return;
    frage_->raise();
    frage_->activateWindow();
}

void Leiste::beenden() {
    QCoreApplication::quit();
}

void Leiste::abbauen() {
    if (timer_) timer_->stop();
    wache_.reset();
    anfragen_.clear();
    einzeln_.reset();
    if (item_) item_->hide();
    if (fenster_) fenster_->hide();
}

bool Leiste::einzelnPruefen() {
    std::string verworfen;
    const auto pfad = Einzeln::pfad(&verworfen);
    if (pfad && !verworfen.empty()) {
        const std::string ordner = pfad->substr(0, pfad->rfind('/'));
        Ausgabe::anDeskriptor(
            STDERR_FILENO,
            "Tovan-Dienst: " + L("dienst.socket_ordner_fremd", {kurz(verworfen), kurz(ordner)}) +
                "\n");
    }
    if (!pfad) return true;
    if (!ort_.istStandard()) {
        // Another installation's instance runs beside the default one and listens on a socket
        // of its own, so a request for the window reaches it as well.
        Einzeln::verwaisteNebenEntfernen();
        if (const auto neben = Einzeln::nebenPfad(::getpid())) {
            auto eigen = Einzeln::Server::starten(*neben, true);
            if (auto* server = std::get_if<std::unique_ptr<Einzeln::Server>>(&eigen))
                einzeln_ = std::move(*server);
        }
        return true;
    }
    auto ergebnis = Einzeln::Server::starten(*pfad);
    if (auto* server = std::get_if<std::unique_ptr<Einzeln::Server>>(&ergebnis)) {
        einzeln_ = std::move(*server);
        return true;
    }
    if (!std::holds_alternative<Einzeln::Belegt>(ergebnis)) return true;
    if (Einzeln::senden(*pfad, fensterAnfrageMs)) {
        // Where the system has the show-window notification, the running instances take it
        // from there; the socket's answer only said that one runs.
        Mitteilung::senden(Mitteilung::fenster);
        return false;
    }
    // An instance that takes connections but does not answer in time is ending or hangs: this
    // one takes the socket over and runs in its place.
    ergebnis = Einzeln::Server::starten(*pfad, true);
    if (auto* server = std::get_if<std::unique_ptr<Einzeln::Server>>(&ergebnis))
        einzeln_ = std::move(*server);
    return true;
}

void Leiste::einzelnHoeren() {
    // Where the system has distributed notifications, the request comes as one and every running
    // instance shows its window; the socket then only answers a sender that an instance runs.
    beobachter_ =
        Mitteilung::Beobachter::anmelden(Mitteilung::fenster, [this] { fensterZeigen(); });
    if (!einzeln_) return;
    wache_ = std::make_unique<QSocketNotifier>(einzeln_->deskriptor(), QSocketNotifier::Read);
    connect(wache_.get(), &QSocketNotifier::activated, this, [this] {
        auto anfrage = einzeln_->anfrageAnnehmen();
        if (!anfrage) return;
        if (anfragen_.size() >= anfragenHoechstens) return; // dropped: too many at once
        // Each connection is read as its bytes arrive, on the event loop; one that has not
        // sent its message within the limit is dropped.
        auto* wache = new QSocketNotifier(anfrage->deskriptor(), QSocketNotifier::Read, this);
        auto* frist = new QTimer(wache);
        frist->setSingleShot(true);
        Einzeln::Anfrage* schluessel = anfrage.get();
        anfragen_[schluessel] = std::move(anfrage);
        const auto fertig = [this, schluessel, wache] {
            wache->setEnabled(false);
            wache->deleteLater();
            anfragen_.erase(schluessel);
        };
        connect(wache, &QSocketNotifier::activated, this, [this, schluessel, fertig] {
            const auto it = anfragen_.find(schluessel);
            if (it == anfragen_.end()) return;
            const auto stand = it->second->lesen();
            if (stand == Einzeln::Anfrage::Stand::weiter) return;
            fertig();
            if (stand == Einzeln::Anfrage::Stand::fenster && !beobachter_) fensterZeigen();
        });
        connect(frist, &QTimer::timeout, this, fertig);
        frist->start(anfrageFristMs);
    });
}

void Leiste::starten(std::chrono::milliseconds takt) {
    if (!einzelnPruefen()) {
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        return;
    }
    Ausgabe::ohneQR = true;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        item_ = std::make_unique<QSystemTrayIcon>(symbol(true));
        symbolLaeuft_ = true;
        item_->setToolTip(QStringLiteral("Tovan-Dienst"));
        item_->setContextMenu(menue_.get());
        connect(item_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason grund) {
                    if (grund == QSystemTrayIcon::Trigger) menue_->popup(QCursor::pos());
                });
        item_->show();
    }
    connect(menue_.get(), &QMenu::aboutToShow, this, [this] { aktualisieren(); });
    baueMenue();
    einzelnHoeren();
    timer_ = new QTimer(this);
    timer_->setInterval(takt);
    connect(timer_, &QTimer::timeout, this, [this] { aktualisieren(); });
    timer_->start();
    // Without a status area the program would be invisible: the window stands in for it.
    if (!item_) fensterZeigen();
    aktualisieren([this] {
        if (fensterBeimStart_ || !stand_.eingerichtet) fensterZeigen();
    });
}
