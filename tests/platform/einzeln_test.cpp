#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/deskriptor.h"
#include "platform/einzeln.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// How long a test waits for a connection to arrive at the server.
constexpr int ankunftMs = 10000;

std::string uid() {
    return std::to_string(::getuid());
}

mode_t rechte(const std::string& pfad) {
    struct stat st {};
    ::lstat(pfad.c_str(), &st);
    return st.st_mode & 07777;
}

std::string ordnerMit(const std::string& pfad, mode_t modus) {
    fs::create_directories(pfad);
    ::chmod(pfad.c_str(), modus);
    return pfad;
}

// The server of a test: started at `pfad`, or the test fails.
std::unique_ptr<Einzeln::Server> server(const std::string& pfad) {
    auto start = Einzeln::Server::starten(pfad);
    if (auto* u = std::get_if<Einzeln::Unmoeglich>(&start)) ADD_FAILURE() << u->grund;
    if (std::holds_alternative<Einzeln::Belegt>(start)) ADD_FAILURE() << "busy: " << pfad;
    auto* s = std::get_if<std::unique_ptr<Einzeln::Server>>(&start);
    return s ? std::move(*s) : nullptr;
}

// True when a connection waits at the server within `ms`.
bool wartet(const Einzeln::Server& s, int ms) {
    pollfd f{s.deskriptor(), POLLIN, 0};
    return ::poll(&f, 1, ms) > 0;
}

// A plain blocking client connected to `pfad`; none when the connection fails.
Deskriptor verbinde(const std::string& pfad) {
    Deskriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, pfad.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Deskriptor();
    return fd;
}

// Everything the peer sends until it closes the connection.
std::string allesLesen(int fd) {
    std::string text;
    char puffer[256];
    ssize_t n;
    while ((n = ::read(fd, puffer, sizeof puffer)) > 0)
        text.append(puffer, static_cast<std::size_t>(n));
    return text;
}

// Runs `arbeit` in a child process and returns its exit status (-1 when it did not end
// normally).
template <typename F> pid_t imKind(F arbeit) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(arbeit());
    return pid;
}

