// The operating system's cryptographically secure random bytes.
#pragma once

#include <cstddef>

namespace Zufall {
// Fills `ziel` with `n` random bytes; false when the draw failed.
bool bytes(unsigned char* ziel, std::size_t n);
} // namespace Zufall
