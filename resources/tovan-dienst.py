#!/usr/bin/env python3
"""tovan-dienst: the small per-user web service behind the Tovan-App.

It listens on the loopback address only (DASH_BIND:DASH_PORT) and answers:

  GET /healthz       "ok", no token needed
  GET /api/info      JSON with name, version and the tmux sessions (header X-Token)
  GET /?t=<token>    an HTML page listing the tmux sessions

The token is the content of "dashboard-token" in the data folder TOVAN_DIENST_DIR, read afresh
on every request (a regular file only, opened without waiting). Neither the token, nor a piece of
it, nor any header value is ever logged.
The session list is taken from tmux at most once per SITZUNGEN_FRISCH_S.

The log. launchd appends standard output and standard error to "tovan-dienst.log" in the data
folder for as long as the service is installed, so the service keeps it short: one line per
answered request, except the routine successful probes of /healthz and /api/info, which are
counted and written as one summary line an hour (and at the end); starts, ends and errors are
always written. When the file passes LOG_GRENZE_BYTES it is cut back in place to its newest part.

The connections. One thread accepts connections and reads their request heads without blocking;
a connection whose head has arrived in full goes to a fixed pool of worker threads. Idle or slow
clients therefore hold a socket, never a thread; a connection whose head has not arrived within
VERBINDUNG_ZEITLIMIT_S is closed, and at VERBINDUNGEN_MAX open connections the oldest idle one
makes room for a new one.

Test settings (never set by the manager): TOVAN_DIENST_LOG_GRENZE (bytes),
TOVAN_DIENST_ZUSAMMENFASSUNG_S and TOVAN_DIENST_LEERLAUF_S (seconds) replace LOG_GRENZE_BYTES,
ZUSAMMENFASSUNG_S and VERBINDUNG_ZEITLIMIT_S.

Python 3.9 or newer, standard library only.
"""

import errno
import fcntl
import hmac
import html
import io
import ipaddress
import json
import os
import queue
import re
import resource
import selectors
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler

NAME = "tovan-dienst"
VERSION = "0.1.0"

TOKEN_DATEI = "dashboard-token"
# Largest token file read; a larger one holds no token (then every request is refused).
TOKEN_DATEI_MAX = 64 * 1024
TOKEN_HEADER = "X-Token"
TOKEN_PARAMETER = "t"
# Where launchd sends standard output and standard error, in the data folder.
LOG_DATEI = "tovan-dienst.log"

# tmux gets this long to list its sessions before it is stopped. The manager's shortest
# /api/info probe waits 1.5 s, so a hung tmux must cost well under that.
TMUX_ZEITLIMIT_S = 1.0
# A session list younger than this is answered again instead of running tmux anew, so a crowd
# of requests runs tmux once a second at most (each run forks the whole service).
SITZUNGEN_FRISCH_S = 1.0
# A connection whose request head has not arrived in full this long after it was opened is
# closed, so idle and slow clients hold a socket for a while and never a thread.
VERBINDUNG_ZEITLIMIT_S = 15.0
# A client that does not take its answer within this long loses it (each send may wait this
# long); this is the longest a worker waits for one client.
SCHREIB_ZEITLIMIT_S = 5.0
# Threads that answer requests whose heads have arrived; requests beyond them wait in line.
ARBEITER_ANZAHL = 16
# Open connections at most; at the limit the oldest idle one is closed to admit a new one.
VERBINDUNGEN_MAX = 512
# Descriptors kept free beside the connections: standard streams, the listening socket, the
# selector, and the pipes of one tmux run per worker.
DESKRIPTOR_RESERVE = 3 * ARBEITER_ANZAHL + 16
# Connections the kernel queues before they are accepted (a crowd arrives at once).
ANNAHME_WARTESCHLANGE = 128
# Connections accepted in one round before the waiting heads get their turn.
ANNAHME_JE_RUNDE = 64
# While no connection may be opened, how often the accepting thread looks again.
ANNAHME_PAUSE_S = 0.05
# Longest request head (request line and header fields); a longer one is answered with 431.
KOPF_MAX = 64 * 1024
# Bytes read from a connection at a time.
LESE_BLOCK = 16 * 1024
# How long the end waits for requests that are being answered.
ENDE_WARTEN_S = 1.0

# The log is cut back when it grows past this many bytes; the newest half is kept.
LOG_GRENZE_BYTES = 1024 * 1024
# The log's newest part is read and written back in pieces of this size when it is cut back.
LOG_KUERZ_BLOCK = 64 * 1024
# Smallest bound the test setting may choose.
LOG_GRENZE_MIN = 4096
# Routine successful probes are written as one summary line per this many seconds.
ZUSAMMENFASSUNG_S = 3600.0
# Answers counted instead of written line by line: the manager's probes when they succeed.
ROUTINE_ANFRAGEN = {("GET", "/healthz", 200), ("GET", "/api/info", 200)}
# Longest method or path text written to the log.
LOG_TEXT_MAX = 200
# The shortest piece of the token that never reaches the log: wherever a logged text holds this
# many of the token's characters in a row, that run is masked (a shorter token is masked whole).
TOKEN_STUECK_MIN = 6
# What a masked run is written as.
TOKEN_MASKE = b"***"
# The beginning of a method or path searched for the token and then cut to LOG_TEXT_MAX: what
# the line can show of it, with room for masked runs.
LOG_FENSTER = 8 * LOG_TEXT_MAX
# Percent-encoding undone at most this many times over before a logged text is searched for the
# token, so a token encoded once (or again on its way through a forwarding) is found as well.
DEKODIER_STUFEN = 3

