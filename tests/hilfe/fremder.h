// A second local user, for the boundaries between users: a process of theirs that listens on a
// loopback port and reports every byte it receives. Only root can make the user and become them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

struct FremderBenutzer {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The test user "tovan-fremd", made with useradd when missing and kept for later runs; absent
// with the reason in `grund` when this process is not root or the user cannot be made. useradd
// is looked for in the system's folders, whatever PATH a test has set. Tests running side by
// side may make it at the same moment: a failed useradd is tried again while the user is still
// missing.
std::optional<FremderBenutzer> fremderBenutzer(std::string& grund);

// Runs `tat` in a forked child under the other user's ids; the child's exit status, or -1 when
// it could not start or take those ids.
int alsFremder(const FremderBenutzer& f, const std::function<int()>& tat);

// A process of the other user that listens on 127.0.0.1:port with SO_REUSEADDR, accepts every
// connection and keeps every byte it receives. Ended (SIGKILL) when the value goes.
class FremderLauscher {
  public:
    // Starts it and waits up to `zeit` seconds for the bind to succeed (the port may still be
    // held by a process that is ending); lauscht() says whether it did.
    FremderLauscher(const FremderBenutzer& wer, std::uint16_t port, double zeit = 5.0);
    ~FremderLauscher();
    FremderLauscher(const FremderLauscher&) = delete;
    FremderLauscher& operator=(const FremderLauscher&) = delete;

    bool lauscht() const { return lauscht_; }
    pid_t pid() const { return pid_; }
    // Everything received so far, over all connections.
    std::string empfangen();

  private:
    pid_t pid_ = -1;
    int rohr_ = -1;
    bool lauscht_ = false;
    std::string empfangen_;
};
