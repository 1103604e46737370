#include "tools/lauf.h"

#include "platform/prozess.h"
#include "platform/text.h"

#include <chrono>
#include <csignal>
#include <string_view>

namespace {

using Uhr = std::chrono::steady_clock;

// How often the deadline and the abort test are looked at while the child runs.
constexpr auto abfrageTakt = std::chrono::milliseconds(40);
// How long a child may take to end after the terminate request before it is killed.
constexpr auto gnadenfrist = std::chrono::seconds(1);
// How long the streams may stay open after the child has ended (a process it started may
// hold them).
constexpr auto nachlaufFrist = std::chrono::milliseconds(1500);
// Longest time limit taken literally (about 31 years); larger ones and infinity mean "no limit".
constexpr double laengsteZeit = 1e9;

// Characters besides letters and numbers that a shell takes literally.
constexpr std::u32string_view unbedenklich = U"-_./:=@%+,";

Uhr::time_point fristAb(Uhr::time_point start, double zeit) {
    if (!(zeit > 0)) return start; // also NaN
    if (zeit > laengsteZeit) zeit = laengsteZeit;
    return start + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(zeit));
}

std::string quoted(const std::string& element) {
    const std::string text = Text::ersetzeUngueltiges(element);
    bool schlicht = true;
    for (char32_t c : Text::codepunkte(text)) {
        if (!Text::istBuchstabeOderZahl(c) && unbedenklich.find(c) == std::u32string_view::npos) {
            schlicht = false;
            break;
        }
    }
    if (schlicht) return text;
    std::string aus = "'";
    for (char c : text) {
        if (c == '\'')
            aus += "'\\''";
        else
            aus += c;
    }
    aus += '\'';
    return aus;
}

} // namespace

std::string Lauf::alles() const {
    if (ausgabe.empty()) return fehlerAusgabe;
    if (fehlerAusgabe.empty()) return ausgabe;
    return ausgabe + "\n" + fehlerAusgabe;
}

void Puffer::anhaengen(const char* daten, std::size_t n) {
    std::lock_guard<std::mutex> sperre(l);
    d.append(daten, n);
}

namespace {

// The end of the bytes from `ab` on whose decoding more bytes cannot change: before a
// multi-byte sequence that is still incomplete at the end.
std::size_t sichererSchnitt(const std::string& d, std::size_t ab) {
    constexpr std::size_t laengsteFolge = 4;
    const std::size_t ende = d.size();
    std::size_t anfang = ende;
    while (anfang > ab && ende - anfang < laengsteFolge - 1 &&
           (static_cast<unsigned char>(d[anfang - 1]) & 0xC0) == 0x80)
        --anfang;
    if (anfang == ab) return ende;
    const auto fuehrend = static_cast<unsigned char>(d[anfang - 1]);
    const std::size_t laenge = fuehrend >= 0xF0   ? 4
                               : fuehrend >= 0xE0 ? 3
                               : fuehrend >= 0xC0 ? 2
                                                  : 1;
    return laenge > ende - (anfang - 1) ? anfang - 1 : ende;
}

} // namespace

std::string Puffer::text() const {
    std::lock_guard<std::mutex> sperre(l);
    return Text::ersetzeUngueltiges(d);
}

std::string Puffer::neu() {
    std::lock_guard<std::mutex> sperre(l);
    const std::size_t schnitt = sichererSchnitt(d, gelesen_);
    const std::size_t ab = gelesen_;
    gelesen_ = schnitt;
    return Text::ersetzeUngueltiges(std::string_view(d).substr(ab, schnitt - ab));
}

Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente, double zeit,
                const std::optional<Umgebung>& umgebung,
                const std::function<void(const std::string&)>& live,
                const std::function<bool(const std::string&)>& abbruch) {
    Lauf lauf;

    std::optional<std::vector<std::string>> env;
    if (umgebung) {
        env.emplace();
        env->reserve(umgebung->size());
        for (const auto& [name, wert] : *umgebung)
            env->push_back(name + "=" + wert);
    }

    auto gestartet = Prozess::Kind::starten(programm, argumente, env);
    if (auto* fehler = std::get_if<std::string>(&gestartet)) {
        lauf.code = -1;
        lauf.fehlerAusgabe = *fehler;
        return lauf;
    }
    Prozess::Kind& kind = *std::get<std::unique_ptr<Prozess::Kind>>(gestartet);
    const auto frist = fristAb(Uhr::now(), zeit);

    Puffer aus, fehler;
    const Prozess::Stueck stueck = [&](Prozess::Strom strom, std::string_view daten) {
        (strom == Prozess::Strom::ausgabe ? aus : fehler).anhaengen(daten.data(), daten.size());
        if (live) live(Text::ersetzeUngueltiges(daten));
    };

    // What the abort test sees: the standard output's text, then the standard error's, kept up
    // to date piece by piece, so a child that writes a flood is not decoded and copied again at
    // every poll (the standard error's text moves when the standard output's grows).
    std::string abbruchText;
    std::size_t ausEnde = 0;
    const auto bisher = [&]() -> const std::string& {
        const std::string neuAus = aus.neu();
        abbruchText.insert(ausEnde, neuAus);
        ausEnde += neuAus.size();
        abbruchText += fehler.neu();
        return abbruchText;
    };

    // Poll: deadline, then the abort test, then wait one tick. Output is read and the child's
    // end is noticed while waiting, not only at the tick.
    bool beendet = kind.warte(Uhr::now(), stueck);
    bool stoppen = false;
    while (!beendet) {
        const auto jetzt = Uhr::now();
        if (jetzt >= frist) {
            stoppen = true;
            break;
        }
        if (abbruch && abbruch(bisher())) {
            stoppen = true;
            break;
        }
        beendet = kind.warte(std::min(jetzt + abfrageTakt, frist), stueck);
    }

    if (stoppen) {
        lauf.zeitUm = Uhr::now() >= frist;
        kind.signal(SIGTERM);
        if (!kind.warte(Uhr::now() + gnadenfrist, stueck)) kind.signal(SIGKILL);
    }
    kind.warte(Uhr::time_point::max(), stueck);
    kind.leere(Uhr::now() + nachlaufFrist, stueck);

    lauf.code = kind.status();
    lauf.ausgabe = Text::trimmen(aus.text());
    lauf.fehlerAusgabe = Text::trimmen(fehler.text());
    return lauf;
}

std::string befehlText(const std::string& programm, const std::vector<std::string>& argumente) {
    std::string aus = quoted(programm);
    for (const auto& a : argumente) {
        aus += ' ';
        aus += quoted(a);
    }
    return aus;
}
