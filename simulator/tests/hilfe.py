"""Shared fixture of the simulator's own tests: a fresh simulated Mac per test, always stopped."""

import json
import os
import plistlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SIMULATOR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEFEHL_FRIST = 30  # seconds any single command of a test may take


def werkzeug(name):
    return os.path.join(SIMULATOR, name)


def lebt(pid):
    """True when pid names a process that exists and is not a zombie."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def warte_bis(bedingung, frist=5.0, takt=0.05):
    ende = time.monotonic() + frist
    while time.monotonic() < ende:
        wert = bedingung()
        if wert:
            return wert
        time.sleep(takt)
    return bedingung()


class SimulatorTest(unittest.TestCase):
    """Makes ROOT with simulator/neu (arguments from neu_argumente) and stops it afterwards."""

    neu_argumente = []

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovan-sim-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.wurzel = os.path.join(self.tmp, "mac")
        self.addCleanup(self.stoppen)
        lauf = subprocess.run(
            [sys.executable, werkzeug("neu"), self.wurzel] + list(self.neu_argumente),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=BEFEHL_FRIST,
        )
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        self.umgebung = {}
        for zeile in lauf.stdout.splitlines():
            wort, zuweisung = shlex.split(zeile)
            self.assertEqual(wort, "export")
            name, wert = zuweisung.split("=", 1)
            self.umgebung[name] = wert
        self.uid = os.getuid()

    def stoppen(self):
        subprocess.run(
            [sys.executable, werkzeug("stopp"), self.wurzel],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=BEFEHL_FRIST,
        )

    def p(self, *teile):
        return os.path.join(self.wurzel, *teile)

    def lauf(self, *argumente, umgebung=None, frist=BEFEHL_FRIST):
        """Runs a command with only the simulated Mac's variables; returns the result."""
        return subprocess.run(
            list(argumente),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            env=umgebung if umgebung is not None else dict(self.umgebung),
            timeout=frist,
        )

    def launchctl(self, *argumente):
        return self.lauf(self.p("bin", "launchctl"), *argumente)

    def tailscale(self, *argumente):
        return self.lauf(
            self.p("Applications", "Tailscale.app", "Contents", "MacOS", "Tailscale"), *argumente
        )

    def szenario_aendern(self, **werte):
        pfad = self.p("var", "sim", "tailscale", "szenario.json")
        with open(pfad) as f:
            szenario = json.load(f)
        szenario.update(werte)
        with open(pfad, "w") as f:
            json.dump(szenario, f)

    def agent(self, label, programm, format=plistlib.FMT_XML, **mehr):
        """Writes an agent property list to the home folder's LaunchAgents; returns its path."""
        definition = {"Label": label, "ProgramArguments": programm}
        definition.update(mehr)
        pfad = self.p("Users", "tester", "Library", "LaunchAgents", label + ".plist")
        with open(pfad, "wb") as f:
            plistlib.dump(definition, f, fmt=format)
        return pfad

    def python(self, code):
        """Program arguments running code under the simulated Mac's interpreter."""
        return [self.p("usr", "bin", "python3"), "-c", code]

    def ziel(self, label):
        return "gui/%d/%s" % (self.uid, label)

    def domain(self):
        return "gui/%d" % self.uid

    def drucken(self, label):
        """(exit status, dictionary of the "key = value" lines at the first level) of print."""
        lauf = self.launchctl("print", self.ziel(label))
        felder = {}
        for zeile in lauf.stdout.splitlines():
            if zeile.startswith("\t") and not zeile.startswith("\t\t") and " = " in zeile:
                schluessel, wert = zeile.strip().split(" = ", 1)
                felder[schluessel] = wert
        return lauf.returncode, felder, lauf
