/*
 * Makes a second local user and runs code or a listening process under that user's ids.
 * fremderBenutzer looks the user up or creates it, and its ids feed both alsFremder, which forks
 * and drops to them, and FremderLauscher, whose child binds a loopback port and passes on every
 * byte it receives through a pipe. The constructor waits for a '!' readiness byte on that pipe,
 * then makes the pipe non-blocking so empfangen() collects what has arrived without waiting; the
 * destructor kills and reaps the child.
 */
#include "hilfe/fremder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::optional<FremderBenutzer> fremderBenutzer(std::string& grund) {
    constexpr const char* name = "tovan-fremd";
    constexpr int versuche = 10;
    constexpr auto pause = std::chrono::milliseconds(200);
    if (::geteuid() != 0) {
        grund = "needs root to make and act as a second local user (CI runs as root)";
        return std::nullopt;
    }
    // Each round looks the user up before trying useradd, so a creation by a parallel test also
    // counts; a failed useradd pauses 200 ms, and ten rounds give up after about two seconds of
    // pauses.
    for (int i = 0; i < versuche; ++i) {
        if (const passwd* pw = ::getpwnam(name)) return FremderBenutzer{pw->pw_uid, pw->pw_gid};
        if (std::system("PATH=/usr/sbin:/usr/bin:/sbin:/bin useradd --system --user-group "
                        "--no-create-home --shell /usr/sbin/nologin "
                        "tovan-fremd >/dev/null 2>&1") != 0)
            std::this_thread::sleep_for(pause);
    }
    grund = "useradd could not make the user tovan-fremd";
    return std::nullopt;
}

int alsFremder(const FremderBenutzer& f, const std::function<int()>& tat) {
    const pid_t kind = ::fork();
    if (kind < 0) return -1;
    if (kind == 0) {
        // The supplementary groups and gid are set first because after setuid drops root they can
        // no longer be changed; exit 255 marks a failed switch, so a `tat` returning 255 also
        // reads as -1.
        if (::setgroups(0, nullptr) != 0 || ::setgid(f.gid) != 0 || ::setuid(f.uid) != 0)
            ::_exit(255);
        ::_exit(tat());
    }
    int status = 0;
    // A child ended by a signal has no exit status and gives -1.
    if (::waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

FremderLauscher::FremderLauscher(const FremderBenutzer& wer, std::uint16_t port, double zeit) {
    int rohr[2];
    // On a failed pipe or fork, pid_ and rohr_ stay negative and lauscht_ false, so the destructor
    // does nothing and empfangen() returns an empty string.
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
        // The bind is retried every 20 ms until the deadline; zeit 5.0 allows 5000 ms.
        const auto bis = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long>(zeit * 1000));
        while (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (std::chrono::steady_clock::now() > bis) ::_exit(4);
            ::usleep(20000);
        }
        if (::listen(fd, 16) != 0) ::_exit(5);
        const char bereit = '!';
        // The '!' is the first byte on the pipe and everything after it is received data, so the
        // parent consumes exactly this byte before empfangen() reads.
        if (::write(rohr[1], &bereit, 1) != 1) ::_exit(6);
        // Answers nothing: a listener after the token only has to read.
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char puffer[4096];
            for (;;) {
                pollfd p{c, POLLIN, 0};
                // A connection that sends nothing for 3 s is closed, so it cannot keep later
                // connections waiting.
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
    // The parent waits a second longer than the child's bind deadline, so a late bind is still
    // seen: zeit 5.0 gives a 6000 ms poll.
    lauscht_ = ::poll(&p, 1, static_cast<int>(zeit * 1000) + 1000) == 1 &&
               ::read(rohr_, &c, 1) == 1 && c == '!';
    ::fcntl(rohr_, F_SETFL, ::fcntl(rohr_, F_GETFL) | O_NONBLOCK);
}

FremderLauscher::~FremderLauscher() {
    // SIGKILL, because the child never leaves its accept loop; waitpid then reaps it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (rohr_ >= 0) ::close(rohr_);
}

std::string FremderLauscher::empfangen() {
    char puffer[4096];
    for (;;) {
        // An empty pipe gives -1 with EAGAIN and a gone child gives 0; both end the loop, and
        // since bytes accumulate in empfangen_, each call returns everything received since the
        // start.
        const ssize_t n = ::read(rohr_, puffer, sizeof puffer);
        if (n <= 0) break;
        empfangen_.append(puffer, static_cast<std::size_t>(n));
    }
    return empfangen_;
}
