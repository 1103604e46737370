// TCP probes on the IPv4 loopback address 127.0.0.1. They never listen and never send data.
#pragma once

#include <cstdint>
#include <optional>

namespace Sockets {

// Whether a TCP connection to 127.0.0.1:port is accepted (something listens there); absent
// when no socket could be created. A connection attempt that gets no answer within
// `zeitMs` milliseconds counts as accepted: on the loopback address only a listener with a
// full queue leaves it unanswered.
std::optional<bool> loopbackVerbindet(std::uint16_t port, int zeitMs);

// True when a socket with SO_REUSEADDR can be bound to 127.0.0.1:port; false when the bind
// fails or no socket could be created.
bool loopbackBindbar(std::uint16_t port);

} // namespace Sockets
