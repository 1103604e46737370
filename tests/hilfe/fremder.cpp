#include "hilfe/fremder.h"

#include "hilfe/kind.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* name = "tovanfremd";

std::optional<FremderBenutzer> nachschlagen() {
    const passwd* pw = ::getpwnam(name);
    if (!pw) return std::nullopt;
    return FremderBenutzer{pw->pw_uid, pw->pw_gid};
}

} // namespace

std::optional<FremderBenutzer> fremderBenutzer(std::string& grund) {
    if (::geteuid() != 0) {
        grund = "only root can make a second local user and act as them";
        return std::nullopt;
    }
    if (auto wer = nachschlagen()) return wer;
    for (const char* programm : {"/usr/sbin/useradd", "/sbin/useradd"}) {
        if (::access(programm, X_OK) != 0) continue;
        const auto l = starte(programm, {"--no-create-home", "--shell", "/bin/false", name});
        // Another test process may have made it at the same moment.
        if (auto wer = nachschlagen()) return wer;
        grund = "useradd failed: " + l.fehler;
        return std::nullopt;
    }
    grund = "useradd is missing";
    return std::nullopt;
}

FremderLauscher::FremderLauscher(const FremderBenutzer& wer, std::uint16_t port, double zeit) {
    int rohr[2];
    if (::pipe(rohr) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(rohr[0]);
        ::close(rohr[1]);
        return;
    }
    if (pid_ == 0) {
        ::close(rohr[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(wer.gid) != 0 || ::setuid(wer.uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int an = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const auto bis = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(zeit * 1000));
        while (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (std::chrono::steady_clock::now() > bis) ::_exit(4);
            ::usleep(20000);
        }
        if (::listen(fd, 16) != 0) ::_exit(5);
        const char bereit = '!';
        if (::write(rohr[1], &bereit, 1) != 1) ::_exit(6);
        // Answers nothing: a listener after the token only has to read.
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char puffer[4096];
            for (;;) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 3000) <= 0) break;
                const ssize_t n = ::read(c, puffer, sizeof puffer);
                if (n <= 0) break;
                if (::write(rohr[1], puffer, static_cast<std::size_t>(n)) < 0) ::_exit(7);
            }
            ::close(c);
        }
    }
    ::close(rohr[1]);
    rohr_ = rohr[0];
    pollfd p{rohr_, POLLIN, 0};
    char c = 0;
    lauscht_ = ::poll(&p, 1, static_cast<int>(zeit * 1000) + 1000) == 1 &&
               ::read(rohr_, &c, 1) == 1 && c == '!';
    ::fcntl(rohr_, F_SETFL, ::fcntl(rohr_, F_GETFL) | O_NONBLOCK);
}

FremderLauscher::~FremderLauscher() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (rohr_ >= 0) ::close(rohr_);
}

std::string FremderLauscher::empfangen() {
    char puffer[4096];
    for (;;) {
        const ssize_t n = ::read(rohr_, puffer, sizeof puffer);
        if (n <= 0) break;
        empfangen_.append(puffer, static_cast<std::size_t>(n));
    }
    return empfangen_;
}
