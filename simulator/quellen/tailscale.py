#!/usr/bin/env python3
"""VPN client stand-in of the simulated Mac.

Its answers come from the scenario file WURZEL/var/sim/tailscale/szenario.json, read on every
call (missing keys take the values of the scenario "verbunden"); the serve configuration is kept
in WURZEL/var/sim/tailscale/serve.json. Every call is appended as a JSON line to
WURZEL/var/sim/tailscale/aufrufe.log. A call that waits (serve not enabled, a hanging client)
registers itself in WURZEL/var/sim/wartend/ so that simulator/stopp can end it.

Turning a forwarding on also makes its HTTPS address answer: a detached forwarder (this same
file started with the hidden command "_weiterleitung") listens on the loopback address at the
HTTPS port, presents a certificate for the MagicDNS name signed by the simulated Mac's own
certificate authority (WURZEL/var/sim/tls/, trusted through WURZEL/etc/ssl/cert.pem), and passes
each connection on to the forwarding's target. It registers in WURZEL/var/sim/wartend/ as well and
is recorded in WURZEL/var/sim/tailscale/weiterleitungen/<port>.json; turning the forwarding off
ends it.
"""

import fcntl
import json
import os
import re
import signal
import sys
import time

# The certificates and the forwarder import what they need where they use it (secrets, select,
# socket, ssl, subprocess, threading, urllib.parse): the client is started for every status
# query, and those modules would make each of them start noticeably slower.

WURZEL = None  # neu: root folder of the simulated Mac

WARTE_TAKT = 0.2  # seconds between two looks at the scenario file while serve waits
OPENSSL_FRIST = 30  # seconds one openssl call may take
STELLE_TAGE = 3650  # validity of the simulated certificate authority in days
ZERTIFIKAT_TAGE = 825  # validity of a machine certificate in days
NAME_GRENZE = 253  # longest DNS name a certificate is made for
BEREIT_FRIST = 10.0  # seconds serve on waits for its forwarder to listen
HANDSCHLAG_FRIST = 10.0  # seconds a connection may take for its TLS handshake and request
RUHE_FRIST = 300.0  # seconds a forwarded connection may stay silent before it is closed
WACHE_TAKT = 0.5  # seconds between the forwarder's looks at its record
STOPP_GNADE = 2.0  # seconds a forwarder gets between SIGTERM and SIGKILL
SCHLUSS_FRIST = 1.0  # seconds the forwarder waits for the client's part of the TLS closing
PUFFER = 65536  # bytes read at once while forwarding
LOGIN_LINK = "https://login.tailscale.com/f/serve?node="

GRUNDWERTE = {
    "zustand": "Running",
    "version": "1.76.1-t0123456789-gabcdef",
    "dienst_version": "1.76.1-t0123456789-gabcdef",
    "rechnername": "mac",
    "tailnet": "tester@example.com",
    "magicdns_suffix": "tailnet-sim.localhost",
    "magicdns": True,
    "dns_name": None,
    "zertifikate": True,
    "ips": ["100.101.102.103", "fd7a:115c:a1e0::9f01:6667"],
    "knoten_id": "nT3stKn0ten11CNTRL",
    "serve_freigeschaltet": True,
    "freischalten_nach": None,
    "serve_fehlschlag": False,
    "serve_fehlertext": "",
    "serve_status_fehlschlag": False,
    "stumm": False,
    "haengt": False,
    "verzoegerung": 0,
    "status_roh": None,
    "serve_status_roh": None,
    "status_zusatz": {},
    "zertifikat_bereit_nach": 0,
}

ALT = "1.80.0-t0fedcba98-g7654321"

SZENARIEN = {
    "verbunden": {},
    "getrennt": {"zustand": "Stopped"},
    "ohne_magicdns": {"magicdns": False, "zertifikate": False},
    "ohne_zertifikate": {"zertifikate": False},
    "nicht_freigeschaltet": {"serve_freigeschaltet": False, "zertifikate": False},
    "veraltet": {"dienst_version": ALT, "serve_fehlschlag": True},
    "still": {"stumm": True},
    "haengt": {"haengt": True},
    "zertifikat_unfertig": {"zertifikat_bereit_nach": None},
}


def szenario_werte(name):
    """The complete key set of a named scenario; KeyError for an unknown name."""
    werte = json.loads(json.dumps(GRUNDWERTE))
    werte.update(json.loads(json.dumps(SZENARIEN[name])))
    werte["szenario"] = name
    return werte


class Abbruch(Exception):
    def __init__(self, code, text=""):
        super().__init__(text)
        self.code = code
        self.text = text


# ---------------------------------------------------------------- files


def ordner(wurzel):
    return os.path.join(wurzel, "var", "sim", "tailscale")


def schreibe_atomar(pfad, text):
    tmp = "%s.%d.tmp" % (pfad, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, pfad)


