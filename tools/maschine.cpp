/*
 * Builds the real machine once, each field forwarding to the matching free function, system call
 * or standard sleep, and hands every caller that same instance.
 */
#include "tools/maschine.h"

#include "platform/prozess.h"

#include <csignal>
#include <thread>

const Maschine& Maschine::echt() {
    // A function-local static is built on the first call only, and the language makes that
    // initialization thread-safe.
    static const Maschine m{
        [](const std::string& programm, const std::vector<std::string>& argumente, double zeit,
           const std::optional<Umgebung>& umgebung, const Live& live, const Abbruch& abbruch) {
            // The "::" picks the free function, since unqualified lookup inside Maschine would
            // find its member of the same name.
            return ::ausfuehren(programm, argumente, zeit, umgebung, live, abbruch);
        },
        [] { return Uhr::now(); },
        [](Uhr::duration dauer) { std::this_thread::sleep_for(dauer); },
        [](const std::string& url, const std::optional<std::string>& token, double zeit,
           std::optional<std::int32_t> eigner) { return ::holen(url, token, zeit, eigner); },
        [](std::int64_t port) { return ::portFrei(port); },
        [](std::int64_t port, std::int32_t pid) { return ::portGehoert(port, pid); },
        [](std::int32_t pid) { return ::kill(pid, 0) == 0; },
        [](std::int32_t pid, int sig) { ::kill(pid, sig); },
        [](const std::string& programm, const std::vector<std::string>& argumente) {
            return Prozess::loslassen(programm, argumente);
        },
    };
    return m;
}
