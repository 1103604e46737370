// Who holds a TCP port on the loopback address. A secret goes to the local service only when the
// socket that answers is held by the service's own process, never to whichever program took the
// port while the service was restarting.
#pragma once

#include <cstdint>

namespace Inhaber {

// True when something listens on 127.0.0.1:port (bound there, or to the wildcard address of
// IPv4 or IPv6) and every such listening socket is held by process `pid` of this user. False
// when nothing listens, when a listener belongs to another process or user, and when the
// system's socket tables cannot be read.
bool lauschtAllein(std::uint16_t port, std::int32_t pid);

// For a connection of ours from 127.0.0.1:lokalerPort to 127.0.0.1:port: true when its far end
// is a socket of this user and the listener on `port` is held by `pid` alone (lauschtAllein).
// False otherwise, also when the connection is not found.
bool verbindungGehoert(std::uint16_t port, std::uint16_t lokalerPort, std::int32_t pid);

} // namespace Inhaber