int ende(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A socket folder of its own for a test case.
class EinzelnTest : public ::testing::Test {
  protected:
    TempOrdner temp_{"einzeln"};
    std::string pfad_ = temp_ / "s.sock";
};

TEST(Einzeln, OrdnerNurWennSicher) {
    // Each case: what XDG_RUNTIME_DIR and TMPDIR are, what is at TMPDIR's own folder, and
    // which folder results ("" for none, "xdg", "tmp" for TMPDIR/tovan-dienst-<uid>, "heim"
    // for the one below the home folder that stands in for an unusable one in TMPDIR).
    struct Fall {
        const char* name;
        std::optional<mode_t> xdg; // a folder with this mode; absent: variable unset
        const char* tmpVorher;     // "" nothing, "offen" a 0777 folder, "link" a link to a
                                   // 0700 folder, "datei" a file, "ok" a 0700 folder, "fremd"
                                   // a 0700 folder of another user
        const char* heim;          // "ok" a home folder, "" none (HOME unset)
        const char* erwartet;
    };
    const Fall faelle[] = {
        {"xdg sicher", 0700, "", "ok", "xdg"},
        {"xdg nur fuer den Besitzer lesbar", 0500, "", "ok", "xdg"},
        {"xdg offen fuer andere", 0777, "", "ok", "tmp"},
        {"xdg fuer die Gruppe lesbar", 0750, "", "ok", "tmp"},
        {"ohne xdg, Ordner neu", std::nullopt, "", "ok", "tmp"},
        {"ohne xdg, Ordner schon da", std::nullopt, "ok", "ok", "tmp"},
        {"eigener Ordner offen", std::nullopt, "offen", "ok", "heim"},
        {"eigener Ordner ist ein Link", std::nullopt, "link", "ok", "heim"},
        {"eigener Ordner ist eine Datei", std::nullopt, "datei", "ok", "heim"},
        {"eigener Ordner gehoert einem anderen", std::nullopt, "fremd", "ok", "heim"},
        {"xdg offen und eigener Ordner offen", 0777, "offen", "ok", "heim"},
        {"eigener Ordner fremd und kein Heimordner", std::nullopt, "fremd", "", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (std::string(f.tmpVorher) == "fremd" && ::geteuid() != 0) {
            ADD_FAILURE() << "needs root to give a folder to another user (CI runs as root)";
            continue;
        }
        TempOrdner t("einzeln");
        const std::string xdg = t / "xdg";
        const std::string tmp = ordnerMit(t / "tmp", 0777);
        const std::string eigen = tmp + "/tovan-dienst-" + uid();
        const std::string heim = ordnerMit(t / "heim", 0755);
        const bool mitHeim = std::string(f.heim) == "ok";
        UmgebungFuerTest u{{{"XDG_RUNTIME_DIR", f.xdg ? std::optional(xdg) : std::nullopt},
                            {"TMPDIR", tmp},
                            {"HOME", mitHeim ? std::optional(heim) : std::nullopt}}};
        if (f.xdg) ordnerMit(xdg, *f.xdg);
        const std::string vorher = f.tmpVorher;
        if (vorher == "offen") ordnerMit(eigen, 0777);
        if (vorher == "ok") ordnerMit(eigen, 0700);
        if (vorher == "datei") schreibe(eigen, "");
        if (vorher == "link") fs::create_directory_symlink(ordnerMit(t / "ziel", 0700), eigen);
        if (vorher == "fremd") {
            ordnerMit(eigen, 0700);
            ASSERT_EQ(::chown(eigen.c_str(), 65534, 65534), 0);
        }

        std::string verworfen;
        const auto o = Einzeln::ordner(&verworfen);
        const std::string erwartet = f.erwartet;
        if (erwartet.empty()) {
            EXPECT_FALSE(o) << *o;
            EXPECT_FALSE(Einzeln::pfad());
        } else {
            ASSERT_TRUE(o);
            const std::string ziel = erwartet == "xdg"    ? xdg
                                     : erwartet == "heim" ? heim + "/.tovan-dienst"
                                                          : eigen;
            EXPECT_EQ(*o, ziel);
            EXPECT_EQ(*Einzeln::pfad(), *o + "/de.kestrum.tovan.dienst." + uid() + ".sock");
        }
        // The unusable folder is named, so the caller can say so.
        EXPECT_EQ(verworfen,
                  erwartet == "heim" || (vorher != "" && vorher != "ok" && erwartet.empty()) ? eigen
                                                                                             : "");
        if (erwartet == "tmp") EXPECT_EQ(rechte(eigen), 0700u);
        if (erwartet == "heim") EXPECT_EQ(rechte(heim + "/.tovan-dienst"), 0700u);
        if (vorher == "offen") EXPECT_EQ(rechte(eigen), 0777u) << "left as it was";
        if (f.xdg) ::chmod(xdg.c_str(), 0700); // so the folder can be removed
    }
}

TEST(Einzeln, ZuLangerOrdnerWeichtAus) {
    TempOrdner t("einzeln");
    // Deeper than a socket address can hold, with or without the file name.
    std::string tief = t.pfad();
    while (tief.size() < 120)
        tief += "/langer-ordnername";
    ordnerMit(tief, 0700);
    const std::string tmp = ordnerMit(t / "tmp", 0777);
    {
        UmgebungFuerTest u{{{"XDG_RUNTIME_DIR", tief}, {"TMPDIR", tmp}}};
        EXPECT_EQ(Einzeln::ordner(), tmp + "/tovan-dienst-" + uid());
    }
    {
        UmgebungFuerTest u{{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tief}}};
        const auto o = Einzeln::ordner();
        ASSERT_TRUE(o);
        EXPECT_EQ(*o, "/tmp/tovan-dienst-" + uid());
        EXPECT_TRUE(Einzeln::passt(*Einzeln::pfad()));
    }
    EXPECT_FALSE(Einzeln::passt(tief + "/s.sock"));
    EXPECT_FALSE(Einzeln::passt(""));
    EXPECT_TRUE(
        std::holds_alternative<Einzeln::Unmoeglich>(Einzeln::Server::starten(tief + "/s.sock")));
    EXPECT_FALSE(Einzeln::senden(tief + "/s.sock", 100));
}

TEST_F(EinzelnTest, ZweiProzesseUebergebenDieNachricht) {
    auto s = server(pfad_);
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::is_socket(pfad_));
    // Nothing waiting: returns at once with false.
    EXPECT_FALSE(s->annehmen(50));

    const pid_t kind = imKind([&] { return Einzeln::senden(pfad_, ankunftMs) ? 0 : 1; });
    ASSERT_TRUE(wartet(*s, ankunftMs));
    EXPECT_TRUE(s->annehmen());
    EXPECT_EQ(ende(kind), 0) << "the sender did not get the answer";
    // Exactly one message: nothing else waits.
    EXPECT_FALSE(wartet(*s, 100));
}

