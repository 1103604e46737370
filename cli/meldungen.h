// Message lookup by key (L) and the process-wide output sink (Ausgabe).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

// One argument of a message: a text or an integer.
using LArg = std::variant<std::string, std::int64_t>;

// The localised text of `key` with `argumente` inserted (printf-style: %@ text, %ld integer,
// positional %1$@ allowed). Candidates: the preferred localisation, "en", "de". A key missing
// from every table gives the key itself; never fails.
std::string L(const std::string& key, const std::vector<LArg>& argumente = {});

namespace Ausgabe {

using Senke = std::function<void(const std::string& zeile)>;

// Where every printed line goes (without its line end). Default: the line plus a line feed,
// written in one piece to descriptor 1.
extern Senke senke;

// True in menu-bar mode: set-up prints no terminal QR code.
extern std::atomic<bool> ohneQR;

// The default sink's behaviour, for putting it back.
void standardSenke(const std::string& zeile);

} // namespace Ausgabe
