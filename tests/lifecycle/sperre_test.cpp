// One operation at a time per installation: the lock file, its private folder, and removal and
// restart waiting for an operation that holds it (set-up's own case is with the set-up tests).
#include "hilfe/dateien.h"
#include "hilfe/fremder.h"
#include "hilfe/leerer_mac.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "lifecycle/entfernen.h"
#include "lifecycle/sperre.h"
#include "lifecycle/stand.h"
#include "location/ort.h"
#include "platform/files.h"
#include "platform/sperre.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t modus(const std::string& pfad) {
    struct stat st {};
    ::lstat(pfad.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(Sperre, PrivaterOrdner) {
    LeererMac mac;
    const std::string ordner = mac.heim() + "/Library/Caches/x.test";
    ASSERT_FALSE(Sperre::privaterOrdner(ordner));
    EXPECT_EQ(modus(ordner), 0700u);
    // One of ours open to others is closed.
    ::chmod(ordner.c_str(), 0777);
    EXPECT_FALSE(Sperre::privaterOrdner(ordner));
    EXPECT_EQ(modus(ordner), 0700u);
    // A link in its place, or a file, is refused and left as it is.
    const std::string link = mac.heim() + "/Library/Caches/link";
    fs::create_directory_symlink(ordner, link);
    EXPECT_TRUE(Sperre::privaterOrdner(link));
    EXPECT_TRUE(fs::is_symlink(link));
    schreibe(mac.heim() + "/datei", "x");
    EXPECT_TRUE(Sperre::privaterOrdner(mac.heim() + "/datei"));
}

TEST(Sperre, OrdnerEinesAnderenBenutzersWirdNichtGenommen) {
    std::string grund;
    const auto wer = fremderBenutzer(grund);
    if (!wer) GTEST_SKIP() << grund;
    LeererMac mac;
    const std::string ordner = mac.heim() + "/fremd";
    fs::create_directories(ordner);
    ASSERT_EQ(::chown(ordner.c_str(), wer->uid, wer->gid), 0);
    ::chmod(ordner.c_str(), 0777);
    EXPECT_TRUE(Sperre::privaterOrdner(ordner));
    EXPECT_EQ(modus(ordner), 0777u);
}

// Held in one place, the lock is not had in another (also inside one process); a holder that is
// killed gives it back.
TEST(Sperre, EinHalterZurZeitAuchNachKill) {
    LeererMac mac;
    const std::string datei = mac.heim() + "/x.lock";
    std::error_code f;
    auto erste = Sperre::versuchen(datei, f);
    ASSERT_TRUE(erste) << f.message();
    EXPECT_EQ(modus(datei), 0600u);
    EXPECT_FALSE(Sperre::versuchen(datei, f));
    EXPECT_EQ(f, std::errc::resource_unavailable_try_again);
    erste.reset();

    int rohr[2];
    ASSERT_EQ(::pipe(rohr), 0);
    const pid_t kind = ::fork();
    ASSERT_GE(kind, 0);
    if (kind == 0) {
        std::error_code egal;
        auto g = Sperre::versuchen(datei, egal);
        const char c = g ? '!' : '?';
        if (::write(rohr[1], &c, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(rohr[0], &c, 1), 1);
    ASSERT_EQ(c, '!');
    EXPECT_FALSE(Sperre::versuchen(datei, f));
    ::kill(kind, SIGKILL);
    ::waitpid(kind, nullptr, 0);
    EXPECT_TRUE(Sperre::versuchen(datei, f)) << f.message();
    ::close(rohr[0]);
    ::close(rohr[1]);

    // A link in the lock file's place is never followed.
    const std::string link = mac.heim() + "/link.lock";
    fs::create_symlink(mac.heim() + "/ziel", link);
    EXPECT_FALSE(Sperre::versuchen(link, f));
    EXPECT_FALSE(fs::exists(mac.heim() + "/ziel"));
}

// While another operation holds the lock, removal and restart wait their time on the clock, then
// give up without touching launchd.
TEST(Sperre, EntfernenUndNeustartWarten) {
    LeererMac mac;
    Ort ort;
    schreibe(ort.plist(), "<plist/>");
    schreibe(ort.datei(".tovan-dienst"), ort.label + "\n");
    ASSERT_FALSE(Sperre::privaterOrdner(Dateien::ordnerVon(Dienst::sperrDatei(ort))));
    std::error_code f;
    auto gehalten = Sperre::versuchen(Dienst::sperrDatei(ort), f);
    ASSERT_TRUE(gehalten) << f.message();
    {
        MaschinenAttrappe m;
        Sammler s;
        EXPECT_EQ(Dienst::entfernen(ort, false, m.maschine()), 1);
        EXPECT_EQ(s.zeilen,
                  (std::vector<std::string>{"Removing Tovan-Dienst",
                                            L("dienst.fehler") +
                                                L("dienst.anderer_vorgang_laeuft", {ort.label})}));
        EXPECT_TRUE(m.aufrufe.empty());
        EXPECT_GE(m.vergangen(), Dienst::vorgangFrist);
        EXPECT_TRUE(fs::exists(ort.plist()));
        EXPECT_TRUE(fs::exists(ort.datei(".tovan-dienst")));
    }
    {
        MaschinenAttrappe m;
        Sammler s;
        EXPECT_FALSE(Dienst::neuStarten(ort, m.maschine()));
        EXPECT_TRUE(s.zeilen.empty());
        EXPECT_TRUE(m.aufrufe.empty());
        EXPECT_GE(m.vergangen(), Dienst::vorgangFrist);
    }
    {
        // A dry run does not wait.
        MaschinenAttrappe m;
        m.regel("launchctl", {"print"}, lauf(113));
        Sammler s;
        Dienst::entfernen(ort, true, m.maschine());
        EXPECT_EQ(m.vergangen(), 0s);
        for (const auto& z : s.zeilen)
            EXPECT_EQ(z.find(L("dienst.anderer_vorgang_laeuft", {ort.label})), std::string::npos);
    }
}