TEST_F(EinzelnTest, OhneServerNimmtNiemandDieNachricht) {
    EXPECT_FALSE(Einzeln::senden(pfad_, 200)); // no file
    {
        auto s = server(pfad_);
        ASSERT_TRUE(s);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(pfad_))) << "the ended server left its file";
    // A socket file nobody listens on.
    Deskriptor tot(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, pfad_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(tot.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_FALSE(Einzeln::senden(pfad_, 200));
}

TEST_F(EinzelnTest, VerwaisteSocketDateiWirdErsetzt) {
    // An instance that ended without removing its file: the file stays, nobody accepts.
    {
        Deskriptor alt(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, pfad_.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(alt.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(alt.get(), 1), 0);
    }
    ASSERT_TRUE(fs::is_socket(pfad_));
    auto s = server(pfad_);
    ASSERT_TRUE(s);
    const pid_t kind = imKind([&] { return Einzeln::senden(pfad_, ankunftMs) ? 0 : 1; });
    ASSERT_TRUE(wartet(*s, ankunftMs));
    EXPECT_TRUE(s->annehmen());
    EXPECT_EQ(ende(kind), 0);
}

TEST_F(EinzelnTest, LaufenderServerWirdNichtErsetzt) {
    auto erster = server(pfad_);
    ASSERT_TRUE(erster);
    EXPECT_TRUE(std::holds_alternative<Einzeln::Belegt>(Einzeln::Server::starten(pfad_)));
    // The first one still owns the file and answers.
    const pid_t kind = imKind([&] { return Einzeln::senden(pfad_, ankunftMs) ? 0 : 1; });
    // The second start's probe connection arrives first and is dropped.
    bool genommen = false;
    for (int i = 0; i < 3 && !genommen && wartet(*erster, ankunftMs); ++i)
        genommen = erster->annehmen();
    EXPECT_TRUE(genommen);
    EXPECT_EQ(ende(kind), 0);
}

TEST_F(EinzelnTest, StummerServerWirdAufWunschUebernommen) {
    // An instance that accepts but never answers (it is ending, or hangs) is taken over when
    // asked: the new one owns the path and gets the next message; the old one's end leaves
    // the new file alone.
    auto stumm = server(pfad_);
    ASSERT_TRUE(stumm);
    EXPECT_FALSE(Einzeln::senden(pfad_, 200)) << "nobody answers";
    auto start = Einzeln::Server::starten(pfad_, true);
    auto* neu = std::get_if<std::unique_ptr<Einzeln::Server>>(&start);
    ASSERT_TRUE(neu);
    const pid_t kind = imKind([&] { return Einzeln::senden(pfad_, ankunftMs) ? 0 : 1; });
    ASSERT_TRUE(wartet(**neu, ankunftMs));
    EXPECT_TRUE((*neu)->annehmen());
    EXPECT_EQ(ende(kind), 0);
    stumm.reset();
    EXPECT_TRUE(fs::is_socket(pfad_));
}

TEST(Einzeln, VerwaisteNebenSocketsWerdenEntfernt) {
    // Sockets of other installations' instances: one of a process that is gone is removed,
    // one of a living process and anything that is not a socket stay.
    TempOrdner t("einzeln");
    ::chmod(t.pfad().c_str(), 0700);
    UmgebungFuerTest u("XDG_RUNTIME_DIR", t.pfad());
    const pid_t tot = imKind([] { return 0; });
    ASSERT_EQ(ende(tot), 0);
    auto lebend = server(*Einzeln::nebenPfad(::getpid()));
    ASSERT_TRUE(lebend);
    auto weg = server(*Einzeln::nebenPfad(tot));
    ASSERT_TRUE(weg);
    const std::string wegPfad = weg->pfad();
    fs::rename(wegPfad, wegPfad + ".x"); // ended without removing its file
    weg.reset();
    fs::rename(wegPfad + ".x", wegPfad);
    const std::string keinSocket =
        t / ("de.kestrum.tovan.dienst." + uid() + "." + std::to_string(tot + 1) + ".sock");
    schreibe(keinSocket, "");
    Einzeln::verwaisteNebenEntfernen();
    EXPECT_FALSE(fs::exists(wegPfad));
    EXPECT_TRUE(fs::is_socket(lebend->pfad()));
    EXPECT_TRUE(fs::exists(keinSocket));
}

TEST_F(EinzelnTest, FremdeDateiBleibtUnberuehrt) {
    schreibe(pfad_, "meins");
    EXPECT_TRUE(std::holds_alternative<Einzeln::Unmoeglich>(Einzeln::Server::starten(pfad_)));
    EXPECT_EQ(lies(pfad_), "meins");
    fs::remove(pfad_);
    fs::create_symlink(temp_ / "nirgends", pfad_);
    EXPECT_TRUE(std::holds_alternative<Einzeln::Unmoeglich>(Einzeln::Server::starten(pfad_)));
    EXPECT_TRUE(fs::is_symlink(pfad_));
    EXPECT_FALSE(fs::exists(temp_ / "nirgends"));
}

TEST_F(EinzelnTest, EndeEntferntNurDieEigeneDatei) {
    auto alt = server(pfad_);
    ASSERT_TRUE(alt);
    // Someone removed the file and another instance took the path.
    fs::remove(pfad_);
    auto neu = server(pfad_);
    ASSERT_TRUE(neu);
    alt.reset();
    ASSERT_TRUE(fs::is_socket(pfad_));
    const pid_t kind = imKind([&] { return Einzeln::senden(pfad_, ankunftMs) ? 0 : 1; });
    ASSERT_TRUE(wartet(*neu, ankunftMs));
    EXPECT_TRUE(neu->annehmen());
    EXPECT_EQ(ende(kind), 0);
    neu.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(pfad_)));
}