def lade_szenario(wurzel):
    pfad = os.path.join(ordner(wurzel), "szenario.json")
    werte = json.loads(json.dumps(GRUNDWERTE))
    try:
        with open(pfad, "r", encoding="utf-8") as f:
            datei = json.load(f)
    except FileNotFoundError:
        return werte
    except (OSError, ValueError) as e:
        raise Abbruch(1, "tailscale stand-in: cannot read %s: %s" % (pfad, e))
    if not isinstance(datei, dict):
        raise Abbruch(1, "tailscale stand-in: %s is not a JSON object" % pfad)
    werte.update(datei)
    return werte


def speichere_szenario(wurzel, aenderungen):
    """Changes single keys of the scenario file (re-read first, written atomically)."""
    pfad = os.path.join(ordner(wurzel), "szenario.json")
    try:
        with open(pfad, "r", encoding="utf-8") as f:
            datei = json.load(f)
        if not isinstance(datei, dict):
            datei = {}
    except (OSError, ValueError):
        datei = {}
    datei.update(aenderungen)
    schreibe_atomar(pfad, json.dumps(datei, indent=2, sort_keys=True) + "\n")


def lade_serve(wurzel):
    """The stored serve configuration as a dictionary; Abbruch when it is not readable."""
    pfad = os.path.join(ordner(wurzel), "serve.json")
    try:
        with open(pfad, "r", encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    except OSError as e:
        raise Abbruch(1, "error: reading serve config: %s" % e)
    if not text.strip():
        return {}
    try:
        wert = json.loads(text)
    except ValueError:
        raise Abbruch(1, "error: serve config is not valid JSON")
    if not isinstance(wert, dict):
        raise Abbruch(1, "error: serve config is not a JSON object")
    return wert


def speichere_serve(wurzel, konfiguration):
    pfad = os.path.join(ordner(wurzel), "serve.json")
    schreibe_atomar(pfad, json.dumps(konfiguration, indent=2, sort_keys=True) + "\n")


def protokolliere(wurzel, argumente):
    try:
        os.makedirs(ordner(wurzel), exist_ok=True)
        pfad = os.path.join(ordner(wurzel), "aufrufe.log")
        zeile = (json.dumps(argumente, ensure_ascii=False) + "\n").encode("utf-8")
        fd = os.open(pfad, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, zeile)
        finally:
            os.close(fd)
    except OSError:
        pass


class Wartend:
    """Registers a waiting call in var/sim/wartend/<pid> (an flock-held file) for as long as it
    waits, and ends the call cleanly on SIGTERM, SIGINT or SIGHUP."""

    def __init__(self, wurzel):
        self.pfad = os.path.join(wurzel, "var", "sim", "wartend", str(os.getpid()))
        self.fd = None

    def __enter__(self):
        try:
            os.makedirs(os.path.dirname(self.pfad), exist_ok=True)
            self.fd = os.open(self.pfad, os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o644)
            fcntl.flock(self.fd, fcntl.LOCK_EX)
            os.write(self.fd, (json.dumps(sys.argv) + "\n").encode("utf-8"))
        except OSError:
            pass

        def ende(sig, _):
            raise SystemExit(128 + sig)

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, ende)
        return self

    def __exit__(self, *args):
        try:
            os.unlink(self.pfad)
        except OSError:
            pass
        if self.fd is not None:
            os.close(self.fd)


def ewig_warten(wurzel):
    with Wartend(wurzel):
        while True:
            time.sleep(3600)


# ---------------------------------------------------------------- status


def dns_name(s):
    """Self.DNSName as the client reports it (with trailing dot), or None when left out."""
    if s["zustand"] != "Running":
        return None
    if isinstance(s.get("dns_name"), str):
        return s["dns_name"]
    if not s["magicdns"]:
        return ""
    return "%s.%s." % (s["rechnername"], s["magicdns_suffix"])


def kurzname(s):
    name = dns_name(s) or ""
    return name[:-1] if name.endswith(".") else name


def status_json(s):
    verbunden = s["zustand"] == "Running"
    ips = list(s["ips"]) if verbunden else None
    selbst = {
        "ID": s["knoten_id"],
        "PublicKey": "nodekey:" + "0123456789abcdef" * 4,
        "HostName": s["rechnername"],
        "DNSName": dns_name(s),
        "OS": "macOS",
        "UserID": 1234567890123456,
        "TailscaleIPs": ips,
        "AllowedIPs": [ip + ("/32" if ":" not in ip else "/128") for ip in ips] if ips else None,
        "Addrs": None,
        "CurAddr": "",
        "Relay": "fra" if verbunden else "",
        "RxBytes": 0,
        "TxBytes": 0,
        "Created": "2024-05-01T10:00:00Z",
        "LastWrite": "0001-01-01T00:00:00Z",
        "LastSeen": "0001-01-01T00:00:00Z",
        "LastHandshake": "0001-01-01T00:00:00Z",
        "Online": verbunden,
        "ExitNode": False,
        "ExitNodeOption": False,
        "Active": False,
        "PeerAPIURL": ["http://%s:58392" % ips[0]] if ips else None,
        "InNetworkMap": verbunden,
        "InMagicSock": False,
        "InEngine": False,
    }
    if selbst["DNSName"] is None:
        del selbst["DNSName"]
    kurz = kurzname(s)
    antwort = {
        "Version": s["version"],
        "TUN": True,
        "BackendState": s["zustand"],
        "HaveNodeKey": True,
        "AuthURL": "",
        "TailscaleIPs": ips,
        "Self": selbst,
        "Health": [],
        "MagicDNSSuffix": s["magicdns_suffix"] if verbunden else "",
        "CurrentTailnet": {
            "Name": s["tailnet"],
            "MagicDNSSuffix": s["magicdns_suffix"],
            "MagicDNSEnabled": bool(s["magicdns"]),
        }
        if verbunden
        else None,
        "CertDomains": [kurz] if verbunden and s["zertifikate"] and kurz else None,
        "Peer": {},
        "User": {
            "1234567890123456": {
                "ID": 1234567890123456,
                "LoginName": s["tailnet"],
                "DisplayName": "Tester",
                "ProfilePicURL": "",
                "Roles": [],
            }
        },
        "ClientVersion": None,
    }
    if isinstance(s.get("status_zusatz"), dict):
        antwort.update(s["status_zusatz"])
    return antwort


