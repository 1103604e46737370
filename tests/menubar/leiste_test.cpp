// The menu-bar application without a status area and without a service: the state probe and
// the lifecycle operations are stand-ins, so refreshes, background work, the busy menu and the
// removal question can be watched on the event loop.
#include "cli/meldungen.h"
#include "hilfe/sammler.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "menubar/koppel_fenster.h"
#include "menubar/leiste.h"
#include "menubar/menue.h"
#include "platform/einzeln.h"
#include "qt_hilfe.h"
#include "stand_hilfe.h"

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A gate a stand-in task waits at until the test opens it.
class Schranke {
  public:
    void warten() {
        std::unique_lock<std::mutex> l(sperre_);
        signal_.wait(l, [this] { return offen_; });
    }
    void oeffnen() {
        {
            std::lock_guard<std::mutex> l(sperre_);
            offen_ = true;
        }
        signal_.notify_all();
    }

  private:
    std::mutex sperre_;
    std::condition_variable signal_;
    bool offen_ = false;
};

// Stand-ins that count their calls; the probe answers with `antwort`.
struct Attrappen {
    std::mutex sperre;
    Dienst::Stand antwort = Menue::anfangsStand();
    std::atomic<int> proben{0}, neustarts{0}, einrichtungen{0}, entfernungen{0};
    bool neustartGelingt = true;

    Leiste::Dienste dienste() {
        Leiste::Dienste d;
        d.stand = [this](const Ort&, double) {
            ++proben;
            std::lock_guard<std::mutex> l(sperre);
            return antwort;
        };
        d.neuStarten = [this](const Ort&) {
            ++neustarts;
            return neustartGelingt;
        };
        d.einrichten = [this](const Ort&) { ++einrichtungen; };
        d.entfernen = [this](const Ort&) { ++entfernungen; };
        return d;
    }
};

std::vector<std::string> menueZeilen(const QMenu& menue) {
    std::vector<std::string> z;
    for (const Menue::Punkt& p : Leiste::punkteAus(menue))
        z.push_back(Menue::textZeile(p));
    return z;
}

std::vector<std::string> zeilen(const std::vector<Menue::Punkt>& punkte) {
    std::vector<std::string> z;
    for (const Menue::Punkt& p : punkte)
        z.push_back(Menue::textZeile(p));
    return z;
}

// The shown items of the menu as data again.
std::vector<Menue::Punkt> menuePunkte(const QMenu& menue) {
    return Leiste::punkteAus(menue);
}

QAction* aktionFuer(const QMenu& menue, Menue::Aktion aktion) {
    for (QAction* a : menue.actions())
        if (!a->isSeparator() && a->isVisible() &&
            static_cast<Menue::Aktion>(a->data().toInt()) == aktion)
            return a;
    return nullptr;
}

class LeisteTest : public ::testing::Test {
  protected:
    void SetUp() override { qtAnwendung(); }
    Attrappen a;
};

} // namespace

TEST_F(LeisteTest, MenueEntsprichtDenPunkten) {
    Leiste l(Ort(), false, a.dienste());
    l.baueMenue();
    EXPECT_EQ(menuePunkte(*l.menue()), Menue::punkte(Menue::anfangsStand(), false));
    QAction* qr = aktionFuer(*l.menue(), Menue::Aktion::fensterZeigen);
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_K));
    EXPECT_TRUE(qr->isShortcutVisibleInContextMenu());
}

TEST_F(LeisteTest, OffenesMenueWirdAnOrtUndStelleErneuert) {
    // An open menu keeps its items through every refresh: only texts, enabling and
    // visibility change, so it stays open and shows the new state.
    Leiste l(Ort(), false, a.dienste());
    l.baueMenue();
    const QList<QAction*> vorher = l.menue()->actions();
    l.menue()->popup(QPoint(10, 10));
    ASSERT_TRUE(warteBis([&] { return l.menue()->isVisible(); }));
    Dienst::Stand ohneToken = laufend();
    ohneToken.token.reset();
    const Dienst::Stand staende[] = {laufend(), Menue::anfangsStand(), ohneToken, laufend()};
    for (const Dienst::Stand& s : staende) {
        l.anwenden(s);
        laufen(30);
        EXPECT_EQ(l.menue()->actions(), vorher);
        EXPECT_TRUE(l.menue()->isVisible());
        EXPECT_EQ(menueZeilen(*l.menue()), zeilen(Menue::punkte(s, false)));
        EXPECT_EQ(menuePunkte(*l.menue()), Menue::punkte(s, false));
    }
    l.imHintergrund("Restart Service", [](const Ort&) {});
    EXPECT_EQ(l.menue()->actions(), vorher);
    EXPECT_EQ(menuePunkte(*l.menue()), Menue::punkte(laufend(), true));
    ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
    l.menue()->hide();
}

