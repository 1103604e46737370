"""Tests of the service program resources/tovan-dienst.py.

Each case starts the real program as a child process on a free loopback port, with a
temporary data folder, a token file and exactly the environment launchd gives it, its output
appended to "tovan-dienst.log" in the data folder. A stand-in `tmux` on PATH supplies the
session list.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import re
import resource
import tempfile
import threading
import time
import unittest
from pathlib import Path

import lasthilfe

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
# No run of this many of the token's characters may appear in the log (a random token shares
# no such run with the texts around it).
TOKEN_STUECK = 6
# How many characters of a method or path the log line shows.
LOG_TEXT_MAX = 200

# Requests at once while the token file is no regular file: more than the service's workers.
TOKEN_ANFRAGEN_PARALLEL = 24
# How long each of them may take on a busy machine; a worker held by the file would hold it for good.
TOKEN_ANFRAGE_ZEITLIMIT_S = 5.0

# How long the service answers the session list without running tmux again (and a little more).
TMUX_FRISCH_S = 1.1
# A crowd of token holders asking for the session list.
TMUX_ANSTURM_KLIENTEN = 8
TMUX_ANSTURM_JE_KLIENT = 25

# The stand-in tmux: fills the -F format with the sessions baked into it; every run adds a line
# to the call log beside it.
TMUX_VORLAGE = """#!{python}
import sys, time
SITZUNGEN = {sitzungen!r}
MODUS = {modus!r}
with open(sys.argv[0] + ".aufrufe", "a") as aufrufe:
    aufrufe.write("list-sessions\\n")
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
        self.logdatei = self.ordner / "tovan-dienst.log"
        self.token_schreiben(TOKEN + "\n")
        self.port = freier_port()
        self.prozess = None
        # Run in the child before the program starts (limits), or None.
        self.vor_dem_start = None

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
                preexec_fn=self.vor_dem_start,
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

    def roh(self, daten, zeitlimit=ANFRAGE_ZEITLIMIT_S):
        """Sends the bytes as they are and returns all the service answers until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=zeitlimit) as s:
            s.sendall(daten)
            teile = []
            while True:
                try:
                    teil = s.recv(65536)
                except ConnectionResetError:
                    break
                if not teil:
                    break
                teile.append(teil)
        return b"".join(teile)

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


    def test_token_nur_aus_einer_gewoehnlichen_datei(self):
        # Whatever stands in the token's place, no worker waits for it: more requests than the
        # service has workers all get their refusal, and /healthz answers after them.
        self.tmux_anlegen([("arbeit", 1, 0)])
        self.starten()
        datei = self.ordner / "dashboard-token"
        echte = self.wurzel / "echter-token"
        echte.write_text(TOKEN + "\n", encoding="utf-8")

        def fifo():
            os.mkfifo(datei, 0o600)

        def link_auf_fifo():
            os.mkfifo(self.wurzel / "fifo", 0o600)
            datei.symlink_to(self.wurzel / "fifo")

        def sockel():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.bind(str(datei))
            s.listen(1)

        faelle = [
            ("a FIFO without a writer", fifo),
            ("a link to a FIFO", link_auf_fifo),
            ("a folder", lambda: datei.mkdir()),
            ("a socket", sockel),
            ("a link to an endless device", lambda: datei.symlink_to("/dev/zero")),
            ("a link to a file holding the token", lambda: datei.symlink_to(echte)),
            ("a file larger than a token file can be",
             lambda: datei.write_text(TOKEN + " " * (64 * 1024) + "\n", encoding="utf-8")),
        ]
        for name, anlegen in faelle:
            with self.subTest(name):
                if datei.is_dir() and not datei.is_symlink():
                    datei.rmdir()
                else:
                    datei.unlink(missing_ok=True)
                (self.wurzel / "fifo").unlink(missing_ok=True)
                anlegen()
                ergebnisse = []

                def klient(pfad, kopf):
                    try:
                        status = self.anfrage("GET", pfad, kopf, zeitlimit=TOKEN_ANFRAGE_ZEITLIMIT_S)[0]
                        ergebnisse.append((pfad, status))
                    except OSError as fehler:
                        ergebnisse.append((pfad, repr(fehler)))

                # /api/info and the page read the token to answer, a path not there to log it.
                anfragen = [("/api/info", {"X-Token": TOKEN}), ("/?t=" + TOKEN, {}), ("/fehlt", {})]
                faeden = [threading.Thread(target=klient, args=anfragen[n % len(anfragen)])
                          for n in range(TOKEN_ANFRAGEN_PARALLEL)]
                for faden in faeden:
                    faden.start()
                for faden in faeden:
                    faden.join()
                erwartet = {"/api/info": 401, "/?t=" + TOKEN: 401, "/fehlt": 404}
                self.assertEqual([(p, status) for p, status in ergebnisse if status != erwartet[p]], [])
                self.assertEqual(len(ergebnisse), TOKEN_ANFRAGEN_PARALLEL)
                self.assertEqual(self.anfrage("GET", "/healthz", zeitlimit=TOKEN_ANFRAGE_ZEITLIMIT_S)[0], 200)
        # The token as a plain file of its own serves again.
        datei.unlink()
        self.token_schreiben(TOKEN + "\n")
        self.assertEqual(self.info(TOKEN)[0], 200)
        self.assertEqual(self.stoppen(), 0)
        self.assertNotIn("FEHLER", self.log())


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

    def test_ansturm_startet_tmux_hoechstens_einmal_je_sekunde(self):
        self.tmux_anlegen([("arbeit", 1, 0)])
        self.starten()
        beginn = time.monotonic()
        ergebnisse = []

        def klient():
            for _ in range(TMUX_ANSTURM_JE_KLIENT):
                status, _, text = self.info(TOKEN)
                ergebnisse.append((status, json.loads(text)["sitzungen"]))

        faeden = [threading.Thread(target=klient) for _ in range(TMUX_ANSTURM_KLIENTEN)]
        for faden in faeden:
            faden.start()
        for faden in faeden:
            faden.join()
        dauer = time.monotonic() - beginn
        self.assertEqual(ergebnisse, [(200, ["arbeit"])] * TMUX_ANSTURM_KLIENTEN * TMUX_ANSTURM_JE_KLIENT)
        aufrufe = (self.werkzeuge / "tmux.aufrufe").read_text().splitlines()
        self.assertGreaterEqual(len(aufrufe), 1)
        self.assertLessEqual(len(aufrufe), int(dauer) + 1, dauer)

        # A new session shows once the list has aged.
        self.tmux_anlegen([("arbeit", 1, 0), ("neu", 1, 0)])
        time.sleep(TMUX_FRISCH_S)
        self.assertEqual(json.loads(self.info(TOKEN)[2])["sitzungen"], ["arbeit", "neu"])
        self.assertEqual(self.anfrage("GET", "/?t=" + TOKEN)[2].count("<tr><td>"), 2)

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

    def test_fehlerhafte_anfragezeilen_werden_mit_400_beantwortet(self):
        self.tmux_anlegen()
        self.starten()
        faelle = [
            # name, request head, the answer's beginning
            ("IPv6 host without its closing bracket", b"GET http://[::1 HTTP/1.0", b"HTTP/1.0 400 "),
            ("IPv6 host without its opening bracket", b"GET http://::1]/healthz HTTP/1.0", b"HTTP/1.0 400 "),
            ("open bracket, with the token", f"GET https://[::1/api/info HTTP/1.1\r\nX-Token: {TOKEN}".encode(),
             b"HTTP/1.0 400 "),
            ("open bracket, a request of the oldest form (no status line)", b"GET http://[::1", b"<!DOCTYPE"),
            ("empty request line", b"", b"HTTP/1.0 400 "),
            ("blanks only", b"   \t ", b"HTTP/1.0 400 "),
            ("Latin-1 blanks only", b"\x1c\xa0 \x85", b"HTTP/1.0 400 "),
            ("four words", b"GET /healthz x HTTP/1.0", b"HTTP/1.0 400 "),
            # Without a version it can read, the answer has the oldest form: the page alone.
            ("four words, the last no version", b"GET /healthz HTTP/1.0 mehr", b"<!DOCTYPE"),
            ("not a version", b"GET /healthz HTTP/eins", b"<!DOCTYPE"),
            ("another protocol", b"GET /healthz FTP/1.0", b"<!DOCTYPE"),
            ("a method alone", b"GET", b"<!DOCTYPE"),
        ]
        for name, kopf, anfang in faelle:
            with self.subTest(name):
                vorher = len(self.log().splitlines())
                antwort = self.roh(kopf + b"\r\n\r\n")
                self.assertTrue(antwort.startswith(anfang), antwort[:80])
                self.assertIn(b"400", antwort)
                neu = self.log().splitlines()[vorher:]
                self.assertEqual(len(neu), 1, neu)
                self.assertRegex(neu[0], r" - 400$")
                self.assertEqual(self.anfrage("GET", "/healthz")[0], 200)
        self.assertEqual(self.stoppen(), 0)
        self.assertNotIn("FEHLER", self.log())
        self.assertNotIn(TOKEN, self.log())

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


def prozent(text, klein=False):
    """Every character of the text percent-encoded."""
    return "".join(("%%%02x" if klein else "%%%02X") % b for b in text.encode("utf-8"))


def stuecke_im_text(geheim, text):
    """Returns the runs of TOKEN_STUECK characters of `geheim` that occur in `text`."""
    return sorted({geheim[i : i + TOKEN_STUECK] for i in range(len(geheim) - TOKEN_STUECK + 1)} & {
        text[i : i + TOKEN_STUECK] for i in range(len(text) - TOKEN_STUECK + 1)})


class TokenImLog(DienstFall):
    def test_kein_stueck_des_tokens_im_log(self):
        self.tmux_anlegen()
        self.starten()
        # The token placed so that its last 10 characters would stand past the line's limit.
        vor_der_grenze = "a" * (LOG_TEXT_MAX - 1 - 10)
        faelle = [
            # name, request head, the log line (without its time stamp)
            ("path", f"GET /{TOKEN} HTTP/1.0", "GET /*** 404"),
            ("path, percent-encoded", f"GET /a{prozent(TOKEN)}b HTTP/1.0", "GET /a***b 404"),
            ("path, percent-encoded in lower case", f"GET /{prozent(TOKEN, True)} HTTP/1.0", "GET /*** 404"),
            ("path, percent-encoded in parts",
             f"GET /x{TOKEN[:10]}{prozent(TOKEN[10:20])}{TOKEN[20:]}y HTTP/1.0", "GET /x***y 404"),
            ("path, percent-encoded twice", f"GET /{prozent(prozent(TOKEN))} HTTP/1.0", "GET /*** 404"),
            ("path, percent-encoded three times", f"GET /{prozent(prozent(prozent(TOKEN)))} HTTP/1.0",
             "GET /*** 404"),
            ("path, the halves swapped", f"GET /{TOKEN[16:]}{TOKEN[:16]}/ HTTP/1.0", "GET /***/ 404"),
            ("path, twice in a row", f"GET /{TOKEN}{TOKEN} HTTP/1.0", "GET /*** 404"),
            ("path, split by a character the log escapes",
             f"GET /{TOKEN[:16]}\x01{TOKEN[16:]} HTTP/1.0", "GET /***\\x01*** 404"),
            ("path, at the line's limit", f"GET /{vor_der_grenze}{TOKEN} HTTP/1.0", f"GET /{vor_der_grenze}*** 404"),
            ("path, percent-encoded at the line's limit",
             f"GET /{vor_der_grenze}{prozent(TOKEN)} HTTP/1.0", f"GET /{vor_der_grenze}*** 404"),
            ("path, far past the line's limit", f"GET /{'b' * 5000}{TOKEN} HTTP/1.0",
             f"GET /{'b' * (LOG_TEXT_MAX - 1)}... 404"),
            ("absolute target", f"GET http://127.0.0.1/{TOKEN}/x HTTP/1.0", "GET /***/x 404"),
            ("method", f"{TOKEN} / HTTP/1.0", "*** / 405"),
            ("method, percent-encoded", f"{prozent(TOKEN)} / HTTP/1.0", "*** / 405"),
            ("method, at the line's limit", f"M{vor_der_grenze}{TOKEN} / HTTP/1.0", f"M{vor_der_grenze}*** / 405"),
            ("query", f"GET /?t={TOKEN} HTTP/1.0", "GET / 200"),
            ("query of a path not there", f"GET /fehlt?t={prozent(TOKEN)}&u={TOKEN} HTTP/1.0", "GET /fehlt 404"),
            ("fragment", f"GET /fehlt#{TOKEN} HTTP/1.0", "GET /fehlt 404"),
            ("user in the target", f"GET http://{TOKEN}@127.0.0.1/fehlt HTTP/1.0", "GET /fehlt 404"),
            ("header", f"GET /fehlt HTTP/1.0\r\nX-Token: {TOKEN}\r\nCookie: t={TOKEN}", "GET /fehlt 404"),
            ("a target that cannot be split", f"GET http://[::1/{TOKEN} HTTP/1.0", "GET - 400"),
            ("a request line of four words", f"GET /{TOKEN} {TOKEN} HTTP/1.0", "- - 400"),
        ]
        for name, kopf, erwartet in faelle:
            with self.subTest(name):
                vorher = len(self.log().splitlines())
                antwort = self.roh(kopf.encode("latin-1") + b"\r\n\r\n")
                self.assertTrue(antwort.startswith(b"HTTP/1.0 " + erwartet[-3:].encode()), antwort[:80])
                neu = self.log().splitlines()[vorher:]
                self.assertEqual([z.split(" ", 2)[2] for z in neu], [erwartet])
        self.assertEqual(self.stoppen(), 0)
        log = self.log()
        self.assertEqual(stuecke_im_text(TOKEN, log), [])
        self.assertNotIn("FEHLER", log)


# A day of the manager's probes: one round of /healthz and /api/info every 10 seconds.
TAG_RUNDEN = 8640
# Rounds before the figures the day is compared with are taken (imports, first allocations).
AUFWAERM_RUNDEN = 300
# Client threads that share the day's rounds, so the day takes seconds.
TAG_KLIENTEN = 4
# Every this many rounds a request that fails and is therefore logged line by line.
TAG_FEHLER_JE_RUNDEN = 20
# The log bound the long-run tests give the service (the smallest it accepts).
KLEINE_LOG_GRENZE = 4096
# The summary period the tests give the service, and the rounds of requests before and after it.
KURZE_ZUSAMMENFASSUNG_S = 0.5
ZUSAMMENFASSUNG_WIEDERHOLUNGEN = 3
# Memory the service may gain over a day of probes.
TAG_SPEICHER_ZUWACHS_KIB = 4 * 1024
# How long a service may take to close its connections after the clients are done.
AUFRAEUM_ZEITLIMIT_S = 5.0


def prozess_werte_oder_ueberspringen(fall, pid):
    """The process's figures once its descriptors have settled; skips the test without /proc."""
    if lasthilfe.prozess_werte(pid) is None:
        fall.skipTest("no /proc on this system")
    return lasthilfe.ruhige_werte(pid)