EXIT_UMGEBUNG = 2
EXIT_BINDEN = 1

# Fields are requested with the name last, so a name holding a tab still arrives whole.
TMUX_FORMAT = "#{session_windows}\t#{session_attached}\t#{session_name}"


def stempel():
    """Returns the local time as the log writes it."""
    return time.strftime("%Y-%m-%d %H:%M:%S")


def ganz_schreiben(fd, daten):
    """Writes all bytes to the descriptor; raises OSError when that fails."""
    ansicht = memoryview(daten)
    while ansicht:
        ansicht = ansicht[os.write(fd, ansicht):]


def gleiche_datei(a, b):
    """True when two stat results name the same file."""
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


class Protokoll:
    """The log on standard output: whole lines from every thread, routine probes counted
    instead of written, and the file cut back in place when it passes its bound."""

    def __init__(self):
        self._sperre = threading.Lock()
        # The data folder's log file, once standard output is known to be that file.
        self._pfad = None
        self._grenze = LOG_GRENZE_BYTES
        self._zusammenfassung_s = ZUSAMMENFASSUNG_S
        # What the first line of a cut-back log says about the running service.
        self.lauf = ""
        self._gezaehlt = {}
        # The routine kinds already written once (never any other request).
        self._geschrieben = set()
        self._seit = stempel()
        self._seit_mono = time.monotonic()

    def einrichten(self, ordner, grenze, zusammenfassung_s):
        """Takes the bound and the summary period; cuts the log back only when standard output
        is the log file in the data folder (as under launchd), never another file or a pipe."""
        with self._sperre:
            self._grenze = grenze
            self._zusammenfassung_s = zusammenfassung_s
            self._seit = stempel()
            self._seit_mono = time.monotonic()
            pfad = os.path.join(ordner, LOG_DATEI)
            try:
                aus = os.fstat(1)
                # Not through a symbolic link: a file outside the data folder is not the
                # service's to cut.
                datei = os.lstat(pfad)
                if not stat.S_ISREG(datei.st_mode) or not gleiche_datei(aus, datei):
                    return
                # Every write must land at the end, also after a cut; launchd opens the file
                # for appending, and a descriptor that does not append is made to.
                for fd in (1, 2):
                    if gleiche_datei(os.fstat(fd), aus):
                        schalter = fcntl.fcntl(fd, fcntl.F_GETFL)
                        if not schalter & os.O_APPEND:
                            fcntl.fcntl(fd, fcntl.F_SETFL, schalter | os.O_APPEND)
            except OSError:
                return
            self._pfad = pfad

    def zeile(self, text):
        """Writes one time-stamped line."""
        with self._sperre:
            self._schreiben(text)

    def antwort(self, methode, pfad, status, text):
        """Writes the line of one answered request, or counts it when it is a routine probe;
        the first routine probe of each kind after the start is written all the same."""
        art = (methode, pfad, status)
        with self._sperre:
            if art not in ROUTINE_ANFRAGEN:
                self._schreiben(text)
                return
            # Only the routine kinds are remembered, so what is kept stays as small as they are
            # however many different requests arrive.
            if art not in self._geschrieben:
                self._geschrieben.add(art)
                self._schreiben(text)
                return
            self._gezaehlt[art] = self._gezaehlt.get(art, 0) + 1
            if time.monotonic() - self._seit_mono >= self._zusammenfassung_s:
                self._zusammenfassen()

    def abschliessen(self):
        """Writes the summary of the routine probes counted so far."""
        with self._sperre:
            self._zusammenfassen()

    def _zusammenfassen(self):
        if self._gezaehlt:
            teile = ", ".join(f"{n}x {m} {p} {s}" for (m, p, s), n in sorted(self._gezaehlt.items()))
            self._schreiben(f"Routineabfragen seit {self._seit}: {teile}")
        self._gezaehlt = {}
        self._seit = stempel()
        self._seit_mono = time.monotonic()

    def _schreiben(self, text):
        sys.stdout.write(f"{stempel()} {text}\n")
        sys.stdout.flush()
        self._kuerzen()

    def _kuerzen(self):
        """Cuts the log back to its newest lines once it is larger than the bound. Only this
        process writes to the file, and under the lock, so no line is lost between reading the
        newest part and truncating; a write by another appending writer in that moment would be."""
        if self._pfad is None:
            return
        try:
            aus = os.fstat(1)
            if aus.st_size <= self._grenze:
                return
            with open(self._pfad, "rb") as datei:
                if not gleiche_datei(os.fstat(datei.fileno()), aus) or not gleiche_datei(os.lstat(self._pfad), aus):
                    # The file was removed or replaced: what standard output reaches now is
                    # nobody's to read, and the new file is not ours to cut.
                    self._pfad = None
                    return
                behalten = self._grenze // 2
                datei.seek(max(0, aus.st_size - behalten))
                # In pieces: one block of half the bound, taken by another thread at each cut, would
                # stay with the allocator each time.
                teile = []
                while behalten > 0:
                    teil = datei.read(min(LOG_KUERZ_BLOCK, behalten))
                    if not teil:
                        break
                    teile.append(teil)
                    behalten -= len(teil)
            # Only whole lines are kept: everything up to the first line feed goes.
            while teile and b"\n" not in teile[0]:
                del teile[0]
            if teile:
                teile[0] = teile[0][teile[0].find(b"\n") + 1 :]
            laenge = sum(len(teil) for teil in teile)
            kopf = f"{stempel()} {NAME}: Log gekürzt, die neuesten {laenge} Bytes bleiben; {self.lauf}\n"
            os.ftruncate(1, 0)
            ganz_schreiben(1, kopf.encode("utf-8", errors="backslashreplace"))
            for teil in teile:
                ganz_schreiben(1, teil)
        except OSError as fehler:
            self._pfad = None
            sys.stdout.write(f"{stempel()} {NAME}: FEHLER das Log kann nicht gekürzt werden: {fehler.strerror or fehler}\n")
            sys.stdout.flush()