TEST_F(LeisteTest, MenueTitelMitKaufmannsUndBleibtWieGeschrieben) {
    Leiste l(Ort(), false, a.dienste());
    Dienst::Stand s = laufend();
    s.adresse = "https://a&b.example";
    l.anwenden(s);
    EXPECT_EQ(menuePunkte(*l.menue()), Menue::punkte(s, false));
}

TEST_F(LeisteTest, AktualisierenWendetDenGeprobtenStandAn) {
    a.antwort = laufend();
    Leiste l(Ort(), false, a.dienste());
    bool fertig = false;
    l.aktualisieren([&] { fertig = true; });
    EXPECT_EQ(l.stand(), Menue::anfangsStand()) << "applied on the main thread, later";
    ASSERT_TRUE(warteBis([&] { return fertig; }));
    EXPECT_EQ(l.stand(), laufend());
    EXPECT_EQ(l.modell().stand(), laufend());
    EXPECT_FALSE(l.modell().bild().isNull());
    EXPECT_EQ(menueZeilen(*l.menue()), (std::vector<std::string>{
                                           "  · Tovan-Dienst: running",
                                           "  · https://mac.tailnet.ts.net:8443",
                                           "  ────",
                                           "  • QR Code for Pairing  ⌘K",
                                           "  • Copy Pairing Link  ⌘C",
                                           "  ────",
                                           "  • Restart Service",
                                           "  • Remove Service…",
                                           "  ────",
                                           "  • Quit Tovan-Dienst  ⌘Q",
                                       }));
    EXPECT_EQ(a.proben, 1);
}

TEST_F(LeisteTest, ImHintergrundLeitetDieZeilenInsLogUndSperrt) {
    Sammler draussen;
    Leiste l(Ort(), false, a.dienste());
    Schranke schranke;
    std::atomic<int> zweite{0};
    l.imHintergrund("Set Up Service", [&](const Ort&) {
        Ausgabe::senke("eins");
        schranke.warten();
        Ausgabe::senke("zwei");
        Ausgabe::senke("drei");
    });
    EXPECT_TRUE(l.beschaeftigt());
    EXPECT_EQ(l.modell().log(), std::vector<std::string>{"Set Up Service …"});
    const auto punkte = menuePunkte(*l.menue());
    EXPECT_EQ(punkte, Menue::punkte(Menue::anfangsStand(), true));
    EXPECT_EQ(punkte.front().titel, L("dienst.tovan_dienst_arbeitet"));

    // A second request while busy is ignored: no task, no new log.
    l.imHintergrund("Restart Service", [&](const Ort&) { ++zweite; });
    l.einrichten();
    ASSERT_TRUE(warteBis([&] { return l.modell().log().size() == 2; }));
    EXPECT_EQ(l.modell().log(), (std::vector<std::string>{"Set Up Service …", "eins"}));

    schranke.oeffnen();
    ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
    EXPECT_EQ(l.modell().log(),
              (std::vector<std::string>{"Set Up Service …", "eins", "zwei", "drei"}));
    EXPECT_EQ(zweite, 0);
    EXPECT_EQ(a.einrichtungen, 0);
    EXPECT_TRUE(draussen.zeilen.empty()) << "nothing of the task reached the old sink";

    // The old sink is back, and the refresh after the operation rebuilds the menu.
    Ausgabe::senke("danach");
    EXPECT_EQ(draussen.zeilen, std::vector<std::string>{"danach"});
    ASSERT_TRUE(warteBis([&] { return a.proben >= 1; }));
    ASSERT_TRUE(
        warteBis([&] { return menuePunkte(*l.menue()) == Menue::punkte(l.stand(), false); }));
}

