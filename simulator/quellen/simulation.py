"""Shared work of the simulator's own commands (neu, stopp, python-attrappe, szenario).

These run on the host; the stand-ins they install run inside the simulated Mac.
"""

import json
import os
import plistlib
import re
import shutil
import signal
import subprocess
import sys

QUELLEN = os.path.dirname(os.path.abspath(__file__))
if QUELLEN not in sys.path:
    sys.path.insert(0, QUELLEN)

import launchctl  # noqa: E402
import tailscale  # noqa: E402

BENUTZER = launchctl.BENUTZER
MACOS_VERSION = "14.5"
MACOS_BUILD = "23F79"
WERKZEUGE = ("tailscale", "tailscale-app", "tmux", "claude", "python", "entwicklerwerkzeuge")
SHEBANG_GRENZE = 200  # longest interpreter path written into a first line (kernels cut at 255)
STOPP_GNADE = 1.0  # seconds stopp gives a program between SIGTERM and SIGKILL
TMUX_FRIST = 5.0  # seconds stopp waits for "tmux kill-server"


class Fehler(Exception):
    """A failure of a simulator command, with a message for the user."""

    code = 2  # the command's exit status: a usage error


class WirtFehler(Fehler):
    """The host lacks something the simulator needs."""

    code = 1


def wirts_python():
    """Absolute path of the interpreter running this command; Fehler when it cannot be written
    into a first line."""
    pfad = sys.executable
    if not pfad or not os.path.isabs(pfad) or not os.access(pfad, os.X_OK):
        raise Fehler("cannot tell the path of the host's python3 (sys.executable is %r)" % pfad)
    if re.search(r"\s", pfad) or len(pfad) > SHEBANG_GRENZE:
        raise Fehler("the host's python3 path %r cannot be used in a #! line" % pfad)
    return pfad


def host_daten(wurzel):
    """What neu recorded about the host (var/sim/host.json), or an empty dictionary."""
    wert = launchctl.lese_json(os.path.join(wurzel, "var", "sim", "host.json"))
    return wert if isinstance(wert, dict) else {}


def installiere(quelle, ziel, python, werte=None):
    """Copies a stand-in source to ziel (executable, written atomically) with its first line
    naming python and each placeholder line "NAME = None  # ..." set to the given value."""
    with open(os.path.join(QUELLEN, quelle), "r", encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("#!"):
        raise Fehler("%s does not start with a #! line" % quelle)
    text = "#!" + python + text[text.index("\n"):]
    for name, wert in (werte or {}).items():
        muster = re.compile(r"^%s = None(?:  #.*)?$" % re.escape(name), re.M)
        text, anzahl = muster.subn(lambda _m: "%s = %r" % (name, wert), text)
        if anzahl != 1:
            raise Fehler("%s has no single placeholder line for %s" % (quelle, name))
    os.makedirs(os.path.dirname(ziel), exist_ok=True)
    tmp = ziel + ".neu"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o755)
    os.replace(tmp, ziel)


def relativer_pfad(pfad):
    """A path below the root given as "usr/local/bin/python3" or "/usr/local/bin/python3";
    Fehler when it would leave the root."""
    rest = os.path.normpath(pfad.lstrip("/"))
    if not rest or rest == "." or rest == ".." or rest.startswith("../") or os.path.isabs(rest):
        raise Fehler("%r is not a file path below the root" % pfad)
    return rest


def attrappe_legen(wurzel, pfad, version):
    """Writes an interpreter stand-in that prints version at wurzel/pfad."""
    python = host_daten(wurzel).get("python") or wirts_python()
    ziel = os.path.join(wurzel, relativer_pfad(pfad))
    if os.path.isdir(ziel) and not os.path.islink(ziel):
        raise Fehler("%s is a folder" % ziel)
    installiere("python_attrappe.py", ziel, python, {"WURZEL": wurzel, "VERSION": version})
    return ziel


def szenario_setzen(wurzel, name, aenderungen):
    """Rewrites the VPN client's scenario file with a named scenario and single changes."""
    try:
        werte = tailscale.szenario_werte(name)
    except KeyError:
        raise Fehler(
            "unknown scenario %r; known: %s" % (name, ", ".join(sorted(tailscale.SZENARIEN)))
        )
    for schluessel, wert in aenderungen.items():
        if schluessel not in tailscale.GRUNDWERTE:
            raise Fehler(
                "unknown scenario key %r; known: %s"
                % (schluessel, ", ".join(sorted(tailscale.GRUNDWERTE)))
            )
        werte[schluessel] = wert
    ordner = tailscale.ordner(wurzel)
    os.makedirs(ordner, exist_ok=True)
    tailscale.schreibe_atomar(
        os.path.join(ordner, "szenario.json"), json.dumps(werte, indent=2, sort_keys=True) + "\n"
    )


