/*
 * Looks up localised messages. A hand-written parser turns a string table file into a key-to-text
 * map, and Tabellen keeps one parsed map per localisation folder under a mutex. nachschlagen walks
 * the candidate localisations and returns the first table's text for the key, with its
 * placeholders filled by formatieren. L ties this to the process's resources folder and the
 * never-freed process tables. Ausgabe holds the replaceable line sink and a write loop that both
 * the sink and the error paths use.
 */
#include "cli/meldungen.h"

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace Meldungen {

namespace {

// Reads one string table. Every method returns false on malformed input; the caller then
// drops the whole table.
class Leser {
  public:
    explicit Leser(std::string_view text) : t(text) {}

    // Reads entry by entry. The only successful exit is reaching the end right after white space
    // or comments, so an empty text, or one of only comments, gives an empty table, while text
    // that stops inside an entry gives nothing. The [] assignment lets a later duplicate key
    // overwrite an earlier one.
    std::optional<Tabelle> alles() {
        Tabelle tabelle;
        for (;;) {
            if (!ueberspringen()) return std::nullopt;
            if (i >= t.size()) return tabelle;
            std::string schluessel, wert;
            if (!zeichenkette(schluessel)) return std::nullopt;
            if (!ueberspringen() || !zeichen('=')) return std::nullopt;
            if (!ueberspringen() || !zeichenkette(wert)) return std::nullopt;
            if (!ueberspringen() || !zeichen(';')) return std::nullopt;
            tabelle[std::move(schluessel)] = std::move(wert);
        }
    }

  private:
    std::string_view t;
    // Read position in t; each helper advances it past what it accepted.
    std::size_t i = 0;

    bool zeichen(char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    }

    // White space and comments; false for a comment that never ends.
    bool ueberspringen() {
        while (i < t.size()) {
            char c = t[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
            } else if (t.substr(i, 2) == "/*") {
                std::size_t ende = t.find("*/", i + 2);
                if (ende == std::string_view::npos) return false;
                i = ende + 2;
            } else if (t.substr(i, 2) == "//") {
                std::size_t ende = t.find('\n', i + 2);
                // A line comment without a line feed runs to the end of the text and is accepted,
                // unlike an unclosed block comment.
                i = ende == std::string_view::npos ? t.size() : ende + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // Four hex digits after \U or \u.
    bool hex4(std::uint32_t& wert) {
        // Checked up front, so the loop can read all four bytes without further bounds checks.
        if (i + 4 > t.size()) return false;
        wert = 0;
        for (int k = 0; k < 4; ++k) {
            const auto ziffer = Text::hexZiffer(t[i++]);
            if (!ziffer) return false;
            wert = (wert << 4) | *ziffer;
        }
        return true;
    }

    // A UTF-16 unit escape; a high surrogate must be followed by an escaped low surrogate.
    bool unicode(std::string& aus) {
        std::uint32_t einheit;
        if (!hex4(einheit)) return false;
        // A low surrogate on its own stands for no code point and is refused.
        if (einheit >= 0xDC00 && einheit <= 0xDFFF) return false;
        if (einheit >= 0xD800 && einheit <= 0xDBFF) {
            if (i + 2 > t.size() || t[i] != '\\' || (t[i + 1] != 'U' && t[i + 1] != 'u'))
                return false;
            i += 2;
            std::uint32_t tief;
            if (!hex4(tief) || tief < 0xDC00 || tief > 0xDFFF) return false;
            einheit = 0x10000 + ((einheit - 0xD800) << 10) + (tief - 0xDC00);
        }
        aus += Text::utf8(static_cast<char32_t>(einheit));
        return true;
    }

    bool zeichenkette(std::string& aus) {
        if (!zeichen('"')) return false;
        while (i < t.size()) {
            // The characters up to the next quote or backslash stand for themselves.
            std::size_t ende = i;
            // Scans a whole run of plain bytes and appends it in one piece.
            while (ende < t.size() && t[ende] != '"' && t[ende] != '\\')
                ++ende;
            // Text ending before a closing quote is malformed.
            if (ende == t.size()) return false;
            aus.append(t.substr(i, ende - i));
            i = ende;
            if (t[i++] == '"') return true;
            // A backslash as the very last byte is malformed.
            if (i >= t.size()) return false;
            char e = t[i++];
            switch (e) {
            case 'n':
                aus += '\n';
                break;
            case 't':
                aus += '\t';
                break;
            case 'r':
                aus += '\r';
                break;
            case 'U':
            case 'u':
                if (!unicode(aus)) return false;
                break;
            default:
                aus += e;
                break; // \" \\ and any other escaped character stand for itself
            }
        }
        return false;
    }
};

// Text of `key` in the table of `lproj`, or the sentinel when the key (or a usable table) is
// missing — a value that is itself the sentinel counts as missing too.
const std::string waechter = "\x01";

std::string suchen(Tabellen& tabellen, const std::string& lproj, const std::string& key) {
    const Tabelle* tabelle = tabellen.tabelle(lproj);
    if (!tabelle) return waechter;
    auto it = tabelle->find(key);
    return it == tabelle->end() ? waechter : it->second;
}

std::string alsText(const LArg& arg) {
    if (const auto* s = std::get_if<std::string>(&arg)) return *s;
    // The variant holds one of its two alternatives, so this get cannot throw; an integer is
    // written in decimal, for example -5 as "-5".
    return std::to_string(std::get<std::int64_t>(arg));
}

} // namespace

std::optional<Tabelle> tabelleLesen(std::string_view text) {
    // Drops the UTF-8 byte-order mark before the validity check; a text shorter than three bytes
    // just compares unequal.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!Text::gueltigesUtf8(text)) return std::nullopt;
    return Leser(text).alles();
}

std::optional<Tabelle> tabelleLaden(const std::string& lproj) {
    auto bytes = Dateien::lesen(Dateien::verbinde(lproj, tabellenName));
    if (!bytes) return std::nullopt;
    return tabelleLesen(*bytes);
}

// For "%2$@ hat %ld Dateien, 50%%" this gives Text [0,4) with index 1, Zahl [9,12) with index 0
// and a Prozent at the end.
std::vector<Platzhalter> platzhalter(std::string_view v) {
    std::vector<Platzhalter> liste;
    std::size_t naechster = 0;
    std::size_t i = 0;
    while (i < v.size()) {
        if (v[i] != '%') {
            ++i;
            continue;
        }
        const std::size_t anfang = i;
        std::size_t j = i + 1;
        if (j < v.size() && v[j] == '%') {
            liste.push_back({anfang, j + 1, 0, Art::Prozent});
            i = j + 1;
            continue;
        }
        // Optional position "N$" with N >= 1.
        std::optional<std::size_t> position;
        std::size_t k = j;
        std::size_t n = 0;
        // The n < 100000 test stops the loop before n can overflow; digits left unread then stand
        // where '$' is expected, so that number gives no position.
        while (k < v.size() && v[k] >= '0' && v[k] <= '9' && n < 100000)
            n = n * 10 + static_cast<std::size_t>(v[k++] - '0');
        // Digits without '$', or "0$", give no position: j stays right after the "%", and the
        // digit then fails as a conversion, so "%5d" is no placeholder.
        if (k > j && k < v.size() && v[k] == '$' && n >= 1) {
            position = n - 1;
            j = k + 1;
        }
        // Optional length: l, ll, q, h, hh, z.
        if (j < v.size() && (v[j] == 'l' || v[j] == 'h') && j + 1 < v.size() && v[j + 1] == v[j])
            j += 2;
        else if (j < v.size() && (v[j] == 'l' || v[j] == 'h' || v[j] == 'q' || v[j] == 'z'))
            j += 1;
        // A "%" whose conversion would lie past the end stops the scan, and formatieren copies the
        // rest as it stands.
        if (j >= v.size()) break;
        Art art;
        const char c = v[j];
        if (c == '@' || c == 's')
            art = Art::Text;
        else if (c == 'd' || c == 'i')
            art = Art::Zahl;
        else {
            // Advancing by one byte only, so a "%" among the skipped bytes can still start a
            // placeholder.
            ++i; // not a placeholder: the "%" stays as it is
            continue;
        }
        // Only non-positional placeholders take the running index, so "%@ %1$@ %@" uses arguments
        // 0, 0 and 1.
        const std::size_t index = position ? *position : naechster++;
        liste.push_back({anfang, j + 1, index, art});
        i = j + 1;
    }
    return liste;
}

std::string formatieren(std::string_view vorlage, const std::vector<LArg>& argumente) {
    std::string aus;
    std::size_t bis = 0;
    for (const auto& p : platzhalter(vorlage)) {
        aus.append(vorlage.substr(bis, p.anfang - bis));
        if (p.art == Art::Prozent)
            aus += '%';
        else if (p.index < argumente.size())
            aus += alsText(argumente[p.index]);
        bis = p.ende;
    }
    // Copies the text after the last placeholder, or all of it when there is none.
    aus.append(vorlage.substr(bis));
    return aus;
}

std::vector<std::string> kandidaten(const std::vector<std::string>& bevorzugt) {
    std::vector<std::string> liste;
    // For the preferred list ["de", "fr"] this gives de, en; for an empty list, en, de.
    for (const std::string& k : {bevorzugt.empty() ? std::string("en") : bevorzugt.front(),
                                 std::string("en"), std::string("de")})
        if (std::find(liste.begin(), liste.end(), k) == liste.end()) liste.push_back(k);
    return liste;
}

const Tabelle* Tabellen::tabelle(const std::string& lproj) {
    std::lock_guard<std::mutex> halten(sperre_);
    auto it = tabellen_.find(lproj);
    // Entries are only ever added, never erased or replaced, so the pointer returned after the
    // lock is released stays valid.
    if (it == tabellen_.end()) it = tabellen_.emplace(lproj, tabelleLaden(lproj)).first;
    return it->second ? &*it->second : nullptr;
}

std::size_t Tabellen::geladen() const {
    std::lock_guard<std::mutex> halten(sperre_);
    return tabellen_.size();
}

Tabellen& prozessTabellen() {
    // Never destroyed, so that a message looked up while the process ends still finds it.
    static Tabellen* tabellen = new Tabellen;
    return *tabellen;
}

std::string nachschlagen(const std::string& ressourcen, const std::string& key,
                         const std::vector<LArg>& argumente) {
    // A local Tabellen, so each call reads its tables from disk again and drops them on return.
    Tabellen frisch;
    return nachschlagen(frisch, ressourcen, key, argumente);
}

std::string nachschlagen(Tabellen& tabellen, const std::string& ressourcen, const std::string& key,
                         const std::vector<LArg>& argumente) {
    if (ressourcen.empty()) return key; // no resources folder: nothing to look in
    // A missing folder, a missing or malformed table and a missing key each fall through to the
    // next candidate.
    for (const std::string& kandidat : kandidaten(Bundle::bevorzugteLokalisierungen(ressourcen))) {
        const std::string lproj = Dateien::verbinde(ressourcen, kandidat + ".lproj");
        if (!Dateien::istOrdner(lproj)) continue;
        std::string text = suchen(tabellen, lproj, key);
        if (text == waechter) continue;
        // Integers are inserted as plain decimal digits in every localisation.
        return argumente.empty() ? text : formatieren(text, argumente);
    }
    // The key itself, for example "dienst.keine_zahl", when no candidate table holds it.
    return key;
}

} // namespace Meldungen

std::string L(const std::string& key, const std::vector<LArg>& argumente) {
    // The executable does not move while it runs.
    static const std::string ressourcen = Bundle::ressourcenOrdner();
    return Meldungen::nachschlagen(Meldungen::prozessTabellen(), ressourcen, key, argumente);
}

namespace Ausgabe {

Senke senke = standardSenke;
std::atomic<bool> ohneQR{false};

bool anDeskriptor(int fd, std::string_view bytes) {
    // A partial write removes only the bytes written and loops for the rest.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted write is retried; any other error gives up with the rest unwritten.
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void standardSenke(const std::string& zeile) {
    std::string bytes;
    // Line and line feed are joined first so that they reach anDeskriptor as one buffer.
    bytes.reserve(zeile.size() + 1);
    bytes += zeile;
    bytes += '\n';
    // The result is ignored: a line that cannot be written is dropped.
    anDeskriptor(STDOUT_FILENO, bytes);
}

} // namespace Ausgabe