TEST_F(LeisteTest, NeuStartenMeldetSeinErgebnis) {
    struct Fall {
        bool gelingt;
        const char* zeile;
    } faelle[] = {{true, "dienst.neu_gestartet_2"}, {false, "dienst.neu_starten_schlug_fehl"}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.gelingt);
        a.neustartGelingt = f.gelingt;
        Leiste l(Ort(), false, a.dienste());
        l.neuStarten();
        ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
        EXPECT_EQ(l.modell().log(),
                  (std::vector<std::string>{L("dienst.neu_starten") + " …", L(f.zeile)}));
    }
    EXPECT_EQ(a.neustarts, 2);
}

TEST_F(LeisteTest, EinrichtenZeigtErstDasFenster) {
    Leiste l(Ort(), false, a.dienste());
    EXPECT_FALSE(l.fenster());
    l.einrichten();
    ASSERT_TRUE(l.fenster());
    EXPECT_TRUE(l.fenster()->isVisible());
    EXPECT_EQ(l.modell().log(), std::vector<std::string>{L("dienst.einrichten") + " …"});
    ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
    EXPECT_EQ(a.einrichtungen, 1);

    // Closed, the window is only hidden and comes back in its place.
    KoppelFenster* f = l.fenster();
    const QPoint ort = f->pos();
    f->close();
    EXPECT_FALSE(f->isVisible());
    l.fensterZeigen();
    EXPECT_EQ(l.fenster(), f);
    EXPECT_TRUE(f->isVisible());
    EXPECT_EQ(f->pos(), ort);
}

TEST_F(LeisteTest, EinrichtKnopfDesFenstersStartetDieEinrichtung) {
    Leiste l(Ort(), false, a.dienste());
    l.fensterZeigen();
    ASSERT_TRUE(l.fenster());
    l.fenster()->einrichtKnopf()->click();
    EXPECT_TRUE(l.beschaeftigt());
    ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
    EXPECT_EQ(a.einrichtungen, 1);
}

TEST_F(LeisteTest, EntfernenFragtZuerst) {
    struct Fall {
        const char* knopf;
        int entfernungen;
    } faelle[] = {{"allgemein.abbrechen", 0}, {"dienst.entfernen_2", 1}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.knopf);
        Attrappen at;
        at.antwort = laufend();
        Leiste l(Ort(), false, at.dienste());
        l.anwenden(laufend());
        bool gefunden = false;
        std::vector<std::string> knoepfe;
        // The question runs modally; a timer finds it among the top-level windows and answers.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* frage = qobject_cast<QMessageBox*>(w);
                if (!frage || !frage->isVisible()) continue;
                gefunden = true;
                EXPECT_EQ(frage->text().toStdString(), L("dienst.tovan_dienst_entfernen_2"));
                EXPECT_EQ(frage->icon(), QMessageBox::Warning);
                for (QAbstractButton* b : frage->buttons()) {
                    knoepfe.push_back(b->text().toStdString());
                    if (b->text().toStdString() == L(f.knopf)) b->click();
                }
            }
        });
        aktionFuer(*l.menue(), Menue::Aktion::entfernen)->trigger();
        ASSERT_TRUE(gefunden);
        EXPECT_EQ(knoepfe.size(), 2u);
        ASSERT_TRUE(warteBis([&] { return !l.beschaeftigt(); }));
        laufen(50);
        EXPECT_EQ(at.entfernungen, f.entfernungen);
        if (f.entfernungen) {
            ASSERT_FALSE(l.modell().log().empty());
            EXPECT_EQ(l.modell().log().front(), L("dienst.entfernen_2") + " …");
        } else {
            EXPECT_TRUE(l.modell().log().empty());
        }
    }
}

