#!/usr/bin/env python3
"""tovan-dienst: the small per-user web service behind the Tovan-App.

It listens on the loopback address only (DASH_BIND:DASH_PORT) and answers:

  GET /healthz       "ok", no token needed
  GET /api/info      JSON with name, version and the tmux sessions (header X-Token)
  GET /?t=<token>    an HTML page listing the tmux sessions

The token is the content of "dashboard-token" in the data folder TOVAN_DIENST_DIR,
read afresh on every request. One line per request goes to standard output;
neither the token nor any header value is ever written there.

Python 3.9 or newer, standard library only.
"""

import hmac
import html
import ipaddress
import json
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NAME = "tovan-dienst"
VERSION = "0.1.0"

TOKEN_DATEI = "dashboard-token"
TOKEN_HEADER = "X-Token"
TOKEN_PARAMETER = "t"

# tmux gets this long to list its sessions before it is stopped. The manager's shortest
# /api/info probe waits 1.5 s, so a hung tmux must cost well under that.
TMUX_ZEITLIMIT_S = 1.0
# A connection that sends nothing for this long is closed, so idle clients hold no thread.
VERBINDUNG_ZEITLIMIT_S = 15.0
# Longest method or path text written to the log.
LOG_TEXT_MAX = 200

EXIT_UMGEBUNG = 2
EXIT_BINDEN = 1

# Fields are requested with the name last, so a name holding a tab still arrives whole.
TMUX_FORMAT = "#{session_windows}\t#{session_attached}\t#{session_name}"


def log(zeile):
    """Writes one time-stamped line to standard output and flushes it."""
    stempel = time.strftime("%Y-%m-%d %H:%M:%S")
    sys.stdout.write(f"{stempel} {zeile}\n")
    sys.stdout.flush()


def log_text(text):
    """Returns text safe for one log line: control characters escaped, length capped."""
    if text is None:
        return "-"
    sicher = "".join(
        z if z.isprintable() and z != "\\" else z.encode("unicode_escape").decode("ascii")
        for z in text
    )
    if len(sicher) > LOG_TEXT_MAX:
        sicher = sicher[:LOG_TEXT_MAX] + "..."
    return sicher or "-"


def token_lesen(ordner):
    """Returns the access token as bytes, or None when the file is missing, unreadable,
    not UTF-8 or blank (then every request is refused)."""
    try:
        with open(os.path.join(ordner, TOKEN_DATEI), "rb") as datei:
            text = datei.read().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    text = text.strip()
    return text.encode("utf-8") if text else None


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


class Anfrage(BaseHTTPRequestHandler):
    """Handles one connection; the data folder comes from the server."""

    server_version = NAME
    protocol_version = "HTTP/1.0"
    timeout = VERBINDUNG_ZEITLIMIT_S

    def version_string(self):
        return NAME

    # --- logging: one line per answered request, never a query or header value ---

    def parse_request(self):
        self.path = None
        return super().parse_request()

    def log_request(self, code="-", size="-"):
        pfad = None
        if self.path is not None:
            pfad = urllib.parse.urlsplit(self.path).path
        zeile = f"{log_text(self.command)} {log_text(pfad)} {code}"
        token = token_lesen(self.server.ordner)
        if token is not None:
            # A client that puts the token into the path must not get it into the log.
            zeile = zeile.replace(token.decode("utf-8"), "***")
        log(zeile)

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
        teile = urllib.parse.urlsplit(self.path)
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
            self._json(200, {"name": NAME, "version": VERSION, "sitzungen": [s["name"] for s in sitzungen()]})
        elif pfad == "/":
            werte = urllib.parse.parse_qs(teile.query, keep_blank_values=True).get(TOKEN_PARAMETER)
            gegeben = werte[0].encode("utf-8", errors="replace") if werte else None
            if not token_passt(gegeben, token_lesen(self.server.ordner)):
                self._html(401, seite_abgelehnt())
                return
            self._html(200, seite_sitzungen(sitzungen()))
        else:
            self._text(404, "nicht gefunden\n")

    def _nicht_erlaubt(self):
        self._text(405, "Methode nicht erlaubt\n", {"Allow": "GET"}, mit_koerper=self.command != "HEAD")

    def __getattr__(self, name):
        # Every method other than GET is answered with 405.
        if name.startswith("do_"):
            return self._nicht_erlaubt
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    """Threading HTTP server for one IPv4 or IPv6 loopback address."""

    daemon_threads = True

    def __init__(self, adresse, ordner):
        self.ordner = ordner
        if ":" in adresse[0]:
            self.address_family = socket.AF_INET6
        super().__init__(adresse, Anfrage)

    def server_bind(self):
        # The base class would look the host's name up in DNS; the address is enough.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port


class Ende(BaseException):
    """Raised by the signal handler to leave the serving loop (not an Exception, so no
    handler on the way catches it)."""


def umgebung_pruefen(env):
    """Returns (bind address, port, data folder), or an error text for the log."""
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
    return bind, int(port_text), ordner


def beenden(nummer, _rahmen):
    """Signal handler for SIGTERM and SIGINT: leaves the serving loop."""
    raise Ende(signal.Signals(nummer).name)


def main():
    # The log is UTF-8 whatever the locale, and a line that cannot be encoded never stops the service.
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    signal.signal(signal.SIGTERM, beenden)
    signal.signal(signal.SIGINT, beenden)
    try:
        pruefung = umgebung_pruefen(os.environ)
        if isinstance(pruefung, str):
            log(f"{NAME}: FEHLER {pruefung}")
            return EXIT_UMGEBUNG
        bind, port, ordner = pruefung

        try:
            server = Server((bind, port), ordner)
        except OSError as fehler:
            log(f"{NAME}: FEHLER kann nicht auf {bind}:{port} lauschen: {fehler.strerror or fehler}")
            return EXIT_BINDEN

        try:
            log(f"{NAME} {VERSION} lauscht auf {bind}:{port}")
            server.serve_forever()
        finally:
            server.server_close()
    except Ende as grund:
        log(f"{NAME} beendet ({grund})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