def befehl_status(wurzel, s, argumente):
    if s["status_roh"] is not None:
        sys.stdout.write(str(s["status_roh"]))
        return 0
    if "--json" in argumente:
        sys.stdout.write(json.dumps(status_json(s), indent=2) + "\n")
        return 0
    if s["zustand"] == "Stopped":
        print("Tailscale is stopped.")
        return 1
    if s["zustand"] != "Running":
        print("Logged out." if s["zustand"] == "NeedsLogin" else s["zustand"])
        return 1
    print("%-16s %-22s %-22s macOS   -" % (s["ips"][0] if s["ips"] else "-",
                                             s["rechnername"], s["tailnet"]))
    return 0


# ---------------------------------------------------------------- serve


def serve_text(konfiguration):
    zeilen = []
    web = konfiguration.get("Web") if isinstance(konfiguration.get("Web"), dict) else {}
    for schluessel in sorted(web):
        wirt, _, port = schluessel.rpartition(":")
        adresse = "https://" + wirt + ("" if port == "443" else ":" + port)
        zeilen.append("%s (tailnet only)" % adresse)
        handler = web[schluessel].get("Handlers", {}) if isinstance(web[schluessel], dict) else {}
        for pfad in sorted(handler):
            ziel = handler[pfad].get("Proxy") if isinstance(handler[pfad], dict) else None
            zeilen.append("|-- %s proxy %s" % (pfad, ziel or "(not a proxy)"))
        zeilen.append("")
    return "\n".join(zeilen) if zeilen else "No serve config\n"


def serve_argumente(argumente):
    """(https port, target or "off", background flag) of a serve command line."""
    port = None
    hintergrund = False
    rest = []
    i = 0
    while i < len(argumente):
        a = argumente[i]
        if a in ("--bg", "-bg", "--bg=true"):
            hintergrund = True
        elif a in ("--yes", "-yes", "-y", "--yes=true"):
            pass
        elif a.startswith("--https=") or a.startswith("-https="):
            port = a.split("=", 1)[1]
        elif a in ("--https", "-https"):
            i += 1
            if i >= len(argumente):
                raise Abbruch(2, "flag needs an argument: -https")
            port = argumente[i]
        elif a.startswith("-"):
            raise Abbruch(2, "flag provided but not defined: %s" % a)
        else:
            rest.append(a)
        i += 1
    if port is None:
        raise Abbruch(2, "error: this stand-in needs --https=PORT")
    if not re.fullmatch(r"[1-9][0-9]{0,4}", port) or int(port) > 65535:
        raise Abbruch(2, 'invalid value "%s" for flag -https: invalid port' % port)
    if len(rest) != 1:
        raise Abbruch(2, "error: expected exactly one target (a local address or \"off\")")
    ziel = rest[0]
    if ziel != "off":
        if re.fullmatch(r"[1-9][0-9]{0,4}", ziel):
            ziel = "http://127.0.0.1:" + ziel
        elif not re.fullmatch(r"https?://[^\s]+", ziel):
            raise Abbruch(1, 'error: invalid target "%s"' % ziel)
    return port, ziel, hintergrund


def serve_aus(wurzel, port):
    konfiguration = lade_serve(wurzel)
    tcp = konfiguration.get("TCP")
    if isinstance(tcp, dict):
        tcp.pop(port, None)
        if not tcp:
            del konfiguration["TCP"]
    web = konfiguration.get("Web")
    if isinstance(web, dict):
        for schluessel in [k for k in web if k.endswith(":" + port)]:
            del web[schluessel]
        if not web:
            del konfiguration["Web"]
    speichere_serve(wurzel, konfiguration)
    with PortSperre(wurzel, port):
        weiterleitung_beenden(wurzel, port)
    return 0


