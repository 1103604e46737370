"""Tests of the service program resources/tovan-dienst.py.

Each case starts the real program as a child process on a free loopback port, with a
temporary data folder, a token file and exactly the environment launchd gives it.
A stand-in `tmux` on PATH supplies the session list.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

PROGRAMM = Path(__file__).resolve().parents[2] / "resources" / "tovan-dienst.py"

# How long a started service may take to answer /healthz.
START_ZEITLIMIT_S = 5.0
# Poll interval while waiting for the service to come up.
START_INTERVALL_S = 0.02
# Time limit of one HTTP request made by a test.
ANFRAGE_ZEITLIMIT_S = 10.0
# The manager's shortest wait for /api/info (its menu-bar state probe): the answer must come
# within it even when tmux hangs.
MANAGER_PROBE_S = 1.5
# How long a program that must refuse to start, or must stop on a signal, may take.
ENDE_ZEITLIMIT_S = 5.0

TOKEN = "Qx7bT2mK9pLw4ZrV8nYc3HfJ6sDa5GeU"

# The stand-in tmux: fills the -F format with the sessions baked into it.
TMUX_VORLAGE = """#!{python}
import sys, time
SITZUNGEN = {sitzungen!r}
MODUS = {modus!r}
if sys.argv[1:2] != ["list-sessions"] or "-F" not in sys.argv:
    sys.stderr.write("unexpected arguments\\n")
    sys.exit(64)
if MODUS == "kein_server":
    sys.stderr.write("no server running on /tmp/tmux-0/default\\n")
    sys.exit(1)
if MODUS == "haengt":
    time.sleep(60)
format = sys.argv[sys.argv.index("-F") + 1]
for name, fenster, verbunden in SITZUNGEN:
    zeile = (format.replace("#{{session_name}}", name)
                   .replace("#{{session_windows}}", str(fenster))
                   .replace("#{{session_attached}}", str(verbunden)))
    sys.stdout.buffer.write(zeile.encode("utf-8") + b"\\n")
