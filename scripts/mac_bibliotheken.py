#!/usr/bin/env python3
"""Makes an application bundle self-contained and checks that it is.

    mac_bibliotheken.py einsammeln APP    (macOS) copies every library that a binary of the
                                          bundle loads from outside the bundle and the system
                                          into APP/Contents/Frameworks and points the load paths
                                          there through @rpath
    mac_bibliotheken.py pruefen APP       lists every load path of the bundle's binaries that
                                          points neither into the bundle nor to the system;
                                          exit 1 when there is one. On macOS through `otool`,
                                          which also tells binaries that need a newer
                                          system than LSMinimumSystemVersion;
                                          elsewhere through `ldd` (the same rule on an ELF
                                          build of the bundle)

The decisions (what is the system's, what lies inside the bundle, which paths are rewritten to
what) are functions of the text `otool -L`, `otool -D`, `otool -l` and `ldd` print, so they are
tested on any system; only the commands that read and change the files need macOS.
"""

import os
import shutil
import stat
import subprocess
import sys
from dataclasses import dataclass, field

# Load paths of the operating system: present on every Mac of the deployment target, never
# bundled. /usr/local is not the system's (Homebrew's prefix on Intel Macs).
SYSTEM_MAC = ("/usr/lib/", "/System/Library/")
# The distribution's library folders on Linux.
SYSTEM_LINUX = ("/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/lib32/", "/usr/lib32/")
# Libraries the program opens from the system by absolute path and that must never be copied
# into the bundle (a copy would be loaded by nobody and could only confuse a reviewer).
NIE_BUNDELN = ("libcurl",)

# Mach-O and ELF magic numbers (first four bytes), in both byte orders and the universal form.
MACHO_MAGIC = {
    b"\xfe\xed\xfa\xce", b"\xce\xfa\xed\xfe", b"\xfe\xed\xfa\xcf", b"\xcf\xfa\xed\xfe",
    b"\xca\xfe\xba\xbe", b"\xbe\xba\xfe\xca",
}
ELF_MAGIC = b"\x7fELF"

SYSTEM = "system"
BUNDLE = "bundle"
FREMD = "fremd"


class Fehler(Exception):
    """A bundle that cannot be made self-contained, or a tool that failed."""


# ---- reading the tools' output -------------------------------------------------------------

def lade_pfade(otool_l: str) -> list:
    """The load paths in `otool -L` output, in order, each once (a universal binary lists them
    per architecture). The header lines ("file:" or "file (architecture x):") are skipped."""
    pfade = []
    for zeile in otool_l.splitlines():
        if not zeile.startswith(("\t", " ")):
            continue
        eintrag = zeile.strip()
        if not eintrag:
            continue
        klammer = eintrag.rfind(" (compatibility version")
        if klammer < 0:
            klammer = eintrag.rfind(" (")
        pfad = eintrag[:klammer] if klammer > 0 else eintrag
        if pfad not in pfade:
            pfade.append(pfad)
    return pfade


def kennung(otool_d: str):
    """The install name in `otool -D` output; None for a binary without one (an executable or
    a loadable module)."""
    zeilen = [z.strip() for z in otool_d.splitlines() if z.strip()]
    werte = [z for z in zeilen if not z.endswith(":")]
    return werte[0] if werte else None


def rpaths(otool_lc: str) -> list:
    """The LC_RPATH entries in `otool -l` output, in order, each once."""
    ergebnis = []
    im_rpath = False
    for zeile in otool_lc.splitlines():
        teile = zeile.split()
        if len(teile) >= 2 and teile[0] == "cmd":
            im_rpath = teile[1] == "LC_RPATH"
        elif im_rpath and len(teile) >= 2 and teile[0] == "path":
            wert = zeile.strip()[len("path"):].strip()
            ende = wert.rfind(" (offset")
            if ende >= 0:
                wert = wert[:ende]
            if wert not in ergebnis:
                ergebnis.append(wert)
            im_rpath = False
    return ergebnis


def mindest_macos(otool_lc: str):
    """The newest macOS version a binary's load commands require (LC_BUILD_VERSION's "minos",
    or LC_VERSION_MIN_MACOSX's "version"), over all its architectures, as a tuple of numbers;
    None when it names none."""
    groesste = None
    art = None
    for zeile in otool_lc.splitlines():
        teile = zeile.split()
        if len(teile) >= 2 and teile[0] == "cmd":
            art = teile[1]
        elif len(teile) >= 2 and ((art == "LC_BUILD_VERSION" and teile[0] == "minos") or
                                  (art == "LC_VERSION_MIN_MACOSX" and teile[0] == "version")):
            version = version_von(teile[1])
            if version is not None and (groesste is None or version > groesste):
                groesste = version
    return groesste


