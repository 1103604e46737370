/*
 * Tests schreiben, which writes text to a path with the given permission bits and reports failure
 * by throwing Fehler. Each test gets its own temporary folder. The fixture also has helpers to
 * read a file's mode, to form the temporary name for a target, and to check which names are left
 * in the folder. The cases check exact modes under any umask, replacement of old content and
 * leftovers, that a symlink at the temporary name is not followed, and that a concurrent reader
 * sees only whole versions. They also check the message for a folder as target, a missing folder
 * and a failed write.
 */
#include "cli/fehler.h"
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"
#include "tools/schreiben.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Schreiben : public ::testing::Test {
  protected:
    std::string temporaer(const std::string& name) const {
        return Dateien::temporaerName(ordner + "/" + name);
    }
    // lstat reports the entry itself rather than what a symlink points to, and only the permission
    // and special bits are kept.
    static mode_t rechte(const std::string& pfad) {
        struct stat st {};
        EXPECT_EQ(::lstat(pfad.c_str(), &st), 0) << pfad;
        return st.st_mode & 07777;
    }
    // Only the given names are left in the folder (no temporary file).
    void nurNoch(std::set<std::string> namen) const {
        const auto da = namenIn(ordner);
        EXPECT_EQ(std::set<std::string>(da.begin(), da.end()), namen);
    }
    // The Fehler text of one call, or nothing when it succeeded.
    static std::optional<std::string> fehler(const std::string& text, const std::string& nach,
                                             mode_t r) {
        // Only Fehler is caught; any other exception leaves the helper and fails the test.
        try {
            schreiben(text, nach, r);
        } catch (const Fehler& e) {
            return e.description;
        }
        return std::nullopt;
    }

    TempOrdner tmp_{"schreiben"};
    // Declared after tmp_, so it is initialized from the folder that tmp_ has already created.
    const std::string ordner = tmp_.pfad();
};

TEST_F(Schreiben, RechteUnabhaengigVonDerUmask) {
    struct Fall {
        mode_t maske;
        mode_t rechte;
    } faelle[] = {{077, 0644}, {022, 0600}, {0, 0600}, {0777, 0644}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::to_string(f.maske) + " " + std::to_string(f.rechte));
        const std::string ziel = ordner + "/datei";
        // umask applies to the whole process, so it is put back right after the call, before any
        // check.
        const mode_t alt = ::umask(f.maske);
        const auto meldung = fehler("inhalt\n", ziel, f.rechte);
        ::umask(alt);
        EXPECT_EQ(meldung, std::nullopt);
        EXPECT_EQ(rechte(ziel), f.rechte);
        EXPECT_EQ(lies(ziel), "inhalt\n");
    }
    nurNoch({"datei"});
}

TEST_F(Schreiben, ErsetztVorhandenesUndZweimalGleich) {
    const std::string ziel = ordner + "/dashboard-token";
    schreibe(ziel, "alt und laenger als neu\n");
    ::chmod(ziel.c_str(), 0666);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fehler("Tok\xC3\xA4n\n", ziel, 0600), std::nullopt);
        EXPECT_EQ(lies(ziel), "Tok\xC3\xA4n\n");
        EXPECT_EQ(rechte(ziel), 0600);
    }
    nurNoch({"dashboard-token"});
}

TEST_F(Schreiben, ReihenfolgeDerBytesBleibtAuchBeiGrossemText) {
    std::string gross;
    // Grows to at least 2 MiB of numbered lines, so any reordered or lost chunk changes the
    // content.
    for (int i = 0; gross.size() < (1u << 21); ++i)
        gross += std::to_string(i) + '\n';
    const std::string ziel = ordner + "/gross";
    EXPECT_EQ(fehler(gross, ziel, 0644), std::nullopt);
    EXPECT_EQ(lies(ziel), gross);
}

