"""Making a simulated Mac: the folders, the tool stand-ins, the shell assignments."""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from hilfe import BEFEHL_FRIST, SimulatorTest, warte_bis, werkzeug

STELLVERTRETER = [
    "bin/launchctl",
    "Applications/Tailscale.app/Contents/MacOS/Tailscale",
    "usr/bin/xcode-select",
    "usr/bin/open",
    "usr/bin/python3",
    "opt/homebrew/bin/python3",
    "opt/homebrew/bin/tmux",
    "Users/tester/.local/bin/claude",
]
VERSION_CODE = "import sys;print('%d.%d.%d' % sys.version_info[:3])"


def fuehre_neu_aus(*argumente):
    return subprocess.run(
        [sys.executable, werkzeug("neu")] + list(argumente),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=BEFEHL_FRIST,
    )


class Aufbau(SimulatorTest):
    def test_stellvertreter_vorhanden_und_ausfuehrbar(self):
        for pfad in STELLVERTRETER:
            with self.subTest(pfad=pfad):
                voll = self.p(*pfad.split("/"))
                self.assertTrue(os.access(voll, os.X_OK))
                with open(voll) as f:
                    erste = f.readline()
                self.assertEqual(erste, "#!%s\n" % sys.executable)
        self.assertEqual(
            os.path.realpath(self.p("usr", "local", "bin", "tailscale")),
            os.path.realpath(self.p(*STELLVERTRETER[1].split("/"))),
        )
        for ordner in ("Library/LaunchAgents", "Library/Application Support"):
            self.assertTrue(os.path.isdir(self.p("Users", "tester", *ordner.split("/"))))

    def test_zertifizierungsstelle_im_systembuendel(self):
        tls = self.p("var", "sim", "tls")
        self.assertEqual(os.stat(tls).st_mode & 0o777, 0o700)
        for geheim in ("stelle.key", "schluessel.pem"):
            self.assertEqual(os.stat(os.path.join(tls, geheim)).st_mode & 0o777, 0o600, geheim)
        with open(self.p("etc", "ssl", "cert.pem")) as f:
            buendel = f.read()
        with open(os.path.join(tls, "stelle.pem")) as f:
            self.assertEqual(buendel, f.read())
        self.assertEqual(buendel.count("BEGIN CERTIFICATE"), 1)
        with open(self.p("var", "sim", "host.json")) as f:
            openssl = json.load(f)["openssl"]
        self.assertEqual(openssl, shutil.which("openssl"))
        # A certificate authority of its own, and the not-ready certificate is not from it.
        pruefen = [openssl, "verify", "-CAfile", self.p("etc", "ssl", "cert.pem")]
        lauf = self.lauf(*pruefen, self.p("etc", "ssl", "cert.pem"), umgebung=dict(os.environ))
        self.assertEqual(lauf.returncode, 0, lauf.stdout + lauf.stderr)
        lauf = self.lauf(*pruefen, os.path.join(tls, "unfertig.pem"), umgebung=dict(os.environ))
        self.assertNotEqual(lauf.returncode, 0)

    def test_umgebung_nur_im_wurzelordner(self):
        self.assertEqual(self.umgebung["TOVAN_DIENST_WURZEL"], self.wurzel)
        self.assertEqual(self.umgebung["HOME"], self.p("Users", "tester"))
        ordner = self.umgebung["PATH"].split(":")
        for eintrag in ordner:
            self.assertTrue(eintrag.startswith(self.wurzel + "/"), eintrag)
        for noetig in ("opt/homebrew/bin", "usr/local/bin", "usr/bin", "bin",
                       "Users/tester/.local/bin"):
            self.assertIn(self.p(*noetig.split("/")), ordner)
        # Everything is found on that PATH alone.
        for name in ("launchctl", "tailscale", "xcode-select", "open", "python3", "tmux", "claude"):
            self.assertIsNotNone(shutil.which(name, path=self.umgebung["PATH"]), name)

    def test_werkzeuge_antworten(self):
        xcode = self.lauf("xcode-select", "-p")
        self.assertEqual(xcode.returncode, 0)
        self.assertTrue(os.path.isdir(xcode.stdout.strip()))
        self.assertTrue(xcode.stdout.strip().startswith(self.wurzel))

        wirt = subprocess.run([sys.executable, "-c", VERSION_CODE], stdout=subprocess.PIPE,
                              universal_newlines=True).stdout
        for python in ("usr/bin/python3", "opt/homebrew/bin/python3"):
            lauf = self.lauf(self.p(*python.split("/")), "-c", VERSION_CODE)
            self.assertEqual((lauf.returncode, lauf.stdout), (0, wirt), lauf.stderr)
        skript = self.p("tmp", "s.py")
        with open(skript, "w") as f:
            f.write("import sys; print(sys.argv[1:]); sys.exit(4)\n")
        lauf = self.lauf(self.p("usr", "bin", "python3"), skript, "a b")
        self.assertEqual((lauf.returncode, lauf.stdout), (4, "['a b']\n"))

        self.assertRegex(self.lauf("tmux", "-V").stdout, r"^tmux \d")
        claude = self.lauf("claude", "--version")
        self.assertEqual((claude.returncode, claude.stdout), (0, "2.0.0 (claude)\n"))

        for argumente in (["-a", "Tovan-Dienst", "--args", "--fenster"], ["https://x.y/ z"]):
            self.assertEqual(self.lauf("open", *argumente).returncode, 0)
        with open(self.p("var", "sim", "open.log")) as f:
            self.assertEqual(
                [json.loads(z) for z in f],
                [["-a", "Tovan-Dienst", "--args", "--fenster"], ["https://x.y/ z"]],
            )

        with open(self.p("System", "Library", "CoreServices", "SystemVersion.plist"), "rb") as f:
            daten = f.read()
        self.assertTrue(daten.startswith(b"<?xml"))
        self.assertEqual(plistlib.loads(daten)["ProductVersion"], "14.5")

    def test_python_attrappe(self):
        faelle = [("usr/local/bin/python3", "3.8.10", 0, "3.8.10\n"),
                  ("/usr/bin/python3", "3.12.1", 0, "3.12.1\n"),
                  ("opt/homebrew/bin/python3", "fehler", 1, "")]
        for pfad, version, code, ausgabe in faelle:
            with self.subTest(pfad=pfad, version=version):
                lauf = self.lauf(sys.executable, werkzeug("python-attrappe"), self.wurzel, pfad,
                                 version, umgebung=dict(os.environ))
                self.assertEqual(lauf.returncode, 0, lauf.stderr)
                ziel = self.p(*pfad.strip("/").split("/"))
                lauf = self.lauf(ziel, "-c", VERSION_CODE)
                self.assertEqual((lauf.returncode, lauf.stdout), (code, ausgabe))

        self.lauf(sys.executable, werkzeug("python-attrappe"), self.wurzel, "usr/bin/python3",
                  "haengt", umgebung=dict(os.environ))
        prozess = subprocess.Popen([self.p("usr", "bin", "python3"), "-c", VERSION_CODE],
                                   stdout=subprocess.PIPE, env=dict(self.umgebung))
        self.addCleanup(prozess.communicate)
        self.addCleanup(lambda: prozess.poll() is None and prozess.kill())
        time.sleep(0.5)
        self.assertIsNone(prozess.poll())
        self.stoppen()
        self.assertTrue(warte_bis(lambda: prozess.poll() is not None, 5.0))

        for pfad in ("../ausbruch", "usr/../../ausbruch", "/"):
            with self.subTest(pfad=pfad):
                lauf = self.lauf(sys.executable, werkzeug("python-attrappe"), self.wurzel, pfad,
                                 "3.9.0", umgebung=dict(os.environ))
                self.assertEqual(lauf.returncode, 2)
                self.assertNotEqual(lauf.stderr, "")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "ausbruch")))