"""


def freier_port():
    """Returns a loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lauscht(port):
    """True when something accepts connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class DienstFall(unittest.TestCase):
    """Base: a temporary data folder, a tool folder for the stand-in tmux, the log file."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tovan-dienst-test-")
        self.wurzel = Path(self._tmp.name)
        self.ordner = self.wurzel / "daten"
        self.ordner.mkdir()
        self.werkzeuge = self.wurzel / "bin"
        self.werkzeuge.mkdir()
        self.logdatei = self.wurzel / "tovan-dienst.log"
        self.token_schreiben(TOKEN + "\n")
        self.port = freier_port()
        self.prozess = None

    def tearDown(self):
        if self.prozess is not None and self.prozess.poll() is None:
            self.prozess.kill()
            self.prozess.wait(timeout=ENDE_ZEITLIMIT_S)
        self._tmp.cleanup()

    # --- helpers ---

    def token_schreiben(self, text):
        datei = self.ordner / "dashboard-token"
        datei.write_text(text, encoding="utf-8")
        datei.chmod(0o600)

    def tmux_anlegen(self, sitzungen=(), modus="normal"):
        datei = self.werkzeuge / "tmux"
        datei.write_text(
            TMUX_VORLAGE.format(python=sys.executable, sitzungen=list(sitzungen), modus=modus),
            encoding="utf-8",
        )
        datei.chmod(0o755)

    def umgebung(self, **ersetzt):
        """The environment launchd gives the program; a value None removes the variable."""
        env = {
            "TOVAN_DIENST_DIR": str(self.ordner),
            "DASH_PORT": str(self.port),
            "DASH_BIND": "127.0.0.1",
            "PATH": str(self.werkzeuge),
            "LANG": "C.UTF-8",
            "LC_CTYPE": "C.UTF-8",
        }
        for name, wert in ersetzt.items():
            if wert is None:
                env.pop(name, None)
            else:
                env[name] = wert
        return env

    def starten(self, **ersetzt):
        """Starts the service and waits until /healthz answers."""
        with open(self.logdatei, "ab") as log:
            self.prozess = subprocess.Popen(
                [sys.executable, str(PROGRAMM)],
                env=self.umgebung(**ersetzt),
                cwd=str(self.ordner),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        frist = time.monotonic() + START_ZEITLIMIT_S
        while time.monotonic() < frist:
            if self.prozess.poll() is not None:
                self.fail(f"service ended with {self.prozess.returncode}:\n{self.log()}")
            try:
                if self.anfrage("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(START_INTERVALL_S)
        self.fail(f"service did not answer /healthz:\n{self.log()}")

    def stoppen(self, signal_nummer=signal.SIGTERM):
        """Sends the signal and returns the exit status."""
        self.prozess.send_signal(signal_nummer)
        return self.prozess.wait(timeout=ENDE_ZEITLIMIT_S)

    def anfrage(self, methode, pfad, kopf=None, zeitlimit=ANFRAGE_ZEITLIMIT_S):
        """Returns (status, headers, body text)."""
        verbindung = http.client.HTTPConnection("127.0.0.1", self.port, timeout=zeitlimit)
        try:
            verbindung.request(methode, pfad, headers=kopf or {})
            antwort = verbindung.getresponse()
            return antwort.status, antwort.headers, antwort.read().decode("utf-8")
        finally:
            verbindung.close()

    def info(self, token=None, zeitlimit=ANFRAGE_ZEITLIMIT_S):
        kopf = {} if token is None else {"X-Token": token}
        return self.anfrage("GET", "/api/info", kopf, zeitlimit)

    def log(self):
        return self.logdatei.read_text(encoding="utf-8", errors="replace") if self.logdatei.exists() else ""

    def verweigert_start(self, **ersetzt):
        """Runs a program that must refuse to start; returns (exit status, log lines)."""
        lauf = subprocess.run(
            [sys.executable, str(PROGRAMM)],
            env=self.umgebung(**ersetzt),
            cwd=str(self.wurzel),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=ENDE_ZEITLIMIT_S,
        )
        return lauf.returncode, lauf.stdout.decode("utf-8", errors="replace").splitlines()


class HealthzUndToken(DienstFall):
    def test_healthz_antwortet_ohne_token_und_verraet_nichts(self):
        self.tmux_anlegen([("geheime-sitzung", 1, 0)])
        self.starten()
        status, _, text = self.anfrage("GET", "/healthz")
        self.assertEqual(status, 200)
        self.assertEqual(text.strip(), "ok")

    def test_api_info_mit_richtigem_token(self):
        self.tmux_anlegen([("arbeit", 2, 1), ("nacht", 1, 0)])
        self.token_schreiben("  " + TOKEN + " \n\n")  # surrounding white space is not part of it
        self.starten()
        status, kopf, text = self.info(TOKEN)
        self.assertEqual(status, 200)
        self.assertTrue(kopf["Content-Type"].startswith("application/json"))
        daten = json.loads(text)
        self.assertEqual(daten["name"], "tovan-dienst")
        self.assertIsInstance(daten["version"], str)
        self.assertTrue(daten["version"])
        self.assertEqual(daten["sitzungen"], ["arbeit", "nacht"])

    def test_api_info_ohne_oder_mit_falschem_token(self):
        self.tmux_anlegen([("arbeit", 2, 1)])
        self.starten()
        faelle = [
            ("missing header", None),
            ("empty header", ""),
            ("wrong token", "falsch"),
            ("token prefix", TOKEN[:-1]),
            ("token with suffix", TOKEN + "x"),
            ("other case", TOKEN.lower()),
        ]
        for name, token in faelle:
            with self.subTest(name):
                status, kopf, text = self.info(token)
                self.assertEqual(status, 401)
                self.assertTrue(kopf["Content-Type"].startswith("application/json"))
                self.assertIsInstance(json.loads(text), dict)
                self.assertNotIn("arbeit", text)

    def test_ohne_token_in_der_datei_wird_alles_abgelehnt(self):
        faelle = [("empty file", ""), ("blank file", "  \n\n"), ("no file", None)]
        self.tmux_anlegen([("arbeit", 2, 1)])
        self.starten()
        for name, inhalt in faelle:
            with self.subTest(name):
                datei = self.ordner / "dashboard-token"
                if inhalt is None:
                    datei.unlink(missing_ok=True)
                else:
                    self.token_schreiben(inhalt)
                self.assertEqual(self.info("")[0], 401)
                self.assertEqual(self.info(TOKEN)[0], 401)
                self.assertEqual(self.anfrage("GET", "/?t=")[0], 401)
                self.assertEqual(self.anfrage("GET", "/")[0], 401)

    def test_neuer_token_gilt_ohne_neustart(self):
        self.tmux_anlegen()
        self.starten()
        self.assertEqual(self.info(TOKEN)[0], 200)
        neu = "N3uerT0kenFuerDenTestAbcdefghijk"
        self.token_schreiben(neu + "\n")
        self.assertEqual(self.info(TOKEN)[0], 401)
        self.assertEqual(self.info(neu)[0], 200)
        self.assertEqual(self.anfrage("GET", "/?t=" + TOKEN)[0], 401)
        self.assertEqual(self.anfrage("GET", "/?t=" + neu)[0], 200)


class Seite(DienstFall):
    def test_seite_listet_sitzungen_html_escaped(self):
        self.tmux_anlegen([("<script>alert(1)</script>", 3, 1), ('a"b&c\'d', 1, 0)])
        self.starten()
        status, kopf, text = self.anfrage("GET", "/?t=" + TOKEN)
        self.assertEqual(status, 200)
        self.assertTrue(kopf["Content-Type"].startswith("text/html"))
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", text)
        self.assertNotIn("<script>", text)
        self.assertIn("a&quot;b&amp;c&#x27;d", text)
        self.assertNotIn('a"b', text)
        self.assertIn(">3<", text)  # the window count of the first session
        self.assertEqual(kopf["Cache-Control"], "no-store")
        self.assertEqual(kopf["Referrer-Policy"], "no-referrer")
        self.assertNotIn(TOKEN, text)

    def test_seite_ohne_oder_mit_falschem_token(self):
        self.tmux_anlegen([("arbeit", 2, 1)])
        self.starten()
        faelle = [
            ("no query", "/", {}),
            ("empty t", "/?t=", {}),
            ("wrong t", "/?t=falsch", {}),
            ("token in another parameter", "/?x=" + TOKEN, {}),
            ("token only as header", "/", {"X-Token": TOKEN}),
        ]
        for name, pfad, kopf in faelle:
            with self.subTest(name):
                status, antwort_kopf, text = self.anfrage("GET", pfad, kopf)
                self.assertEqual(status, 401)
                self.assertTrue(antwort_kopf["Content-Type"].startswith("text/html"))
                self.assertNotIn("arbeit", text)
                self.assertEqual(antwort_kopf["Cache-Control"], "no-store")
                self.assertEqual(antwort_kopf["Referrer-Policy"], "no-referrer")

    def test_pfade_und_methoden(self):
        self.tmux_anlegen()
        self.starten()
        faelle = [
            ("GET", "/nicht-da", 404),
            ("GET", "/api/info/mehr", 404),
            ("GET", "/healthz/", 404),
            ("POST", "/api/info", 405),
            ("PUT", "/", 405),
            ("DELETE", "/healthz", 405),
            ("HEAD", "/healthz", 405),
            ("PATCH", "/api/info", 405),
        ]
        for methode, pfad, erwartet in faelle:
            with self.subTest(f"{methode} {pfad}"):
                status, kopf, _ = self.anfrage(methode, pfad, {"X-Token": TOKEN})
                self.assertEqual(status, erwartet)
                if erwartet == 405:
                    self.assertEqual(kopf["Allow"], "GET")


class Tmux(DienstFall):
    def test_ohne_tmux_oder_ohne_server_leere_liste(self):
        for name, anlegen in [("tmux missing", False), ("no tmux server", True)]:
            with self.subTest(name):
                if anlegen:
                    self.tmux_anlegen([("arbeit", 1, 0)], modus="kein_server")
                self.port = freier_port()
                self.starten()
                status, _, text = self.info(TOKEN)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(text)["sitzungen"], [])
                self.assertEqual(self.anfrage("GET", "/?t=" + TOKEN)[0], 200)
                self.assertEqual(self.stoppen(), 0)

    def test_haengendes_tmux_wird_abgebrochen(self):
        self.tmux_anlegen([("arbeit", 1, 0)], modus="haengt")
        self.starten()
        status, _, text = self.info(TOKEN, zeitlimit=MANAGER_PROBE_S)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(text)["sitzungen"], [])
        self.assertEqual(self.anfrage("GET", "/healthz")[0], 200)