PROTOKOLL = Protokoll()


def log(zeile):
    """Writes one time-stamped line to standard output and flushes it."""
    PROTOKOLL.zeile(zeile)


def log_text(text, gekuerzt=False):
    """Returns text safe for one log line: control characters escaped, length capped (and
    marked as cut, as also when `gekuerzt` says the text was cut before)."""
    if text is None:
        return "-"
    # Escaping only lengthens, so what the line can show comes from the text's beginning.
    sicher = "".join(
        z if z.isprintable() and z != "\\" else z.encode("unicode_escape").decode("ascii")
        for z in text[: LOG_TEXT_MAX + 1]
    )
    if len(sicher) > LOG_TEXT_MAX:
        sicher, gekuerzt = sicher[:LOG_TEXT_MAX], True
    if gekuerzt:
        sicher += "..."
    return sicher or "-"


def token_lesen(ordner):
    """Returns the access token as bytes, or None when the file is missing, unreadable, not a
    regular file of its own (a link, a FIFO, a device), larger than TOKEN_DATEI_MAX, not UTF-8
    or blank (then every request is refused). Never waits: a FIFO without a writer is opened
    without blocking and then refused."""
    try:
        fd = os.open(
            os.path.join(ordner, TOKEN_DATEI),
            os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | getattr(os, "O_NOCTTY", 0),
        )
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        teile = []
        gelesen = 0
        while True:
            stueck = os.read(fd, TOKEN_DATEI_MAX + 1 - gelesen)
            if not stueck:
                break
            teile.append(stueck)
            gelesen += len(stueck)
            if gelesen > TOKEN_DATEI_MAX:
                return None
        text = b"".join(teile).decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    finally:
        os.close(fd)
    text = text.strip()
    return text.encode("utf-8") if text else None


# One escape of percent-encoding.
PROZENT_ESCAPE = re.compile(rb"%[0-9A-Fa-f]{2}")


def prozent_dekodieren(daten, herkunft):
    """Undoes one layer of percent-encoding. `herkunft` gives, for every position of `daten` and
    its end, the position in the original text; returns the decoded bytes and the same list for
    them (a decoded byte starts where its escape started), or None when nothing was encoded."""
    bytes_neu = bytearray()
    herkunft_neu = []
    bisher = 0
    for treffer in PROZENT_ESCAPE.finditer(daten):
        anfang = treffer.start()
        bytes_neu += daten[bisher:anfang]
        herkunft_neu.extend(herkunft[bisher:anfang])
        bytes_neu.append(int(daten[anfang + 1 : anfang + 3], 16))
        herkunft_neu.append(herkunft[anfang])
        bisher = treffer.end()
    if not bisher:
        return None
    bytes_neu += daten[bisher:]
    herkunft_neu.extend(herkunft[bisher:])
    return bytes(bytes_neu), herkunft_neu


# The token's pieces the log is searched for, kept for the token they were made of.
_STUECKE = (None, frozenset())


def token_stuecke(token):
    """Returns the set of the token's pieces of TOKEN_STUECK_MIN bytes (the whole token when it
    is shorter); made once per token."""
    global _STUECKE
    bekannt, stuecke = _STUECKE
    if bekannt != token:
        laenge = min(TOKEN_STUECK_MIN, len(token))
        stuecke = frozenset(token[i : i + laenge] for i in range(len(token) - laenge + 1))
        _STUECKE = (token, stuecke)
    return stuecke