TEST_F(LeisteTest, EntfernenFrageBleibtVorDemFenster) {
    // Asked while the window is shown: a child of the window, modal to the application; a
    // show-window request while it is open brings the window up and the question in front.
    a.antwort = laufend();
    Leiste l(Ort(), false, a.dienste());
    l.anwenden(laufend());
    l.fensterZeigen();
    ASSERT_TRUE(l.fenster());
    bool geprueft = false;
    QTimer::singleShot(0, [&] {
        QMessageBox* frage = l.frage();
        ASSERT_TRUE(frage);
        EXPECT_EQ(frage->parentWidget(), l.fenster());
        EXPECT_EQ(frage->windowModality(), Qt::ApplicationModal);
        EXPECT_TRUE(warteBis([&] { return QApplication::activeWindow() == frage; }, 5000));
        l.fensterZeigen(); // the show-window request
        laufen(50);
        EXPECT_EQ(QApplication::activeWindow(), frage) << "the window took the front";
        EXPECT_EQ(QApplication::activeModalWidget(), frage);
        // A second removal request while it is open asks nothing more.
        l.entfernen();
        geprueft = true;
        for (QAbstractButton* b : frage->buttons())
            if (frage->buttonRole(b) == QMessageBox::RejectRole) b->click();
    });
    l.entfernen();
    EXPECT_TRUE(geprueft);
    EXPECT_FALSE(l.frage());
    EXPECT_EQ(a.entfernungen, 0);
}

TEST_F(LeisteTest, EntfernenFrageHatEinenZerstoerendenKnopfUndAbbrechen) {
    Leiste l(Ort(), false, a.dienste());
    const auto frage = l.entfernenFrage();
    const auto knoepfe = frage->buttons(); // in the platform's order
    ASSERT_EQ(knoepfe.size(), 2);
    std::map<QMessageBox::ButtonRole, std::string> rollen;
    for (QAbstractButton* b : knoepfe)
        rollen[frage->buttonRole(b)] = b->text().toStdString();
    EXPECT_EQ(rollen[QMessageBox::DestructiveRole], L("dienst.entfernen_2"));
    EXPECT_EQ(rollen[QMessageBox::RejectRole], L("allgemein.abbrechen"));
    EXPECT_EQ(frage->defaultButton()->text().toStdString(), L("dienst.entfernen_2"));
    EXPECT_EQ(frage->informativeText().toStdString(),
              L("dienst.dienst_gestoppt_tailscale_weiterleit"));
}

TEST_F(LeisteTest, LinkKopierenNurMitAdresseUndToken) {
    Leiste l(Ort(), false, a.dienste());
    QGuiApplication::clipboard()->setText("vorher");
    l.linkKopieren();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "vorher");
    EXPECT_FALSE(l.modell().kopiertHinweis());
    l.anwenden(laufend());
    l.linkKopieren();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "https://mac.tailnet.ts.net:8443/?t=GeheimerToken123");
    EXPECT_TRUE(l.modell().kopiertHinweis());
}

TEST_F(LeisteTest, StummeInstanzWirdUebernommen) {
    // Another process holds the socket but never answers (it is ending, or hangs): a start
    // for the default installation takes the socket over and runs as the instance.
    TempOrdner laufzeit{"laufzeit"};
    ::chmod(laufzeit.pfad().c_str(), 0700);
    UmgebungFuerTest u("XDG_RUNTIME_DIR", laufzeit.pfad());
    auto start = Einzeln::Server::starten(*Einzeln::pfad());
    auto* stumm = std::get_if<std::unique_ptr<Einzeln::Server>>(&start);
    ASSERT_TRUE(stumm);
    Leiste l(Ort(), false, a.dienste());
    l.starten();
    ASSERT_TRUE(l.fenster()) << "it runs (and shows its window: no status area here)";
    int gezeigt = 0;
    QObject::connect(&l, &Leiste::fensterGezeigt, [&] { ++gezeigt; });
    std::atomic<bool> genommen = false;
    std::thread anfrage([&] { genommen = Einzeln::fensterAnfordern(10000); });
    EXPECT_TRUE(warteBis([&] { return genommen.load(); }, 10000));
    anfrage.join();
    EXPECT_GE(gezeigt, 1);
    Ausgabe::ohneQR = false;
}

