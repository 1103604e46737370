// The property-list reader, on a thread with a Mac worker thread's small stack, XML and binary
// alike. A list that reads is written as XML, and that XML reads back as the same value — unless
// the XML passes one of the reader's documented limits for text lists (its size, or its number
// of container openings), which a compact binary list with shared objects can unfold into.
#include "platform/plist.h"
#include "fuzz/hilfe.h"

#include <cmath>
#include <pthread.h>

namespace {

// The stack of a worker thread on a Mac.
constexpr std::size_t fadenStapel = 512 * 1024;

struct Auftrag {
    const std::string* bytes;
    std::optional<Plist::Wert> wert;
};

// Doubles that are not a number never compare equal, so such lists are not compared.
bool vergleichbar(const Plist::Wert& w) {
    if (const auto* d = std::get_if<double>(&w.v)) return !std::isnan(*d);
    if (const auto* l = w.liste()) {
        for (const auto& e : *l)
            if (!vergleichbar(e)) return false;
    }
    if (const auto* d = w.dict()) {
        for (const auto& [k, e] : *d)
            if (!vergleichbar(e)) return false;
    }
    return true;
}

// The container openings the reader counts in a text list: "<array", "<dict" and every bracket,
// brace and parenthesis, wherever they stand.
std::size_t behaelterOeffnungen(const std::string& xml) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '(' || c == '{' || c == '[') ++n;
        if (c == '<' && (xml.compare(i + 1, 5, "array") == 0 || xml.compare(i + 1, 4, "dict") == 0))
            ++n;
    }
    return n;
}

// The largest number of container openings a text list may hold.
constexpr std::size_t groessteBehaelterzahl = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const std::string bytes(Fuzz::text(daten, groesse));
    Auftrag auftrag{&bytes, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, fadenStapel);
    pthread_t faden;
    auto lauf = [](void* a) -> void* {
        auto* auftrag = static_cast<Auftrag*>(a);
        auftrag->wert = Plist::lesen(*auftrag->bytes);
        return nullptr;
    };
    FUZZ_PRUEFE(pthread_create(&faden, &attr, lauf, &auftrag) == 0);
    pthread_join(faden, nullptr);
    pthread_attr_destroy(&attr);

    if (!auftrag.wert || !vergleichbar(*auftrag.wert)) return 0;
    const std::string xml = Plist::alsXml(*auftrag.wert);
    const auto wieder = Plist::lesen(xml);
    if (!wieder) {
        FUZZ_PRUEFE(xml.size() > Plist::groessteListe ||
                    behaelterOeffnungen(xml) > groessteBehaelterzahl);
        return 0;
    }
    FUZZ_PRUEFE(*wieder == *auftrag.wert);
    FUZZ_PRUEFE(Plist::alsXml(*wieder) == xml);
    return 0;
}