TEST_F(Schreiben, LeserSiehtNurGanzeFassungen) {
    const std::string ziel = ordner + "/dienst.plist";
    // The two versions have different lengths and bytes, so a partial or mixed read can be told
    // apart.
    const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
    ASSERT_EQ(fehler(a, ziel, 0644), std::nullopt);
    std::atomic<bool> fertig{false};
    std::atomic<int> falsch{0};
    // Reads until the writer is done, and counts every read that matches neither whole version.
    std::thread leser([&] {
        while (!fertig) {
            const std::string gelesen = lies(ziel);
            if (gelesen != a && gelesen != b) ++falsch;
        }
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(fehler(i % 2 ? a : b, ziel, 0644), std::nullopt);
    fertig = true;
    leser.join();
    EXPECT_EQ(falsch, 0);
    nurNoch({"dienst.plist"});
}

TEST_F(Schreiben, UeberrestAmTemporaerenNamenWirdErsetzt) {
    const std::string ziel = ordner + "/marke";
    // A longer old file at the temporary name must not survive, either as a tail of the content or
    // as a leftover name.
    schreibe(temporaer("marke"), "ueberrest von frueher, viel laenger");
    EXPECT_EQ(fehler("neu", ziel, 0644), std::nullopt);
    EXPECT_EQ(lies(ziel), "neu");
    nurNoch({"marke"});
}

TEST_F(Schreiben, VerweisAmTemporaerenNamenWirdNichtVerfolgt) {
    const std::string opfer = ordner + "/opfer";
    schreibe(opfer, "unberuehrt");
    ::chmod(opfer.c_str(), 0600);
    const std::string ziel = ordner + "/dashboard-https";
    // The temporary name points at opfer; if it were written through, opfer's content and mode
    // would change.
    ASSERT_EQ(::symlink(opfer.c_str(), temporaer("dashboard-https").c_str()), 0);

    EXPECT_EQ(fehler("https://h:8443\n", ziel, 0644), std::nullopt);
    EXPECT_EQ(lies(opfer), "unberuehrt");
    EXPECT_EQ(rechte(opfer), 0600);
    EXPECT_EQ(lies(ziel), "https://h:8443\n");
    // symlink_status does not follow links, so this checks that the target is itself a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ziel)));
    nurNoch({"opfer", "dashboard-https"});
}

TEST_F(Schreiben, ZielIstEinOrdner) {
    const std::string ziel = ordner + "/ordner";
    fs::create_directory(ziel);
    const auto meldung = fehler("x", ziel, 0644);
    ASSERT_TRUE(meldung);
    EXPECT_EQ(*meldung,
              L("dienst.kann_nicht_ersetzen", {ziel, std::string(std::strerror(EISDIR))}));
    EXPECT_TRUE(fs::is_directory(ziel));
    nurNoch({"ordner"});
}

TEST_F(Schreiben, OrdnerFehlt) {
    const std::string ziel = ordner + "/fehlt/datei";
    const auto meldung = fehler("x", ziel, 0644);
    const std::string temp = Dateien::temporaerName(ordner + "/fehlt/datei");
    ASSERT_TRUE(meldung);
    // With the folder missing, the message names the temporary path, and the folder is not
    // created.
    EXPECT_EQ(*meldung, L("dienst.kann_nicht_schreiben", {temp}));
    EXPECT_NE(meldung->find(temp), std::string::npos); // the tables are found
    EXPECT_FALSE(fs::exists(ordner + "/fehlt"));
}

TEST_F(Schreiben, SchreibfehlerLaesstZielUndNichtsZurueck) {
    // A file-size limit makes the write fail as a full disk would.
    const std::string ziel = ordner + "/tovan-dienst.py";
    schreibe(ziel, "alt");
    struct rlimit alt {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &alt), 0);
    struct rlimit klein = alt;
    klein.rlim_cur = 16;
    // Ignoring SIGXFSZ makes a write past the 16-byte limit fail with an error instead of ending
    // the process.
    const auto altesSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &klein), 0);
    const auto meldung = fehler(std::string(4096, 'x'), ziel, 0644);
    ::setrlimit(RLIMIT_FSIZE, &alt);
    std::signal(SIGXFSZ, altesSignal);

    EXPECT_EQ(meldung, L("dienst.kann_nicht_schreiben", {temporaer("tovan-dienst.py")}));
    EXPECT_EQ(lies(ziel), "alt");
    nurNoch({"tovan-dienst.py"});
}

} // namespace