def warte_auf_freischaltung(wurzel, s):
    """Prints the enable prompt and waits until serve is enabled: by an edit of the scenario
    file or after "freischalten_nach" seconds. Waits until killed otherwise."""
    beginn = time.monotonic()
    with Wartend(wurzel):
        sys.stdout.write(
            "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         %s%s\n"
            % (LOGIN_LINK, s["knoten_id"])
        )
        sys.stdout.flush()
        while True:
            time.sleep(WARTE_TAKT)
            try:
                jetzt = lade_szenario(wurzel)
            except Abbruch:
                continue
            if jetzt.get("serve_freigeschaltet"):
                return jetzt
            nach = jetzt.get("freischalten_nach")
            if isinstance(nach, (int, float)) and not isinstance(nach, bool):
                if time.monotonic() - beginn >= nach:
                    speichere_szenario(
                        wurzel, {"serve_freigeschaltet": True, "zertifikate": True}
                    )
                    return lade_szenario(wurzel)


def serve_ein(wurzel, s, port, ziel):
    lade_serve(wurzel)  # an unreadable stored configuration fails before anything else
    if s["zustand"] != "Running":
        raise Abbruch(1, "Tailscale is not running (state %s)." % s["zustand"])
    if not kurzname(s):
        raise Abbruch(1, "error: this machine has no MagicDNS name; enable MagicDNS first")
    if not s["serve_freigeschaltet"]:
        s = warte_auf_freischaltung(wurzel, s)
    name = kurzname(s)
    # The simulated Mac's stand-in for the tailnet: the address answers on the loopback address.
    # The forwarder starts first, so a recorded forwarding always has one.
    hinweise = weiterleitung_starten(wurzel, port, name)
    konfiguration = lade_serve(wurzel)
    tcp = konfiguration.get("TCP") if isinstance(konfiguration.get("TCP"), dict) else {}
    tcp[port] = {"HTTPS": True}
    konfiguration["TCP"] = tcp
    web = konfiguration.get("Web") if isinstance(konfiguration.get("Web"), dict) else {}
    web["%s:%s" % (name, port)] = {"Handlers": {"/": {"Proxy": ziel}}}
    konfiguration["Web"] = web
    speichere_serve(wurzel, konfiguration)
    adresse = "https://" + name + ("" if port == "443" else ":" + port) + "/"
    sys.stdout.write(
        "Available within your tailnet:\n\n%s\n|-- proxy %s\n\n"
        "Serve started and running in the background.\n"
        "To disable the proxy, run: tailscale serve --https=%s off\n" % (adresse, ziel, port)
    )
    sys.stdout.flush()
    for hinweis in hinweise:
        sys.stderr.write("tailscale stand-in: %s\n" % hinweis)
    return 0


