/*
 * Each line form is one call to the output sink: the header gets a leading line feed, result lines
 * join the localized prefix directly to the text, and plain lines pass through unchanged.
 */
#include "lifecycle/schritte.h"

namespace Dienst {

void Schritte::kopf(const std::string& key, const std::vector<LArg>& argumente) const {
    Ausgabe::senke("\n" + L(key, argumente));
}

void Schritte::ok(const std::string& text) const {
    Ausgabe::senke(L("dienst.ok") + text);
}

void Schritte::hinweis(const std::string& text) const {
    Ausgabe::senke(L("dienst.hinweis") + text);
}

void Schritte::fehler(const std::string& text) const {
    Ausgabe::senke(L("dienst.fehler") + text);
}

void Schritte::wuerde(const std::string& text) const {
    Ausgabe::senke(L("dienst.wuerde") + text);
}

// Goes through the text overload, so both error forms share one prefix.
void Schritte::fehler(const std::exception& e) const {
    fehler(std::string(e.what()));
}

void Schritte::zeile(const std::string& text) const {
    Ausgabe::senke(text);
}

} // namespace Dienst
