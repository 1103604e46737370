#!/usr/bin/env python3
"""VPN client stand-in of the simulated Mac.

Its answers come from the scenario file WURZEL/var/sim/tailscale/szenario.json, read on every
call (missing keys take the values of the scenario "verbunden"); the serve configuration is kept
in WURZEL/var/sim/tailscale/serve.json. Every call is appended as a JSON line to
WURZEL/var/sim/tailscale/aufrufe.log. A call that waits (serve not enabled, a hanging client)
registers itself in WURZEL/var/sim/wartend/ so that simulator/stopp can end it.
"""

import fcntl
import json
import os
import re
import signal
import sys
import time

WURZEL = None  # neu: root folder of the simulated Mac

WARTE_TAKT = 0.2  # seconds between two looks at the scenario file while serve waits
LOGIN_LINK = "https://login.tailscale.com/f/serve?node="

GRUNDWERTE = {
    "zustand": "Running",
    "version": "1.76.1-t0123456789-gabcdef",
    "dienst_version": "1.76.1-t0123456789-gabcdef",
    "rechnername": "mac",
    "tailnet": "tester@example.com",
    "magicdns_suffix": "tailnet-name.ts.net",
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
    konfiguration = lade_serve(wurzel)
    name = kurzname(s)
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
        return 0
    port, ziel, hintergrund = serve_argumente(argumente)
    if s["serve_fehlschlag"]:
        raise Abbruch(1, s["serve_fehlertext"] or "")
    if ziel == "off":
        return serve_aus(wurzel, port)
    if not hintergrund:
        raise Abbruch(2, "error: this stand-in serves only in the background (--bg)")
    return serve_ein(wurzel, s, port, ziel)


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
        return BEFEHLE[argv[1]](wurzel, s, argv[2:])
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