def befehl_serve(wurzel, s, argumente):
    if argumente and argumente[0] == "status":
        if s["serve_status_fehlschlag"]:
            raise Abbruch(1, "error: could not read the serve config")
        if "--json" in argumente[1:]:
            if s["serve_status_roh"] is not None:
                sys.stdout.write(str(s["serve_status_roh"]))
                return 0
            pfad = os.path.join(ordner(wurzel), "serve.json")
            try:
                with open(pfad, "r", encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            sys.stdout.write(text if text.strip() else "{}\n")
            return 0
        sys.stdout.write(serve_text(lade_serve(wurzel)))
        return 0
    if argumente and argumente[0] == "reset":
        speichere_serve(wurzel, {})
        alle_weiterleitungen_beenden(wurzel)
        return 0
    port, ziel, hintergrund = serve_argumente(argumente)
    if s["serve_fehlschlag"]:
        raise Abbruch(1, s["serve_fehlertext"] or "")
    if ziel == "off":
        return serve_aus(wurzel, port)
    if not hintergrund:
        raise Abbruch(2, "error: this stand-in serves only in the background (--bg)")
    return serve_ein(wurzel, s, port, ziel)


# ---------------------------------------------------------------- certificates


OPENSSL_KONFIGURATION = """[req]
distinguished_name = dn
[dn]
[stelle]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[unfertig]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:certificate-not-ready.invalid
"""

MASCHINE_KONFIGURATION = """[maschine]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:%s
"""


def tls_ordner(wurzel):
    return os.path.join(wurzel, "var", "sim", "tls")


def system_zertifikate(wurzel):
    """The simulated Mac's system CA bundle (the path macOS keeps it at, below the root)."""
    return os.path.join(wurzel, "etc", "ssl", "cert.pem")


def openssl_programm(wurzel):
    """The host's openssl as neu recorded it in var/sim/host.json; None when there is none."""
    try:
        with open(os.path.join(wurzel, "var", "sim", "host.json"), "r", encoding="utf-8") as f:
            wert = json.load(f).get("openssl")
    except (OSError, ValueError, AttributeError):
        return None
    return wert if isinstance(wert, str) and os.access(wert, os.X_OK) else None


def openssl(programm, ordner, *argumente):
    """Runs openssl in ordner; OSError with its message when it fails."""
    import subprocess

    try:
        lauf = subprocess.run(
            [programm] + list(argumente),
            cwd=ordner,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env={"OPENSSL_CONF": os.path.join(ordner, "openssl.cnf")},
            timeout=OPENSSL_FRIST,
        )
    except subprocess.TimeoutExpired:
        raise OSError("openssl %s did not finish within %d s" % (argumente[0], OPENSSL_FRIST))
    if lauf.returncode != 0:
        text = lauf.stderr.decode("utf-8", "replace").strip().splitlines()
        raise OSError(
            "openssl %s failed (exit %d): %s"
            % (argumente[0], lauf.returncode, text[-1] if text else "no message")
        )


def zertifizierungsstelle_anlegen(wurzel, programm):
    """Makes the simulated Mac's certificate authority, the machine key and the certificate
    shown while a machine certificate is not ready (var/sim/tls/), and puts the authority's
    certificate into the system CA bundle. OSError when openssl fails."""
    import secrets

    ordner = tls_ordner(wurzel)
    os.makedirs(os.path.join(ordner, "namen"), exist_ok=True)
    os.chmod(ordner, 0o700)
    with open(os.path.join(ordner, "openssl.cnf"), "w", encoding="utf-8") as f:
        f.write(OPENSSL_KONFIGURATION)
    for schluessel in ("stelle.key", "schluessel.pem"):
        openssl(programm, ordner, "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                "-out", schluessel)
        os.chmod(os.path.join(ordner, schluessel), 0o600)
    openssl(programm, ordner, "req", "-new", "-x509", "-config", "openssl.cnf",
            "-extensions", "stelle", "-key", "stelle.key", "-sha256",
            "-days", str(STELLE_TAGE), "-set_serial", "0x" + secrets.token_hex(8),
            "-subj", "/O=Tovan-Dienst simulator/CN=Simulated Mac root CA", "-out", "stelle.pem")
    openssl(programm, ordner, "req", "-new", "-x509", "-config", "openssl.cnf",
            "-extensions", "unfertig", "-key", "schluessel.pem", "-sha256",
            "-days", str(STELLE_TAGE), "-set_serial", "0x" + secrets.token_hex(8),
            "-subj", "/CN=certificate not ready", "-out", "unfertig.pem")
    bundle = system_zertifikate(wurzel)
    os.makedirs(os.path.dirname(bundle), exist_ok=True)
    with open(os.path.join(ordner, "stelle.pem"), "rb") as f:
        schreibe_atomar_bytes(bundle, f.read())
    os.chmod(bundle, 0o644)


def schreibe_atomar_bytes(pfad, daten):
    tmp = "%s.%d.tmp" % (pfad, os.getpid())
    with open(tmp, "wb") as f:
        f.write(daten)
    os.replace(tmp, pfad)


def zertifikatsname(name):
    """True when a certificate can be made for the DNS name."""
    return (
        len(name) <= NAME_GRENZE
        and re.fullmatch(r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
                         r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*", name) is not None
    )


def maschinenzertifikat(wurzel, name):
    """The path of the certificate for the MagicDNS name, signed by the simulated authority
    (made on first use, then kept); OSError when it cannot be made."""
    import secrets

    if not zertifikatsname(name):
        raise OSError("no certificate can be made for the name %r" % name)
    ordner = tls_ordner(wurzel)
    ziel = os.path.join(ordner, "namen", name + ".pem")
    if os.path.exists(ziel):
        return ziel
    programm = openssl_programm(wurzel)
    if programm is None:
        raise OSError("no openssl recorded in var/sim/host.json")
    marke = "%d.%s" % (os.getpid(), secrets.token_hex(4))
    konfiguration = os.path.join(ordner, "namen", marke + ".cnf")
    antrag = os.path.join(ordner, "namen", marke + ".csr")
    neu = os.path.join(ordner, "namen", marke + ".pem")
    try:
        with open(konfiguration, "w", encoding="utf-8") as f:
            f.write(MASCHINE_KONFIGURATION % name)
        openssl(programm, ordner, "req", "-new", "-config", "openssl.cnf",
                "-key", "schluessel.pem", "-subj", "/CN=Simulated Mac", "-out", antrag)
        openssl(programm, ordner, "x509", "-req", "-in", antrag, "-CA", "stelle.pem",
                "-CAkey", "stelle.key", "-set_serial", "0x" + secrets.token_hex(8), "-sha256",
                "-days", str(ZERTIFIKAT_TAGE), "-extfile", konfiguration,
                "-extensions", "maschine", "-out", neu)
        os.replace(neu, ziel)
    finally:
        for rest in (konfiguration, antrag, neu):
            try:
                os.unlink(rest)
            except OSError:
                pass
    return ziel


def zertifikat_bereit(s, seit):
    """Whether the machine certificate is ready seit seconds after the forwarding was turned
    on: only with certificates enabled, and after "zertifikat_bereit_nach" seconds (null:
    never)."""
    if not s.get("zertifikate"):
        return False
    nach = s.get("zertifikat_bereit_nach")
    if isinstance(nach, bool) or not isinstance(nach, (int, float)):
        return False
    return seit >= nach


# ---------------------------------------------------------------- the HTTPS forwarder


def weiterleitungs_ordner(wurzel):
    return os.path.join(ordner(wurzel), "weiterleitungen")


def weiterleitungs_eintrag(wurzel, port):
    return os.path.join(weiterleitungs_ordner(wurzel), port + ".json")


def gesperrt(pfad):
    """True when some process holds an flock on the file at pfad."""
    try:
        fd = os.open(pfad, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except OSError:
        return True
    finally:
        os.close(fd)


class PortSperre:
    """Serialises starting and stopping the forwarder of one port."""

    def __init__(self, wurzel, port):
        self.pfad = os.path.join(weiterleitungs_ordner(wurzel), port + ".lock")
        self.fd = None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.pfad), exist_ok=True)
        self.fd = os.open(self.pfad, os.O_CREAT | os.O_RDWR, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *args):
        os.close(self.fd)


def warte_bis(bedingung, frist, takt=0.02):
    ende = time.monotonic() + frist
    while not bedingung():
        if time.monotonic() >= ende:
            return bool(bedingung())
        time.sleep(takt)
    return True


def weiterleitung_beenden(wurzel, port):
    """Ends the port's forwarder, if one runs (SIGTERM, SIGKILL after STOPP_GNADE seconds), and
    removes its record. The caller holds the port's lock."""
    pid = lese_eintrag(wurzel, port).get("pid")
    try:
        os.unlink(weiterleitungs_eintrag(wurzel, port))
    except OSError:
        pass
    if not isinstance(pid, int) or pid < 2:
        return
    # The registration's lock is held by the forwarder itself, so a pid whose lock is free is
    # never signalled (it may name another process by now).
    marke = os.path.join(wurzel, "var", "sim", "wartend", str(pid))
    for sig, frist in ((signal.SIGTERM, STOPP_GNADE), (signal.SIGKILL, STOPP_GNADE)):
        if not gesperrt(marke):
            return
        try:
            os.kill(pid, sig)
        except OSError:
            return
        if warte_bis(lambda: not gesperrt(marke), frist):
            return


def alle_weiterleitungen_beenden(wurzel):
    try:
        namen = os.listdir(weiterleitungs_ordner(wurzel))
    except OSError:
        return
    for name in namen:
        if name.endswith(".json"):
            port = name[: -len(".json")]
            with PortSperre(wurzel, port):
                weiterleitung_beenden(wurzel, port)


def lese_eintrag(wurzel, port):
    """The port's forwarder record (pid, name; or the failure of its start), or {}."""
    try:
        with open(weiterleitungs_eintrag(wurzel, port), "r", encoding="utf-8") as f:
            wert = json.load(f)
    except (OSError, ValueError):
        return {}
    return wert if isinstance(wert, dict) else {}


def weiterleitung_lebt(wurzel, port):
    """True when the port's recorded forwarder is running."""
    eintrag = lese_eintrag(wurzel, port)
    pid = eintrag.get("pid")
    return isinstance(pid, int) and gesperrt(os.path.join(wurzel, "var", "sim", "wartend", str(pid)))


def weiterleitung_starten(wurzel, port, name, nur_wenn_fehlt=False):
    """Replaces the port's forwarder by a new one for the MagicDNS name; returns notes for the
    user (empty when the address answers as it should). With nur_wenn_fehlt only when none is
    running and no start for this name has failed before (the failure is recorded)."""
    with PortSperre(wurzel, port):
        if nur_wenn_fehlt:
            eintrag = lese_eintrag(wurzel, port)
            if weiterleitung_lebt(wurzel, port) or (
                eintrag.get("fehler") and eintrag.get("name") == name
            ):
                return []
        weiterleitung_beenden(wurzel, port)
        hinweise, laeuft = weiterleitung_ausfuehren(wurzel, port, name)
        if not laeuft:
            eintrag = weiterleitungs_eintrag(wurzel, port)
            try:
                schreibe_atomar(eintrag, json.dumps(
                    {"pid": None, "name": name, "port": port, "fehler": hinweise}) + "\n")
            except OSError:
                pass
    return hinweise


def weiterleitung_ausfuehren(wurzel, port, name):
    """Starts the forwarder process and waits until it listens: (notes, whether it runs)."""
    import select
    import subprocess

    lesen, schreiben = os.pipe()
    try:
        with open(os.path.join(weiterleitungs_ordner(wurzel), port + ".log"), "ab") as log:
            subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "_weiterleitung", wurzel, port,
                 name, str(schreiben)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=log,
                pass_fds=[schreiben],
                start_new_session=True,
                cwd="/",
                env={},
            )
    except OSError as e:
        os.close(lesen)
        os.close(schreiben)
        return ["cannot start the HTTPS forwarder: %s" % e], False
    os.close(schreiben)
    antwort = b""
    ende = time.monotonic() + BEREIT_FRIST
    try:
        while True:
            rest = ende - time.monotonic()
            if rest <= 0 or not select.select([lesen], [], [], rest)[0]:
                return ["the HTTPS forwarder did not report within %g s" % BEREIT_FRIST], False
            stueck = os.read(lesen, 4096)
            if not stueck:
                break
            antwort += stueck
    finally:
        os.close(lesen)
    zeilen = antwort.decode("utf-8", "replace").splitlines()
    if not zeilen or zeilen[0] != "ok":
        return zeilen or ["the HTTPS forwarder ended without a word"], False
    return zeilen[1:], True


def weiterleitungen_sichern(wurzel):
    """Starts a forwarder for every HTTPS site of the stored configuration for this machine's
    name whose port has none running, as the client's service serves its configuration for as
    long as it runs: after simulator/stopp, after a serve call that was killed, or for a
    configuration a test wrote. Quiet; a port whose start failed is left alone."""
    s = lade_szenario(wurzel)
    if s["zustand"] != "Running" or not kurzname(s):
        return
    web = lade_serve(wurzel).get("Web")
    if not isinstance(web, dict):
        return
    for schluessel in sorted(web):
        wirt, _, port = schluessel.rpartition(":")
        if wirt == kurzname(s) and re.fullmatch(r"[1-9][0-9]{0,4}", port) and int(port) <= 65535:
            if not weiterleitung_lebt(wurzel, port):
                weiterleitung_starten(wurzel, port, wirt, nur_wenn_fehlt=True)


def proxy_ziel(wurzel, name, port):
    """(host, port) of the forwarding's target in serve.json, or None when the port's site for
    the name has no "/" proxy to an http:// address."""
    import urllib.parse

    try:
        konfiguration = lade_serve(wurzel)
    except Abbruch:
        return None
    web = konfiguration.get("Web")
    seite = web.get("%s:%s" % (name, port)) if isinstance(web, dict) else None
    handler = seite.get("Handlers") if isinstance(seite, dict) else None
    wurzelpfad = handler.get("/") if isinstance(handler, dict) else None
    ziel = wurzelpfad.get("Proxy") if isinstance(wurzelpfad, dict) else None
    if not isinstance(ziel, str):
        return None
    try:
        teile = urllib.parse.urlsplit(ziel)
        if teile.scheme.lower() != "http" or not teile.hostname:
            return None
        return teile.hostname, teile.port or 80
    except ValueError:
        return None


class Weiterleitung:
    """The forwarder of one HTTPS port: TLS on the loopback address, passed on to the target."""

    def __init__(self, wurzel, port, name):
        self.wurzel = wurzel
        self.port = port
        self.name = name
        self.beginn = time.monotonic()
        self.hinweise = []
        ordner_tls = tls_ordner(wurzel)
        schluessel = os.path.join(ordner_tls, "schluessel.pem")
        self.unfertig = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.unfertig.load_cert_chain(os.path.join(ordner_tls, "unfertig.pem"), schluessel)
        self.gueltig = None
        try:
            self.gueltig = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.gueltig.load_cert_chain(maschinenzertifikat(wurzel, name), schluessel)
        except OSError as e:
            self.gueltig = None
            self.hinweise.append(
                "no valid certificate for %s (%s); the HTTPS address never verifies" % (name, e)
            )
        self.lauscher = []

    def lauschen(self):
        """Listens on 127.0.0.1 (required) and ::1 (when the host has it) at the port."""
        for familie, adresse in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            try:
                s = socket.socket(familie, socket.SOCK_STREAM)
            except OSError:
                continue
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((adresse, int(self.port)))
                s.listen(64)
            except OSError as e:
                s.close()
                if familie == socket.AF_INET:
                    raise OSError(
                        "cannot listen on 127.0.0.1:%s (%s); the HTTPS address does not answer"
                        % (self.port, e.strerror or e)
                    )
                continue
            self.lauscher.append(s)

    def verbindung(self, roh):
        ziel = None
        tls = None
        try:
            roh.settimeout(HANDSCHLAG_FRIST)
            try:
                s = lade_szenario(self.wurzel)
            except Abbruch:
                return
            # A client that is not connected, or a port no longer forwarded, answers nothing.
            if s.get("zustand") != "Running":
                return
            adresse = proxy_ziel(self.wurzel, self.name, self.port)
            if adresse is None:
                return
            bereit = self.gueltig is not None and zertifikat_bereit(
                s, time.monotonic() - self.beginn
            )
            tls = (self.gueltig if bereit else self.unfertig).wrap_socket(roh, server_side=True)
            try:
                ziel = socket.create_connection(adresse, timeout=HANDSCHLAG_FRIST)
            except OSError:
                self.fehlerseite(tls)
                return
            tls.settimeout(RUHE_FRIST)
            ziel.settimeout(RUHE_FRIST)
            self.pumpen(tls, ziel)
            tls.settimeout(SCHLUSS_FRIST)
            tls.unwrap()
        except (OSError, ValueError):  # ssl.SSLError is an OSError
            pass
        finally:
            for offen in (ziel, tls, roh):
                if offen is not None:
                    try:
                        offen.close()
                    except OSError:
                        pass

    def fehlerseite(self, tls):
        """Reads the request's head and answers 502, as the client does when the target is
        not reachable."""
        gelesen = b""
        while b"\r\n\r\n" not in gelesen and len(gelesen) < PUFFER:
            stueck = tls.recv(PUFFER)
            if not stueck:
                return
            gelesen += stueck
        text = b"Bad Gateway: the forwarding's target does not answer\n"
        tls.sendall(
            b"HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(text), text)
        )
        tls.settimeout(SCHLUSS_FRIST)
        tls.unwrap()

    def pumpen(self, tls, ziel):
        """Passes bytes both ways until one side ends or both stay silent for RUHE_FRIST."""
        while True:
            if tls.pending():
                lesbar = [tls]
            else:
                lesbar = select.select([tls, ziel], [], [], RUHE_FRIST)[0]
            if not lesbar:
                return
            for quelle in lesbar:
                daten = quelle.recv(PUFFER)
                if not daten:
                    return
                (ziel if quelle is tls else tls).sendall(daten)

    def laufen(self, eintrag):
        """Accepts connections until the record no longer names this process."""
        while True:
            try:
                with open(eintrag, "r", encoding="utf-8") as f:
                    if json.load(f).get("pid") != os.getpid():
                        return
            except (OSError, ValueError, AttributeError):
                return
            bereit = select.select(self.lauscher, [], [], WACHE_TAKT)[0]
            for lauscher in bereit:
                try:
                    roh, _ = lauscher.accept()
                except OSError:
                    continue
                threading.Thread(target=self.verbindung, args=(roh,), daemon=True).start()


def weiterleitung_hauptteil(wurzel, port, name, bereit_fd):
    """The forwarder process: reports "ok" and notes, or its failure, on bereit_fd."""
    global select, socket, ssl, threading  # for Weiterleitung, in this process only
    import select
    import socket
    import ssl
    import threading

    def melden(zeilen):
        try:
            os.write(bereit_fd, ("\n".join(zeilen) + "\n").encode("utf-8"))
            os.close(bereit_fd)
        except OSError:
            pass

    with Wartend(wurzel):
        try:
            weiterleitung = Weiterleitung(wurzel, port, name)
            weiterleitung.lauschen()
            eintrag = weiterleitungs_eintrag(wurzel, port)
            tmp = "%s.%d.tmp" % (eintrag, os.getpid())
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump({"pid": os.getpid(), "name": name, "port": port}, f)
            os.replace(tmp, eintrag)
        except OSError as e:
            melden([str(e)])
            return 1
        melden(["ok"] + weiterleitung.hinweise)
        try:
            weiterleitung.laufen(eintrag)
        finally:
            # The port is free again before the registration's lock goes: whoever waited for
            # this forwarder's end can listen on it at once.
            for lauscher in weiterleitung.lauscher:
                lauscher.close()
    return 0


# ---------------------------------------------------------------- other commands


def befehl_version(wurzel, s, argumente):
    nummer = [t for t in s["version"].split("-") if t]
    print(nummer[0] if nummer else s["version"])
    print("  tailscale commit: %s" % (s["version"].rsplit("-g", 1)[-1]))
    print("  go version: go1.23.1")
    return 0


def befehl_up(wurzel, s, argumente):
    speichere_szenario(wurzel, {"zustand": "Running"})
    return 0


def befehl_down(wurzel, s, argumente):
    speichere_szenario(wurzel, {"zustand": "Stopped"})
    return 0


def befehl_ip(wurzel, s, argumente):
    if s["zustand"] != "Running":
        raise Abbruch(1, "Tailscale is stopped.")
    for ip in s["ips"]:
        if "-4" in argumente and ":" in ip or "-6" in argumente and ":" not in ip:
            continue
        print(ip)
    return 0


BEFEHLE = {
    "status": befehl_status,
    "serve": befehl_serve,
    "version": befehl_version,
    "up": befehl_up,
    "down": befehl_down,
    "ip": befehl_ip,
}

VERWENDUNG = """USAGE
  tailscale [flags] <subcommand> [command flags]

Subcommands of this stand-in: status [--json], serve status [--json],
serve --bg --yes --https=PORT TARGET, serve --yes --https=PORT off, serve reset,
version, up, down, ip"""


def main(argv):
    if len(argv) == 6 and argv[1] == "_weiterleitung":
        return weiterleitung_hauptteil(argv[2], argv[3], argv[4], int(argv[5]))
    wurzel = WURZEL
    if not wurzel:
        sys.stderr.write("tailscale stand-in: this copy was not prepared by simulator/neu\n")
        return 1
    protokolliere(wurzel, argv[1:])
    try:
        s = lade_szenario(wurzel)
        verzoegerung = s.get("verzoegerung")
        if isinstance(verzoegerung, (int, float)) and verzoegerung > 0:
            time.sleep(verzoegerung)
        if s["haengt"]:
            ewig_warten(wurzel)
        if s["version"] != s["dienst_version"]:
            sys.stderr.write(
                'Warning: client version "%s" != tailscaled server version "%s"\n'
                % (s["version"], s["dienst_version"])
            )
        if s["stumm"]:
            raise Abbruch(
                1, "failed to connect to local Tailscale service; is Tailscale running?"
            )
        if len(argv) < 2 or argv[1] not in BEFEHLE:
            if len(argv) >= 2 and argv[1] not in ("-h", "--help", "help"):
                raise Abbruch(1, "unknown subcommand: %s" % argv[1])
            sys.stderr.write(VERWENDUNG + "\n")
            return 0 if len(argv) >= 2 else 2
        code = BEFEHLE[argv[1]](wurzel, s, argv[2:])
        try:
            weiterleitungen_sichern(wurzel)
        except (Abbruch, OSError):
            pass
        return code
    except Abbruch as a:
        sys.stdout.flush()
        if a.text:
            sys.stderr.write(a.text + "\n")
        return a.code
    except OSError as e:
        sys.stderr.write("tailscale stand-in: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
