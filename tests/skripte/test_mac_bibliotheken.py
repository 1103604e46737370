"""Tests of scripts/mac_bibliotheken.py: its reading of otool's and ldd's output, its decision
which load paths point outside the bundle and the system, the plan that brings them in, the
whole pass on a made-up bundle with stand-ins for otool and install_name_tool, and the check
run for real with ldd against a bundle built on this machine."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

QUELLEN = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(QUELLEN / "scripts"))

import mac_bibliotheken as mb  # noqa: E402

APP = "/Stage/Tovan-Dienst.app"
PROGRAMM = APP + "/Contents/MacOS/Tovan-Dienst"
LEISTE = APP + "/Contents/PlugIns/tovan_leiste.so"
COCOA = APP + "/Contents/PlugIns/platforms/libqcocoa.dylib"
PNG = APP + "/Contents/Frameworks/libpng16.16.dylib"
QTCORE = APP + "/Contents/Frameworks/QtCore.framework/Versions/A/QtCore"

OTOOL_PROGRAMM = f"""{PROGRAMM}:
\t/opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib (compatibility version 5.0.0, current version 5.0.0)
\t/opt/homebrew/opt/utf8proc/lib/libutf8proc.3.dylib (compatibility version 3.0.0, current version 3.0.0)
\t/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation (compatibility version 150.0.0, current version 2503.1.0)
\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.5)
\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1345.100.2)
"""

# A universal binary: otool lists the paths once per architecture.
OTOOL_UNIVERSAL = f"""{LEISTE} (architecture x86_64):
\t@rpath/QtWidgets.framework/Versions/A/QtWidgets (compatibility version 6.0.0, current version 6.7.2)
\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.5)
{LEISTE} (architecture arm64):
\t@rpath/QtWidgets.framework/Versions/A/QtWidgets (compatibility version 6.0.0, current version 6.7.2)
\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.5)
"""

OTOOL_D_PROGRAMM = f"{PROGRAMM}:\n"
OTOOL_D_PNG = f"{PNG}:\n/opt/homebrew/opt/libpng/lib/libpng16.16.dylib\n"

OTOOL_LC = """Load command 17
          cmd LC_LOAD_DYLIB
      cmdsize 56
         name /usr/lib/libc++.1.dylib (offset 24)
Load command 18
          cmd LC_RPATH
      cmdsize 32
         path /opt/homebrew/lib (offset 12)
Load command 19
          cmd LC_RPATH
      cmdsize 48
         path @executable_path/../Frameworks (offset 12)
Load command 20
          cmd LC_FUNCTION_STARTS
      cmdsize 16