def token_laeufe(daten, stuecke, laenge):
    """Returns the runs (start, end) of `daten` that are chains of the pieces, each piece
    overlapping the one before it by all but one byte; every piece found lies in a run."""
    laeufe = []
    ab = 0
    while ab <= len(daten) - laenge:
        if daten[ab : ab + laenge] not in stuecke:
            ab += 1
            continue
        ende = ab + laenge
        while ende < len(daten) and daten[ende - laenge + 1 : ende + 1] in stuecke:
            ende += 1
        laeufe.append((ab, ende))
        ab = ende
    return laeufe


def token_maskieren(daten, token):
    """Returns the bytes with every run that holds TOKEN_STUECK_MIN or more of the token's bytes
    in a row replaced by TOKEN_MASKE: runs found as the bytes stand and in them percent-decoded up
    to DEKODIER_STUFEN times (then the run's encoded form is masked). Takes time in proportion to
    the bytes, whatever the token."""
    stuecke = token_stuecke(token)
    laenge = min(TOKEN_STUECK_MIN, len(token))
    bereiche = token_laeufe(daten, stuecke, laenge)
    stufe, herkunft = daten, range(len(daten) + 1)
    for _ in range(DEKODIER_STUFEN):
        dekodiert = prozent_dekodieren(stufe, herkunft) if b"%" in stufe else None
        if dekodiert is None:
            break
        stufe, herkunft = dekodiert
        bereiche += [(herkunft[anfang], herkunft[ende]) for anfang, ende in token_laeufe(stufe, stuecke, laenge)]
    if not bereiche:
        return daten
    # Runs that overlap or touch become one masked run.
    zusammen = []
    for anfang, ende in sorted(bereiche):
        if zusammen and anfang <= zusammen[-1][1]:
            zusammen[-1][1] = max(zusammen[-1][1], ende)
        else:
            zusammen.append([anfang, ende])
    teile = []
    bisher = 0
    for anfang, ende in zusammen:
        teile += [daten[bisher:anfang], TOKEN_MASKE]
        bisher = ende
    teile.append(daten[bisher:])
    return b"".join(teile)


def log_text_ohne_token(text, token):
    """Returns log_text of a method or path from the request line (each character one byte) with
    the token masked in it first."""
    if text is None:
        return log_text(None)
    fenster = token_maskieren(text[:LOG_FENSTER].encode("latin-1"), token).decode("latin-1")
    return log_text(fenster, len(text) > LOG_FENSTER)


def token_passt(gegeben, erwartet):
    """True only when a token is configured and the given bytes equal it."""
    if erwartet is None or gegeben is None:
        return False
    return hmac.compare_digest(gegeben, erwartet)


