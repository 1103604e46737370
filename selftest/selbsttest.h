// The built-in self-test: thirty fixed cases over the pure parts of the program (pairing texts,
// tokens, QR raster and renderings, serve-configuration rules, location limits, the agent's
// property list), one line each, a summary line and the exit status.
#pragma once

#include "platform/bild.h"
#include "qr/qr.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Selbsttest {

// Number of failed cases in this process; only ever increased.
extern std::int64_t fehler;

// Prints "  ok     " + name, or "  FEHLER " + name and counts one failure when `ok` is false.
void pruefe(bool ok, const std::string& name);

// Runs every case in order through Ausgabe::senke: the header line, thirty case lines, then
// "Alles grün." or "<n> Fehler.". Returns 0 when no case failed, else 1. Never throws.
std::int32_t laufen();

// The QR producers a run uses; `laufen()` takes QR::raster and QR::bild.
struct QRQuellen {
    std::function<std::optional<QR::Raster>(const std::string& text, const std::string& stufe)>
        raster;
    std::function<std::optional<Bild>(const QR::Raster& raster, std::int64_t modul,
                                      std::int64_t rand)>
        bild;
};

// The same run with the given producers (a missing one counts as giving nothing). The summary
// and the status count the failures of this run. Never throws.
std::int32_t laufen(const QRQuellen& quellen);

// True when a QR finder pattern has its top-left module at column x, row y of the n × n
// raster: dark 7 × 7 ring, light module at (x + 1, y + 1) unless outside, dark centre
// (x + 3, y + 3). Positions outside the raster count as not dark. Used by the run.
bool suchmuster(std::int64_t x, std::int64_t y, std::int64_t n, const QR::Raster& raster);

} // namespace Selbsttest
