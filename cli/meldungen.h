// Message lookup by key (L) and the process-wide output sink (Ausgabe).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One argument of a message: a text or an integer.
using LArg = std::variant<std::string, std::int64_t>;

// The localised text of `key` with `argumente` inserted (printf-style: %@ text, %ld integer,
// positional %1$@ allowed). Candidates: the preferred localisation, "en", "de". A key missing
// from every table gives the key itself; never fails. Each table of the program is read once
// per process (Meldungen::prozessTabellen); safe to call from any thread.
std::string L(const std::string& key, const std::vector<LArg>& argumente = {});

// The pieces behind L, usable with any resources folder.
namespace Meldungen {

// One localisation table: key → text.
using Tabelle = std::map<std::string, std::string>;

// Name of the default string table inside each "xx.lproj" folder.
inline constexpr const char* tabellenName = "Localizable.strings";

// Parses a string table ("key" = "value"; entries, /* */ and // comments, escapes \" \\ \n
// \t \r and \U/\u with four hex digits, UTF-8 with optional byte-order mark); a repeated key
// keeps its last value. Absent when the text is malformed or not UTF-8.
std::optional<Tabelle> tabelleLesen(std::string_view text);

// The table "Localizable.strings" in `lproj`; absent when missing, unreadable or malformed.
std::optional<Tabelle> tabelleLaden(const std::string& lproj);

// Kind of a placeholder: %@ / %s take text, %d %i %ld %lld take an integer, %% is a literal.
enum class Art { Text, Zahl, Prozent };

// One placeholder found in a message text: its bytes [anfang, ende), the argument it takes
// (0-based; positional "%2$@" gives 1) and its kind. `index` is meaningless for Prozent.
struct Platzhalter {
    std::size_t anfang;
    std::size_t ende;
    std::size_t index;
    Art art;
};

// The placeholders of a message text in order of appearance. A "%" that starts no known
// placeholder (flags, widths and other conversions included) is no placeholder.
std::vector<Platzhalter> platzhalter(std::string_view vorlage);

// The text with the arguments inserted at its placeholders; "%%" gives "%". An argument of
// the other kind is inserted as text (integers in decimal); a missing argument inserts
// nothing. Never fails.
std::string formatieren(std::string_view vorlage, const std::vector<LArg>& argumente);

// The candidate localisations for the preferred list: its first entry (or "en"), "en", "de",
// without repeats.
std::vector<std::string> kandidaten(const std::vector<std::string>& bevorzugt);

// String tables kept once loaded: each "xx.lproj" folder's table is read and parsed on its
// first request only. Safe to share between threads.
class Tabellen {
  public:
    // The table of the folder `lproj`, read on the first request for that folder and kept;
    // nullptr when it is missing, unreadable or malformed (that is kept as well).
    const Tabelle* tabelle(const std::string& lproj);
    // How many tables have been read from disk so far.
    std::size_t geladen() const;

  private:
    mutable std::mutex sperre_;
    std::map<std::string, std::optional<Tabelle>> tabellen_; // nodes never move
};

// The tables L uses: one set for the whole process, never freed.
Tabellen& prozessTabellen();

// L with the localisation folders looked up in `ressourcen` instead of the process's bundle,
// the tables read afresh.
std::string nachschlagen(const std::string& ressourcen, const std::string& key,
                         const std::vector<LArg>& argumente = {});

// The same with the tables taken from (and kept in) `tabellen`.
std::string nachschlagen(Tabellen& tabellen, const std::string& ressourcen, const std::string& key,
                         const std::vector<LArg>& argumente = {});

} // namespace Meldungen

namespace Ausgabe {

using Senke = std::function<void(const std::string& zeile)>;

// Where every printed line goes (without its line end). Default: the line plus a line feed,
// written in one piece to descriptor 1.
extern Senke senke;

// True in menu-bar mode: set-up prints no terminal QR code.
extern std::atomic<bool> ohneQR;

// The default sink's behaviour, for putting it back.
void standardSenke(const std::string& zeile);

// Writes all bytes to the descriptor with as few write calls as the system allows (one for
// short texts), retrying after interruptions and partial writes; false when a write fails.
bool anDeskriptor(int fd, std::string_view bytes);

} // namespace Ausgabe
