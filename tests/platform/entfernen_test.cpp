// Removing files and folders without following symbolic links.
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns true when anything is at the path, a dangling link included: symlink_status does not
// follow links, and the error_code overload reports a missing path as not_found instead of
// throwing.
bool da(const std::string& pfad) {
    std::error_code egal;
    return fs::symlink_status(pfad, egal).type() != fs::file_type::not_found;
}

} // namespace

// One entry of each kind, so that eintrag is seen to classify the entry itself: "link" points at a
// real folder and "tot" points nowhere, yet both report link.
TEST(Entfernen, EintragFolgtKeinemLink) {
    TempOrdner t;
    schreibe(t / "datei", "x");
    fs::create_directories(t / "ordner");
    fs::create_symlink(t / "ordner", t / "link");
    fs::create_symlink(t / "nirgends", t / "tot");
    ::mkfifo((t / "fifo").c_str(), 0600);
    struct Fall {
        const char* name;
        Dateien::Eintrag art;
    } faelle[] = {
        {"datei", Dateien::Eintrag::datei},  {"ordner", Dateien::Eintrag::ordner},
        {"link", Dateien::Eintrag::link},    {"tot", Dateien::Eintrag::link},
        {"fehlt", Dateien::Eintrag::keiner}, {"fifo", Dateien::Eintrag::anderes},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Dateien::eintrag(t / f.name), f.art);
    }
    // An empty path counts as no entry rather than as an error.
    EXPECT_EQ(Dateien::eintrag(""), Dateien::Eintrag::keiner);
}

// entferne on a link removes only the link; the file it points at keeps its content.
TEST(Entfernen, EntferneNimmtLinksAlsLinks) {
    TempOrdner t;
    schreibe(t / "ziel", "bleibt");
    fs::create_symlink(t / "ziel", t / "link");
    Dateien::entferne(t / "link");
    EXPECT_FALSE(da(t / "link"));
    EXPECT_EQ(lies(t / "ziel"), "bleibt");

    fs::create_directories(t / "ordner");
    // A folder is refused: the EntfernFehler carries EISDIR and the path exactly as given.
    try {
        Dateien::entferne(t / "ordner");
        ADD_FAILURE() << "a folder was removed";
    } catch (const Dateien::EntfernFehler& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_EQ(e.pfad, t / "ordner");
    }
    // A missing entry also throws instead of being passed over silently.
    EXPECT_THROW(Dateien::entferne(t / "fehlt"), Dateien::EntfernFehler);
}

// The tree holds deep nesting, a hidden file, links to a folder and a file outside it, and a
// dangling link. The links must be removed as links, without being entered, so "draussen" keeps
// exactly its one file. The trailing slash on the argument is accepted.
TEST(Entfernen, OrdnerMitAllemAberOhneLinkzieleZuBetreten) {
    TempOrdner t;
    schreibe(t / "draussen/wichtig.txt", "bleibt");
    const std::string o = t / "dienst";
    schreibe(o + "/a/b/c/tief.txt", "x");
    schreibe(o + "/.versteckt", "x");
    fs::create_symlink(t / "draussen", o + "/a/link-auf-ordner");
    fs::create_symlink(t / "draussen/wichtig.txt", o + "/link-auf-datei");
    fs::create_symlink(t / "nirgends", o + "/tot");
    ::chmod((o + "/a/b").c_str(), 0500); // the owner may still enter and list it
    Dateien::entferneOrdner(o + "/");
    EXPECT_FALSE(da(o));
    EXPECT_EQ(namenIn(t / "draussen"), std::vector<std::string>{"wichtig.txt"});
    EXPECT_EQ(lies(t / "draussen/wichtig.txt"), "bleibt");
}

// Each refused case reports its errno and the path as given: a link to a folder gives ELOOP rather
// than being followed, a file gives ENOTDIR, and a missing path gives ENOENT.
TEST(Entfernen, OrdnerDerEinLinkOderKeinOrdnerIstBleibt) {
    TempOrdner t;
    schreibe(t / "ziel/inhalt", "bleibt");
    fs::create_symlink(t / "ziel", t / "link");
    schreibe(t / "datei", "bleibt");
    struct Fall {
        const char* name;
        int fehler;
    } faelle[] = {{"link", ELOOP}, {"datei", ENOTDIR}, {"fehlt", ENOENT}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        try {
            Dateien::entferneOrdner(t / f.name);
            ADD_FAILURE() << "nothing was refused";
        } catch (const Dateien::EntfernFehler& e) {
            EXPECT_EQ(e.code().value(), f.fehler);
            EXPECT_EQ(e.pfad, t / f.name);
        }
    }
    EXPECT_EQ(lies(t / "ziel/inhalt"), "bleibt");
    EXPECT_EQ(lies(t / "datei"), "bleibt");
    EXPECT_TRUE(da(t / "link"));
}

TEST(Entfernen, GenannterEintragGehtZuletzt) {
    // The removal's order, seen through the folder's change events: whatever order the folder
    // lists its entries in, the named one is deleted after every other.
    for (const std::string zuletzt : {"a-marke", "m-marke", "z-marke"}) {
        SCOPED_TRACE(zuletzt);
        TempOrdner t;
        const std::string ordner = t / "daten";
        for (int i = 0; i < 50; ++i)
            schreibe(ordner + "/datei-" + std::to_string(i), "x");
        fs::create_directories(ordner + "/unter/tiefer");
        schreibe(ordner + "/" + zuletzt, "x");
        // The watch is on "daten" alone, so IN_DELETE names only its direct entries: 50 files,
        // "unter" and the marker, 52 in all. IN_NONBLOCK lets the read loop end once the queue is
        // empty.
        const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(inotify, 0);
        ASSERT_GE(::inotify_add_watch(inotify, ordner.c_str(), IN_DELETE), 0);
        Dateien::entferneOrdner(ordner, zuletzt);
        std::vector<std::string> geloescht;
        // The alignment lets each record read from the buffer be viewed as an inotify_event.
        alignas(inotify_event) char puffer[64 * 1024];
        for (ssize_t n; (n = ::read(inotify, puffer, sizeof puffer)) > 0;)
            for (ssize_t i = 0; i < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(puffer + i);
                if (e->len) geloescht.push_back(e->name);
                // Each record is the fixed header plus len bytes of padded name, so the next one
                // starts right after it.
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        ::close(inotify);
        EXPECT_FALSE(da(ordner));
        ASSERT_EQ(geloescht.size(), 52u);
        EXPECT_EQ(geloescht.back(), zuletzt);
    }
}
