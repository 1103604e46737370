/*
 * Tests Inhaber's checks of which process owns a TCP port. lauschtAllein asks whether the given
 * pid alone holds the listener on a port. verbindungGehoert asks whether a connection from a given
 * local port to that port belongs to the pid. Listeners come from the lauscher helpers and from an
 * IPv6 wildcard one made here, and connections go from this process to 127.0.0.1. The cases are
 * our own listeners, a port nobody listens on, a listener held only by a forked child, and one run
 * by another user.
 */
#include "platform/inhaber.h"

#include "hilfe/fremder.h"
#include "hilfe/netz.h"

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A listener on the IPv6 wildcard address that also takes IPv4 connections; -1 without IPv6.
int v6Lauscher() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int aus = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &aus, sizeof aus);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // Port 0 is left in the address, so the kernel picks a free one, which v6PortVon reads back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int v6PortVon(int fd) {
    sockaddr_in6 a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin6_port);
}

// A connection of ours to 127.0.0.1:port; its local port in `lokal`.
int verbinde(int port, int& lokal) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // The kernel chose this local port; with the server port it names the connection being
    // checked.
    lokal = portVon(fd);
    return fd;
}

} // namespace

TEST(Inhaber, LauscherDiesesProzesses) {
    struct Fall {
        const char* name;
        int fd;
        int port;
    };
    const int v4 = lauscher();
    const int jede = lauscher(INADDR_ANY);
    const int v6 = v6Lauscher();
    std::vector<Fall> faelle = {{"127.0.0.1", v4, portVon(v4)}, {"0.0.0.0", jede, portVon(jede)}};
    // The IPv6 case runs only when such a listener could be made.
    if (v6 >= 0) faelle.push_back({"[::]", v6, v6PortVon(v6)});
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        ASSERT_GE(f.fd, 0);
        const auto port = static_cast<std::uint16_t>(f.port);
        EXPECT_TRUE(Inhaber::lauschtAllein(port, ::getpid()));
        // Neither the parent's pid nor pid 0 holds this listener.
        EXPECT_FALSE(Inhaber::lauschtAllein(port, ::getppid()));
        EXPECT_FALSE(Inhaber::lauschtAllein(port, 0));
        int lokal = 0;
        const int c = verbinde(f.port, lokal);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(
            Inhaber::verbindungGehoert(port, static_cast<std::uint16_t>(lokal), ::getpid()));
        EXPECT_FALSE(
            Inhaber::verbindungGehoert(port, static_cast<std::uint16_t>(lokal), ::getppid()));
        // Not our connection: nothing with that local port leads there.
        EXPECT_FALSE(
            Inhaber::verbindungGehoert(port, static_cast<std::uint16_t>(freierPort()), ::getpid()));
        ::close(c);
    }
    for (int fd : {v4, jede, v6})
        if (fd >= 0) ::close(fd);
}

TEST(Inhaber, NiemandLauscht) {
    const auto port = static_cast<std::uint16_t>(freierPort());
    EXPECT_FALSE(Inhaber::lauschtAllein(port, ::getpid()));
    // Nothing listens on the port, so no local port can belong to it.
    EXPECT_FALSE(Inhaber::verbindungGehoert(port, 40000, ::getpid()));
}

// A listener inherited by a child and closed here belongs to the child alone.
TEST(Inhaber, LauscherEinesAnderenProzesses) {
    const int fd = lauscher();
    ASSERT_GE(fd, 0);
    const auto port = static_cast<std::uint16_t>(portVon(fd));
    // After the fork both processes hold the listener; closing ours leaves the child as its only
    // holder.
    const pid_t kind = ::fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(fd);
    EXPECT_FALSE(Inhaber::lauschtAllein(port, ::getpid()));
    EXPECT_TRUE(Inhaber::lauschtAllein(port, kind));
    ::kill(kind, SIGKILL);
    ::waitpid(kind, nullptr, 0);
}

// Another user's listener is nobody's of ours, whichever pid is named.
TEST(Inhaber, LauscherEinesAnderenBenutzers) {
    std::string grund;
    // Without a usable other user, grund tells why and the test is skipped.
    const auto wer = fremderBenutzer(grund);
    if (!wer) GTEST_SKIP() << grund;
    const auto port = static_cast<std::uint16_t>(freierPort());
    FremderLauscher fremd(*wer, port);
    ASSERT_TRUE(fremd.lauscht());
    EXPECT_FALSE(Inhaber::lauschtAllein(port, ::getpid()));
    // Even the listener's own pid is refused, because it runs as another user.
    EXPECT_FALSE(Inhaber::lauschtAllein(port, fremd.pid()));
    int lokal = 0;
    const int c = verbinde(port, lokal);
    ASSERT_GE(c, 0);
    EXPECT_FALSE(Inhaber::verbindungGehoert(port, static_cast<std::uint16_t>(lokal), fremd.pid()));
    ::close(c);
}
