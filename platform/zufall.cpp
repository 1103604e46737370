#include "platform/zufall.h"

#include <algorithm>
#ifdef __APPLE__
#include <sys/random.h>
#else
#include <unistd.h>
#endif

namespace Zufall {

namespace {
// getentropy hands out at most this many bytes per call.
constexpr std::size_t hoechstensProAufruf = 256;
} // namespace

bool bytes(unsigned char* ziel, std::size_t n) {
    while (n > 0) {
        const std::size_t stueck = std::min(n, hoechstensProAufruf);
        if (::getentropy(ziel, stueck) != 0) return false;
        ziel += stueck;
        n -= stueck;
    }
    return true;
}

} // namespace Zufall
