// Whose a folder is: the owner and write permissions of the folder, of every folder on the way to
// it and of the links on the way; and emptying a folder behind a link without following links
// inside it.
#include "hilfe/dateien.h"
#include "hilfe/fremder.h"
#include "hilfe/temp_ordner.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Makes the folder with exactly these permissions (the creation mask aside).
std::string ordner(const std::string& pfad, mode_t rechte) {
    // The chmod after creation sets the bits the test asks for, including group and other write
    // bits that the creation mask would take away.
    fs::create_directories(pfad);
    ::chmod(pfad.c_str(), rechte);
    return pfad;
}

// One row of the table: how to build a path below a fresh temporary folder and how besitz must
// judge it.
struct Fall {
    const char* name;
    bool brauchtFremden; // the row makes entries of the second user
    // Sets the row up below `t`; gives the path to look at.
    std::function<std::string(const std::string& t, const FremderBenutzer* f)> bauen;
    // The expected verdict: eigen, offen (the folder itself is writable by group or others) or
    // fremd (another user owns or can write to something on the way).
    Dateien::Besitz art;
    std::string stelle; // relative to `t`; for `fremd` rows only
};

} // namespace

// The rows contrast look-alike setups. A 0700 folder under a 0777 parent is fremd at the parent,
// while the same folder under a 01777 parent is eigen, because in the second case the parent has
// the sticky bit. A path that does not exist yet is judged by the folders and links leading to it.
TEST(Besitz, OrdnerWegUndLinks) {
    using B = Dateien::Besitz;
    std::string grund;
    // When no second user is available, fremd is empty and grund says why; only the rows that need
    // that user are skipped.
    const auto fremd = fremderBenutzer(grund);
    // lchown gives the entry itself to the other user, so for a link it is the link that changes
    // owner, not the folder it points to.
    const auto geben = [](const std::string& p, const FremderBenutzer* f) {
        EXPECT_EQ(::lchown(p.c_str(), f->uid, f->gid), 0) << p;
        return p;
    };
    const Fall faelle[] = {
        {"own folder 0700", false, [](auto& t, auto) { return ordner(t + "/d", 0700); }, B::eigen,
         ""},
        {"own folder 0777", false, [](auto& t, auto) { return ordner(t + "/d", 0777); }, B::offen,
         ""},
        {"own folder writable by the group", false,
         [](auto& t, auto) { return ordner(t + "/d", 0770); }, B::offen, ""},
        {"own sticky folder open to all", false,
         [](auto& t, auto) { return ordner(t + "/d", 01777); }, B::offen, ""},
        {"missing below own folders", false, [](auto& t, auto) { return t + "/a/b/c"; }, B::eigen,
         ""},
        {"folder in a parent open to all", false,
         [](auto& t, auto) {
             // The parent is writable by everyone, so the verdict is fremd and the stelle points
             // at the parent, not at d.
             ordner(t + "/p", 0777);
             return ordner(t + "/p/d", 0700);
         },
         B::fremd, "/p"},
        {"missing folder in a parent open to all", false,
         [](auto& t, auto) {
             // Only p and the temporary folder exist here, and the open parent alone makes the
             // verdict fremd.
             ordner(t + "/p", 0777);
             return t + "/p/d/e";
         },
         B::fremd, "/p"},
        {"folder deep below a parent writable by the group", false,
         [](auto& t, auto) {
             // Group write on a folder two levels up still counts, and the stelle names that
             // folder, not q.
             ordner(t + "/p", 0775);
             return ordner(t + "/p/q/d", 0700);
         },
         B::fremd, "/p"},
        {"own folder in a sticky parent open to all", false,
         [](auto& t, auto) {
             ordner(t + "/p", 01777);
             return ordner(t + "/p/d", 0700);
         },
         B::eigen, ""},
        {"own link to own folder", false,
         [](auto& t, auto) {
             ordner(t + "/echt", 0700);
             fs::create_directory_symlink(t + "/echt", t + "/link");
             return t + "/link";
         },
         B::eigen, ""},
        {"own link to own open folder", false,
         [](auto& t, auto) {
             ordner(t + "/echt", 0777);
             // The link target is relative, so it is resolved from the link's own folder; the
             // verdict comes from the 0777 folder it reaches.
             fs::create_directory_symlink("echt", t + "/link");
             return t + "/link";
         },
         B::offen, ""},
        {"link to a folder in a parent open to all", false,
         [](auto& t, auto) {
             ordner(t + "/p", 0777);
             ordner(t + "/p/d", 0700);
             fs::create_directory_symlink(t + "/p/d", t + "/link");
             return t + "/link";
         },
         B::fremd, "/p"},
        {"link on the way, in a parent open to all", false,
         [](auto& t, auto) {
             // The link itself lies in an open parent, so the path is fremd at p, even though the
             // folder the link leads to is private.
             ordner(t + "/p", 0777);
             ordner(t + "/echt", 0700);
             fs::create_directory_symlink(t + "/echt", t + "/p/link");
             return t + "/p/link/d";
         },
         B::fremd, "/p"},
        // Nobody else can change where the parent of a folder is.
        {"dot-dot back out of a folder open to all", false,
         [](auto& t, auto) {
             ordner(t + "/p", 0777);
             // The text passes through the open folder p, yet this row expects eigen.
             return ordner(t + "/d", 0700) + "/../p/../d";
         },
         B::eigen, ""},
        {"dot-dot between own folders", false,
         [](auto& t, auto) {
             ordner(t + "/a", 0700);
             return ordner(t + "/d", 0700) + "/../a/../d";
         },
         B::eigen, ""},
        {"file on the way", false,
         [](auto& t, auto) {
             // A regular file where a folder is expected gives eigen, not an error.
             schreibe(t + "/datei", "x");
             return t + "/datei/d";
         },
         B::eigen, ""},
        {"folder of the other user", true,
         [geben](auto& t, auto f) { return geben(ordner(t + "/d", 0700), f); }, B::fremd, "/d"},
        {"folder made open by the other user in a sticky folder", true,
         [geben](auto& t, auto f) {
             // The sticky parent does not help here: d itself belongs to the other user, so the
             // stelle is d.
             ordner(t + "/p", 01777);
             return geben(ordner(t + "/p/d", 0777), f);
         },
         B::fremd, "/p/d"},
        {"own folder in a parent of the other user", true,
         [geben](auto& t, auto f) {
             // A parent owned by the other user is fremd at the parent even though its mode 0755
             // gives others no write access.
             geben(ordner(t + "/p", 0755), f);
             return ordner(t + "/p/d", 0700);
         },
         B::fremd, "/p"},
        {"own folder in a sticky parent of the other user", true,
         [geben](auto& t, auto f) {
             geben(ordner(t + "/p", 01777), f);
             return ordner(t + "/p/d", 0700);
         },
         B::fremd, "/p"},
        {"link of the other user to an own folder", true,
         [geben](auto& t, auto f) {
             ordner(t + "/p", 01777);
             ordner(t + "/echt", 0700);
             fs::create_directory_symlink(t + "/echt", t + "/p/link");
             geben(t + "/p/link", f);
             return t + "/p/link";
         },
         B::fremd, "/p/link"},
        {"own link to a folder of the other user", true,
         [geben](auto& t, auto f) {
             // For an own link to a foreign folder, the stelle is the link's target "/fremd", not
             // the link.
             geben(ordner(t + "/fremd", 0700), f);
             fs::create_directory_symlink(t + "/fremd", t + "/link");
             return t + "/link";
         },
         B::fremd, "/fremd"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.brauchtFremden && !fremd) {
            std::cout << "[ SKIPPED  ] row \"" << f.name << "\": " << grund << "\n";
            continue;
        }
        // Each row gets its own temporary folder, so entries and owners from one row cannot affect
        // the next.
        TempOrdner t("besitz");
        const std::string pfad = f.bauen(t.pfad(), fremd ? &*fremd : nullptr);
        const auto befund = Dateien::besitz(pfad, ::geteuid());
        EXPECT_EQ(befund.art, f.art);
        // stelle is compared only for fremd rows; for the other verdicts its value is not checked.
        if (f.art == B::fremd) {
            EXPECT_EQ(befund.stelle, t.pfad() + f.stelle);
        }
    }
}

