// A plain grey bitmap, its PNG encoding (libpng) and the atomic writing of a file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// An 8-bit grey image: `grau` holds breite × hoehe bytes row by row, the top row first
// (0 = black, 255 = white).
struct Bild {
    std::int32_t breite = 0;
    std::int32_t hoehe = 0;
    std::vector<std::uint8_t> grau;
};

namespace Bilder {

// The PNG file bytes (8-bit grey, no alpha) of the image; absent when the image is empty or
// its byte count does not match its size, or when the encoder fails.
std::optional<std::string> png(const Bild& bild);

// The name of the temporary file that `schreibeAtomar` uses beside `pfad`:
// "." + file name + "." + process id + ".neu" in the same folder.
std::string temporaerName(const std::string& pfad);

// Writes `daten` to `pfad` so that readers see either the old file or the complete new one:
// a temporary file beside the target (any leftover of that name removed first) is created
// exclusively without following links, with exactly `rechte` (or, when `rechte` is absent,
// read-write for everyone narrowed by the process's file-creation mask), synced and renamed
// over the target. Throws std::system_error (the error number and the target's path) when
// anything fails; the temporary file is then removed and the old target left as it was.
void schreibeAtomar(const std::string& pfad, std::string_view daten,
                    std::optional<mode_t> rechte = mode_t{0644});

} // namespace Bilder
