// Shared pieces of the fuzz targets: checking a property, and cutting the input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace Fuzz {

// Stops the run with a report when a property does not hold; libFuzzer then keeps the input
// as a crash reproducer.
inline void pruefe(bool gilt, const char* was) {
    if (gilt) return;
    std::fprintf(stderr, "property violated: %s\n", was);
    std::abort();
}

// The input as text.
inline std::string_view text(const std::uint8_t* daten, std::size_t groesse) {
    return {reinterpret_cast<const char*>(daten), groesse};
}

// The pieces of the input between NUL bytes (empty pieces included): several texts from one
// input, each of which may hold every other byte.
inline std::vector<std::string> anNulGeteilt(std::string_view eingabe) {
    std::vector<std::string> teile;
    std::size_t anfang = 0;
    for (;;) {
        const std::size_t nul = eingabe.find('\0', anfang);
        teile.emplace_back(eingabe.substr(anfang, nul - anfang));
        if (nul == std::string_view::npos) return teile;
        anfang = nul + 1;
    }
}

} // namespace Fuzz
#define FUZZ_PRUEFE(bedingung) ::Fuzz::pruefe((bedingung), #bedingung)