"""

LDD = """\tlinux-vdso.so.1 (0x00007ffd6b1f2000)
\tlibplist-2.0.so.3 => /usr/lib/x86_64-linux-gnu/libplist-2.0.so.3 (0x00007f3b1c000000)
\tlibweg.so.1 => not found
\tlibeigen.so => /home/wer/bau/libeigen.so (0x00007f3b1b000000)
\t/lib64/ld-linux-x86-64.so.2 (0x00007f3b1d000000)
"""


def otool_lc(*pfade):
    """`otool -l` text with one LC_RPATH per path."""
    return "".join(f"Load command {i}\n          cmd LC_RPATH\n      cmdsize 32\n"
                   f"         path {p} (offset 12)\n" for i, p in enumerate(pfade))


def otool_l(binaer, *pfade):
    return f"{binaer}:\n" + "".join(f"\t{p} (compatibility version 1.0.0, current version 1.0.0)\n"
                                    for p in pfade)


class Lesen(unittest.TestCase):
    def test_lade_pfade(self):
        self.assertEqual(mb.lade_pfade(OTOOL_PROGRAMM), [
            "/opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib",
            "/opt/homebrew/opt/utf8proc/lib/libutf8proc.3.dylib",
            "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
            "/usr/lib/libc++.1.dylib",
            "/usr/lib/libSystem.B.dylib",
        ])
        self.assertEqual(mb.lade_pfade(OTOOL_UNIVERSAL), [
            "@rpath/QtWidgets.framework/Versions/A/QtWidgets", "/usr/lib/libc++.1.dylib"])

    def test_kennung(self):
        self.assertIsNone(mb.kennung(OTOOL_D_PROGRAMM))
        self.assertEqual(mb.kennung(OTOOL_D_PNG), "/opt/homebrew/opt/libpng/lib/libpng16.16.dylib")

    def test_rpaths(self):
        self.assertEqual(mb.rpaths(OTOOL_LC), ["/opt/homebrew/lib", "@executable_path/../Frameworks"])
        self.assertEqual(mb.rpaths(otool_lc("/a b/c")), ["/a b/c"])
        self.assertEqual(mb.rpaths(""), [])

    def test_mindest_macos(self):
        bau = ("Load command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n"
               "    minos {}\n      sdk 14.5\n")
        alt = "Load command 8\n      cmd LC_VERSION_MIN_MACOSX\n  cmdsize 16\n  version 10.13\n      sdk 10.14\n"
        faelle = [
            (bau.format("14.0"), (14,)),
            (bau.format("13.0") + bau.format("14.2"), (14, 2)),   # universal: the newer one counts
            (alt, (10, 13)),
            (OTOOL_LC, None),
        ]
        for text, erwartet in faelle:
            with self.subTest(text=text):
                self.assertEqual(mb.mindest_macos(text), erwartet)
        for braucht, mindest, befund in [("14.0", "14.0", False), ("14.0", "14", False),
                                         ("15.0", "14.0", True), ("13.5", "14.0", False),
                                         ("14.1", "14.0", True)]:
            with self.subTest(braucht=braucht, mindest=mindest):
                befunde = mb.pruefen_mindest(PNG, bau.format(braucht), mindest)
                self.assertEqual(bool(befunde), befund)

    def test_ldd(self):
        self.assertEqual(mb.ldd_pfade(LDD), [
            ("libplist-2.0.so.3", "/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3"),
            ("libweg.so.1", None),
            ("libeigen.so", "/home/wer/bau/libeigen.so"),
            ("ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2"),
        ])


class Einordnen(unittest.TestCase):
    def test_tabelle(self):
        innen = {PNG, QTCORE, APP + "/Contents/Frameworks/libutf8proc.3.dylib"}
        faelle = [
            # (load path, binary, rpaths, expected, with the files of `innen` only)
            ("/usr/lib/libc++.1.dylib", PROGRAMM, [], mb.SYSTEM, False),
            ("/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit", LEISTE, [], mb.SYSTEM, False),
            ("/usr/local/lib/libpng16.16.dylib", PROGRAMM, [], mb.FREMD, False),
            ("/usr/lib/../local/lib/libx.dylib", PROGRAMM, [], mb.FREMD, False),
            ("/opt/homebrew/opt/libpng/lib/libpng16.16.dylib", PROGRAMM, [], mb.FREMD, False),
            ("libpng16.16.dylib", PROGRAMM, [], mb.FREMD, False),
            ("@executable_path/../Frameworks/libpng16.16.dylib", LEISTE, [], mb.BUNDLE, True),
            ("@executable_path/../Frameworks/libfehlt.dylib", LEISTE, [], mb.FREMD, True),
            ("@executable_path/../../../libpng16.16.dylib", PROGRAMM, [], mb.FREMD, False),
            ("@loader_path/../../Frameworks/libpng16.16.dylib", COCOA, [], mb.BUNDLE, True),
            ("@loader_path/../Frameworks/libpng16.16.dylib", COCOA, [], mb.FREMD, True),
            ("@rpath/libpng16.16.dylib", LEISTE, ["@loader_path/../Frameworks"], mb.BUNDLE, True),
            ("@rpath/libpng16.16.dylib", LEISTE, [], mb.FREMD, False),
            # The loader takes the first rpath that has the file: Homebrew's comes first here.
            ("@rpath/libpng16.16.dylib", LEISTE, ["/opt/homebrew/lib", "@loader_path/../Frameworks"],
             mb.FREMD, False),
            # ... unless the file is not there.
            ("@rpath/QtCore.framework/Versions/A/QtCore", PROGRAMM,
             ["/opt/homebrew/lib", "@executable_path/../Frameworks"], mb.BUNDLE, True),
            ("@rpath/libswiftCore.dylib", PROGRAMM, ["/usr/lib/swift"], mb.SYSTEM, False),
        ]
        for pfad, binaer, such, erwartet, nur_innen in faelle:
            with self.subTest(pfad=pfad, binaer=binaer, rpaths=such):
                existiert = innen.__contains__ if nur_innen else None
                self.assertEqual(mb.einordnen(pfad, binaer, APP, such, existiert=existiert), erwartet)

    def test_eigenes_rpath(self):
        for binaer, erwartet in [
            (PROGRAMM, "@executable_path/../Frameworks"),
            (LEISTE, "@loader_path/../Frameworks"),
            (COCOA, "@loader_path/../../Frameworks"),
            (PNG, "@loader_path"),
            (QTCORE, "@loader_path/../../.."),
        ]:
            with self.subTest(binaer=binaer):
                self.assertEqual(mb.eigenes_rpath(binaer, APP), erwartet)


class Planen(unittest.TestCase):
    def test_programm_mit_homebrew_bibliotheken(self):
        plan = mb.planen(PROGRAMM, APP, OTOOL_PROGRAMM, OTOOL_D_PROGRAMM,
                         otool_lc("/opt/homebrew/lib", "/work/build"), existiert=lambda p: False)
        self.assertEqual(plan.fremd, [])
        self.assertEqual(plan.kopien, [
            ("/opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib", "libplist-2.0.4.dylib"),
            ("/opt/homebrew/opt/utf8proc/lib/libutf8proc.3.dylib", "libutf8proc.3.dylib"),
        ])
        self.assertEqual(plan.befehle, [
            ["-change", "/opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib", "@rpath/libplist-2.0.4.dylib"],
            ["-change", "/opt/homebrew/opt/utf8proc/lib/libutf8proc.3.dylib", "@rpath/libutf8proc.3.dylib"],
            ["-delete_rpath", "/opt/homebrew/lib"],
            ["-delete_rpath", "/work/build"],
            ["-add_rpath", "@executable_path/../Frameworks"],
        ])

    def test_kopierte_bibliothek_bekommt_ihre_kennung_und_ihre_nachbarn(self):
        text = otool_l(PNG, "/opt/homebrew/opt/libpng/lib/libpng16.16.dylib",
                       "/opt/homebrew/opt/zlib/lib/libz.1.dylib", "/usr/lib/libSystem.B.dylib")
        plan = mb.planen(PNG, APP, text, OTOOL_D_PNG, "", existiert=lambda p: False)
        self.assertEqual(plan.kopien, [("/opt/homebrew/opt/zlib/lib/libz.1.dylib", "libz.1.dylib")])
        self.assertEqual(plan.befehle, [
            ["-change", "/opt/homebrew/opt/zlib/lib/libz.1.dylib", "@rpath/libz.1.dylib"],
            ["-add_rpath", "@loader_path"],
            ["-id", "@rpath/libpng16.16.dylib"],
        ])

    def test_rpath_rahmenwerk_von_homebrew(self):
        # Found through Homebrew's rpath: copied whole from there, its name kept.
        qt = "/opt/homebrew/lib/QtWidgets.framework/Versions/A/QtWidgets"
        plan = mb.planen(LEISTE, APP, OTOOL_UNIVERSAL, f"{LEISTE}:\n", otool_lc("/opt/homebrew/lib"),
                         existiert={qt}.__contains__)
        self.assertEqual(plan.fremd, [])
        self.assertEqual(plan.kopien, [("/opt/homebrew/lib/QtWidgets.framework", "QtWidgets.framework")])
        self.assertEqual(plan.befehle, [["-delete_rpath", "/opt/homebrew/lib"],
                                        ["-add_rpath", "@loader_path/../Frameworks"]])

    def test_rpath_vom_ort_der_herkunft(self):
        # A copied library whose neighbour is found through "@loader_path/../lib" from where it
        # came: copied from there, its name kept.
        text = otool_l(PNG, "@rpath/libpng16.16.dylib", "@rpath/libz.1.dylib")
        herkunft = "/opt/homebrew/Cellar/libpng/1.6.43/lib/libpng16.16.dylib"
        zlib = "/opt/homebrew/Cellar/libpng/1.6.43/lib/libz.1.dylib"
        plan = mb.planen(PNG, APP, text, f"{PNG}:\n@rpath/libpng16.16.dylib\n",
                         otool_lc("@loader_path/../lib"), existiert={zlib}.__contains__,
                         herkunft=herkunft)
        self.assertEqual(plan.fremd, [])
        self.assertEqual(plan.kopien, [(zlib, "libz.1.dylib")])
        self.assertEqual(plan.befehle, [["-add_rpath", "@loader_path"]])
        # Without the origin it is found nowhere.
        plan = mb.planen(PNG, APP, text, f"{PNG}:\n@rpath/libpng16.16.dylib\n",
                         otool_lc("@loader_path/../lib"), existiert={zlib}.__contains__)
        self.assertEqual(plan.fremd, ["@rpath/libz.1.dylib"])

    def test_was_nicht_hinein_kann(self):
        faelle = [
            ("libfrei.dylib", []),                            # a bare name
            ("@rpath/libnirgends.dylib", ["/opt/homebrew/lib"]),  # found nowhere
            ("/opt/homebrew/opt/curl/lib/libcurl.4.dylib", []),   # the system's, never bundled
        ]
        for pfad, such in faelle:
            with self.subTest(pfad=pfad):
                plan = mb.planen(PROGRAMM, APP, otool_l(PROGRAMM, pfad), OTOOL_D_PROGRAMM,
                                 otool_lc(*such), existiert=lambda p: False)
                self.assertEqual(plan.fremd, [pfad])
                self.assertEqual(plan.kopien, [])

    def test_fertiges_bundle_bleibt_unveraendert(self):
        # After macdeployqt and the first pass: nothing left to do, and the system's libcurl
        # is left where it is.
        text = otool_l(LEISTE, "@executable_path/../Frameworks/QtCore.framework/Versions/A/QtCore",
                       "@rpath/libpng16.16.dylib", "/usr/lib/libcurl.4.dylib")
        plan = mb.planen(LEISTE, APP, text, f"{LEISTE}:\n", otool_lc("@loader_path/../Frameworks"),
                         existiert=lambda p: False)
        self.assertEqual((plan.kopien, plan.befehle, plan.fremd), ([], [], []))
        plan = mb.planen(QTCORE, APP, otool_l(QTCORE, "@rpath/QtCore.framework/Versions/A/QtCore"),
                         f"{QTCORE}:\n@rpath/QtCore.framework/Versions/A/QtCore\n", "")
        self.assertEqual((plan.kopien, plan.befehle, plan.fremd), ([], [], []))


class Pruefen(unittest.TestCase):
    def test_macho(self):
        innen = {PNG}
        sauber = otool_l(LEISTE, "@rpath/libpng16.16.dylib", "/usr/lib/libc++.1.dylib")
        self.assertEqual(mb.pruefen_macho(LEISTE, APP, sauber, f"{LEISTE}:\n",
                                          otool_lc("@loader_path/../Frameworks"),
                                          existiert=innen.__contains__), [])
        schmutzig = otool_l(LEISTE, "@rpath/libpng16.16.dylib", "@rpath/libfehlt.dylib",
                            "/opt/homebrew/opt/zxing-cpp/lib/libZXing.3.dylib")
        befunde = mb.pruefen_macho(LEISTE, APP, schmutzig, f"{LEISTE}:\n",
                                   otool_lc("@loader_path/../Frameworks", "/opt/homebrew/lib"),
                                   existiert=innen.__contains__)
        self.assertEqual([b.pfad for b in befunde], [
            "@rpath/libfehlt.dylib", "/opt/homebrew/opt/zxing-cpp/lib/libZXing.3.dylib",
            "/opt/homebrew/lib"])

    def test_elf(self):
        befunde = mb.pruefen_elf("/b/X.app/Contents/MacOS/X", "/b/X.app", LDD)
        self.assertEqual([(b.pfad, b.grund) for b in befunde], [
            ("libweg.so.1", "not found"),
            ("/home/wer/bau/libeigen.so", "loaded from outside the bundle and the system")])

    def test_nie_gebuendelt(self):
        dateien = [APP + "/Contents/Frameworks/libcurl.4.dylib", PNG]
        self.assertEqual([b.pfad for b in mb.nie_gebuendelt(APP, dateien)], ["libcurl.4.dylib"])


# Stand-ins for otool and install_name_tool over made-up binaries: the Mach-O magic followed
# by a JSON description (install name, load paths, rpaths), which install_name_tool rewrites.
ATTRAPPE_OTOOL = r"""#!/usr/bin/env python3
import json, sys
schalter, datei = sys.argv[1], sys.argv[2]
d = json.loads(open(datei, "rb").read()[4:])
print(datei + ":")
if schalter == "-L":
    for p in ([d["id"]] if d.get("id") else []) + d["lade"]:
        print("\t" + p + " (compatibility version 1.0.0, current version 1.0.0)")