class Log(DienstFall):
    def test_eine_zeile_je_anfrage_ohne_token_und_kopfwerte(self):
        self.tmux_anlegen([("arbeit", 1, 0)])
        self.starten()
        kopfwert = "ein-falscher-kopfwert-4711"
        anfragen = [
            ("GET", "/?t=" + TOKEN, {}, 200),
            ("GET", "/?t=" + kopfwert, {}, 401),
            ("GET", "/api/info", {"X-Token": TOKEN}, 200),
            ("GET", "/api/info", {"X-Token": kopfwert}, 401),
            ("GET", "/" + TOKEN, {}, 404),
            ("GET", "/t=" + TOKEN, {}, 404),
            ("POST", "/api/info?t=" + TOKEN, {"X-Token": TOKEN}, 405),
        ]
        for methode, pfad, kopf, erwartet in anfragen:
            self.assertEqual(self.anfrage(methode, pfad, kopf)[0], erwartet)
        self.assertEqual(self.stoppen(), 0)
        log = self.log()
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(kopfwert, log)
        zeilen = log.splitlines()
        for erwartet in ["GET / 200", "GET / 401", "GET /api/info 200", "GET /api/info 401", "POST /api/info 405"]:
            with self.subTest(erwartet):
                self.assertTrue(any(z.endswith(" " + erwartet) for z in zeilen), log)
        self.assertEqual(sum(" 404" in z for z in zeilen), 2, log)

    def test_fehlerhafte_anfragezeile_verraet_den_token_nicht(self):
        self.tmux_anlegen()
        self.starten()
        with socket.create_connection(("127.0.0.1", self.port), timeout=ANFRAGE_ZEITLIMIT_S) as s:
            # Four words: the standard error message would quote the whole line.
            s.sendall(f"GET /?t={TOKEN} x HTTP/1.0\r\n\r\n".encode("ascii"))
            antwort = s.recv(4096).decode("latin-1")
        self.assertIn("400", antwort)
        self.assertEqual(self.stoppen(), 0)
        self.assertNotIn(TOKEN, self.log())
        self.assertIn(" 400", self.log())