// Setting the mode through a link to an own folder changes the folder itself, after which besitz
// judges the link eigen. A regular file, or a uid that does not own the folder, gives false and
// leaves the mode as it was.
TEST(Besitz, RechteSetzenNurAmEigenenOrdner) {
    TempOrdner t("besitz");
    ordner(t / "echt", 0777);
    fs::create_directory_symlink(t / "echt", t / "link");
    ASSERT_TRUE(Dateien::ordnerRechteSetzen(t / "link", 0700, ::geteuid()));
    struct stat st {};
    ASSERT_EQ(::stat((t / "echt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Dateien::besitz(t / "link", ::geteuid()).art, Dateien::Besitz::eigen);
    // Not a folder, or not this user's: nothing changes.
    schreibe(t / "datei", "x");
    ::chmod((t / "datei").c_str(), 0666);
    EXPECT_FALSE(Dateien::ordnerRechteSetzen(t / "datei", 0700, ::geteuid()));
    ASSERT_EQ(::stat((t / "datei").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ::chmod((t / "echt").c_str(), 0777);
    // geteuid() + 1 stands for a uid that does not own "echt".
    EXPECT_FALSE(Dateien::ordnerRechteSetzen(t / "echt", 0700, ::geteuid() + 1));
    ASSERT_EQ(::stat((t / "echt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The folder behind the link ends empty, including the file whose name is passed as the second
// argument, while the link and the folder itself stay. The links inside are removed, not followed,
// so the file outside and its folder are untouched.
TEST(Besitz, LeereOrdnerHinterLinkFolgtKeinemLinkDarin) {
    TempOrdner t("besitz");
    schreibe(t / "draussen/brief.txt", "wichtig");
    schreibe(t / "ziel/dashboard-token", "x");
    schreibe(t / "ziel/.tovan-dienst", "de.kestrum.tovan.dienst");
    schreibe(t / "ziel/unter/notiz.txt", "x");
    fs::create_directory_symlink(t / "draussen", t / "ziel/unter/zu-draussen");
    fs::create_symlink(t / "draussen/brief.txt", t / "ziel/brief-link");
    fs::create_directory_symlink(t / "ziel", t / "link");
    Dateien::leereOrdner(t / "link", ".tovan-dienst");
    EXPECT_TRUE(fs::is_symlink(t / "link"));
    EXPECT_TRUE(fs::is_directory(t / "ziel"));
    EXPECT_TRUE(namenIn(t / "ziel").empty());
    EXPECT_EQ(lies(t / "draussen/brief.txt"), "wichtig");
    EXPECT_EQ(namenIn(t / "draussen"), std::vector<std::string>{"brief.txt"});
    // Nothing there: the error names the path.
    try {
        Dateien::leereOrdner(t / "fehlt");
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const Dateien::EntfernFehler& e) {
        EXPECT_EQ(e.pfad, t / "fehlt");
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}
