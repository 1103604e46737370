// Whole-file reads, existence and executable tests, path standardisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>

namespace Dateien {

// The whole file's bytes; absent when it is missing, is no regular file (links followed; a
// folder, FIFO or device) or cannot be read. Never blocks on a FIFO.
std::optional<std::string> lesen(const std::string& pfad);

// The same for a file of at most `hoechstens` bytes; a larger file is absent as well (and is
// not read past that bound).
std::optional<std::string> lesen(const std::string& pfad, std::size_t hoechstens);
// The same for the regular file at the path itself: a symbolic link there is not followed and
// reads as absent.
std::optional<std::string> lesenOhneVerweis(const std::string& pfad, std::size_t hoechstens);

// Sets the permissions of the regular file at the path itself; a symbolic link there is not
// followed (and nothing behind it changes). False when there is no such file or it fails.
bool rechteSetzen(const std::string& pfad, mode_t rechte);

// The last `hoechstens` bytes of the regular file at `pfad` (all of it when it is smaller);
// absent when it is missing, no regular file or unreadable. For the end of a growing log.
std::optional<std::string> ende(const std::string& pfad, std::size_t hoechstens);

// True when something (file, folder, anything but a dangling link) exists at the path.
bool existiert(const std::string& pfad);

// True when the path is a regular file (links followed) that this process may execute.
bool istAusfuehrbar(const std::string& pfad);

// True when the path is a folder (links followed).
bool istOrdner(const std::string& pfad);

// What stands at the path itself; a symbolic link is reported as such and not followed.
enum class Eintrag { keiner, datei, ordner, link, anderes };
Eintrag eintrag(const std::string& pfad);

// How far the folder at a path is the user's alone.
enum class Besitz {
    eigen, // the user's own, and nobody else can change the way to it (or it does not exist
           // yet and would be made below such folders)
    offen, // the user's own, but group or others may write it
    fremd, // it, a folder on the way to it or a link on the way belongs to another user, or
           // another user may change what the path leads to
};
struct BesitzBefund {
    Besitz art = Besitz::eigen;
    std::string stelle; // for `fremd`: the entry found unsafe (a link's own path, not its target)
};

// Walks the path from "/" (a relative one from the current folder) and follows its symbolic
// links, the last one included. Each folder looked into must belong to `benutzer` or root and
// must not be writable by group or others unless it is sticky (there others cannot rename what
// is not theirs); each link on the way must belong to `benutzer` or root; the folder at the end
// must belong to `benutzer` (`offen` when group or others may write it). Where the path stops
// existing (or after 40 links: a loop) the rest counts as `eigen`: the user makes it, or nothing
// can use it. An entry that cannot be looked at counts as `fremd`. A group is taken as holding
// other users. Never fails.
BesitzBefund besitz(const std::string& pfad, uid_t benutzer);

// Sets the permissions of the folder at the path, following a symbolic link at the path itself.
// False (errno set) when it is no folder, not `benutzer`'s, or the change fails.
bool ordnerRechteSetzen(const std::string& pfad, mode_t rechte, uid_t benutzer);

// The error of removing: the error number and the path that could not be removed (what()).
struct EntfernFehler : std::system_error {
    std::string pfad;
    EntfernFehler(int nummer, std::string p)
        : std::system_error(nummer, std::generic_category(), p), pfad(std::move(p)) {}
};

// Removes the entry at the path without following it: a symbolic link goes as a link, a file
// as a file. Throws EntfernFehler when it fails (a folder is refused with EISDIR).
void entferne(const std::string& pfad);

// Removes the folder at the path (taken as written: "." and ".." resolved lexically) with
// everything in it. Symbolic links are never followed: links inside go as links, and a path
// that is itself a link or no folder is refused (ELOOP, ENOTDIR) with nothing touched. The entry
// named `zuletzt` directly inside the folder (when given) goes after every other one, so a
// removal stopped half-way leaves it as long as anything else is left. Throws EntfernFehler
// naming the first entry that could not be removed; what could be removed before that is gone.
void entferneOrdner(const std::string& pfad, const std::string& zuletzt = "");

// Removes everything inside the folder at the path, following a symbolic link at the path
// itself; links inside go as links and are never followed. The folder stays. The entry named
// `zuletzt` goes after every other one. Throws EntfernFehler as entferneOrdner does.
void leereOrdner(const std::string& pfad, const std::string& zuletzt = "");

// The path with "." and ".." resolved lexically, repeated "/" collapsed and no trailing "/"
// (symbolic links are not followed); "/" stays "/". A relative path stays relative.
std::string standardisiert(const std::string& pfad);

// The path with its symbolic links resolved as far as it exists (a link whose target is
// missing is followed as well; after 40 links the rest is taken as written), "." and ".."
// taken where they stand, repeated "/" collapsed. A relative path is taken against the
// current working folder. Never fails; the result is absolute.
std::string aufgeloest(const std::string& pfad);

// Joins a folder and a name with exactly one "/" between them.
std::string verbinde(const std::string& ordner, const std::string& name);

// The folder part of a path, up to its last "/": "/a/b" gives "/a", "/b" gives "/", and a bare
// name "b" gives "." (the current working folder, where the name is looked up).
std::string ordnerVon(const std::string& pfad);

// The part of a path after its last "/": "/a/b" gives "b", a bare name itself, "/a/" gives "".
std::string nameVon(const std::string& pfad);

// "~" and "~/..." expanded to the home folder; a relative path made absolute against the
// current working folder; other paths unchanged.
std::string absolut(const std::string& eingabe);

// The error of `ordnerAnlegen`: the error number and the folder that could not be made.
struct AnlegFehler : std::system_error {
    std::string pfad;