elif schalter == "-D":
    if d.get("id"):
        print(d["id"])
elif schalter == "-l":
    for i, r in enumerate(d["rpaths"]):
        print("Load command %d\n          cmd LC_RPATH\n      cmdsize 32\n         path %s (offset 12)" % (i, r))
"""
ATTRAPPE_INSTALL_NAME_TOOL = r"""#!/usr/bin/env python3
import json, sys
a, datei = sys.argv[1:-1], sys.argv[-1]
roh = open(datei, "rb").read()
d = json.loads(roh[4:])
while a:
    s = a.pop(0)
    if s == "-change":
        alt, neu = a.pop(0), a.pop(0)
        if alt not in d["lade"]:
            sys.exit("no load path " + alt)
        d["lade"] = [neu if p == alt else p for p in d["lade"]]
    elif s == "-id":
        d["id"] = a.pop(0)
    elif s == "-add_rpath":
        r = a.pop(0)
        if r in d["rpaths"]:
            sys.exit("duplicate rpath " + r)
        d["rpaths"].append(r)
    elif s == "-delete_rpath":
        r = a.pop(0)
        if r not in d["rpaths"]:
            sys.exit("no rpath " + r)
        d["rpaths"].remove(r)
open(datei, "wb").write(roh[:4] + json.dumps(d).encode())
"""


def attrappe(pfad, id_=None, lade=(), rpaths_=()):
    """A made-up Mach-O binary for the stand-in tools."""
    os.makedirs(os.path.dirname(pfad), exist_ok=True)
    with open(pfad, "wb") as f:
        f.write(b"\xcf\xfa\xed\xfe" + json.dumps(
            {"id": id_, "lade": list(lade), "rpaths": list(rpaths_)}).encode())
    os.chmod(pfad, 0o444)  # as Homebrew leaves its libraries


def beschreibung(pfad):
    with open(pfad, "rb") as f:
        return json.loads(f.read()[4:])


class EinsammelnMitAttrappen(unittest.TestCase):
    """The whole pass (copying, rewriting, another round for what the copies load) on a made-up
    bundle and a made-up Homebrew, with stand-ins for otool and install_name_tool."""

    def setUp(self):
        self.ordner = tempfile.mkdtemp(prefix="tovan-einsammeln-")
        self.addCleanup(shutil.rmtree, self.ordner)
        werkzeuge = os.path.join(self.ordner, "bin")
        os.makedirs(werkzeuge)
        for name, text in (("otool", ATTRAPPE_OTOOL),
                           ("install_name_tool", ATTRAPPE_INSTALL_NAME_TOOL)):
            with open(os.path.join(werkzeuge, name), "w") as f:
                f.write(text.replace("/usr/bin/env python3", sys.executable, 1))
            os.chmod(os.path.join(werkzeuge, name), 0o755)
        pfad = os.environ["PATH"]
        os.environ["PATH"] = werkzeuge + os.pathsep + pfad
        self.addCleanup(os.environ.__setitem__, "PATH", pfad)

        b = os.path.join(self.ordner, "brew")
        self.brew = b
        self.app = os.path.join(self.ordner, "Stage", "Tovan-Dienst.app")
        c = os.path.join(self.app, "Contents")
        plist = f"{b}/opt/libplist/lib/libplist-2.0.4.dylib"
        png = f"{b}/opt/libpng/lib/libpng16.16.dylib"
        zlib = f"{b}/opt/zlib/lib/libz.1.dylib"
        attrappe(plist, plist, ["@rpath/libfoo.dylib", "/usr/lib/libSystem.B.dylib"],
                 ["@loader_path/../lib"])
        attrappe(f"{b}/opt/libplist/lib/libfoo.dylib", "@rpath/libfoo.dylib",
                 ["/usr/lib/libSystem.B.dylib"])
        attrappe(png, png, [zlib, "/usr/lib/libSystem.B.dylib"])
        attrappe(zlib, zlib, ["/usr/lib/libSystem.B.dylib"])
        qt = f"{b}/lib/QtCore.framework"
        attrappe(f"{qt}/Versions/A/QtCore", "@rpath/QtCore.framework/Versions/A/QtCore",
                 ["/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation"])
        os.makedirs(f"{qt}/Versions/A/Headers")
        open(f"{qt}/Versions/A/Headers/qglobal.h", "w").close()
        os.symlink("A", f"{qt}/Versions/Current")
        os.symlink("Versions/Current/QtCore", f"{qt}/QtCore")
        os.symlink("Versions/Current/Headers", f"{qt}/Headers")
        attrappe(f"{c}/MacOS/Tovan-Dienst", None,
                 [plist, "/usr/lib/libc++.1.dylib", "/usr/lib/libcurl.4.dylib"],
                 [f"{self.ordner}/build"])
        attrappe(f"{c}/PlugIns/tovan_png.so", None, [png])
        attrappe(f"{c}/PlugIns/tovan_leiste.so", None,
                 ["@rpath/QtCore.framework/Versions/A/QtCore"], [f"{b}/lib"])

    def test_alles_kommt_hinein(self):
        self.assertEqual(mb.einsammeln(self.app), 0)
        c = os.path.join(self.app, "Contents")
        fw = os.path.join(c, "Frameworks")
        self.assertEqual(sorted(os.listdir(fw)), [
            "QtCore.framework", "libfoo.dylib", "libplist-2.0.4.dylib", "libpng16.16.dylib",
            "libz.1.dylib"])
        # Frameworks keep their links and lose their headers.
        self.assertTrue(os.path.islink(os.path.join(fw, "QtCore.framework", "QtCore")))
        self.assertFalse(os.path.exists(os.path.join(fw, "QtCore.framework", "Versions", "A", "Headers")))
        programm = beschreibung(os.path.join(c, "MacOS", "Tovan-Dienst"))
        self.assertEqual(programm["lade"], ["@rpath/libplist-2.0.4.dylib", "/usr/lib/libc++.1.dylib",
                                            "/usr/lib/libcurl.4.dylib"])
        self.assertEqual(programm["rpaths"], ["@executable_path/../Frameworks"])
        leiste = beschreibung(os.path.join(c, "PlugIns", "tovan_leiste.so"))
        self.assertEqual(leiste["rpaths"], ["@loader_path/../Frameworks"])
        plist = beschreibung(os.path.join(fw, "libplist-2.0.4.dylib"))
        self.assertEqual(plist["id"], "@rpath/libplist-2.0.4.dylib")
        self.assertIn("@loader_path", plist["rpaths"])
        self.assertEqual(beschreibung(os.path.join(fw, "QtCore.framework", "Versions", "A", "QtCore"))["id"],
                         "@rpath/QtCore.framework/Versions/A/QtCore")
        # The check agrees, with the made-up Homebrew still there and after it is gone.
        befunde, alle = mb.befunde_macho(self.app)
        self.assertEqual(len(alle), 8)
        self.assertEqual([b.text(self.app) for b in befunde], [])
        shutil.rmtree(self.brew)
        self.assertEqual([b.text(self.app) for b in mb.befunde_macho(self.app)[0]], [])
        # A second pass has nothing left to do.
        vorher = {p: beschreibung(p) for p in alle}
        self.assertEqual(mb.einsammeln(self.app), 0)
        self.assertEqual({p: beschreibung(p) for p in alle}, vorher)

    def test_vor_dem_einsammeln_meldet_die_pruefung(self):
        befunde = [b.text(self.app) for b in mb.befunde_macho(self.app)[0]]
        self.assertEqual(befunde, [
            f"Contents/MacOS/Tovan-Dienst: {self.brew}/opt/libplist/lib/libplist-2.0.4.dylib "
            "(loaded from outside the bundle and the system)",
            f"Contents/MacOS/Tovan-Dienst: {self.ordner}/build (rpath outside the bundle)",
            f"Contents/PlugIns/tovan_leiste.so: @rpath/QtCore.framework/Versions/A/QtCore "
            "(loaded from outside the bundle and the system)",
            f"Contents/PlugIns/tovan_leiste.so: {self.brew}/lib (rpath outside the bundle)",
            f"Contents/PlugIns/tovan_png.so: {self.brew}/opt/libpng/lib/libpng16.16.dylib "
            "(loaded from outside the bundle and the system)",
        ])

    def test_was_nirgends_ist_bricht_ab(self):
        attrappe(os.path.join(self.app, "Contents", "PlugIns", "tovan_qr.so"), None,
                 ["@rpath/libqrencode.4.dylib"], [f"{self.brew}/lib"])
        with self.assertRaises(mb.Fehler) as fehler:
            mb.einsammeln(self.app)
        self.assertIn("@rpath/libqrencode.4.dylib", str(fehler.exception))
        self.assertIn("tovan_qr.so", str(fehler.exception))


@unittest.skipIf(sys.platform == "darwin", "the ldd check is the ELF build's; macOS runs otool")
class BundleDieserMaschine(unittest.TestCase):
    """The check run for real: on the bundle this build made, and on a copy whose executable is
    made to load a library from outside."""

    def pruefe(self, app, umgebung=None):
        return subprocess.run([sys.executable, str(QUELLEN / "scripts" / "mac_bibliotheken.py"),
                               "pruefen", app], capture_output=True, text=True, env=umgebung)

    def test_gebautes_bundle(self):
        app = os.environ.get("TOVAN_BUNDLE")
        if not app:
            self.skipTest("TOVAN_BUNDLE names no built bundle (CTest sets it)")
        lauf = self.pruefe(app)
        self.assertEqual(lauf.returncode, 0, lauf.stdout + lauf.stderr)
        self.assertIn("load only from the bundle and the system", lauf.stdout)

    def test_bibliothek_von_aussen_wird_gemeldet(self):
        programm = os.path.realpath(shutil.which("ls") or "/bin/ls")
        ldd = subprocess.run(["ldd", programm], capture_output=True, text=True).stdout
        bibliotheken = [p for _, p in mb.ldd_pfade(ldd) if p and "libc.so" not in p
                        and "ld-linux" not in p]
        if not bibliotheken:
            self.skipTest(f"{programm} loads no library that could be planted")
        with tempfile.TemporaryDirectory() as ordner:
            app = os.path.join(ordner, "X.app")
            os.makedirs(os.path.join(app, "Contents", "MacOS"))
            shutil.copy(programm, os.path.join(app, "Contents", "MacOS", "X"))
            self.assertEqual(self.pruefe(app).returncode, 0)
            fremd = os.path.join(ordner, "fremd")
            os.makedirs(fremd)
            shutil.copy(bibliotheken[0], fremd)
            umgebung = dict(os.environ, LD_LIBRARY_PATH=fremd)
            lauf = self.pruefe(app, umgebung)
            self.assertEqual(lauf.returncode, 1, lauf.stdout)
            self.assertIn(os.path.join(fremd, os.path.basename(bibliotheken[0])), lauf.stdout)
            # A copy of libcurl inside the bundle is reported too.
            shutil.copy(programm, os.path.join(app, "Contents", "MacOS", "libcurl.so.4"))
            lauf = self.pruefe(app)
            self.assertEqual(lauf.returncode, 1)
            self.assertIn("never bundled", lauf.stdout)


if __name__ == "__main__":
    unittest.main()
