#include "platform/sockets.h"

#include "platform/deskriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Sockets {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP socket that no child started meanwhile by another thread inherits (a copy held by a
// child would keep the probed port bound).
Deskriptor tcpSocket() {
#ifdef SOCK_CLOEXEC
    return Deskriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
    // No atomic flag here (macOS); the runner's children get only the descriptors it names.
    Deskriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

} // namespace

std::optional<bool> loopbackVerbindet(std::uint16_t port, int zeitMs) {
    const Deskriptor sock = tcpSocket();
    if (!sock) return std::nullopt;
    const int fd = sock.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in a = loopback(port);
    bool verbunden;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        verbunden = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        verbunden = false;
    } else {
        using Uhr = std::chrono::steady_clock;
        const auto bis = Uhr::now() + std::chrono::milliseconds(zeitMs);
        pollfd f{fd, POLLOUT, 0};
        int n;
        for (;;) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bis - Uhr::now());
            n = ::poll(&f, 1, rest.count() > 0 ? static_cast<int>(rest.count()) : 0);
            if (n >= 0 || errno != EINTR) break;
        }
        if (n == 0) {
            verbunden = true; // unanswered: a listener that cannot take more connections
        } else {
            int fehler = 0;
            socklen_t laenge = sizeof fehler;
            verbunden = n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &laenge) == 0 &&
                        fehler == 0;
        }
    }
    return verbunden;
}

bool loopbackBindbar(std::uint16_t port) {
    const Deskriptor fd = tcpSocket();
    if (!fd) return false;
    int an = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
    sockaddr_in a = loopback(port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

} // namespace Sockets
