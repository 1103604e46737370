"""Load on the service program: idle connections, a burst of requests from many clients, the
manager's /healthz probe beside them, and the service's threads, memory and descriptors as
Linux reports them. Used by the service program's tests and by bench/dienst_last.py.

Everything talks to 127.0.0.1 only, and every wait has a limit.
"""

import contextlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The manager's time limit for one /healthz probe.
PROBE_ZEITLIMIT_S = 1.0
# How often the probe asks while the load runs.
PROBE_INTERVALL_S = 0.05
# Time limit of one request of the burst and of opening one idle connection.
ANFRAGE_ZEITLIMIT_S = 10.0
# The head an idle "slow" client sends before it stops sending.
HALBER_KOPF = b"GET /healthz HTTP/1.0\r\nX-Halb: "


def prozess_werte(pid):
    """Returns {"threads", "rss_kib", "fds"} of the process, or None without /proc."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as datei:
            felder = dict(zeile.split(":", 1) for zeile in datei if ":" in zeile)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    return {
        "threads": int(felder["Threads"].strip()),
        "rss_kib": int(felder["VmRSS"].split()[0]),
        "fds": fds,
    }


def leerlauf_verbindungen(port, anzahl):
    """Opens `anzahl` connections that never finish a request: even ones send nothing, odd ones
    half a request head. Returns the sockets; the caller closes them."""
    offen = []
    try:
        for nummer in range(anzahl):
            s = socket.create_connection(("127.0.0.1", port), timeout=ANFRAGE_ZEITLIMIT_S)
            offen.append(s)
            if nummer % 2:
                s.sendall(HALBER_KOPF)
    except BaseException:
        schliessen(offen)
        raise
    return offen


def schliessen(verbindungen):
    for s in verbindungen:
        s.close()


def anfrage(port, pfad, kopf=None, zeitlimit=ANFRAGE_ZEITLIMIT_S):
    """Returns (status, body text) of one GET."""
    verbindung = http.client.HTTPConnection("127.0.0.1", port, timeout=zeitlimit)
    try:
        verbindung.request("GET", pfad, headers=kopf or {})
        antwort = verbindung.getresponse()
        return antwort.status, antwort.read().decode("utf-8", errors="replace")
    finally:
        verbindung.close()


class Probe(threading.Thread):
    """Asks /healthz every PROBE_INTERVALL_S with the manager's limit until stopped; keeps the
    latencies, the failures and the highest process figures seen meanwhile."""

    def __init__(self, port, pid):
        super().__init__(daemon=True)
        self.port = port
        self.pid = pid
        self.dauern = []
        self.fehler = []
        self.hoechst = {}
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            beginn = time.monotonic()
            try:
                status, text = anfrage(self.port, "/healthz", zeitlimit=PROBE_ZEITLIMIT_S)
                dauer = time.monotonic() - beginn
                if status != 200 or text.strip() != "ok" or dauer > PROBE_ZEITLIMIT_S:
                    self.fehler.append(f"/healthz: {status} after {dauer:.3f} s")
                self.dauern.append(dauer)
            except OSError as fehler:
                self.fehler.append(f"/healthz: {fehler!r} after {time.monotonic() - beginn:.3f} s")
            werte = prozess_werte(self.pid)
            for name, wert in (werte or {}).items():
                self.hoechst[name] = max(self.hoechst.get(name, 0), wert)
            self._halt.wait(PROBE_INTERVALL_S)

    def anhalten(self):
        self._halt.set()
        self.join(PROBE_ZEITLIMIT_S + ANFRAGE_ZEITLIMIT_S)


def ansturm(port, token, klienten, je_klient):
    """Runs `klienten` threads with `je_klient` requests each, every request on a connection of
    its own: a quarter /api/info with the token, a quarter /api/info with a token of the client's
    own (refused), half a path of the client's own that is not there and that the answer names.
    Returns (answers checked, list of wrong or failed answers)."""
    falsch = []
    gezaehlt = [0]
    sperre = threading.Lock()

    def klient(nummer):
        for runde in range(je_klient):
            art = runde % 4
            try:
                if art == 0:
                    status, text = anfrage(port, "/api/info", {"X-Token": token})
                    passt = status == 200 and json.loads(text).get("name") == "tovan-dienst"
                elif art == 1:
                    status, text = anfrage(port, "/api/info", {"X-Token": f"falsch-{nummer}-{runde}"})
                    passt = status == 401
                else:
                    pfad = f"/klient-{nummer}/anfrage-{runde}"
                    status, text = anfrage(port, pfad)
                    passt = status == 404 and text == f"nicht gefunden: {pfad}\n"
                ergebnis = None if passt else f"client {nummer} request {runde}: {status} {text[:80]!r}"
            except (OSError, ValueError) as fehler:
                ergebnis = f"client {nummer} request {runde}: {fehler!r}"
            with sperre:
                gezaehlt[0] += 1
                if ergebnis is not None:
                    falsch.append(ergebnis)

    faeden = [threading.Thread(target=klient, args=(n,), daemon=True) for n in range(klienten)]
    for faden in faeden:
        faden.start()
    for faden in faeden:
        faden.join(je_klient * ANFRAGE_ZEITLIMIT_S)
    return gezaehlt[0], falsch


def ruhige_werte(pid, zeitlimit=5.0, abstand=0.1):
    """Returns the process figures once two readings `abstand` apart show the same number of
    descriptors (connections just answered are closed by then), at the latest after the limit."""
    frist = time.monotonic() + zeitlimit
    werte = prozess_werte(pid)
    while time.monotonic() < frist:
        time.sleep(abstand)
        neu = prozess_werte(pid)
        if neu is None or werte is None or neu["fds"] == werte["fds"]:
            return neu
        werte = neu
    return werte


def warten_bis(bedingung, zeitlimit, intervall=0.05):
    """Polls until bedingung() is true or the limit has passed; returns its last value."""
    frist = time.monotonic() + zeitlimit
    while True:
        wert = bedingung()
        if wert or time.monotonic() >= frist:
            return wert
        time.sleep(intervall)


def freier_port():
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def laufender_dienst(programm, token, start_zeitlimit, praefix):
    """Runs the service program in a fresh data folder holding `token`, on a free loopback port,
    with a tool folder without tmux, as its agent would run it; yields (process, port) once
    "/healthz" answers, and stops the process and removes the folder afterwards. Ends the
    program with a message when the service does not come up or there is no /proc."""
    ordner = tempfile.mkdtemp(prefix=praefix)
    prozess = None
    try:
        with open(os.path.join(ordner, "dashboard-token"), "w") as datei:
            datei.write(token + "\n")
        port = freier_port()
        werkzeuge = os.path.join(ordner, "bin")  # no tmux: /api/info lists no sessions
        os.mkdir(werkzeuge)
        umgebung = {"TOVAN_DIENST_DIR": ordner, "DASH_PORT": str(port), "DASH_BIND": "127.0.0.1",
                    "PATH": werkzeuge, "LANG": "C.UTF-8", "LC_CTYPE": "C.UTF-8"}
        with open(os.path.join(ordner, "tovan-dienst.log"), "ab") as log:
            prozess = subprocess.Popen([sys.executable, programm], env=umgebung, cwd=ordner,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def antwortet():
            try:
                return anfrage(port, "/healthz", zeitlimit=1)[0] == 200
            except OSError:
                return False

        if not warten_bis(antwortet, start_zeitlimit):
            sys.exit("the service did not come up")
        if prozess_werte(prozess.pid) is None:
            sys.exit("no /proc on this system")
        yield prozess, port
    finally:
        if prozess is not None:
            prozess.terminate()
            try:
                prozess.wait(10)
            except subprocess.TimeoutExpired:
                prozess.kill()
        shutil.rmtree(ordner, ignore_errors=True)
