"""The launchd stand-in: loading, printing, restarting, unloading, and cleaning up."""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import time
import unittest

from hilfe import SimulatorTest, lebt, warte_bis, werkzeug

SCHLAF = "import time; time.sleep(1000)"


def lies(pfad):
    with open(pfad) as f:
        return f.read()


class Lebenslauf(SimulatorTest):
    def test_bootstrap_print_zweiter_bootstrap_bootout(self):
        plist = self.agent(
            "de.test.lauf", self.python(SCHLAF), RunAtLoad=True, KeepAlive=True, ThrottleInterval=1
        )
        lauf = self.launchctl("bootstrap", self.domain(), plist)
        self.assertEqual(lauf.returncode, 0, lauf.stderr)

        code, felder, druck = self.drucken("de.test.lauf")
        self.assertEqual(code, 0, druck.stderr)
        self.assertEqual(druck.stdout.splitlines()[0], "%s = {" % self.ziel("de.test.lauf"))
        self.assertEqual(druck.stdout.splitlines()[-1], "}")
        self.assertIn("\tstate = running\n", druck.stdout)
        self.assertEqual(felder["path"], plist)
        self.assertEqual(felder["program"], self.p("usr", "bin", "python3"))
        pid = int(felder["pid"])
        self.assertTrue(lebt(pid))
        with open(self.p("var", "sim", "launchd", "de.test.lauf", "aufseher.json")) as f:
            aufseher = json.load(f)["pid"]
        self.assertTrue(lebt(aufseher))

        zweiter = self.launchctl("bootstrap", self.domain(), plist)
        self.assertEqual(zweiter.returncode, 5)
        self.assertEqual(zweiter.stderr.splitlines()[0], "Bootstrap failed: 5: Input/output error")
        self.assertEqual(self.drucken("de.test.lauf")[1]["pid"], str(pid))

        aus = self.launchctl("bootout", self.ziel("de.test.lauf"))
        self.assertEqual(aus.returncode, 0, aus.stderr)
        code, _, druck = self.drucken("de.test.lauf")
        self.assertEqual(code, 113)
        self.assertEqual(
            druck.stderr.strip(),
            'Could not find service "de.test.lauf" in domain for user gui: %d' % self.uid,
        )
        self.assertEqual(druck.stdout, "")
        self.assertFalse(lebt(pid))
        self.assertTrue(warte_bis(lambda: not lebt(aufseher), 2.0))

        # Unloaded, the same property list loads again.
        wieder = self.launchctl("bootstrap", self.domain(), plist)
        self.assertEqual(wieder.returncode, 0, wieder.stderr)
        self.assertNotEqual(self.drucken("de.test.lauf")[1]["pid"], str(pid))

    def test_wartet_zwischen_laeufen_ohne_pid(self):
        plist = self.agent(
            "de.test.warten",
            ["/bin/sh", "-c", "exit 3"],
            RunAtLoad=True,
            KeepAlive=True,
            ThrottleInterval=60,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)

        def wartet():
            felder = self.drucken("de.test.warten")[1]
            return felder if felder.get("state") == "waiting" else None

        felder = warte_bis(wartet, 5.0)
        self.assertTrue(felder, "never saw the waiting state")
        self.assertNotIn("pid", felder)
        self.assertEqual(felder["last exit code"], "3")
        self.assertEqual(felder["active count"], "0")
        self.assertEqual(felder["runs"], "1")
        # A kickstart does not wait for the throttle interval.
        self.assertEqual(self.launchctl("kickstart", self.ziel("de.test.warten")).returncode, 0)
        self.assertTrue(warte_bis(lambda: self.drucken("de.test.warten")[1].get("runs") == "2"))

    def test_keepalive_startet_nach_throttleinterval_neu(self):
        log = self.p("tmp", "starts.log")
        plist = self.agent(
            "de.test.wieder",
            ["/bin/sh", "-c", "echo start; exit 3"],
            RunAtLoad=True,
            KeepAlive=True,
            ThrottleInterval=2,
            StandardOutPath=log,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        geladen = time.monotonic()  # the first start happened just before

        def starts():
            try:
                with open(log) as f:
                    return len(f.read().split())
            except OSError:
                return 0

        self.assertTrue(warte_bis(lambda: starts() >= 2, 8.0, 0.02))
        zweiter = time.monotonic()
        self.assertTrue(warte_bis(lambda: starts() >= 3, 8.0, 0.02))
        dritter = time.monotonic()
        # Two seconds from start to start; a little less seen from here (the first start came
        # before bootstrap returned), never an immediate restart.
        self.assertGreaterEqual(zweiter - geladen, 1.4)
        self.assertGreaterEqual(dritter - zweiter, 1.5)
        self.assertLess(dritter - zweiter, 5.0)
        self.assertGreaterEqual(int(self.drucken("de.test.wieder")[1]["runs"]), 3)

    def test_ohne_keepalive_kein_neustart(self):
        log = self.p("tmp", "einmal.log")
        plist = self.agent(
            "de.test.einmal",
            ["/bin/sh", "-c", "echo lauf"],
            RunAtLoad=True,
            KeepAlive=False,
            ThrottleInterval=0,
            StandardOutPath=log,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        felder = warte_bis(
            lambda: (lambda f: f if f.get("state") == "not running" else None)(
                self.drucken("de.test.einmal")[1]
            )
        )
        self.assertTrue(felder)
        self.assertEqual(felder["last exit code"], "0")
        time.sleep(0.3)
        with open(log) as f:
            self.assertEqual(f.read(), "lauf\n")
        # Loaded without a process: print still answers.
        self.assertEqual(self.drucken("de.test.einmal")[0], 0)


class Umgebung(SimulatorTest):
    def grundumgebung(self):
        """What launchd gives a per-user agent on the simulated Mac before its own variables."""
        return {
            "HOME": self.p("Users", "tester"),
            "USER": "tester",
            "LOGNAME": "tester",
            "SHELL": self.p("bin", "zsh"),
            "TMPDIR": self.p("var", "folders", "zz", "tester", "T") + "/",
            "PATH": ":".join(self.p(*o.split("/")) for o in ("usr/bin", "bin", "usr/sbin", "sbin")),
        }

    def test_ohne_eigene_variablen_die_des_benutzers(self):
        log = self.p("tmp", "env.log")
        plist = self.agent("de.test.grund", ["/usr/bin/env"], RunAtLoad=True, StandardOutPath=log)
        lauf = subprocess.run(
            [self.p("bin", "launchctl"), "bootstrap", self.domain(), plist],
            env=dict(os.environ, GEHEIM="nicht weitergeben", TMPDIR="/falsch"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=30,
        )
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        self.assertTrue(
            warte_bis(lambda: self.drucken("de.test.grund")[1].get("state") == "not running")
        )
        with open(log) as f:
            umgebung = dict(z.split("=", 1) for z in f.read().splitlines())
        self.assertEqual(umgebung, self.grundumgebung())
        # The temporary folder exists and belongs to the user alone; print shows only the
        # property list's variables.
        tmp = umgebung["TMPDIR"].rstrip("/")
        self.assertTrue(os.path.isdir(tmp))
        self.assertEqual(os.stat(tmp).st_mode & 0o777, 0o700)
        felder = self.launchctl("print", self.ziel("de.test.grund")).stdout
        self.assertIn("\tenvironment = {\n\t}\n", felder)

    def test_umgebung_genau_wie_angegeben_und_logs_angehaengt(self):
        log = self.p("tmp", "env.log")
        with open(log, "w") as f:
            f.write("vorher\n")
        umgebung = {"A": "eins zwei", "LANG": "de_DE.UTF-8", "LEER": "", "PATH": "/nirgends"}
        plist = self.agent(
            "de.test.env",
            ["/usr/bin/env"],
            EnvironmentVariables=umgebung,
            RunAtLoad=True,
            StandardOutPath=log,
            StandardErrorPath=log,
        )
        lauf = subprocess.run(
            [self.p("bin", "launchctl"), "bootstrap", self.domain(), plist],
            env=dict(os.environ, GEHEIM="nicht weitergeben"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            timeout=30,
        )
        self.assertEqual(lauf.returncode, 0, lauf.stderr)
        self.assertTrue(
            warte_bis(lambda: self.drucken("de.test.env")[1].get("state") == "not running")
        )
        with open(log) as f:
            zeilen = f.read().splitlines()
        self.assertEqual(zeilen[0], "vorher")
        # launchd's per-user variables, overridden by the property list's own (PATH).
        erwartet = self.grundumgebung()
        erwartet.update(umgebung)
        self.assertEqual(sorted(zeilen[1:]), sorted("%s=%s" % kv for kv in erwartet.items()))

    def test_arbeitsordner_und_fehlerausgabe(self):
        ordner = self.p("Users", "tester", "Library", "Application Support")
        fehler = self.p("tmp", "err.log")
        plist = self.agent(
            "de.test.pwd",
            self.python("import os, sys; sys.stderr.write(os.getcwd())"),
            WorkingDirectory=ordner,
            RunAtLoad=True,
            StandardErrorPath=fehler,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        self.assertTrue(
            warte_bis(lambda: self.drucken("de.test.pwd")[1].get("state") == "not running")
        )
        with open(fehler) as f:
            self.assertEqual(os.path.realpath(f.read()), os.path.realpath(ordner))


class Stoppen(SimulatorTest):
    neu_argumente = ["--gnadenfrist", "1"]

    def test_bootout_toetet_programm_das_sigterm_ueberhoert(self):
        log = self.p("tmp", "stur.log")
        plist = self.agent(
            "de.test.stur",
            self.python(
                "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                "print('bereit', flush=True); time.sleep(1000)"
            ),
            RunAtLoad=True,
            KeepAlive=True,
            StandardOutPath=log,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        pid = int(self.drucken("de.test.stur")[1]["pid"])
        self.assertTrue(warte_bis(lambda: os.path.exists(log) and "bereit" in lies(log)))
        beginn = time.monotonic()
        aus = self.launchctl("bootout", self.ziel("de.test.stur"))
        dauer = time.monotonic() - beginn
        self.assertEqual(aus.returncode, 0, aus.stderr)
        self.assertFalse(lebt(pid))
        self.assertGreaterEqual(dauer, 0.9)  # it got its grace time first
        self.assertLess(dauer, 5.0)
        self.assertEqual(self.drucken("de.test.stur")[0], 113)

    def test_bootout_per_plist_pfad_und_binaere_plist(self):
        plist = self.agent(
            "de.test.binaer", self.python(SCHLAF), format=plistlib.FMT_BINARY, RunAtLoad=True
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        pid = int(self.drucken("de.test.binaer")[1]["pid"])
        aus = self.launchctl("bootout", self.domain(), plist)
        self.assertEqual(aus.returncode, 0, aus.stderr)
        self.assertFalse(lebt(pid))
        self.assertEqual(self.drucken("de.test.binaer")[0], 113)

    def test_kickstart_startet_neu(self):
        plist = self.agent("de.test.kick", self.python(SCHLAF), RunAtLoad=True, KeepAlive=True)
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        vorher = self.drucken("de.test.kick")[1]
        kick = self.launchctl("kickstart", "-k", self.ziel("de.test.kick"))
        self.assertEqual(kick.returncode, 0, kick.stderr)
        nachher = self.drucken("de.test.kick")[1]
        self.assertEqual(nachher["state"], "running")
        self.assertNotEqual(nachher["pid"], vorher["pid"])
        self.assertEqual(int(nachher["runs"]), int(vorher["runs"]) + 1)
        self.assertFalse(lebt(int(vorher["pid"])))
        self.assertTrue(lebt(int(nachher["pid"])))
        self.assertEqual(self.launchctl("kickstart", "-k", self.ziel("de.test.fehlt")).returncode, 113)

    def test_aufseher_endet_wenn_zustand_verschwindet(self):
        plist = self.agent("de.test.weg", self.python(SCHLAF), RunAtLoad=True, KeepAlive=True)
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        pid = int(self.drucken("de.test.weg")[1]["pid"])
        ordner = self.p("var", "sim", "launchd", "de.test.weg")
        with open(os.path.join(ordner, "aufseher.json")) as f:
            aufseher = json.load(f)["pid"]
        shutil.rmtree(ordner)
        self.assertTrue(warte_bis(lambda: not lebt(pid) and not lebt(aufseher), 4.0))
        self.assertEqual(self.drucken("de.test.weg")[0], 113)

    def test_stopp_beendet_alles_und_ist_wiederholbar(self):
        pids = []
        for label in ("de.test.a", "de.test.b"):
            plist = self.agent(label, self.python(SCHLAF), RunAtLoad=True, KeepAlive=True)
            self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
            pids.append(int(self.drucken(label)[1]["pid"]))
        for _ in range(2):
            lauf = self.lauf(sys.executable, werkzeug("stopp"), self.wurzel, umgebung=dict(os.environ))
            self.assertEqual((lauf.returncode, lauf.stdout, lauf.stderr), (0, "", ""))
        for pid in pids:
            self.assertFalse(lebt(pid))
        self.assertEqual(self.drucken("de.test.a")[0], 113)
        fehlt = self.lauf(
            sys.executable, werkzeug("stopp"), self.p("gibt-es-nicht"), umgebung=dict(os.environ)
        )
        self.assertEqual(fehlt.returncode, 0)


class Fehlerfaelle(SimulatorTest):
    def test_fehlerhafte_aufrufe(self):
        kaputt = self.p("tmp", "kaputt.plist")
        with open(kaputt, "w") as f:
            f.write("<plist><dict><key>Label</key>")
        ohne_label = self.p("tmp", "ohne-label.plist")
        with open(ohne_label, "wb") as f:
            plistlib.dump({"ProgramArguments": ["/bin/true"]}, f)
        ohne_programm = self.p("tmp", "ohne-programm.plist")
        with open(ohne_programm, "wb") as f:
            plistlib.dump({"Label": "x"}, f)
        faelle = [
            (["print", self.ziel("de.test.fehlt")], 113,
             'Could not find service "de.test.fehlt" in domain for user gui: %d' % self.uid),
            (["bootout", self.ziel("de.test.fehlt")], 3, "Boot-out failed: 3: No such process"),
            (["kickstart", self.ziel("de.test.fehlt")], 113, "Could not find service"),
            (["bootstrap", self.domain(), self.p("tmp", "fehlt.plist")], 2,
             "Bootstrap failed: 2: No such file or directory"),
            (["bootstrap", self.domain(), kaputt], 22, "Invalid property list"),
            (["bootstrap", self.domain(), ohne_label], 22, "Label"),
            (["bootstrap", self.domain(), ohne_programm], 22, "ProgramArguments"),
            (["bootstrap", "user/0", kaputt], 64, "Unrecognized target specifier"),
            (["print", "irgendwas"], 64, "Unrecognized target specifier"),
            ([], 64, "Usage: launchctl"),
            (["list"], 64, "Usage: launchctl"),
            (["bootstrap"], 64, "Usage: launchctl bootstrap"),
        ]
        for argumente, code, text in faelle:
            with self.subTest(argumente=argumente):
                lauf = self.launchctl(*argumente)
                self.assertEqual(lauf.returncode, code, lauf.stderr)
                self.assertIn(text, lauf.stderr)
                self.assertEqual(lauf.stdout, "")
        ordner = self.p("var", "sim", "launchd")
        self.assertEqual([n for n in os.listdir(ordner) if os.path.isdir(os.path.join(ordner, n))], [])

    def test_programm_startet_nicht(self):
        plist = self.agent(
            "de.test.startfehler",
            [self.p("usr", "bin", "gibt-es-nicht")],
            RunAtLoad=True,
            KeepAlive=True,
            ThrottleInterval=5,
        )
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        code, felder, _ = self.drucken("de.test.startfehler")
        self.assertEqual(code, 0)
        self.assertEqual(felder["state"], "waiting")
        self.assertEqual(felder["last exit code"], "78: EX_CONFIG")
        self.assertNotIn("pid", felder)
        self.assertEqual(self.launchctl("bootout", self.ziel("de.test.startfehler")).returncode, 0)

    def test_label_mit_schraegstrich_bleibt_im_zustandsordner(self):
        plist = self.agent("x", self.python(SCHLAF), RunAtLoad=True)
        with open(plist, "wb") as f:
            plistlib.dump({"Label": "../../ausbruch", "ProgramArguments": self.python(SCHLAF),
                           "RunAtLoad": True}, f)
        self.assertEqual(self.launchctl("bootstrap", self.domain(), plist).returncode, 0)
        self.assertEqual(self.drucken("../../ausbruch")[1]["state"], "running")
        self.assertFalse(os.path.exists(self.p("var", "ausbruch")))
        self.assertEqual(self.launchctl("bootout", self.ziel("../../ausbruch")).returncode, 0)


if __name__ == "__main__":
    unittest.main()