def zuweisung(text):
    """KEY=VALUE with VALUE read as JSON when it is JSON, else as text."""
    if "=" not in text:
        raise Fehler("%r is not KEY=VALUE" % text)
    schluessel, wert = text.split("=", 1)
    try:
        return schluessel, json.loads(wert)
    except ValueError:
        return schluessel, wert


def neuer_mac(wurzel, szenario="verbunden", ohne=(), macos=MACOS_VERSION, gnadenfrist=None):
    """Builds a simulated Mac in the empty folder wurzel; returns the shell variables to use
    it. Fehler for unusable arguments."""
    python = wirts_python()
    if ":" in wurzel:
        raise Fehler("the root %r contains ':', which cannot stand in PATH" % wurzel)
    for werkzeug in ohne:
        if werkzeug not in WERKZEUGE:
            raise Fehler("unknown tool %r for --ohne; known: %s" % (werkzeug, ", ".join(WERKZEUGE)))
    if szenario not in tailscale.SZENARIEN:
        raise Fehler(
            "unknown scenario %r; known: %s" % (szenario, ", ".join(sorted(tailscale.SZENARIEN)))
        )
    if not re.fullmatch(r"\d+(\.\d+){0,2}", macos):
        raise Fehler("%r is not a macOS version such as 14.5" % macos)
    openssl = shutil.which("openssl")
    if not openssl:
        raise WirtFehler("openssl is not installed on this machine (scripts/deps installs it)")

    def p(*teile):
        return os.path.join(wurzel, *teile)

    heim = p("Users", BENUTZER)
    for ordner in (
        p("bin"),
        p("usr", "bin"),
        p("usr", "sbin"),
        p("usr", "local", "bin"),
        p("sbin"),
        p("opt", "homebrew", "bin"),
        p("Applications"),
        p("System", "Library", "CoreServices"),
        p("tmp"),
        p("var", "sim", "launchd"),
        p("var", "sim", "tailscale"),
        p("var", "sim", "wartend"),
        launchctl.temp_ordner(wurzel),
        os.path.join(heim, "Library", "LaunchAgents"),
        os.path.join(heim, "Library", "Application Support"),
        os.path.join(heim, ".local", "bin"),
    ):
        os.makedirs(ordner, exist_ok=True)
    os.chmod(p("tmp"), 0o700)
    os.chmod(launchctl.temp_ordner(wurzel), 0o700)

    tmux = shutil.which("tmux")
    with open(p("var", "sim", "host.json"), "w", encoding="utf-8") as f:
        json.dump({"python": python, "tmux": tmux, "openssl": openssl}, f, indent=2)
        f.write("\n")
    tailscale.zertifizierungsstelle_anlegen(wurzel, openssl)
    einstellungen = {"gnadenfrist": launchctl.STANDARD_GNADENFRIST if gnadenfrist is None else gnadenfrist}
    with open(p("var", "sim", "einstellungen.json"), "w", encoding="utf-8") as f:
        json.dump(einstellungen, f, indent=2)
        f.write("\n")

    wurzelwert = {"WURZEL": wurzel}
    installiere("launchctl.py", p("bin", "launchctl"), python, wurzelwert)
    installiere("xcode_select.py", p("usr", "bin", "xcode-select"), python, wurzelwert)
    installiere("open.py", p("usr", "bin", "open"), python, wurzelwert)
    if "entwicklerwerkzeuge" not in ohne:
        os.makedirs(p("Library", "Developer", "CommandLineTools", "usr", "bin"))
    if "tailscale" not in ohne and "tailscale-app" in ohne:
        # The client installed without its app: only the program on PATH.
        installiere("tailscale.py", p("usr", "local", "bin", "tailscale"), python, wurzelwert)
    elif "tailscale" not in ohne:
        programm = p("Applications", "Tailscale.app", "Contents", "MacOS", "Tailscale")
        installiere("tailscale.py", programm, python, wurzelwert)
        os.symlink(
            os.path.join("..", "..", "..", "Applications", "Tailscale.app", "Contents", "MacOS",
                         "Tailscale"),
            p("usr", "local", "bin", "tailscale"),
        )
    szenario_setzen(wurzel, szenario, {})
    if "python" not in ohne:
        for ziel in (p("usr", "bin", "python3"), p("opt", "homebrew", "bin", "python3")):
            installiere("weiterleitung.py", ziel, python, {"ZIEL": python})
    if "tmux" not in ohne:
        ziel = p("opt", "homebrew", "bin", "tmux")
        if tmux:
            installiere(
                "weiterleitung.py", ziel, python, {"ZIEL": tmux, "UMGEBUNG": {"TMUX_TMPDIR": p("tmp")}}
            )
        else:
            installiere("tmux_ersatz.py", ziel, python)
    if "claude" not in ohne:
        installiere("claude.py", os.path.join(heim, ".local", "bin", "claude"), python)

    with open(p("System", "Library", "CoreServices", "SystemVersion.plist"), "wb") as f:
        plistlib.dump(
            {
                "ProductBuildVersion": MACOS_BUILD,
                "ProductCopyright": "1983-2024 Apple Inc.",
                "ProductName": "macOS",
                "ProductUserVisibleVersion": macos,
                "ProductVersion": macos,
            },
            f,
            fmt=plistlib.FMT_XML,
        )

    pfad = ":".join(
        [
            p("opt", "homebrew", "bin"),
            p("usr", "local", "bin"),
            p("usr", "bin"),
            p("bin"),
            p("usr", "sbin"),
            p("sbin"),
            os.path.join(heim, ".local", "bin"),
        ]
    )
    return [("TOVAN_DIENST_WURZEL", wurzel), ("HOME", heim), ("PATH", pfad)]


