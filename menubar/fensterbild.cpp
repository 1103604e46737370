#include "menubar/fensterbild.h"

#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "lifecycle/stand.h"
#include "menubar/koppel_fenster.h"
#include "menubar/leiste.h"
#include "menubar/menue.h"
#include "qr/befehle.h"

#include <QAction>
#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Fensterbild {

namespace {

// How long the event loop runs before the window is drawn.
constexpr std::chrono::milliseconds laufZeit{300};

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

    try {
        kopplungsbildSchreiben(ort, nach,
                               std::string_view(png.constData(), std::size_t(png.size())));
    } catch (const Fehler& f) {
        Ausgabe::senke("FEHLER " + f.description);
        return 1;
    }
    Ausgabe::senke("Fensterbild: " + nach + " (" + std::to_string(fenster.width()) + "×" +
                   std::to_string(fenster.height()) + ")");
    return 0;
}

} // namespace Fensterbild