class Ohne(unittest.TestCase):
    def test_ohne_werkzeug(self):
        faelle = [
            ("tailscale", ["Applications/Tailscale.app", "usr/local/bin/tailscale"]),
            ("tailscale-app", ["Applications/Tailscale.app"]),
            ("tmux", ["opt/homebrew/bin/tmux"]),
            ("claude", ["Users/tester/.local/bin/claude"]),
            ("python", ["usr/bin/python3", "opt/homebrew/bin/python3"]),
            ("entwicklerwerkzeuge", ["Library/Developer/CommandLineTools"]),
        ]
        for werkzeug_name, fehlen in faelle:
            with self.subTest(werkzeug=werkzeug_name), tempfile.TemporaryDirectory() as tmp:
                wurzel = os.path.join(tmp, "mac")
                lauf = fuehre_neu_aus(wurzel, "--ohne", werkzeug_name)
                try:
                    self.assertEqual(lauf.returncode, 0, lauf.stderr)
                    for pfad in fehlen:
                        self.assertFalse(os.path.lexists(os.path.join(wurzel, pfad)), pfad)
                    andere = [p for p in STELLVERTRETER
                              if not any(p.startswith(f) for f in fehlen)]
                    for pfad in andere:
                        self.assertTrue(os.access(os.path.join(wurzel, pfad), os.X_OK), pfad)
                    if werkzeug_name == "tailscale-app":
                        programm = os.path.join(wurzel, "usr", "local", "bin", "tailscale")
                        self.assertFalse(os.path.islink(programm))
                        status = subprocess.run(
                            [programm, "status", "--json"], stdout=subprocess.PIPE,
                            universal_newlines=True, timeout=BEFEHL_FRIST)
                        self.assertEqual(json.loads(status.stdout)["BackendState"], "Running")
                    if werkzeug_name == "entwicklerwerkzeuge":
                        xcode = subprocess.run(
                            [os.path.join(wurzel, "usr", "bin", "xcode-select"), "-p"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=BEFEHL_FRIST)
                        self.assertEqual(xcode.returncode, 2)
                        self.assertEqual(xcode.stdout, "")
                        self.assertIn("xcode-select: error", xcode.stderr)
                finally:
                    subprocess.run([sys.executable, werkzeug("stopp"), wurzel], timeout=BEFEHL_FRIST)


class Aufruf(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovan-sim-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_eval_in_der_shell_mit_schwierigem_namen(self):
        wurzel = os.path.join(self.tmp, "ein 'Mac' $HOME")
        self.addCleanup(subprocess.run, [sys.executable, werkzeug("stopp"), wurzel])
        skript = (
            'eval "$("$1" "$2" "$3")" || exit 9\n'
            'printf "%s\\n" "$TOVAN_DIENST_WURZEL" "$HOME"\n'
            "launchctl print gui/0/x >/dev/null 2>&1; echo $?\n"
        )
        lauf = subprocess.run(
            ["/bin/sh", "-c", skript, "sh", sys.executable, werkzeug("neu"), wurzel],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            timeout=BEFEHL_FRIST,
        )
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        self.assertEqual(
            lauf.stdout.splitlines(),
            [wurzel, os.path.join(wurzel, "Users", "tester"), "113"],
        )

    def test_verweigert_nicht_leeren_ordner(self):
        wurzel = os.path.join(self.tmp, "voll")
        os.mkdir(wurzel)
        with open(os.path.join(wurzel, "eigen.txt"), "w") as f:
            f.write("bleibt")
        lauf = fuehre_neu_aus(wurzel)
        self.assertEqual(lauf.returncode, 2)
        self.assertEqual(lauf.stdout, "")
        self.assertIn("not empty", lauf.stderr)
        self.assertEqual(os.listdir(wurzel), ["eigen.txt"])

    def test_leerer_ordner_geht(self):
        wurzel = os.path.join(self.tmp, "leer")
        os.mkdir(wurzel)
        lauf = fuehre_neu_aus(wurzel, "--macos", "13.6", "--szenario", "getrennt")
        self.addCleanup(subprocess.run, [sys.executable, werkzeug("stopp"), wurzel])
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        with open(os.path.join(wurzel, "System/Library/CoreServices/SystemVersion.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["ProductVersion"], "13.6")
        with open(os.path.join(wurzel, "var/sim/tailscale/szenario.json")) as f:
            self.assertEqual(json.load(f)["zustand"], "Stopped")

    def test_falsche_argumente_hinterlassen_nichts(self):
        for argumente in (["--szenario", "gibtsnicht"], ["--ohne", "gibtsnicht"],
                          ["--macos", "vierzehn"]):
            with self.subTest(argumente=argumente):
                wurzel = os.path.join(self.tmp, "x")
                lauf = fuehre_neu_aus(wurzel, *argumente)
                self.assertEqual(lauf.returncode, 2)
                self.assertEqual(lauf.stdout, "")
                self.assertNotEqual(lauf.stderr, "")
                self.assertFalse(os.path.exists(wurzel))

    def test_ohne_openssl_nichts_gemacht(self):
        wurzel = os.path.join(self.tmp, "mac")
        lauf = subprocess.run(
            [sys.executable, werkzeug("neu"), wurzel],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            env={"PATH": os.path.join(self.tmp, "leer")}, timeout=BEFEHL_FRIST)
        self.assertEqual(lauf.returncode, 1)
        self.assertEqual(lauf.stdout, "")
        self.assertIn("openssl", lauf.stderr)
        self.assertFalse(os.path.exists(wurzel))

    def test_szenario_werkzeug(self):
        wurzel = os.path.join(self.tmp, "mac")
        self.assertEqual(fuehre_neu_aus(wurzel).returncode, 0)
        self.addCleanup(subprocess.run, [sys.executable, werkzeug("stopp"), wurzel])
        lauf = subprocess.run(
            [sys.executable, werkzeug("szenario"), wurzel, "nicht_freigeschaltet",
             "freischalten_nach=2", "rechnername=buero"],
            stderr=subprocess.PIPE, universal_newlines=True, timeout=BEFEHL_FRIST)
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        with open(os.path.join(wurzel, "var/sim/tailscale/szenario.json")) as f:
            werte = json.load(f)
        self.assertEqual(
            (werte["serve_freigeschaltet"], werte["freischalten_nach"], werte["rechnername"]),
            (False, 2, "buero"))
        falsch = subprocess.run(
            [sys.executable, werkzeug("szenario"), wurzel, "verbunden", "unbekannt=1"],
            stderr=subprocess.PIPE, universal_newlines=True, timeout=BEFEHL_FRIST)
        self.assertEqual(falsch.returncode, 2)


if __name__ == "__main__":
    unittest.main()