TEST_F(LeisteTest, StilleVerbindungenHaltenDieSchleifeNichtAuf) {
    // Connections that send nothing are read on the event loop as their bytes come: the loop
    // keeps turning, and a real request behind them is served.
    TempOrdner laufzeit{"laufzeit"};
    ::chmod(laufzeit.pfad().c_str(), 0700);
    UmgebungFuerTest u("XDG_RUNTIME_DIR", laufzeit.pfad());
    Leiste l(Ort(), false, a.dienste());
    l.starten();
    std::vector<int> stille;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un adr{};
        adr.sun_family = AF_UNIX;
        const std::string pfad = *Einzeln::pfad();
        std::memcpy(adr.sun_path, pfad.c_str(), pfad.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr), 0);
        stille.push_back(fd);
    }
    std::atomic<bool> genommen = false;
    std::thread anfrage([&] { genommen = Einzeln::fensterAnfordern(10000); });
    // The longest gap between two turns of the loop while the connections are read.
    QElapsedTimer uhr;
    uhr.start();
    qint64 zuletzt = 0, groesste = 0;
    while (uhr.elapsed() < 1500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        groesste = std::max(groesste, uhr.elapsed() - zuletzt);
        zuletzt = uhr.elapsed();
    }
    anfrage.join();
    EXPECT_TRUE(genommen);
    EXPECT_LT(groesste, 200) << "the loop stood still for " << groesste << " ms";
    for (const int fd : stille)
        ::close(fd);
    Ausgabe::ohneQR = false;
}

TEST_F(LeisteTest, JedeInstanzZeigtIhrFensterAufAnfrage) {
    // An instance for another installation, started first, and one for the default one: the
    // default one still becomes the single instance, and a request for the window (as a
    // set-up in a terminal sends it) reaches both.
    TempOrdner laufzeit{"laufzeit"};
    ::chmod(laufzeit.pfad().c_str(), 0700);
    UmgebungFuerTest u("XDG_RUNTIME_DIR", laufzeit.pfad());
    Ort andererOrt;
    andererOrt.label = "de.kestrum.tovan.dienst.zweit";
    // Both set up: after the first refresh neither opens its window by itself.
    Attrappen b;
    a.antwort = laufend();
    b.antwort = laufend();
    Leiste andere(andererOrt, false, b.dienste());
    andere.starten();
    Leiste standard(Ort(), false, a.dienste());
    standard.starten();
    ASSERT_TRUE(
        warteBis([&] { return standard.stand() == laufend() && andere.stand() == laufend(); }));
    laufen(50);
    ASSERT_TRUE(std::filesystem::is_socket(*Einzeln::pfad()));
    ASSERT_TRUE(std::filesystem::is_socket(*Einzeln::nebenPfad(::getpid())));
    int gezeigtStandard = 0, gezeigtAndere = 0;
    QObject::connect(&standard, &Leiste::fensterGezeigt, [&] { ++gezeigtStandard; });
    QObject::connect(&andere, &Leiste::fensterGezeigt, [&] { ++gezeigtAndere; });
    std::atomic<bool> fertig = false, genommen = false;
    std::thread anfrage([&] {
        genommen = Einzeln::fensterAnfordern(10000);
        fertig = true;
    });
    EXPECT_TRUE(warteBis([&] { return fertig.load(); }, 20000));
    anfrage.join();
    EXPECT_TRUE(genommen);
    EXPECT_TRUE(warteBis([&] { return gezeigtStandard == 1 && gezeigtAndere == 1; }, 5000))
        << gezeigtStandard << " " << gezeigtAndere;
    Ausgabe::ohneQR = false;
}

TEST_F(LeisteTest, StartOhneStatusbereichOeffnetDasFenster) {
    // The offscreen platform has no status area: the window stands in for the status item,
    // and the refresh of a set-up service does not open anything more.
    a.antwort = laufend();
    TempOrdner laufzeit{"laufzeit"}; // a socket folder of its own: no other instance there
    UmgebungFuerTest u("XDG_RUNTIME_DIR", laufzeit.pfad());
    Leiste l(Ort(), false, a.dienste());
    l.starten();
    EXPECT_FALSE(l.item());
    ASSERT_TRUE(l.fenster());
    EXPECT_TRUE(l.fenster()->isVisible());
    EXPECT_TRUE(Ausgabe::ohneQR);
    ASSERT_TRUE(warteBis([&] { return l.stand() == laufend(); }));
    Ausgabe::ohneQR = false;
}