def sitzungen():
    """Returns the tmux sessions as a list of dicts (name, fenster, verbunden);
    an empty list when tmux is missing, has no server, fails or hangs."""
    try:
        lauf = subprocess.run(
            ["tmux", "list-sessions", "-F", TMUX_FORMAT],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=TMUX_ZEITLIMIT_S,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return []
    if lauf.returncode != 0:
        return []
    ergebnis = []
    for zeile in lauf.stdout.decode("utf-8", errors="replace").splitlines():
        teile = zeile.split("\t", 2)
        if len(teile) != 3 or not teile[2]:
            continue
        fenster, verbunden, name = teile
        ergebnis.append(
            {
                "name": name,
                "fenster": int(fenster) if fenster.isdecimal() else None,
                "verbunden": verbunden.isdecimal() and int(verbunden) > 0,
            }
        )
    return ergebnis


class Sitzungsliste:
    """The tmux sessions, listed at most once per SITZUNGEN_FRISCH_S; requests that arrive
    while tmux runs wait for that run instead of starting one of their own."""

    def __init__(self):
        self._sperre = threading.Lock()
        self._stand = None

    def holen(self):
        with self._sperre:
            if self._stand is None or time.monotonic() - self._stand[0] >= SITZUNGEN_FRISCH_S:
                liste = sitzungen()
                self._stand = (time.monotonic(), liste)
            return self._stand[1]


SITZUNGEN = Sitzungsliste()


SEITE_KOPF = """<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>{titel}</title>
<style>
body {{ font-family: -apple-system, system-ui, sans-serif; margin: 1.5em; }}
table {{ border-collapse: collapse; }}
th, td {{ text-align: left; padding: 0.3em 1em 0.3em 0; }}
</style>
</head>
<body>
"""
SEITE_FUSS = "</body>\n</html>\n"


def e(wert):
    """HTML-escapes any value (quotes included)."""
    return html.escape(str(wert), quote=True)


def seite_sitzungen(liste):
    """Returns the HTML page listing the given sessions."""
    teile = [SEITE_KOPF.format(titel=e("Tovan-Dienst")), "<h1>Tovan-Dienst</h1>\n"]
    if not liste:
        teile.append("<p>Keine tmux-Sitzungen.</p>\n")
    else:
        teile.append(
            "<table>\n<thead><tr><th>Sitzung</th><th>Fenster</th><th>Verbunden</th></tr></thead>\n<tbody>\n"
        )
        for s in liste:
            fenster = "?" if s["fenster"] is None else s["fenster"]
            verbunden = "ja" if s["verbunden"] else "nein"
            teile.append(f"<tr><td>{e(s['name'])}</td><td>{e(fenster)}</td><td>{e(verbunden)}</td></tr>\n")
        teile.append("</tbody>\n</table>\n")
    teile.append(SEITE_FUSS)
    return "".join(teile)


def seite_abgelehnt():
    """Returns the HTML page shown for a missing or wrong token."""
    return (
        SEITE_KOPF.format(titel=e("Tovan-Dienst"))
        + "<h1>Kein Zugang</h1>\n<p>Der Link ist ungültig oder veraltet. Bitte neu koppeln.</p>\n"
        + SEITE_FUSS
    )


# The standard split of a request target, without the cache the library keeps of the latest
# targets it split: a target may be as long as a request head, and the cache would hold a hundred.
ziel_zerlegen = getattr(urllib.parse.urlsplit, "__wrapped__", urllib.parse.urlsplit)


def pfad_von(ziel):
    """Returns the path of a request target, or None when there is none or the target cannot be
    split (a bracket of an IPv6 host left open)."""
    if ziel is None:
        return None
    try:
        return ziel_zerlegen(ziel).path
    except ValueError:
        return None


class Schreiber(io.BufferedIOBase):
    """The answer's stream: every write is sent in full (or raises)."""

    def __init__(self, verbindung):
        self._verbindung = verbindung

    def writable(self):
        return True

    def write(self, daten):
        self._verbindung.sendall(daten)
        with memoryview(daten) as ansicht:
            return ansicht.nbytes


class Anfrage(BaseHTTPRequestHandler):
    """Answers one connection whose request head has arrived in full; the request is
    (socket, head bytes, head too long), the data folder comes from the server."""

    server_version = NAME
    protocol_version = "HTTP/1.0"

    def version_string(self):
        return NAME

    def setup(self):
        self.connection, kopf, self.kopf_zu_lang = self.request
        self.connection.settimeout(SCHREIB_ZEITLIMIT_S)
        self.rfile = io.BytesIO(kopf)
        self.wfile = Schreiber(self.connection)

    def handle(self):
        self.path = None
        if self.kopf_zu_lang:
            self.command, self.request_version, self.requestline = None, "HTTP/1.0", ""
            self.close_connection = True
            self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE)
            return
        super().handle()

    # --- logging: one line per answered request (routine probes counted), never a query or header value ---

    def parse_request(self):
        self.path = None
        if not str(self.raw_requestline, "iso-8859-1").split():
            # A request line without a word (as the standard handler splits it, also at the
            # blanks of Latin-1): the standard handler would close without an answer.
            self.command, self.request_version, self.requestline = None, "HTTP/1.0", ""
            self.close_connection = True
            self.send_error(HTTPStatus.BAD_REQUEST)
            return False
        if not super().parse_request():
            return False
        try:
            ziel_zerlegen(self.path)
        except ValueError:
            self.send_error(HTTPStatus.BAD_REQUEST)
            return False
        return True

    def log_request(self, code="-", size="-"):
        pfad = pfad_von(getattr(self, "path", None))
        methode = getattr(self, "command", None)
        art = (methode, pfad, int(code) if isinstance(code, int) else None)
        # A routine probe's line holds nothing but the fixed path.
        token = None if art in ROUTINE_ANFRAGEN else token_lesen(self.server.ordner)
        if token is None:
            zeile = f"{log_text(methode)} {log_text(pfad)} {code}"
        else:
            # A client that puts the token (or a piece of it, or its encoded form) into the method
            # or the path must not get it into the log: masked before the text is cut to its
            # length, and the whole line once more in case escaping made a piece of it.
            zeile = f"{log_text_ohne_token(methode, token)} {log_text_ohne_token(pfad, token)} {code}"
            zeile = token_maskieren(zeile.encode("utf-8"), token).decode("utf-8", errors="replace")
        PROTOKOLL.antwort(*art, zeile)

    def log_message(self, format, *args):
        # The standard messages quote the raw request line, which may carry the token.
        pass

    # --- answers ---

    def _senden(self, status, typ, koerper, extra=None, mit_koerper=True):
        daten = koerper.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", typ)
        self.send_header("Content-Length", str(len(daten)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Content-Type-Options", "nosniff")
        for schluessel, wert in (extra or {}).items():
            self.send_header(schluessel, wert)
        self.end_headers()
        if mit_koerper:
            self.wfile.write(daten)

    def _json(self, status, wert):
        self._senden(status, "application/json; charset=utf-8", json.dumps(wert, ensure_ascii=False) + "\n")

    def _html(self, status, text):
        self._senden(status, "text/html; charset=utf-8", text)

    def _text(self, status, text, extra=None, mit_koerper=True):
        self._senden(status, "text/plain; charset=utf-8", text, extra, mit_koerper)

    def do_GET(self):
        teile = ziel_zerlegen(self.path)
        pfad = teile.path
        if pfad == "/healthz":
            self._text(200, "ok\n")
        elif pfad == "/api/info":
            wert = self.headers.get(TOKEN_HEADER)
            # Header values arrive decoded as Latin-1; this gives back the bytes sent.
            gegeben = wert.encode("latin-1", errors="replace") if wert is not None else None
            if not token_passt(gegeben, token_lesen(self.server.ordner)):
                self._json(401, {"fehler": "Token fehlt oder ist falsch"})
                return
            self._json(200, {"name": NAME, "version": VERSION, "sitzungen": [s["name"] for s in SITZUNGEN.holen()]})
        elif pfad == "/":
            werte = urllib.parse.parse_qs(teile.query, keep_blank_values=True).get(TOKEN_PARAMETER)
            gegeben = werte[0].encode("utf-8", errors="replace") if werte else None
            if not token_passt(gegeben, token_lesen(self.server.ordner)):
                self._html(401, seite_abgelehnt())
                return
            self._html(200, seite_sitzungen(SITZUNGEN.holen()))
        else:
            # The path named in the answer tells a client which of its requests this is.
            self._text(404, f"nicht gefunden: {log_text(pfad)}\n")

    def _nicht_erlaubt(self):
        self._text(405, "Methode nicht erlaubt\n", {"Allow": "GET"}, mit_koerper=self.command != "HEAD")

    def __getattr__(self, name):
        # Every method other than GET is answered with 405.
        if name.startswith("do_"):
            return self._nicht_erlaubt
        raise AttributeError(name)


def fehler_ort(fehler):
    """Returns the exception's type and the line it was raised in: never its message, which
    may quote a request."""
    ort = fehler.__traceback__
    while ort is not None and ort.tb_next is not None:
        ort = ort.tb_next
    if ort is None:
        return type(fehler).__name__
    return f"{type(fehler).__name__} in {os.path.basename(ort.tb_frame.f_code.co_filename)}:{ort.tb_lineno}"


class Wartend:
    """A connection whose request head is still arriving."""

    __slots__ = ("verbindung", "adresse", "frist", "kopf")

    def __init__(self, verbindung, adresse, frist):
        self.verbindung = verbindung
        self.adresse = adresse
        self.frist = frist
        self.kopf = bytearray()


class Server:
    """HTTP server on one IPv4 or IPv6 loopback address. The thread that calls `laufen`
    accepts connections and reads request heads without blocking; a fixed pool of workers
    answers the requests whose heads are complete."""

    def __init__(self, adresse, ordner, leerlauf_s=VERBINDUNG_ZEITLIMIT_S, verbindungen_max=VERBINDUNGEN_MAX):
        self.ordner = ordner
        self.leerlauf_s = leerlauf_s
        self.verbindungen_max = verbindungen_max
        familie = socket.AF_INET6 if ":" in adresse[0] else socket.AF_INET
        self.lauscher = socket.socket(familie, socket.SOCK_STREAM)
        try:
            self.lauscher.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.lauscher.bind(adresse)
            self.lauscher.listen(ANNAHME_WARTESCHLANGE)
            self.lauscher.setblocking(False)
        except OSError:
            self.lauscher.close()
            raise
        # Heads still arriving, by descriptor, oldest first (so also by deadline).
        self._wartend = {}
        # Connections handed to the workers and not yet closed.
        self._in_arbeit = 0
        self._sperre = threading.Lock()
        self._auftraege = queue.SimpleQueue()
        self._arbeiter = []
        self._auswahl = selectors.DefaultSelector()
        # A signal may be delivered to any thread; its byte in this pair wakes the selector,
        # so the accepting thread runs the handler at once.
        self._wecker, self._wecker_schreiben = socket.socketpair()
        for ende in (self._wecker, self._wecker_schreiben):
            ende.setblocking(False)

    # --- the accepting thread ---

    def laufen(self):
        """Serves until an exception (the signal handler's) leaves the loop."""
        for nummer in range(ARBEITER_ANZAHL):
            arbeiter = threading.Thread(target=self._arbeiten, name=f"arbeiter-{nummer}", daemon=True)
            arbeiter.start()
            self._arbeiter.append(arbeiter)
        signal.set_wakeup_fd(self._wecker_schreiben.fileno(), warn_on_full_buffer=False)
        self._auswahl.register(self._wecker, selectors.EVENT_READ, self._wecker)
        self._auswahl.register(self.lauscher, selectors.EVENT_READ, None)
        nimmt_an = True
        while True:
            warten = None
            if self._wartend:
                warten = max(0.0, next(iter(self._wartend.values())).frist - time.monotonic())
            if not nimmt_an:
                warten = ANNAHME_PAUSE_S if warten is None else min(warten, ANNAHME_PAUSE_S)
            for schluessel, _ in self._auswahl.select(warten):
                if schluessel.data is self._wecker:
                    self._wecken_leeren()
                    continue
                try:
                    if schluessel.data is None:
                        if not self._annehmen():
                            self._auswahl.unregister(self.lauscher)
                            nimmt_an = False
                    elif schluessel.data.verbindung.fileno() >= 0:
                        # (A connection closed earlier in this round to make room is skipped.)
                        self._lesen(schluessel.data)
                except Exception as fehler:
                    log(f"{NAME}: FEHLER beim Annehmen: {fehler_ort(fehler)}")
                    if schluessel.data is not None and schluessel.data.verbindung.fileno() >= 0:
                        self._schliessen(schluessel.data)
            self._abgelaufene_schliessen()
            if not nimmt_an and self._offen() < self.verbindungen_max:
                self._auswahl.register(self.lauscher, selectors.EVENT_READ, None)
                nimmt_an = True

    def _wecken_leeren(self):
        try:
            while self._wecker.recv(LESE_BLOCK):
                pass
        except OSError:
            pass

    def _offen(self):
        with self._sperre:
            return len(self._wartend) + self._in_arbeit

    def _platz_machen(self):
        """Closes the oldest connection whose head is still arriving; False when there is none."""
        if not self._wartend:
            return False
        self._schliessen(next(iter(self._wartend.values())))
        return True

    def _annehmen(self):
        """Accepts the waiting connections; False when no more may be opened for now."""
        for _ in range(ANNAHME_JE_RUNDE):
            if self._offen() >= self.verbindungen_max and not self._platz_machen():
                return False
            try:
                verbindung, adresse = self.lauscher.accept()
            except BlockingIOError:
                return True
            except OSError as fehler:
                if fehler.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # Out of descriptors or memory: an idle connection makes room, else wait.
                    if self._platz_machen():
                        continue
                    return False
                return True
            verbindung.setblocking(False)
            wartend = Wartend(verbindung, adresse, time.monotonic() + self.leerlauf_s)
            with self._sperre:
                self._wartend[verbindung.fileno()] = wartend
            self._auswahl.register(verbindung, selectors.EVENT_READ, wartend)
        return True

    def _lesen(self, wartend):
        try:
            daten = wartend.verbindung.recv(min(LESE_BLOCK, KOPF_MAX + 1 - len(wartend.kopf)))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._schliessen(wartend)
            return
        if not daten:
            # The client gave up before its request was complete.
            self._schliessen(wartend)
            return
        vorher = len(wartend.kopf)
        wartend.kopf += daten
        ab = max(0, vorher - 2)
        if wartend.kopf.find(b"\n\r\n", ab) >= 0 or wartend.kopf.find(b"\n\n", ab) >= 0:
            self._uebergeben(wartend, False)
        elif len(wartend.kopf) > KOPF_MAX:
            self._uebergeben(wartend, True)

    def _uebergeben(self, wartend, zu_lang):
        self._auswahl.unregister(wartend.verbindung)
        with self._sperre:
            del self._wartend[wartend.verbindung.fileno()]
            self._in_arbeit += 1
        self._auftraege.put((wartend.verbindung, wartend.adresse, bytes(wartend.kopf), zu_lang))

    def _schliessen(self, wartend):
        self._auswahl.unregister(wartend.verbindung)
        with self._sperre:
            del self._wartend[wartend.verbindung.fileno()]
        wartend.verbindung.close()

    def _abgelaufene_schliessen(self):
        jetzt = time.monotonic()
        while self._wartend:
            aelteste = next(iter(self._wartend.values()))
            if aelteste.frist > jetzt:
                return
            self._schliessen(aelteste)

    # --- the workers ---

    def _arbeiten(self):
        while True:
            auftrag = self._auftraege.get()
            if auftrag is None:
                return
            verbindung, adresse, kopf, zu_lang = auftrag
            try:
                Anfrage((verbindung, kopf, zu_lang), adresse, self)
            except OSError:
                pass  # the client went away or did not take its answer in time
            except Exception as fehler:
                log(f"{NAME}: FEHLER bei einer Anfrage: {fehler_ort(fehler)}")
            finally:
                try:
                    verbindung.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                verbindung.close()
                with self._sperre:
                    self._in_arbeit -= 1
            # A waiting worker keeps nothing of the request it answered (a head may be 64 KiB).
            auftrag = verbindung = kopf = None

    # --- the end ---

    def schliessen(self):
        """Stops listening, closes the waiting connections and gives the workers a moment to
        finish the answers they are writing."""
        signal.set_wakeup_fd(-1)
        self._auswahl.close()
        self._wecker.close()
        self._wecker_schreiben.close()
        self.lauscher.close()
        for wartend in list(self._wartend.values()):
            wartend.verbindung.close()
        self._wartend.clear()
        for _ in self._arbeiter:
            self._auftraege.put(None)
        frist = time.monotonic() + ENDE_WARTEN_S
        for arbeiter in self._arbeiter:
            arbeiter.join(max(0.0, frist - time.monotonic()))


class Ende(BaseException):
    """Raised by the signal handler to leave the serving loop (not an Exception, so no
    handler on the way catches it)."""


# The test settings: variable, key, pattern, smallest value.
TESTWERTE = [
    ("TOVAN_DIENST_LOG_GRENZE", "log_grenze", r"[0-9]{1,12}", LOG_GRENZE_MIN),
    ("TOVAN_DIENST_ZUSAMMENFASSUNG_S", "zusammenfassung_s", r"[0-9]{1,7}(\.[0-9]{1,3})?", 0.001),
    ("TOVAN_DIENST_LEERLAUF_S", "leerlauf_s", r"[0-9]{1,7}(\.[0-9]{1,3})?", 0.001),
]


def umgebung_pruefen(env):
    """Returns the settings (bind, port, ordner, log_grenze, zusammenfassung_s, leerlauf_s)
    as a dict, or an error text for the log."""
    ordner = env.get("TOVAN_DIENST_DIR")
    if not ordner:
        return "TOVAN_DIENST_DIR ist nicht gesetzt"
    if not os.path.isdir(ordner):
        return f"TOVAN_DIENST_DIR ist kein vorhandener Ordner: {log_text(ordner)}"

    port_text = env.get("DASH_PORT")
    if port_text is None:
        return "DASH_PORT ist nicht gesetzt"
    if not re.fullmatch(r"[0-9]{1,5}", port_text) or not 1 <= int(port_text) <= 65535:
        return f"DASH_PORT ist keine Portnummer zwischen 1 und 65535: {log_text(port_text)}"

    bind = env.get("DASH_BIND")
    if bind is None:
        return "DASH_BIND ist nicht gesetzt"
    try:
        loopback = ipaddress.ip_address(bind).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        return f"DASH_BIND muss eine Loopback-Adresse sein (etwa 127.0.0.1), nicht {log_text(bind)}; Start verweigert"

    werte = {
        "bind": bind,
        "port": int(port_text),
        "ordner": ordner,
        "log_grenze": LOG_GRENZE_BYTES,
        "zusammenfassung_s": ZUSAMMENFASSUNG_S,
        "leerlauf_s": VERBINDUNG_ZEITLIMIT_S,
    }
    for variable, schluessel, muster, kleinster in TESTWERTE:
        text = env.get(variable)
        if text is None:
            continue
        if not re.fullmatch(muster, text) or float(text) < kleinster:
            return f"{variable} ist keine Zahl ab {kleinster:g}: {log_text(text)}"
        werte[schluessel] = type(werte[schluessel])(float(text))
    return werte


def deskriptoren_anheben(gewuenscht):
    """Raises the soft limit of open descriptors to `gewuenscht` where the hard limit allows
    (launchd starts agents with 256); returns the soft limit in force."""
    try:
        weich, hart = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        return gewuenscht
    if weich == resource.RLIM_INFINITY or weich >= gewuenscht:
        return gewuenscht
    ziel = gewuenscht if hart == resource.RLIM_INFINITY else min(gewuenscht, hart)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (ziel, hart))
    except (OSError, ValueError):
        return weich
    return ziel


def beenden(nummer, _rahmen):
    """Signal handler for SIGTERM and SIGINT: leaves the serving loop."""
    raise Ende(signal.Signals(nummer).name)


def main():
    # The log is UTF-8 whatever the locale, and a line that cannot be encoded never stops the service.
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    signal.signal(signal.SIGTERM, beenden)
    signal.signal(signal.SIGINT, beenden)
    try:
        werte = umgebung_pruefen(os.environ)
        if isinstance(werte, str):
            log(f"{NAME}: FEHLER {werte}")
            return EXIT_UMGEBUNG
        bind, port = werte["bind"], werte["port"]
        PROTOKOLL.einrichten(werte["ordner"], werte["log_grenze"], werte["zusammenfassung_s"])

        grenze = deskriptoren_anheben(VERBINDUNGEN_MAX + DESKRIPTOR_RESERVE)
        verbindungen = max(1, min(VERBINDUNGEN_MAX, grenze - DESKRIPTOR_RESERVE))
        try:
            server = Server((bind, port), werte["ordner"], werte["leerlauf_s"], verbindungen)
        except OSError as fehler:
            log(f"{NAME}: FEHLER kann nicht auf {bind}:{port} lauschen: {fehler.strerror or fehler}")
            return EXIT_BINDEN

        try:
            PROTOKOLL.lauf = f"{NAME} {VERSION} lauscht seit {stempel()} auf {bind}:{port}"
            log(f"{NAME} {VERSION} lauscht auf {bind}:{port}")
            minuten = werte["zusammenfassung_s"] / 60
            log(
                f"{NAME}: erfolgreiche Abfragen von /healthz und /api/info stehen nach der ersten"
                f" nur gezählt im Log, zusammengefasst alle {minuten:g} Minuten"
            )
            server.laufen()
        finally:
            server.schliessen()
    except Ende as grund:
        PROTOKOLL.abschliessen()
        log(f"{NAME} beendet ({grund})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