    AnlegFehler(int nummer, const std::string& ordner)
        : std::system_error(nummer, std::generic_category(), ordner), pfad(ordner) {}
};

// Creates the folder at `pfad` and its missing parents. Parents get 0755 (as the creation mask
// leaves it); the folder itself gets exactly `rechte` when given, also when it exists already.
// Throws AnlegFehler naming the folder that failed (ENOTDIR where something else stands).
void ordnerAnlegen(const std::string& pfad, std::optional<mode_t> rechte);

// The error of `atomarSchreiben`: the error number, the step that failed, the target's path
// (what()) and the temporary file's path.
struct SchreibFehler : std::system_error {
    enum class Schritt { anlegen, ersetzen };
    Schritt schritt;
    std::string temp;

    SchreibFehler(int nummer, Schritt s, const std::string& ziel, std::string temporaer)
        : std::system_error(nummer, std::generic_category(), ziel), schritt(s),
          temp(std::move(temporaer)) {}
};

// The temporary file `atomarSchreiben` uses beside `pfad`: "." + 16 hexadecimal digits that
// stand for the file name + "." + process id + ".neu" in the same folder. Its length does not
// grow with the name's, so every legal name can be written; different names (but for a
// 64-bit hash collision) and different processes get different temporary files.
std::string temporaerName(const std::string& pfad);

// Writes `daten` to `pfad` so that readers see either the old file or the complete new one:
// the temporary file (any leftover of that name removed first, a planted link never followed)
// is created exclusively with exactly `rechte` whatever the file-creation mask (absent: 0666
// narrowed by the mask), written, synced and renamed over the target. Throws SchreibFehler —
// step `anlegen` when the temporary file cannot be made or written, `ersetzen` when the rename
// fails (or the path names a folder); the temporary file is gone and the target unchanged then.
void atomarSchreiben(const std::string& pfad, std::string_view daten, std::optional<mode_t> rechte);

// Removes what writes to `pfad` left behind when their process was killed mid-write: temporary
// files named as by `temporaerName` whose process no longer exists (this process's own and
// those of living processes stay). Failures are ignored; the target is never touched.
void verwaisteEntfernen(const std::string& pfad);

} // namespace Dateien
