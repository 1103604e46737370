// Loopback sockets for tests that need a listening port or one on which nothing listens.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening TCP socket on 127.0.0.1 (or the given address) at an ephemeral or given port;
// -1 when it cannot be had.
inline int lauscher(std::uint32_t adresse = INADDR_LOOPBACK, std::uint16_t port = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(adresse);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a bound socket; 0 when it has none.
inline int portVon(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

// A loopback port on which nothing listens (bound once, then released); 0 when none was had.
inline int freierPort() {
    int fd = lauscher();
    if (fd < 0) return 0;
    int port = portVon(fd);
    ::close(fd);
    return port;
}