def version_von(text: str):
    """"14.0" or "10.15.7" as a tuple of numbers (trailing zeros dropped); None when it is not one."""
    try:
        zahlen = [int(t) for t in text.split(".")]
    except ValueError:
        return None
    while len(zahlen) > 1 and zahlen[-1] == 0:
        zahlen.pop()
    return tuple(zahlen)


def ldd_pfade(ldd: str) -> list:
    """The libraries in `ldd` output as (name, resolved path or None when not found). The
    kernel's virtual library (no path) is left out."""
    ergebnis = []
    for zeile in ldd.splitlines():
        zeile = zeile.strip()
        if not zeile or zeile.startswith(("statically linked", "not a dynamic")):
            continue
        if "=>" in zeile:
            name, rest = (t.strip() for t in zeile.split("=>", 1))
            if rest.startswith("not found"):
                ergebnis.append((name, None))
                continue
            pfad = rest.split(" (")[0].strip()
            if pfad:
                ergebnis.append((name, pfad))
        else:
            pfad = zeile.split(" (")[0].strip()
            if pfad.startswith("/"):
                ergebnis.append((os.path.basename(pfad), pfad))
    return ergebnis


# ---- the decisions -------------------------------------------------------------------------

def _innen(pfad: str, app: str) -> bool:
    app = os.path.normpath(app)
    return os.path.normpath(pfad) == app or os.path.normpath(pfad).startswith(app + os.sep)


def ist_system(pfad: str, system=SYSTEM_MAC) -> bool:
    """Whether an absolute load path is the operating system's."""
    return pfad.startswith(system) and ".." not in pfad.split("/")


def programm_von(app: str) -> str:
    """The folder of the bundle's executables, the meaning of @executable_path."""
    return os.path.join(app, "Contents", "MacOS")


def aufloesen(pfad: str, binaer: str, app: str):
    """A load path or rpath starting with @executable_path or @loader_path made absolute for
    `binaer` inside `app`; absolute paths unchanged; None for @rpath and relative paths (which
    depend on the search)."""
    if pfad.startswith("@executable_path"):
        return os.path.normpath(programm_von(app) + pfad[len("@executable_path"):])
    if pfad.startswith("@loader_path"):
        return os.path.normpath(os.path.dirname(binaer) + pfad[len("@loader_path"):])
    if pfad.startswith("/"):
        return os.path.normpath(pfad)
    return None


def rpath_ziele(pfad: str, binaer: str, app: str, such_rpaths: list) -> list:
    """The absolute places an @rpath load path can come from, in the loader's order."""
    rest = pfad[len("@rpath"):]
    ziele = []
    for r in such_rpaths:
        basis = aufloesen(r, binaer, app)
        if basis is not None:
            ziele.append(os.path.normpath(basis + rest))
    return ziele


def einordnen(pfad, binaer, app, such_rpaths, system=SYSTEM_MAC, existiert=None):
    """How one load path of `binaer` (an absolute path inside `app`) is found.

    SYSTEM: the operating system's. BUNDLE: a place inside the bundle (for @rpath: the first
    rpath, of the binary and of the executable that loads it, that leads to an existing file;
    without `existiert`, the first rpath). FREMD: anything else, including an @rpath path
    that the rpaths would find outside the bundle, or not at all."""
    if pfad.startswith("@rpath/"):
        ziele = rpath_ziele(pfad, binaer, app, such_rpaths)
        if existiert is not None:
            ziele = [z for z in ziele if existiert(z)]
        if ziele and _innen(ziele[0], app):
            return BUNDLE
        if ziele and ist_system(ziele[0], system):
            return SYSTEM
        return FREMD
    ort = aufloesen(pfad, binaer, app)
    if ort is None:
        return FREMD
    if pfad.startswith("@"):
        if not _innen(ort, app):
            return FREMD
        if existiert is not None and not existiert(ort):
            return FREMD
        return BUNDLE
    if ist_system(ort, system):
        return SYSTEM
    if _innen(ort, app):
        return BUNDLE
    return FREMD


def eigenes_rpath(binaer: str, app: str) -> str:
    """The rpath that leads `binaer` to Contents/Frameworks: from the executable's folder for
    the executables, from the binary's own folder for everything else."""
    frameworks = os.path.join(app, "Contents", "Frameworks")
    if os.path.dirname(os.path.normpath(binaer)) == os.path.normpath(programm_von(app)):
        return "@executable_path/" + os.path.relpath(frameworks, programm_von(app))
    rel = os.path.relpath(frameworks, os.path.dirname(binaer))
    return "@loader_path" if rel == "." else "@loader_path/" + rel


