// A second local user for tests of what another user can do to the installation: made with
// useradd when missing and kept for later runs. Only root can make one and act as one; the
// tests run as root on the build machines and in CI.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

struct FremderBenutzer {
    uid_t uid;
    gid_t gid;
};

// The user "tovan-fremd", made when missing; absent with the reason in `grund` when this process
// is not root or the user cannot be made. useradd is looked for in the system's folders, whatever
// PATH a test has set. Tests running side by side may make it at the same moment: a failed
// useradd is tried again while the user is still missing.
inline std::optional<FremderBenutzer> fremderBenutzer(std::string& grund) {
    constexpr const char* name = "tovan-fremd";
    constexpr int versuche = 10;
    constexpr auto pause = std::chrono::milliseconds(200);
    if (::geteuid() != 0) {
        grund = "needs root to make and act as a second local user (CI runs as root)";
        return std::nullopt;
    }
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

// Runs `tat` in a forked child under the other user's ids; the child's exit status, or -1 when
// it could not start or take those ids.
inline int alsFremder(const FremderBenutzer& f, const std::function<int()>& tat) {
    const pid_t kind = ::fork();
    if (kind < 0) return -1;
    if (kind == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(f.gid) != 0 || ::setuid(f.uid) != 0)
            ::_exit(255);
        ::_exit(tat());
    }
    int status = 0;
    if (::waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}