def shell_wort(text):
    """text in single quotes for a POSIX shell."""
    return "'" + text.replace("'", "'\\''") + "'"


# ---------------------------------------------------------------- stopping


def stoppe_wartende(wurzel):
    """Ends every waiting stand-in registered in var/sim/wartend (SIGTERM, then SIGKILL)."""
    ordner = os.path.join(wurzel, "var", "sim", "wartend")
    try:
        namen = [n for n in os.listdir(ordner) if n.isdigit()]
    except OSError:
        return
    lebende = []
    for name in namen:
        pfad = os.path.join(ordner, name)
        if launchctl.gesperrt(pfad):
            launchctl.signal_an(int(name), signal.SIGTERM)
            lebende.append(pfad)
        else:
            try:
                os.unlink(pfad)
            except OSError:
                pass
    if not lebende:
        return
    launchctl.warte_bis(lambda: not any(launchctl.gesperrt(x) for x in lebende), STOPP_GNADE)
    for pfad in lebende:
        if launchctl.gesperrt(pfad):
            launchctl.signal_an(int(os.path.basename(pfad)), signal.SIGKILL)
    launchctl.warte_bis(lambda: not any(launchctl.gesperrt(x) for x in lebende), 2.0)
    for pfad in lebende:
        try:
            os.unlink(pfad)
        except OSError:
            pass


def stoppe_tmux(wurzel):
    """Ends the tmux servers the root's tmux stand-in started (their sockets are in ROOT/tmp)."""
    tmux = host_daten(wurzel).get("tmux")
    if not tmux or not os.access(tmux, os.X_OK):
        return
    ordner = os.path.join(wurzel, "tmp")
    try:
        unterordner = [n for n in os.listdir(ordner) if n.startswith("tmux-")]
    except OSError:
        return
    for u in unterordner:
        try:
            sockets = os.listdir(os.path.join(ordner, u))
        except OSError:
            continue
        for s in sockets:
            try:
                subprocess.run(
                    [tmux, "-S", os.path.join(ordner, u, s), "kill-server"],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    timeout=TMUX_FRIST,
                )
            except (OSError, subprocess.SubprocessError):
                pass


def stoppe_alles(wurzel):
    """Stops everything the simulated Mac at wurzel started; quiet and idempotent."""
    if not os.path.isdir(wurzel):
        return
    for dienst in launchctl.alle_dienste(wurzel):
        try:
            launchctl.stoppe_dienst(dienst, STOPP_GNADE)
        except Exception:  # one broken service must not keep the others running
            pass
    stoppe_wartende(wurzel)
    stoppe_tmux(wurzel)