def ziel_im_bundle(pfad: str):
    """Where a library from outside goes in Contents/Frameworks and how it is then loaded:
    (what is copied, its place relative to Frameworks, the new load path). A framework is
    copied whole ("X.framework"), a plain library as its file under the name it is loaded by."""
    teile = pfad.split("/")
    for i, teil in enumerate(teile):
        if teil.endswith(".framework") and i > 0:
            quelle = "/".join(teile[: i + 1])
            innen = "/".join(teile[i:])
            return quelle, teil, "@rpath/" + innen
    name = teile[-1]
    return pfad, name, "@rpath/" + name


@dataclass
class Plan:
    """What happens to one binary of the bundle."""
    kopien: list = field(default_factory=list)      # (source, place relative to Frameworks)
    befehle: list = field(default_factory=list)     # install_name_tool argument lists
    fremd: list = field(default_factory=list)       # load paths that cannot be brought in


def planen(binaer, app, otool_l, otool_d, otool_lc, programm_rpaths=(), existiert=os.path.exists,
           herkunft=None):
    """The plan that makes `binaer` load only from the bundle and the system.

    Every load path from outside (not the system's, not inside) is rewritten to
    @rpath/<name> and its library copied into Contents/Frameworks; an @rpath path that the
    rpaths find outside keeps its name and its library is copied from where they find it. A
    binary that then loads through @rpath gets the rpath to Frameworks when it lacks it; rpaths
    outside the bundle and the system are removed; a library inside Frameworks gets the install
    name @rpath/<its place there>. Paths that cannot be brought in (relative names, @-paths
    that lead outside the bundle, @rpath paths found nowhere, the system's libraries that are
    never bundled) are listed in `fremd`. `herkunft`, for a library copied in, is the file it
    was copied from: its @loader_path rpaths are also tried from there."""
    plan = Plan()
    eigene = rpaths(otool_lc)
    id_ = kennung(otool_d)
    soll_rpath = eigenes_rpath(binaer, app)
    such = eigene + [r for r in programm_rpaths if r not in eigene] + [soll_rpath]
    frameworks = os.path.join(app, "Contents", "Frameworks")
    braucht_rpath = False

    for pfad in lade_pfade(otool_l):
        if pfad == id_:
            continue
        ist_rpath = pfad.startswith("@rpath/")
        art = einordnen(pfad, binaer, app, such, existiert=existiert if ist_rpath else None)
        if art != FREMD:
            braucht_rpath |= art == BUNDLE and ist_rpath
            continue
        if ist_rpath:
            kandidaten = rpath_ziele(pfad, binaer, app, such)
            if herkunft:
                kandidaten += rpath_ziele(pfad, herkunft, app,
                                          [r for r in eigene if r.startswith("@loader_path")])
            gefunden = [z for z in kandidaten if not _innen(z, app) and existiert(z)]
            quelle_datei = gefunden[0] if gefunden else None
            # Found nowhere outside, and the first rpath leads into Frameworks: it is there (or
            # will be, once this pass has copied it).
            ziele = rpath_ziele(pfad, binaer, app, such)
            if quelle_datei is None and ziele and _innen(ziele[0], frameworks):
                braucht_rpath = True
                continue
        elif pfad.startswith("/") and not ist_system(pfad):
            quelle_datei = pfad
        else:
            quelle_datei = None
        if quelle_datei is None:
            plan.fremd.append(pfad)
            continue
        quelle, ort, neu = ziel_im_bundle(quelle_datei)
        if os.path.basename(ort).startswith(NIE_BUNDELN):
            plan.fremd.append(pfad)
            continue
        if (quelle, ort) not in plan.kopien:
            plan.kopien.append((quelle, ort))
        if neu != pfad:
            plan.befehle.append(["-change", pfad, neu])
        braucht_rpath = True

    for r in eigene:
        ort = aufloesen(r, binaer, app)
        if ort is None or not (_innen(ort, app) or ist_system(ort)):
            plan.befehle.append(["-delete_rpath", r])
    if braucht_rpath and soll_rpath not in eigene:
        plan.befehle.append(["-add_rpath", soll_rpath])

    if id_ is not None and _innen(binaer, frameworks):
        soll_id = "@rpath/" + os.path.relpath(binaer, frameworks)
        if id_ != soll_id:
            plan.befehle.append(["-id", soll_id])
    return plan


