#include "platform/inhaber.h"

#include "platform/files.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace Inhaber {

namespace {

#ifndef __APPLE__

// The socket tables are read up to this size (a busy server's are a few MiB).
constexpr std::size_t groessteTabelle = 64 * 1024 * 1024;

// An IPv4 address as its IPv4-mapped IPv6 form, so the two tables compare alike.
using Adresse = std::array<unsigned char, 16>;

// One line of the kernel's TCP socket tables.
struct Eintrag {
    Adresse lokal{};
    std::uint16_t lokalerPort = 0;
    Adresse fern{};
    std::uint16_t fernerPort = 0;
    bool lauscht = false;
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// The value of a run of hex digits; absent for anything else.
std::optional<std::uint32_t> hex(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t wert = 0;
    for (const char c : text) {
        int ziffer;
        if (c >= '0' && c <= '9')
            ziffer = c - '0';
        else if (c >= 'A' && c <= 'F')
            ziffer = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            ziffer = c - 'a' + 10;
        else
            return std::nullopt;
        wert = wert << 4 | static_cast<std::uint32_t>(ziffer);
    }
    return wert;
}

// The kernel prints each 32-bit word of an address in the machine's byte order.
bool woerterLesen(const std::string& text, unsigned char* ziel, std::size_t woerter) {
    if (text.size() != woerter * 8) return false;
    for (std::size_t i = 0; i < woerter; ++i) {
        const auto wort = hex(text.substr(i * 8, 8));
        if (!wort) return false;
        std::memcpy(ziel + i * 4, &*wort, 4);
    }
    return true;
}

// "ADDRESS:PORT" of one table; absent when it does not parse.
std::optional<std::pair<Adresse, std::uint16_t>> endpunkt(const std::string& text, bool v6) {
    const auto doppelpunkt = text.find(':');
    if (doppelpunkt == std::string::npos || text.size() - doppelpunkt - 1 != 4) return std::nullopt;
    Adresse a{};
    if (v6) {
        if (!woerterLesen(text.substr(0, doppelpunkt), a.data(), 4)) return std::nullopt;
    } else {
        a[10] = a[11] = 0xFF;
        if (!woerterLesen(text.substr(0, doppelpunkt), a.data() + 12, 1)) return std::nullopt;
    }
    const auto port = hex(text.substr(doppelpunkt + 1));
    if (!port) return std::nullopt;
    return std::make_pair(a, static_cast<std::uint16_t>(*port));
}

// The sockets of /proc/net/tcp and /proc/net/tcp6; absent when the IPv4 table cannot be read.
std::optional<std::vector<Eintrag>> tabellen() {
    std::vector<Eintrag> eintraege;
    for (const bool v6 : {false, true}) {
        const auto text = Dateien::lesen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", groessteTabelle);
        if (!text) {
            if (v6) continue; // a kernel without IPv6
            return std::nullopt;
        }
        std::size_t anfang = text->find('\n'); // the heading
        while (anfang != std::string::npos && anfang + 1 < text->size()) {
            const std::size_t ende = text->find('\n', anfang + 1);
            const std::string zeile = text->substr(
                anfang + 1, ende == std::string::npos ? std::string::npos : ende - anfang - 1);
            anfang = ende;
            std::vector<std::string> felder;
            std::size_t i = 0;
            while (i < zeile.size()) {
                while (i < zeile.size() && zeile[i] == ' ')
                    ++i;
                const std::size_t j = zeile.find(' ', i);
                if (i < zeile.size()) felder.push_back(zeile.substr(i, j - i));
                i = j == std::string::npos ? zeile.size() : j;
            }
            // sl local rem st queues timer retransmits uid timeout inode ...
            if (felder.size() < 10) continue;
            const auto lokal = endpunkt(felder[1], v6);
            const auto fern = endpunkt(felder[2], v6);
            if (!lokal || !fern) continue;
            Eintrag e;
            std::tie(e.lokal, e.lokalerPort) = *lokal;
            std::tie(e.fern, e.fernerPort) = *fern;
            e.lauscht = felder[3] == "0A";
            try {
                e.uid = std::stoul(felder[7]);
                e.inode = std::stoul(felder[9]);
            } catch (const std::exception&) {
                continue;
            }
            eintraege.push_back(e);
        }
    }
    return eintraege;
}

Adresse gemappt(std::uint32_t v4) {
    Adresse a{};
    a[10] = a[11] = 0xFF;
    const std::uint32_t netz = htonl(v4);
    std::memcpy(a.data() + 12, &netz, 4);
    return a;
}

// True when a listener bound to `a` takes connections to 127.0.0.1.
bool nimmtLoopbackAn(const Adresse& a) {
    static const Adresse v6Jede{};
    return a == gemappt(INADDR_LOOPBACK) || a == gemappt(INADDR_ANY) || a == v6Jede;
}

// The socket inodes among the open descriptors of `pid`.
std::set<unsigned long> socketsVon(std::int32_t pid) {
    std::set<unsigned long> inodes;
    const std::string ordner = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(ordner.c_str());
    if (!d) return inodes;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char ziel[64];
        const std::string pfad = ordner + "/" + e->d_name;
        const ssize_t n = ::readlink(pfad.c_str(), ziel, sizeof ziel - 1);
        if (n <= 0) continue;
        ziel[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(ziel, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
    return inodes;
}

bool lauschtAllein(const std::vector<Eintrag>& eintraege, std::uint16_t port, std::int32_t pid) {
    std::vector<unsigned long> gesucht;
    for (const Eintrag& e : eintraege) {
        if (!e.lauscht || e.lokalerPort != port || !nimmtLoopbackAn(e.lokal)) continue;
        if (e.uid != ::getuid() || e.inode == 0) return false;
        gesucht.push_back(e.inode);
    }
    if (gesucht.empty()) return false;
    const auto eigene = socketsVon(pid);
    for (unsigned long inode : gesucht)
        if (!eigene.count(inode)) return false;
    return true;
}

#endif

} // namespace

#ifndef __APPLE__

bool lauschtAllein(std::uint16_t port, std::int32_t pid) {
    if (pid <= 0) return false;
    const auto eintraege = tabellen();
    return eintraege && lauschtAllein(*eintraege, port, pid);
}

bool verbindungGehoert(std::uint16_t port, std::uint16_t lokalerPort, std::int32_t pid) {
    if (pid <= 0) return false;
    const auto eintraege = tabellen();
    if (!eintraege) return false;
    const Adresse loopback = gemappt(INADDR_LOOPBACK);
    bool gefunden = false;
    for (const Eintrag& e : *eintraege) {
        // The far end of our connection: its local side is the port, its remote side us. A
        // connection not yet taken by the service's accept has the listener's owner.
        if (e.lauscht || e.lokalerPort != port || e.fernerPort != lokalerPort ||
            e.lokal != loopback || e.fern != loopback)
            continue;
        if (e.uid != ::getuid()) return false;
        gefunden = true;
    }
    return gefunden && lauschtAllein(*eintraege, port, pid);
}

#else

// macOS has no table of every socket; the process's own descriptors are listed instead. Another
// user cannot listen on a port while a socket of the service listens there.
bool lauschtAllein(std::uint16_t port, std::int32_t pid) {
    if (pid <= 0) return false;
    proc_bsdinfo info{};
    if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info ||
        info.pbi_uid != ::getuid())
        return false;
    const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return false;
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
    const int gelesen = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                                       static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (gelesen <= 0) return false;
    fds.resize(static_cast<std::size_t>(gelesen) / sizeof(proc_fdinfo));
    for (const proc_fdinfo& fd : fds) {
        if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo si{};
        if (::proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si)
            continue;
        if (si.psi.soi_kind != SOCKINFO_TCP) continue;
        const auto& tcp = si.psi.soi_proto.pri_tcp;
        if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
        if (ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport)) != port) continue;
        return true;
    }
    return false;
}

bool verbindungGehoert(std::uint16_t port, std::uint16_t, std::int32_t pid) {
    return lauschtAllein(port, pid);
}

#endif

} // namespace Inhaber