TEST_F(EinzelnTest, NurDieEineNachrichtZaehlt) {
    struct Fall {
        const char* name;
        std::string text;
        bool schliessen; // the sender closes its side after the text
        bool gilt;
    };
    const Fall faelle[] = {
        {"die Nachricht", "fenster\n", true, true},
        {"leer", "", true, false},
        {"ohne Zeilenende", "fenster", true, false},
        {"gross geschrieben", "FENSTER\n", true, false},
        {"zweimal", "fenster\nfenster\n", true, false},
        {"mit Anhang", "fenster\nx", true, false},
        {"anderer Text", "quit\n", true, false},
        {"sehr lang", std::string(64 * 1024, 'x'), false, false},
        {"Sender bleibt offen", "fenster\n", false, false},
    };
    auto s = server(pfad_);
    ASSERT_TRUE(s);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        Deskriptor c = verbinde(pfad_);
        ASSERT_TRUE(c);
        // Large texts are written by a child so that a full buffer does not block the test.
        const pid_t kind = imKind([&] {
            const ssize_t n = ::write(c.get(), f.text.data(), f.text.size());
            if (f.schliessen) ::shutdown(c.get(), SHUT_WR);
            return n == static_cast<ssize_t>(f.text.size()) ? 0 : 1;
        });
        ASSERT_TRUE(wartet(*s, ankunftMs));
        EXPECT_EQ(s->annehmen(200), f.gilt);
        ende(kind);
        ::shutdown(c.get(), SHUT_WR);
        EXPECT_EQ(allesLesen(c.get()), f.gilt ? "ok\n" : "");
    }
}

TEST(Einzeln, AndererBenutzerWirdUeberhoert) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    TempOrdner t("einzeln");
    ::chmod(t.pfad().c_str(), 0755);
    // A folder open to everyone, so only the peer check keeps the other user out.
    const std::string pfad = ordnerMit(t / "offen", 0777) + "/s.sock";
    auto s = server(pfad);
    ASSERT_TRUE(s);
    ::chmod(pfad.c_str(), 0777);
    constexpr uid_t niemand = 65534;
    const pid_t kind = imKind([&] {
        if (::setgid(niemand) != 0 || ::setuid(niemand) != 0) return 2;
        ::signal(SIGPIPE, SIG_IGN); // the server may hang up before the text is written
        Deskriptor c = verbinde(pfad);
        if (!c) return 3;
        [[maybe_unused]] const ssize_t n = ::write(c.get(), "fenster\n", 8);
        ::shutdown(c.get(), SHUT_WR);
        return allesLesen(c.get()).empty() ? 0 : 5;
    });
    ASSERT_TRUE(wartet(*s, ankunftMs));
    EXPECT_FALSE(s->annehmen());
    EXPECT_EQ(ende(kind), 0);
}

} // namespace