@dataclass
class Befund:
    """One load path or rpath of the bundle that points outside it and the system."""
    binaer: str
    pfad: str
    grund: str

    def text(self, app):
        return f"{os.path.relpath(self.binaer, app)}: {self.pfad} ({self.grund})"


def pruefen_macho(binaer, app, otool_l, otool_d, otool_lc, programm_rpaths=(), existiert=None):
    """Every load path and rpath of one Mach-O binary that points neither into the bundle nor
    to the system."""
    befunde = []
    eigene = rpaths(otool_lc)
    such = eigene + [r for r in programm_rpaths if r not in eigene]
    id_ = kennung(otool_d)
    for pfad in lade_pfade(otool_l):
        if pfad == id_:
            continue
        if einordnen(pfad, binaer, app, such, existiert=existiert) == FREMD:
            befunde.append(Befund(binaer, pfad, "loaded from outside the bundle and the system"))
    for r in eigene:
        ort = aufloesen(r, binaer, app)
        if ort is None or not (_innen(ort, app) or ist_system(ort)):
            befunde.append(Befund(binaer, r, "rpath outside the bundle"))
    return befunde


def pruefen_mindest(binaer, otool_lc, mindest: str):
    """A finding when the binary needs a newer macOS than `mindest` (the bundle's
    LSMinimumSystemVersion), e.g. a library built for the build machine's system."""
    braucht = mindest_macos(otool_lc)
    soll = version_von(mindest)
    if braucht is None or soll is None or braucht <= soll:
        return []
    return [Befund(binaer, ".".join(map(str, braucht)),
                   f"needs a newer macOS than the bundle's minimum {mindest}")]


def pruefen_elf(binaer, app, ldd):
    """Every library `ldd` reports for one ELF binary that is neither inside the bundle nor in
    the system's library folders, or that is not found."""
    befunde = []
    for name, pfad in ldd_pfade(ldd):
        if pfad is None:
            befunde.append(Befund(binaer, name, "not found"))
        elif not (ist_system(pfad, SYSTEM_LINUX) or _innen(pfad, app)):
            befunde.append(Befund(binaer, pfad, "loaded from outside the bundle and the system"))
    return befunde


def nie_gebuendelt(app, dateien):
    """Files inside the bundle that must not be there: libraries the program takes from the
    system by absolute path."""
    return [Befund(d, os.path.basename(d), "the system's library, never bundled")
            for d in dateien if os.path.basename(d).startswith(NIE_BUNDELN)]


# ---- the files -----------------------------------------------------------------------------

def binaere(app: str, magie) -> list:
    """The bundle's binaries (by their first bytes) below Contents, symbolic links skipped,
    sorted: executables, then modules and plug-ins, then libraries."""
    funde = []
    for wurzel, ordner, dateien in os.walk(os.path.join(app, "Contents")):
        ordner.sort()
        for d in sorted(dateien):
            pfad = os.path.join(wurzel, d)
            if os.path.islink(pfad) or not os.path.isfile(pfad):
                continue
            with open(pfad, "rb") as f:
                if f.read(4) in magie:
                    funde.append(pfad)
    return funde


def _werkzeug(*argumente) -> str:
    try:
        lauf = subprocess.run(argumente, capture_output=True, text=True, check=False)
    except FileNotFoundError as e:
        raise Fehler(f"{argumente[0]} is missing: {e}") from e
    if lauf.returncode != 0:
        raise Fehler(f"{' '.join(argumente)}: {lauf.stderr.strip() or lauf.returncode}")
    return lauf.stdout


def _otool(binaer):
    return (_werkzeug("otool", "-L", binaer), _werkzeug("otool", "-D", binaer),
            _werkzeug("otool", "-l", binaer))


def _programm_rpaths(app):
    """The rpaths of the bundle's executables: dyld also searches them for the modules and
    libraries the executable loads."""
    ergebnis = []
    for p in binaere(app, MACHO_MAGIC):
        if os.path.dirname(p) == programm_von(app):
            for r in rpaths(_werkzeug("otool", "-l", p)):
                if r not in ergebnis:
                    ergebnis.append(r)
    return ergebnis


def _kopieren(quelle, ziel):
    """Copies a library file (links resolved) or a framework folder (links kept) and makes the
    copy writable for its owner, so that install_name_tool and codesign can change it."""
    os.makedirs(os.path.dirname(ziel), exist_ok=True)
    if os.path.isdir(quelle):
        shutil.copytree(os.path.realpath(quelle), ziel, symlinks=True,
                        ignore=shutil.ignore_patterns("Headers", "*.prl", "*.la"))
        for wurzel, _, dateien in os.walk(ziel):
            for d in dateien:
                p = os.path.join(wurzel, d)
                if not os.path.islink(p):
                    os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR)
    else:
        shutil.copy2(os.path.realpath(quelle), ziel)
        os.chmod(ziel, os.stat(ziel).st_mode | stat.S_IWUSR)