class Start(DienstFall):
    def test_lauscht_nur_auf_loopback(self):
        tabellen = [Path("/proc/net/tcp"), Path("/proc/net/tcp6")]
        if not tabellen[0].exists():
            self.skipTest("no /proc/net/tcp on this system")
        self.tmux_anlegen()
        self.starten()
        lauschende = []
        for tabelle in tabellen:
            if not tabelle.exists():
                continue
            for zeile in tabelle.read_text().splitlines()[1:]:
                felder = zeile.split()
                adresse, port_hex = felder[1].split(":")
                if int(port_hex, 16) == self.port and felder[3] == "0A":  # 0A: listening
                    lauschende.append(adresse)
        self.assertEqual(lauschende, ["0100007F"])  # 127.0.0.1, nothing else

    def test_nicht_loopback_wird_verweigert(self):
        for bind in ["0.0.0.0", "::", "192.168.1.10", "localhost", None]:
            with self.subTest(bind=bind):
                code, zeilen = self.verweigert_start(DASH_BIND=bind)
                self.assertNotEqual(code, 0)
                self.assertEqual(len(zeilen), 1, zeilen)
                self.assertIn("DASH_BIND", zeilen[0])
                self.assertFalse(lauscht(self.port))

    def test_schlechter_port(self):
        for port in ["0", "65536", "abc", "-1", "+8490", "٨٤٩٠", None]:
            with self.subTest(port=port):
                code, zeilen = self.verweigert_start(DASH_PORT=port)
                self.assertNotEqual(code, 0)
                self.assertEqual(len(zeilen), 1, zeilen)
                self.assertIn("DASH_PORT", zeilen[0])

    def test_fehlender_datenordner(self):
        eine_datei = self.wurzel / "eine-datei"
        eine_datei.write_text("x")
        for name, ordner in [
            ("unset", None),
            ("empty", ""),
            ("missing folder", str(self.wurzel / "fehlt")),
            ("a plain file", str(eine_datei)),
        ]:
            with self.subTest(name):
                code, zeilen = self.verweigert_start(TOVAN_DIENST_DIR=ordner)
                self.assertNotEqual(code, 0)
                self.assertEqual(len(zeilen), 1, zeilen)
                self.assertIn("TOVAN_DIENST_DIR", zeilen[0])

    def test_belegter_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as belegt:
            belegt.bind(("127.0.0.1", 0))
            belegt.listen(1)
            self.port = belegt.getsockname()[1]
            code, zeilen = self.verweigert_start()
        self.assertNotEqual(code, 0)
        self.assertEqual(len(zeilen), 1, zeilen)
        self.assertIn(str(self.port), zeilen[0])

    def test_endet_mit_null_auf_signal(self):
        for signal_nummer in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal_nummer.name):
                self.port = freier_port()
                self.tmux_anlegen()
                self.starten()
                self.assertEqual(self.stoppen(signal_nummer), 0)
                self.assertFalse(lauscht(self.port))
                self.assertNotIn("Traceback", self.log())


if __name__ == "__main__":
    unittest.main()