def zusammenfassung(zeile):
    """Returns {path: count} of a summary line of routine probes, or None for another line."""
    treffer = re.fullmatch(r"Routineabfragen seit \S+ \S+: (.*)", zeile)
    if treffer is None:
        return None
    teile = [re.fullmatch(r"(\d+)x GET (/\S*) 200", t) for t in treffer.group(1).split(", ")]
    if None in teile:
        return None
    return {t.group(2): int(t.group(1)) for t in teile}


class LangerBetrieb(DienstFall):
    """The log and the process after months of the manager's probes."""

    def test_ein_tag_proben_haelt_log_deskriptoren_und_speicher_klein(self):
        self.starten(PATH=str(self.werkzeuge), TOVAN_DIENST_LOG_GRENZE=str(KLEINE_LOG_GRENZE))
        pid = self.prozess.pid
        prozess_werte_oder_ueberspringen(self, pid)
        kopf = {"X-Token": TOKEN}

        def runden(erste, letzte, schritt):
            for runde in range(erste, letzte, schritt):
                self.assertEqual(lasthilfe.anfrage(self.port, "/healthz")[0], 200)
                self.assertEqual(lasthilfe.anfrage(self.port, "/api/info", kopf)[0], 200)
                if runde % TAG_FEHLER_JE_RUNDEN == 0:
                    self.assertEqual(lasthilfe.anfrage(self.port, f"/fehlt/runde-{runde}")[0], 404)

        runden(0, AUFWAERM_RUNDEN, 1)
        vorher = lasthilfe.ruhige_werte(pid)
        fehler = []

        def klient(nummer):
            try:
                runden(AUFWAERM_RUNDEN + nummer, TAG_RUNDEN, TAG_KLIENTEN)
            except BaseException as e:  # noqa: B902 - reported by the main thread
                fehler.append(repr(e))

        faeden = [threading.Thread(target=klient, args=(n,)) for n in range(TAG_KLIENTEN)]
        for faden in faeden:
            faden.start()
        for faden in faeden:
            faden.join()
        self.assertEqual(fehler, [])

        # Every connection is closed again: as many descriptors as before the day.
        nachher = lasthilfe.warten_bis(
            lambda: (w := lasthilfe.prozess_werte(pid)) and w["fds"] <= vorher["fds"] and w,
            AUFRAEUM_ZEITLIMIT_S,
        ) or lasthilfe.prozess_werte(pid)
        self.assertLessEqual(nachher["fds"], vorher["fds"], (vorher, nachher))
        self.assertEqual(nachher["threads"], vorher["threads"], (vorher, nachher))
        self.assertLessEqual(nachher["rss_kib"] - vorher["rss_kib"], TAG_SPEICHER_ZUWACHS_KIB, (vorher, nachher))
        self.assertLessEqual(self.logdatei.stat().st_size, KLEINE_LOG_GRENZE)

        self.assertEqual(self.stoppen(), 0)
        log = self.log()
        zeilen = log.splitlines()
        self.assertLessEqual(len(log.encode("utf-8")), KLEINE_LOG_GRENZE)
        # Cut back to its newest part: the first line says so and names the running service ...
        self.assertRegex(zeilen[0], rf"Log gekürzt.*lauscht seit .* auf 127\.0\.0\.1:{self.port}$")
        self.assertNotIn("GET /fehlt/runde-0 404", log)
        # ... every line after it is whole, the newest failed request is there ...
        self.assertTrue(all(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S", z) for z in zeilen), log)
        letzte = max(r for r in range(TAG_RUNDEN) if r % TAG_FEHLER_JE_RUNDEN == 0)
        self.assertIn(f"GET /fehlt/runde-{letzte} 404", log)
        # ... and the routine probes of the whole day are in one summary before the end.
        self.assertFalse([z for z in zeilen if z.split(" ", 2)[2] in ("GET /healthz 200", "GET /api/info 200")], log)
        self.assertRegex(zeilen[-1], r"beendet \(SIGTERM\)$")
        summe = zusammenfassung(zeilen[-2].split(" ", 2)[2])
        # The first probe of each kind was written as a line of its own; starting took one /healthz.
        self.assertEqual(summe, {"/api/info": TAG_RUNDEN - 1, "/healthz": TAG_RUNDEN}, log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn("Traceback", log)

    def test_routineabfragen_gezaehlt_fehler_und_anderes_einzeln(self):
        self.tmux_anlegen([("arbeit", 1, 0)])
        self.starten(TOVAN_DIENST_ZUSAMMENFASSUNG_S=str(KURZE_ZUSAMMENFASSUNG_S))
        anfragen = [
            ("/healthz", {}, 200),
            ("/api/info", {"X-Token": TOKEN}, 200),
            ("/api/info", {"X-Token": "falsch"}, 401),
            ("/?t=" + TOKEN, {}, 200),
            ("/nicht-da", {}, 404),
        ]
        for durchgang in range(2):
            if durchgang:
                time.sleep(KURZE_ZUSAMMENFASSUNG_S * 1.5)  # a summary falls due
            for _ in range(ZUSAMMENFASSUNG_WIEDERHOLUNGEN):
                for pfad, kopf, erwartet in anfragen:
                    self.assertEqual(self.anfrage("GET", pfad, kopf)[0], erwartet)
        self.assertEqual(self.stoppen(), 0)
        zeilen = self.log().splitlines()
        ohne_zeit = [z.split(" ", 2)[2] for z in zeilen]

        gesendet = 2 * ZUSAMMENFASSUNG_WIEDERHOLUNGEN
        faelle = [
            # line, how often: the first success of each probe is written, later ones counted ...
            ("GET /healthz 200", 1),
            ("GET /api/info 200", 1),
            # ... everything else is written every time.
            ("GET /api/info 401", gesendet),
            ("GET / 200", gesendet),
            ("GET /nicht-da 404", gesendet),
        ]
        for zeile, anzahl in faelle:
            with self.subTest(zeile):
                self.assertEqual(ohne_zeit.count(zeile), anzahl, zeilen)
        # One summary fell due while the service ran, one more comes at the end; together
        # they count every probe not written (starten() took one more /healthz).
        summen = [zusammenfassung(z) for z in ohne_zeit if z.startswith("Routineabfragen")]
        self.assertGreaterEqual(len(summen), 2, zeilen)
        self.assertNotIn(None, summen, zeilen)
        self.assertEqual(sum(s.get("/api/info", 0) for s in summen), gesendet - 1)
        self.assertEqual(sum(s.get("/healthz", 0) for s in summen), gesendet + 1 - 1)

    def test_nur_das_eigene_log_wird_gekuerzt(self):
        # Output into a file that is not the data folder's log: left alone whatever its size.
        draussen = self.wurzel / "draussen.log"
        faelle = [
            ("another file", draussen, False),
            ("the log a link to a file outside", self.ordner / "tovan-dienst.log", True),
        ]
        self.tmux_anlegen()
        for name, logdatei, als_link in faelle:
            with self.subTest(name):
                draussen.unlink(missing_ok=True)
                self.logdatei = logdatei
                if als_link:
                    draussen.touch()
                    logdatei.symlink_to(draussen)
                self.port = freier_port()
                self.starten(TOVAN_DIENST_LOG_GRENZE=str(KLEINE_LOG_GRENZE))
                for nummer in range(200):
                    self.assertEqual(self.anfrage("GET", f"/fehlt/{nummer}")[0], 404)
                self.assertEqual(self.stoppen(), 0)
                log = draussen.read_text(encoding="utf-8")
                self.assertGreater(len(log), KLEINE_LOG_GRENZE)
                self.assertIn("GET /fehlt/0 404", log)
                self.assertNotIn("gekürzt", log)

    def test_testwerte_werden_geprueft(self):
        for variable, wert in [
            ("TOVAN_DIENST_LOG_GRENZE", "100"),
            ("TOVAN_DIENST_LOG_GRENZE", "1e6"),
            ("TOVAN_DIENST_ZUSAMMENFASSUNG_S", "0"),
            ("TOVAN_DIENST_LEERLAUF_S", "-1"),
            ("TOVAN_DIENST_LEERLAUF_S", ""),
        ]:
            with self.subTest(f"{variable}={wert}"):
                code, zeilen = self.verweigert_start(**{variable: wert})
                self.assertEqual(code, 2)
                self.assertEqual(len(zeilen), 1, zeilen)
                self.assertIn(variable, zeilen[0])
                self.assertFalse(lauscht(self.port))


# The crowd: idle connections held open, clients and their requests in the burst.
LEERLAUF_VERBINDUNGEN = 300
ANSTURM_KLIENTEN = 20
ANSTURM_JE_KLIENT = 100
# Threads the service may run under any load: a thread per connection would need hundreds.
THREADS_HOECHSTENS = 40
# Memory the service may gain while the crowd is there, and keep once it has gone.
LAST_SPEICHER_ZUWACHS_KIB = 32 * 1024
NACH_LAST_SPEICHER_ZUWACHS_KIB = 8 * 1024
# The idle limit the tests give the service, and how long past it a connection may stay open.
KURZER_LEERLAUF_S = 0.5
LEERLAUF_SPIELRAUM_S = 2.0
# A descriptor limit below what the service would like, and the idle connections beyond it.
KLEINE_DESKRIPTOR_GRENZE = 128
UEBER_DER_GRENZE = 200


# Requests with paths of their own, each nearly as long as a request head may be: what the service
# kept of each would show as megabytes.
LANGER_PFAD_BYTES = 60 * 1024
LANGE_PFADE_ANZAHL = 1000
LANGE_PFADE_AUFWAERMEN = 300
LANGE_PFADE_KLIENTEN = 4
LANGE_PFADE_ZUWACHS_KIB = 16 * 1024


class Last(DienstFall):
    """A crowd on the tailnet: the manager's probe still gets through."""

    def test_ansturm_neben_leerlauf_verbindungen(self):
        self.starten()
        pid = self.prozess.pid
        vorher = prozess_werte_oder_ueberspringen(self, pid)
        leerlauf = lasthilfe.leerlauf_verbindungen(self.port, LEERLAUF_VERBINDUNGEN)
        try:
            # The service has taken every idle connection in (one descriptor each).
            angenommen = lasthilfe.warten_bis(
                lambda: lasthilfe.prozess_werte(pid)["fds"] >= vorher["fds"] + LEERLAUF_VERBINDUNGEN,
                AUFRAEUM_ZEITLIMIT_S,
            )
            self.assertTrue(angenommen, lasthilfe.prozess_werte(pid))
            probe = lasthilfe.Probe(self.port, pid)
            probe.start()
            try:
                gezaehlt, falsch = lasthilfe.ansturm(self.port, TOKEN, ANSTURM_KLIENTEN, ANSTURM_JE_KLIENT)
            finally:
                probe.anhalten()
            self.assertEqual(gezaehlt, ANSTURM_KLIENTEN * ANSTURM_JE_KLIENT)
            self.assertEqual(falsch, [])
            # The manager's probe got every answer within its limit.
            self.assertEqual(probe.fehler, [])
            self.assertTrue(probe.dauern)
            self.assertLessEqual(probe.hoechst["threads"], THREADS_HOECHSTENS, probe.hoechst)
            self.assertLessEqual(probe.hoechst["rss_kib"] - vorher["rss_kib"], LAST_SPEICHER_ZUWACHS_KIB)
            # The idle connections are still there, and still do not get an answer.
            self.assertGreaterEqual(lasthilfe.prozess_werte(pid)["fds"], vorher["fds"] + LEERLAUF_VERBINDUNGEN)
        finally:
            lasthilfe.schliessen(leerlauf)
        nachher = lasthilfe.warten_bis(
            lambda: (w := lasthilfe.prozess_werte(pid)) and w["fds"] <= vorher["fds"] and w,
            AUFRAEUM_ZEITLIMIT_S,
        ) or lasthilfe.prozess_werte(pid)
        self.assertLessEqual(nachher["fds"], vorher["fds"], (vorher, nachher))
        self.assertEqual(nachher["threads"], vorher["threads"], (vorher, nachher))
        self.assertLessEqual(nachher["rss_kib"] - vorher["rss_kib"], NACH_LAST_SPEICHER_ZUWACHS_KIB, (vorher, nachher))
        self.assertEqual(self.stoppen(), 0)
        self.assertNotIn("Traceback", self.log())
        self.assertNotIn("FEHLER", self.log())

    def test_leerlauf_verbindungen_werden_geschlossen(self):
        self.starten(TOVAN_DIENST_LEERLAUF_S=str(KURZER_LEERLAUF_S))
        faelle = [
            ("sends nothing", b"", 0),
            ("half a head", lasthilfe.HALBER_KOPF, 0),
            # A byte at a time, each well inside the limit: the limit counts from the connect.
            ("a byte at a time", b"GET /healthz HTTP/1.0\r\nX-Langsam: ", KURZER_LEERLAUF_S / 5),
        ]
        for name, senden, abstand in faelle:
            with self.subTest(name):
                beginn = time.monotonic()
                with socket.create_connection(("127.0.0.1", self.port), timeout=ANFRAGE_ZEITLIMIT_S) as s:
                    s.settimeout(max(abstand, 0.01))
                    antwort = None
                    for nummer in range(len(senden) if abstand else 1):
                        try:
                            s.sendall(senden[nummer:nummer + 1] if abstand else senden)
                            antwort = s.recv(4096)
                            break  # answered or closed
                        except socket.timeout:
                            continue
                        except OSError:
                            antwort = b""
                            break
                    if antwort is None:
                        s.settimeout(KURZER_LEERLAUF_S + LEERLAUF_SPIELRAUM_S)
                        try:
                            antwort = s.recv(4096)
                        except ConnectionResetError:
                            antwort = b""
                dauer = time.monotonic() - beginn
                # Closed without an answer, after the limit and not much later.
                self.assertEqual(antwort, b"")
                self.assertGreaterEqual(dauer, KURZER_LEERLAUF_S * 0.9)
                self.assertLess(dauer, KURZER_LEERLAUF_S + LEERLAUF_SPIELRAUM_S)
                self.assertEqual(self.anfrage("GET", "/healthz")[0], 200)

    def test_mehr_verbindungen_als_deskriptoren(self):
        # Under a descriptor limit too small for its connections, the oldest idle connection
        # makes room, so the manager's probe still gets through.
        grenze = (KLEINE_DESKRIPTOR_GRENZE, KLEINE_DESKRIPTOR_GRENZE)
        self.vor_dem_start = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, grenze)
        self.starten()
        pid = self.prozess.pid
        prozess_werte_oder_ueberspringen(self, pid)
        leerlauf = lasthilfe.leerlauf_verbindungen(self.port, UEBER_DER_GRENZE)
        try:
            for _ in range(3):
                beginn = time.monotonic()
                status, text = lasthilfe.anfrage(self.port, "/healthz", zeitlimit=lasthilfe.PROBE_ZEITLIMIT_S)
                self.assertEqual((status, text), (200, "ok\n"))
                self.assertLessEqual(time.monotonic() - beginn, lasthilfe.PROBE_ZEITLIMIT_S)
                self.assertLessEqual(lasthilfe.prozess_werte(pid)["fds"], KLEINE_DESKRIPTOR_GRENZE)
            self.assertEqual(self.info(TOKEN, zeitlimit=MANAGER_PROBE_S)[0], 200)
        finally:
            lasthilfe.schliessen(leerlauf)
        self.assertEqual(self.stoppen(), 0)
        self.assertNotIn("Traceback", self.log())

    def test_viele_lange_neue_pfade_lassen_den_speicher_nicht_wachsen(self):
        self.starten()
        pid = self.prozess.pid
        prozess_werte_oder_ueberspringen(self, pid)

        def pfad(kennung):
            return f"/{kennung}-" + "x" * (LANGER_PFAD_BYTES - len(kennung) - 2)

        def senden(pfade):
            falsch = []

            def klient(nummer):
                for p in pfade[nummer::LANGE_PFADE_KLIENTEN]:
                    status, text = lasthilfe.anfrage(self.port, p)
                    if status != 404 or not text.startswith("nicht gefunden: /"):
                        falsch.append((status, text[:80]))

            faeden = [threading.Thread(target=klient, args=(n,)) for n in range(LANGE_PFADE_KLIENTEN)]
            for faden in faeden:
                faden.start()
            for faden in faeden:
                faden.join()
            self.assertEqual(falsch, [])

        # The same path over and over first: what the answering itself needs is taken by then.
        senden([pfad("gleich")] * LANGE_PFADE_AUFWAERMEN)
        vorher = lasthilfe.ruhige_werte(pid)
        senden([pfad(f"neu-{n}") for n in range(LANGE_PFADE_ANZAHL)])
        nachher = lasthilfe.ruhige_werte(pid)
        self.assertLessEqual(nachher["rss_kib"] - vorher["rss_kib"], LANGE_PFADE_ZUWACHS_KIB, (vorher, nachher))
        self.assertEqual(self.stoppen(), 0)
        self.assertIn(" /neu-0-xxx", self.log())

    def test_zu_langer_kopf(self):
        self.starten()
        kopf = b"GET /healthz HTTP/1.0\r\n" + b"X-Lang: " + b"a" * (256 * 1024)
        with socket.create_connection(("127.0.0.1", self.port), timeout=ANFRAGE_ZEITLIMIT_S) as s:
            try:
                s.sendall(kopf)
                antwort = s.recv(4096)
            except (BrokenPipeError, ConnectionResetError):
                antwort = b""  # the service answered and closed while the rest was on its way
        # The answer, when it arrives before the connection is reset, is 431.
        if antwort:
            self.assertTrue(antwort.startswith(b"HTTP/1.0 431 "), antwort)
        self.assertEqual(self.anfrage("GET", "/healthz")[0], 200)
        self.assertEqual(self.stoppen(), 0)
        self.assertIn("- - 431", self.log())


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