def einsammeln(app: str) -> int:
    """Brings every library from outside into the bundle until nothing is left to bring."""
    if not (shutil.which("otool") and shutil.which("install_name_tool")):
        raise Fehler("einsammeln needs macOS's otool and install_name_tool")
    frameworks = os.path.join(app, "Contents", "Frameworks")
    herkunft = {}  # place relative to Frameworks -> real source
    kopiert = {}   # copied file in the bundle -> the file it came from
    erledigt = set()
    while True:
        offen = [b for b in binaere(app, MACHO_MAGIC) if b not in erledigt]
        if not offen:
            break
        programm_rpaths = _programm_rpaths(app)
        for binaer in offen:
            erledigt.add(binaer)
            plan = planen(binaer, app, *_otool(binaer), programm_rpaths=programm_rpaths,
                          herkunft=kopiert.get(binaer))
            if plan.fremd:
                raise Fehler(f"{os.path.relpath(binaer, app)} loads {', '.join(plan.fremd)}, "
                             "which cannot be brought into the bundle")
            for quelle, ort in plan.kopien:
                echt = os.path.realpath(quelle)
                if ort in herkunft and herkunft[ort] != echt:
                    raise Fehler(f"two libraries want Frameworks/{ort}: {herkunft[ort]}, {echt}")
                herkunft[ort] = echt
                ziel = os.path.join(frameworks, ort)
                if not os.path.exists(ziel):
                    print(f"mac_bibliotheken: {quelle} -> Contents/Frameworks/{ort}")
                    _kopieren(quelle, ziel)
                    if os.path.isdir(echt):
                        for wurzel, _, dateien in os.walk(ziel):
                            for d in dateien:
                                innen = os.path.join(wurzel, d)
                                kopiert[innen] = os.path.join(echt, os.path.relpath(innen, ziel))
                    else:
                        kopiert[ziel] = echt
            for befehl in plan.befehle:
                _werkzeug("install_name_tool", *befehl, binaer)
    return 0


def _mindest_aus_info(app: str):
    """LSMinimumSystemVersion from the bundle's Info.plist; None without one."""
    import plistlib
    try:
        with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
            wert = plistlib.load(f).get("LSMinimumSystemVersion")
    except (OSError, ValueError, plistlib.InvalidFileException):
        return None
    return wert if isinstance(wert, str) else None


def befunde_macho(app: str):
    """The findings for every Mach-O binary of the bundle (through otool), and the binaries."""
    befunde = []
    programm_rpaths = _programm_rpaths(app)
    mindest = _mindest_aus_info(app)
    alle = binaere(app, MACHO_MAGIC)
    for binaer in alle:
        texte = _otool(binaer)
        befunde += pruefen_macho(binaer, app, *texte,
                                 programm_rpaths=programm_rpaths, existiert=os.path.exists)
        if mindest:
            befunde += pruefen_mindest(binaer, texte[2], mindest)
    return befunde, alle


def pruefen(app: str) -> int:
    """Prints every load path outside the bundle and the system, and on macOS every binary that
    needs a newer system than the bundle's minimum; 1 when there is one."""
    befunde = []
    if sys.platform == "darwin":
        befunde, alle = befunde_macho(app)
    else:
        alle = binaere(app, {ELF_MAGIC})
        for binaer in alle:
            befunde += pruefen_elf(binaer, app, _werkzeug("ldd", binaer))
    befunde += nie_gebuendelt(app, alle)
    if not alle:
        print(f"mac_bibliotheken: no binaries below {app}/Contents", file=sys.stderr)
        return 1
    for b in befunde:
        print(b.text(app))
    if befunde:
        return 1
    print(f"mac_bibliotheken: {len(alle)} binaries load only from the bundle and the system")
    return 0


def main(argumente) -> int:
    if len(argumente) != 2 or argumente[0] not in ("einsammeln", "pruefen"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    befehl, app = argumente
    app = os.path.abspath(app)
    if not os.path.isdir(os.path.join(app, "Contents")):
        print(f"mac_bibliotheken: {app} is not an application bundle (no Contents)", file=sys.stderr)
        return 2
    try:
        return einsammeln(app) if befehl == "einsammeln" else pruefen(app)
    except Fehler as e:
        print(f"mac_bibliotheken: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
