/*
 * Exercises holen and portFrei. holen is a GET probe taking a URL, an optional token, a timeout in
 * seconds and the process expected to own the listening port; portFrei reports whether a TCP port
 * is taken. Most tests start a Server: a loopback listener on its own thread that records each
 * request's header block and answers each connection with a fixed raw reply, or keeps it open and
 * mute when the reply is empty. Tests read back the recorded requests and the connection count to
 * prove what went over the wire. Before checking that nothing was sent, they sleep briefly so late
 * connections would still be counted. The last test probes a simulated Mac's HTTPS forwarding.
 */
#include "tools/holen.h"

#include "hilfe/fremder.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/sim_mac.h"
#include "platform/http.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A client that gave up must not end the test process through SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int ohneSigpipe = MSG_NOSIGNAL;
#else
// Without the flag, send relies on SO_NOSIGPIPE being set on each accepted socket where the
// platform has it.
constexpr int ohneSigpipe = 0;
#endif

using Uhr = std::chrono::steady_clock;

double sekundenSeit(Uhr::time_point start) {
    // Elapsed time as fractional seconds, for the lower and upper bounds on how long a probe took.
    return std::chrono::duration<double>(Uhr::now() - start).count();
}

// A small HTTP server on the loopback address: answers every request with `antwort` (raw
// bytes), or never answers when it is empty. Records the requests' header blocks.
class Server {
  public:
    // The listener and its port exist before the thread starts, so url() works as soon as the
    // constructor returns and early connects wait in the queue.
    explicit Server(std::string antwort) : antwort_(std::move(antwort)) {
        fd_ = lauscher();
        port_ = portVon(fd_);
        faden_ = std::thread([this] { bedienen(); });
    }
    // Stopping and joining come first, so the thread no longer touches offen_ when its sockets are
    // closed; the loop notices the flag within one 50 ms poll.
    ~Server() {
        stopp_ = true;
        faden_.join();
        for (int c : offen_)
            ::close(c);
        ::close(fd_);
    }
    std::string url(const std::string& pfad = "/healthz") const {
        return "http://127.0.0.1:" + std::to_string(port_) + pfad;
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, since the serving thread may append at the same time.
    std::vector<std::string> anfragen() {
        std::lock_guard<std::mutex> sperre(m_);
        return anfragen_;
    }
    // Counts accepted connections, silent ones included, not completed requests.
    int verbindungen() const { return verbindungen_; }

  private:
    void bedienen() {
        while (!stopp_) {
            pollfd f{fd_, POLLIN, 0};
            // The 50 ms wait bounds how long the destructor waits for the loop to see stopp_.
            if (::poll(&f, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
#ifdef SO_NOSIGPIPE
            int an = 1;
            ::setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &an, sizeof an);
#endif
            ++verbindungen_;
            if (antwort_.empty()) { // silent: keep the connection open, never answer
                // Kept open rather than closed, so the client sees a mute connection until its own
                // timeout; the destructor closes them.
                offen_.push_back(c);
                continue;
            }
            std::string anfrage;
            char puffer[4096];
            // Reads up to the blank line ending the header block. If the client stays silent for 2
            // s or closes, the read stops with whatever arrived.
            while (anfrage.find("\r\n\r\n") == std::string::npos) {
                pollfd g{c, POLLIN, 0};
                if (::poll(&g, 1, 2000) <= 0) break;
                ssize_t n = ::read(c, puffer, sizeof puffer);
                if (n <= 0) break;
                anfrage.append(puffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> sperre(m_);
                // Recorded even when reading stopped early, so any request that arrived is
                // searchable.
                anfragen_.push_back(anfrage);
            }
            ::send(c, antwort_.data(), antwort_.size(), ohneSigpipe);
            ::close(c);
        }
    }

    std::string antwort_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic; verbindungen_ is
    // likewise read from the test thread.
    std::atomic<bool> stopp_{false};
    std::atomic<int> verbindungen_{0};
    std::vector<int> offen_;
    // Guards anfragen_ only; offen_ is used by the serving thread alone until the join.
    std::mutex m_;
    std::vector<std::string> anfragen_;
    std::thread faden_;
};

// The body length matches and Connection: close is set, so the client need not wait for more.
std::string antwort(const std::string& statuszeile, const std::string& koerper) {
    return "HTTP/1.1 " + statuszeile + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(koerper.size()) + "\r\nConnection: close\r\n\r\n" + koerper;
}

// The values of all header lines named `name` (case-insensitive) in a request.
std::vector<std::string> kopfwerte(const std::string& anfrage, std::string name) {
    // Both sides are lowered so the match ignores case: "X-Token" finds "x-token: v".
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> werte;
    // Starts at the end of the request line. For "GET / HTTP/1.1\r\nX-Token: abc\r\n\r\n" (32
    // bytes), i is 14 and the line read from 16 is "X-Token: abc" up to j = 28. Next, the empty
    // line at 30 has no colon, and the loop stops since 30 + 2 is not below 32, giving {"abc"}.
    std::size_t i = anfrage.find("\r\n");
    while (i != std::string::npos && i + 2 < anfrage.size()) {
        std::size_t j = anfrage.find("\r\n", i + 2);
        // With no further CR LF, a count of npos takes the rest of the text as the last line.
        std::string zeile = anfrage.substr(i + 2, j == std::string::npos ? j : j - i - 2);
        auto doppelpunkt = zeile.find(':');
        if (doppelpunkt != std::string::npos) {
            std::string n = zeile.substr(0, doppelpunkt);
            for (auto& c : n)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (n == name) {
                std::string w = zeile.substr(doppelpunkt + 1);
                // Only leading spaces are dropped; trailing spaces and tabs stay in the value.
                while (!w.empty() && w.front() == ' ')
                    w.erase(0, 1);
                werte.push_back(w);
            }
        }
        i = j;
    }
    return werte;
}

} // namespace

TEST(Holen, AbgewieseneVerbindungGibtSchnellNichts) {
    const auto start = Uhr::now();
    // A free port has no listener, so the connection is refused at once; the 2 s bound shows the 5
    // s timeout is not waited out.
    auto a =
        holen("http://127.0.0.1:" + std::to_string(freierPort()) + "/healthz", std::nullopt, 5);
    EXPECT_FALSE(a);
    EXPECT_LT(sekundenSeit(start), 2.0);
}

TEST(Holen, StummerServerGibtNachDerZeitNichts) {
    Server s("");
    const auto start = Uhr::now();
    // With a 1 s timeout the probe must give up between 0.9 and 3 seconds, after connecting
    // exactly once.
    auto a = holen(s.url(), std::nullopt, 1);
    const double dauer = sekundenSeit(start);
    EXPECT_FALSE(a);
    EXPECT_GE(dauer, 0.9);
    EXPECT_LE(dauer, 3.0);
    EXPECT_EQ(s.verbindungen(), 1);
}

TEST(Holen, TokenGehtAlsGenauEinXTokenKopf) {
    Server s(antwort("200 OK", "{\"ok\":true}"));
    // The server is a thread of this process: the port's listener is ours.
    auto mit = holen(s.url("/api/info"), std::string("abc123XYZ"), 5, ::getpid());
    auto ohne = holen(s.url("/api/info"), std::nullopt, 5);
    // An empty string is a present token, unlike nullopt.
    auto leer = holen(s.url("/api/info"), std::string(), 5, ::getpid());
    ASSERT_TRUE(mit);
    ASSERT_TRUE(ohne);
    ASSERT_TRUE(leer);
    EXPECT_EQ(mit->code, 200);
    EXPECT_EQ(mit->text, "{\"ok\":true}");
    auto anfragen = s.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    // rfind at position 0 tests that the request begins with this request line.
    EXPECT_EQ(anfragen[0].rfind("GET /api/info HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(kopfwerte(anfragen[0], "X-Token"), std::vector<std::string>{"abc123XYZ"});
    EXPECT_TRUE(kopfwerte(anfragen[1], "X-Token").empty());
    // An empty token is still a token: the header goes out with an empty value.
    EXPECT_EQ(kopfwerte(anfragen[2], "X-Token"), std::vector<std::string>{""});
}

// A token goes only to a listener held by the named process: to none without one, and over no
// connection to a port that process does not hold.
TEST(Holen, TokenNurAnDenProzessDesPorts) {
    Server s(antwort("200 OK", "{}"));
    // The parent process holds no listener on this port, so naming it must fail like naming no
    // process or process 0.
    const pid_t anderer = ::getppid();
    EXPECT_FALSE(holen(s.url("/api/info"), std::string("GeheimA"), 2));
    EXPECT_FALSE(holen(s.url("/api/info"), std::string("GeheimB"), 2, anderer));
    EXPECT_FALSE(holen(s.url("/api/info"), std::string("GeheimC"), 2, 0));
    // Gives the server thread time to record any request before the token is searched for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& a : s.anfragen())
        EXPECT_EQ(a.find("Geheim"), std::string::npos) << a;
    // Without a token nothing needs proving.
    EXPECT_TRUE(holen(s.url("/healthz"), std::nullopt, 2, anderer));
}

// Another local user who took the port (as during the service's restart) gets no token, not even
// when the request names their own process.
TEST(Holen, TokenNieAnEinenAnderenBenutzer) {
    std::string grund;
    const auto wer = fremderBenutzer(grund);
    // Skipped, with the reason fremderBenutzer gave, when no second local user is available.
    if (!wer) GTEST_SKIP() << grund;
    const int port = freierPort();
    FremderLauscher fremd(*wer, static_cast<std::uint16_t>(port));
    ASSERT_TRUE(fremd.lauscht());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/info";
    // Neither this process, which does not own the port, nor the other user's own process may
    // receive the token.
    for (const pid_t eigner : {::getpid(), fremd.pid()})
        EXPECT_FALSE(holen(url, std::string("GeheimerToken"), 2, eigner));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fremd.empfangen().find("Geheim"), std::string::npos) << fremd.empfangen();
}

// What the probe reads is bounded: a body past the bound, with or without a length, counts as
// no answer and is not read to its end.
TEST(Holen, UeberlangeAntwortIstKeine) {
    // One byte past the bound; the reply without Content-Length carries it twice and ends only
    // when the connection closes.
    const std::string gross(Http::groessterKoerper + 1, 'x');
    const std::string ohneLaenge = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + gross + gross;
    for (const std::string& roh : {antwort("200 OK", gross), ohneLaenge}) {
        Server s(roh);
        EXPECT_FALSE(holen(s.url(), std::nullopt, 5));
    }
    // A body exactly at the bound is accepted in full.
    Server passt(antwort("200 OK", std::string(Http::groessterKoerper, 'y')));
    const auto a = holen(passt.url(), std::nullopt, 5);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text.size(), Http::groessterKoerper);
}

TEST(Holen, AntwortOhneHttpGibtNichts) {
    // A reply without an HTTP status line counts as no answer, after a single connection.
    Server s("hallo\r\n");
    EXPECT_FALSE(holen(s.url(), std::nullopt, 2));
    EXPECT_EQ(s.verbindungen(), 1);
}

// Any status, including 401, 500 and 302, comes back as code and body; the lone byte 0xFF, which
// is not valid UTF-8, comes back as the three bytes shown.
TEST(Holen, JederStatusIstEineAntwort) {
    struct Fall {
        std::string roh;
        long code;
        std::string text;
    } faelle[] = {
        {antwort("401 Unauthorized", "{\"fehler\":\"token\"}"), 401, "{\"fehler\":\"token\"}"},
        {antwort("200 OK", ""), 200, ""},
        {antwort("500 Internal Server Error", "kaputt"), 500, "kaputt"},
        {antwort("200 OK", "a\xFF"), 200, "a\xEF\xBF\xBD"},
        // Redirects are not followed: the redirect itself is the answer.
        {"HTTP/1.1 302 Found\r\nLocation: /anderswo\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         302, ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.code);
        Server s(f.roh);
        auto a = holen(s.url(), std::nullopt, 5);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->code, f.code);
        EXPECT_EQ(a->text, f.text);
        // One connection per reply also shows the 302 was not followed to its Location.
        EXPECT_EQ(s.verbindungen(), 1);
    }
}

TEST(Holen, TokenMitZeilenumbruchWirdNieGesendet) {
    Server s(antwort("200 OK", "{}"));
    // Each token holds a control or non-printing character that could split or add a header line,
    // and the probe must refuse before connecting.
    for (std::string token : std::vector<std::string>{"abc\r\nX-Evil: 1", "a\nb", "a\rb",
                                                      std::string("a\0b", 3), "a\tb",
                                                      "a\x7f"
                                                      "b",
                                                      "a\xC2\x85"
                                                      "b"}) {
        SCOPED_TRACE(token);
        EXPECT_FALSE(holen(s.url(), token, 2, ::getpid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Zero connections: each refusal happens before any socket reaches the server.
    EXPECT_EQ(s.verbindungen(), 0);
}

TEST(Holen, UngueltigeUrlGibtNichtsUndSendetNichts) {
    Server s(antwort("200 OK", "{}"));
    const std::string hostPort = s.url("").substr(std::string("http://").size());
    // Empty, not a URL, scheme only, wrong schemes, a space in the path, a malformed percent
    // escape and an embedded NUL byte.
    for (std::string url : std::vector<std::string>{
             "", std::string("kein url"), std::string("http://"), "ftp://" + hostPort + "/",
             "file:///etc/passwd", "http://" + hostPort + "/mit leerzeichen",
             "http://" + hostPort + "/healthz?x=%zz",
             "http://" + hostPort + std::string("/\0x", 3)}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(holen(url, std::nullopt, 2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.verbindungen(), 0);
}

TEST(PortFrei, LauscherAufLoopbackBelegtDenPort) {
    // Holding the listener makes the port busy, and closing it frees the port again right away.
    int fd = lauscher();
    ASSERT_GE(fd, 0);
    const int port = portVon(fd);
    EXPECT_FALSE(portFrei(port));
    ::close(fd);
    EXPECT_TRUE(portFrei(port));
}

TEST(PortFrei, LauscherAufAllenAdressenBelegtDenPort) {
    // A listener on all addresses also counts as busy.
    int fd = lauscher(INADDR_ANY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(portFrei(portVon(fd)));
    ::close(fd);
}

TEST(PortFrei, LauscherMitVollerWarteschlangeHaeltNichtAuf) {
    // A listener that accepts nothing and whose queue is full leaves further connection
    // attempts unanswered; the probe gives up on the connection after a second.
    int fd = lauscher();
    ASSERT_GE(fd, 0);
    // Backlog 0 shrinks the queue so that a few pending connects fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    const int port = portVon(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::vector<int> wartende;
    constexpr int fuellVersuche = 4;
    // Each socket is non-blocking, so connect returns at once instead of waiting on the full
    // queue.
    for (int i = 0; i < fuellVersuche; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(c, 0);
        ::fcntl(c, F_SETFL, O_NONBLOCK);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        wartende.push_back(c);
    }
    const auto start = Uhr::now();
    EXPECT_FALSE(portFrei(port));
    // The port must be reported busy within 3 s, even though nothing ever answers.
    EXPECT_LT(sekundenSeit(start), 3.0);
    for (int c : wartende)
        ::close(c);
    ::close(fd);
}

TEST(PortFrei, GrenzenDesPortbereichs) {
    // Port 0 is reported free. 2^40 is a multiple of 65536, so cut to 16 bits it would be port 0;
    // the expected false shows it is rejected as out of range, like -1 and 65536.
    EXPECT_TRUE(portFrei(0));
    EXPECT_FALSE(portFrei(-1));
    EXPECT_FALSE(portFrei(65536));
    EXPECT_FALSE(portFrei(std::int64_t{1} << 40));
}

// The simulated Mac's HTTPS address (the VPN stand-in's forwarding) is verified against the
// system's CA bundle below the root: it answers with that bundle, and is refused without it and
// while the machine's certificate is not ready — and a refused request never reaches the service.
TEST(HolenSimulierterMac, HttpsAdresseNurMitDerZertifizierungsstelleDesSystems) {
    std::optional<SimMac> mac;
    try {
        // Constructed inside try so a setup failure ends the test with its message instead of an
        // uncaught exception.
        mac.emplace();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    Server dienst(antwort("200 OK", "ok"));
    const int httpsPort = freierPort();
    ASSERT_GT(httpsPort, 0);
    const auto programm = Tailscale::cli();
    ASSERT_TRUE(programm);
    // Starts forwarding from httpsPort to the local service through the simulated command-line
    // tool, which must succeed with nothing on its error stream.
    const auto ein = starte(*programm, Tailscale::serveArgs(httpsPort, dienst.port()));
    ASSERT_EQ(ein.status, 0) << ein.aus << ein.fehler;
    EXPECT_EQ(ein.fehler, "");
    const auto zustand = Tailscale::zustand(*programm);
    ASSERT_TRUE(zustand && zustand->dns);
    // The HTTPS address combines the DNS name from the reported state with the chosen port.
    const std::string url = Tailscale::adresse(*zustand->dns, httpsPort) + "/healthz";

    namespace fs = std::filesystem;
    const fs::path buendel = mac->pfad("/etc/ssl/cert.pem");
    // Moving the bundle aside, rather than deleting it, lets a later case put it back.
    const fs::path beiseite = buendel.string() + ".beiseite";
    struct Fall {
        const char* name;
        bool mitBuendel;
        const char* szenario;
        bool antwortet;
    } faelle[] = {
        {"Buendel des Systems", true, "verbunden", true},
        {"ohne Buendel", false, "verbunden", false},
        {"Zertifikat noch nicht fertig", true, "zertifikat_unfertig", false},
        {"wieder fertig", true, "verbunden", true},
    };
    int antworten = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // Renames only when the file's presence differs from what the case wants, so case 2 moves
        // it aside and case 3 brings it back.
        if (f.mitBuendel != fs::exists(buendel))
            fs::rename(f.mitBuendel ? beiseite : buendel, f.mitBuendel ? buendel : beiseite);
        // Switches the simulated scenario before each fetch; the last case returns to the
        // connected state to show the probe recovers.
        ASSERT_EQ(mac->skript("szenario", {f.szenario}), 0);
        const auto a = holen(url, std::nullopt, 5);
        if (!f.antwortet) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(a->code, 200);
        EXPECT_EQ(a->text, "ok");
        // Only successful fetches are counted, and each must have added exactly one request at the
        // service; refused ones added none.
        ++antworten;
        const auto anfragen = dienst.anfragen();
        ASSERT_EQ(anfragen.size(), static_cast<std::size_t>(antworten));
        EXPECT_EQ(anfragen.back().rfind("GET /healthz HTTP/1.1\r\n", 0), 0u);
    }
    // Connections equal answers, so no refused fetch opened a connection to the service.
    EXPECT_EQ(dienst.verbindungen(), antworten);
}
