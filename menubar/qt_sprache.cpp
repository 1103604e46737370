/*
 * Chooses the language of the program's messages and installs Qt's matching qtbase translation
 * into the running application. The outcome is cached per language, including failures, so each
 * language is tried at most once.
 */
#include "menubar/qt_sprache.h"

#include "cli/meldungen.h"
#include "platform/bundle.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <map>

namespace QtSprache {

std::string sprache() {
    return Meldungen::kandidaten(Bundle::bevorzugteLokalisierungen(Bundle::ressourcenOrdner()))
        .front();
}

bool laden(const std::string& sprache) {
    if (sprache.empty() || sprache == "en") return false;
    // Kept for the application's life; one per language at most.
    static std::map<std::string, QTranslator*> geladen;
    // A failed language is stored as null, so later calls return false without reading the files
    // again.
    if (geladen.count(sprache)) return geladen[sprache] != nullptr;
    // The translator is parented to the application instance, so on success it lives as long as
    // the application does.
    auto* uebersetzer = new QTranslator(QCoreApplication::instance());
    const bool ok =
        uebersetzer->load(QLocale(QString::fromStdString(sprache)), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    // Either a failed load or a failed install discards the translator.
    if (!ok || !QCoreApplication::installTranslator(uebersetzer)) {
        delete uebersetzer;
        geladen[sprache] = nullptr;
        return false;
    }
    geladen[sprache] = uebersetzer;
    return true;
}

} // namespace QtSprache
