#!/usr/bin/env python3
"""launchd stand-in of the simulated Mac: loads, runs, restarts and removes per-user agents.

Every loaded service has a folder WURZEL/var/sim/launchd/<name>/ (name: the label, percent-encoded
so that it is one safe path component) holding
    dienst.json    what bootstrap read from the property list, plus a generation token
    zustand.json   written by the supervisor: state, pid, runs, last exit
    aufseher.json  the supervisor's pid
    aufseher.lock  held (flock) by the supervisor for as long as it lives
    auftrag.json   the grace time a stopping command asks for
    aufseher.log   the supervisor's own error output
and a lock file WURZEL/var/sim/launchd/<name>.lock that serialises commands on that label.

The supervisor is this same file started with the hidden command "_aufseher". It starts the
program with launchd's per-user variables (HOME, USER, LOGNAME, SHELL, TMPDIR, PATH) overlaid
by the property list's environment, restarts it when KeepAlive asks for it (at
most once per ThrottleInterval, counted from the last start), and exits, stopping its program,
when it receives SIGTERM or when its service folder disappears.
"""

import errno
import fcntl
import json
import os
import plistlib
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

WURZEL = None  # neu: root folder of the simulated Mac

STANDARD_GNADENFRIST = 5.0  # seconds between SIGTERM and SIGKILL when a program is stopped
STANDARD_DROSSEL = 10  # launchd's ThrottleInterval when the property list names none
BEREIT_FRIST = 10.0  # seconds bootstrap waits for its supervisor to report that it is up
SPERR_FRIST = 60.0  # seconds a command waits for the per-label lock
AUFSEHER_NACHFRIST = 3.0  # extra seconds a stopping supervisor gets beyond the grace time
TAKT = 0.05  # the supervisor's poll interval in seconds
EX_CONFIG = 78  # launchd's exit code for a program that could not be started
EX_USAGE = 64
NICHT_GEFUNDEN = 113  # launchctl's status for an unknown service
NAME_GRENZE = 200  # longest encoded label that is used as a folder name
BENUTZER = "tester"  # the simulated user's short name; the home folder is WURZEL/Users/<name>
STANDARD_PFAD = ("/usr/bin", "/bin", "/usr/sbin", "/sbin")  # launchd's PATH for agents
ANMELDE_SHELL = "/bin/zsh"  # the user's login shell as the user database names it

SIGNALNAMEN = {
    signal.SIGTERM: "Terminated",
    signal.SIGKILL: "Killed",
    signal.SIGINT: "Interrupt",
    signal.SIGHUP: "Hangup",
    signal.SIGABRT: "Abort trap",
    signal.SIGSEGV: "Segmentation fault",
    signal.SIGBUS: "Bus error",
    signal.SIGQUIT: "Quit",
    signal.SIGUSR1: "User defined signal 1",
    signal.SIGUSR2: "User defined signal 2",
}


class Abbruch(Exception):
    """A command ends with a message on standard error and an exit status."""

    def __init__(self, code, *zeilen):
        super().__init__("\n".join(zeilen))
        self.code = code
        self.zeilen = zeilen


# ---------------------------------------------------------------- files and folders


def launchd_ordner(wurzel):
    return os.path.join(wurzel, "var", "sim", "launchd")


def dienst_name(label):
    """The folder name for a label, or None when the label cannot be one."""
    if not isinstance(label, str) or not label or "\0" in label:
        return None
    name = urllib.parse.quote(label, safe="")
    if name.startswith("."):
        name = "%2E" + name[1:]
    if len(name) > NAME_GRENZE:
        return None
    return name


def lese_json(pfad):
    """The parsed content of a JSON file, or None when it is missing or unreadable."""
    try:
        with open(pfad, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def schreibe_json(pfad, wert):
    """Writes a JSON file atomically (temporary file and rename); raises OSError on failure."""
    tmp = "%s.%d.tmp" % (pfad, os.getpid())
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(wert, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, pfad)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def einstellung_gnadenfrist(wurzel):
    """The grace time: $TOVAN_SIM_GNADENFRIST, else var/sim/einstellungen.json, else 5 s."""
    roh = os.environ.get("TOVAN_SIM_GNADENFRIST")
    if roh is None:
        werte = lese_json(os.path.join(wurzel, "var", "sim", "einstellungen.json"))
        if isinstance(werte, dict):
            roh = werte.get("gnadenfrist")
    try:
        wert = float(roh)
        if wert >= 0:
            return wert
    except (TypeError, ValueError):
        pass
    return STANDARD_GNADENFRIST


def protokolliere(wurzel, argumente):
    """Appends the call as one JSON line to var/sim/launchctl.log; never fails."""
    try:
        pfad = os.path.join(wurzel, "var", "sim", "launchctl.log")
        zeile = (json.dumps(argumente, ensure_ascii=False) + "\n").encode("utf-8")
        fd = os.open(pfad, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, zeile)
        finally:
            os.close(fd)
    except OSError:
        pass


class Sperre:
    """The per-label lock; waits at most SPERR_FRIST seconds for it."""

    def __init__(self, wurzel, name):
        self.pfad = os.path.join(launchd_ordner(wurzel), name + ".lock")
        self.datei = None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.pfad), exist_ok=True)
        self.datei = open(self.pfad, "a")
        ende = time.monotonic() + SPERR_FRIST
        while True:
            try:
                fcntl.flock(self.datei.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                    raise
            if time.monotonic() > ende:
                self.datei.close()
                raise Abbruch(35, "launchctl: the service is busy (lock held too long)")
            time.sleep(0.02)

    def __exit__(self, *args):
        self.datei.close()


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


# ---------------------------------------------------------------- processes


def prozess_kennung(pid):
    """A text that tells this process apart from a later one with the same pid (its start
    time), or None when the process does not exist or is a zombie."""
    try:
        with open("/proc/%d/stat" % pid, "r") as f:
            felder = f.read().rsplit(")", 1)[1].split()
        if felder[0] == "Z":
            return None
        return felder[19]
    except FileNotFoundError:
        if os.path.isdir("/proc/self"):
            return None
    except (OSError, IndexError):
        return None
    for ps in ("/bin/ps", "/usr/bin/ps"):
        if os.path.exists(ps):
            try:
                lauf = subprocess.run(
                    [ps, "-o", "stat=,lstart=", "-p", str(pid)],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL,
                    timeout=5,
                    env={},
                )
            except (OSError, subprocess.SubprocessError):
                return None
            text = lauf.stdout.decode("utf-8", "replace").strip()
            if lauf.returncode != 0 or not text or text.startswith("Z"):
                return None
            return text.split(None, 1)[1] if " " in text else text
    return None


def lebt(pid, kennung):
    """True when pid names a live process that is still the one recorded with kennung."""
    if not isinstance(pid, int) or pid < 2:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    jetzt = prozess_kennung(pid)
    if jetzt is None:
        return False
    return kennung is None or jetzt == kennung


def signal_an(pid, sig, gruppe=False):
    try:
        if gruppe:
            os.killpg(pid, sig)
        else:
            os.kill(pid, sig)
    except OSError:
        pass


def warte_bis(bedingung, frist, takt=0.02):
    """Polls bedingung until it is true or frist seconds have passed; returns its last value."""
    ende = time.monotonic() + frist
    while True:
        if bedingung():
            return True
        if time.monotonic() >= ende:
            return bool(bedingung())
        time.sleep(takt)


# ---------------------------------------------------------------- targets and property lists


def domain_uid(text):
    """The user id of a "gui/UID" domain, or None."""
    m = re.fullmatch(r"gui/(\d{1,10})", text)
    return int(m.group(1)) if m else None


def ziel_teile(text):
    """(uid, label) of a "gui/UID/LABEL" service target, or None."""
    m = re.fullmatch(r"gui/(\d{1,10})/(.+)", text, re.S)
    return (int(m.group(1)), m.group(2)) if m else None


def lies_plist(pfad, fehlerwort):
    """The agent definition read from a property list; raises Abbruch like launchctl."""
    try:
        with open(pfad, "rb") as f:
            daten = f.read()
    except OSError as e:
        nummer = e.errno or errno.EIO
        raise Abbruch(nummer, "%s failed: %d: %s" % (fehlerwort, nummer, os.strerror(nummer)))
    try:
        wert = plistlib.loads(daten)
    except Exception:
        raise Abbruch(
            errno.EINVAL,
            "%s: Invalid property list" % pfad,
            "%s failed: %d: %s" % (fehlerwort, errno.EINVAL, os.strerror(errno.EINVAL)),
        )

    def ungueltig(grund):
        return Abbruch(
            errno.EINVAL,
            "%s: %s" % (pfad, grund),
            "%s failed: %d: %s" % (fehlerwort, errno.EINVAL, os.strerror(errno.EINVAL)),
        )

    if not isinstance(wert, dict):
        raise ungueltig("the property list is not a dictionary")
    label = wert.get("Label")
    if not isinstance(label, str) or dienst_name(label) is None:
        raise ungueltig("missing or unusable Label")
    argumente = wert.get("ProgramArguments")
    programm = wert.get("Program")
    if argumente is not None and (
        not isinstance(argumente, list) or not all(isinstance(a, str) for a in argumente)
    ):
        raise ungueltig("ProgramArguments is not a list of strings")
    if programm is not None and not isinstance(programm, str):
        raise ungueltig("Program is not a string")
    if not argumente and not programm:
        raise ungueltig("neither Program nor ProgramArguments")
    if not argumente:
        argumente = [programm]
    umgebung = wert.get("EnvironmentVariables", {})
    if not isinstance(umgebung, dict) or not all(
        isinstance(k, str) and isinstance(v, str) for k, v in umgebung.items()
    ):
        raise ungueltig("EnvironmentVariables is not a dictionary of strings")
    for schluessel in ("WorkingDirectory", "StandardOutPath", "StandardErrorPath"):
        if schluessel in wert and not isinstance(wert[schluessel], str):
            raise ungueltig("%s is not a string" % schluessel)
    am_leben = wert.get("KeepAlive", False)
    if not isinstance(am_leben, (bool, dict)):
        raise ungueltig("KeepAlive is neither a Boolean nor a dictionary")
    drossel = wert.get("ThrottleInterval", STANDARD_DROSSEL)
    if isinstance(drossel, bool) or not isinstance(drossel, (int, float)) or drossel < 0:
        raise ungueltig("ThrottleInterval is not a non-negative number")
    beim_laden = wert.get("RunAtLoad", False)
    if not isinstance(beim_laden, bool):
        raise ungueltig("RunAtLoad is not a Boolean")
    return {
        "label": label,
        "plist": os.path.abspath(pfad),
        "programm": programm or argumente[0],
        "argumente": argumente,
        "umgebung": umgebung,
        "arbeitsordner": wert.get("WorkingDirectory"),
        "stdout": wert.get("StandardOutPath"),
        "stderr": wert.get("StandardErrorPath"),
        "beim_laden": beim_laden,
        "am_leben": am_leben,
        "drossel": drossel,
        "prozessart": wert.get("ProcessType") if isinstance(wert.get("ProcessType"), str) else None,
    }


# ---------------------------------------------------------------- the user's session


def heim_ordner(wurzel):
    """The simulated user's home folder."""
    return os.path.join(wurzel, "Users", BENUTZER)


def temp_ordner(wurzel):
    """The simulated user's own temporary folder (a Mac keeps it below /var/folders)."""
    return os.path.join(wurzel, "var", "folders", "zz", BENUTZER, "T")


def grundumgebung(wurzel):
    """The variables launchd gives every per-user agent before its property list's own
    EnvironmentVariables (which win); fixed system paths lie below the root."""
    return {
        "HOME": heim_ordner(wurzel),
        "USER": BENUTZER,
        "LOGNAME": BENUTZER,
        "SHELL": wurzel + ANMELDE_SHELL,
        "TMPDIR": temp_ordner(wurzel) + "/",
        "PATH": ":".join(wurzel + teil for teil in STANDARD_PFAD),
    }


# ---------------------------------------------------------------- service state


class Dienst:
    """One service's folder below the root."""

    def __init__(self, wurzel, name):
        self.wurzel = wurzel
        self.name = name
        self.ordner = os.path.join(launchd_ordner(wurzel), name)

    def pfad(self, datei):
        return os.path.join(self.ordner, datei)

    def definition(self):
        return lese_json(self.pfad("dienst.json"))

    def zustand(self):
        """The supervisor's last record for the current generation, or None."""
        d = self.definition()
        z = lese_json(self.pfad("zustand.json"))
        if not isinstance(d, dict) or not isinstance(z, dict):
            return None
        if z.get("generation") != d.get("generation"):
            return None
        return z

    def aufseher_lebt(self):
        return gesperrt(self.pfad("aufseher.lock"))

    def aufseher_pid(self):
        a = lese_json(self.pfad("aufseher.json"))
        pid = a.get("pid") if isinstance(a, dict) else None
        return pid if isinstance(pid, int) and pid > 1 else None

    def bekannt(self, uid):
        """True when this service is loaded for the user uid."""
        d = self.definition()
        if not isinstance(d, dict) or d.get("uid") != uid:
            return False
        return self.zustand() is not None or self.aufseher_lebt()

    def loeschen(self):
        shutil.rmtree(self.ordner, ignore_errors=True)


def stoppe_dienst(dienst, gnade):
    """Stops the supervisor and its program (SIGTERM, grace time, SIGKILL) and removes the
    service's folder. Works also when the supervisor has died."""
    z = dienst.zustand() or lese_json(dienst.pfad("zustand.json")) or {}
    if dienst.aufseher_lebt():
        pid = dienst.aufseher_pid()
        try:
            schreibe_json(dienst.pfad("auftrag.json"), {"gnadenfrist": gnade})
        except OSError:
            pass
        if pid:
            signal_an(pid, signal.SIGTERM)
            if not warte_bis(lambda: not dienst.aufseher_lebt(), gnade + AUFSEHER_NACHFRIST):
                signal_an(pid, signal.SIGKILL)
                warte_bis(lambda: not dienst.aufseher_lebt(), 2.0)
    # The supervisor normally stops its program itself; this covers one that died or hung.
    pid = z.get("pid")
    kennung = z.get("prozess_kennung")
    if isinstance(pid, int) and lebt(pid, kennung):
        signal_an(pid, signal.SIGTERM)
        if not warte_bis(lambda: not lebt(pid, kennung), gnade):
            signal_an(pid, signal.SIGKILL, gruppe=True)
            signal_an(pid, signal.SIGKILL)
            warte_bis(lambda: not lebt(pid, kennung), 2.0)
        signal_an(pid, signal.SIGKILL, gruppe=True)
    dienst.loeschen()


def alle_dienste(wurzel):
    """Every service folder below the root."""
    ordner = launchd_ordner(wurzel)
    try:
        namen = sorted(os.listdir(ordner))
    except OSError:
        return []
    return [
        Dienst(wurzel, n) for n in namen if os.path.isdir(os.path.join(ordner, n))
    ]


# ---------------------------------------------------------------- commands


def befehl_bootstrap(wurzel, argumente):
    if len(argumente) != 2:
        raise Abbruch(EX_USAGE, "Usage: launchctl bootstrap gui/UID <plist path>")
    uid = domain_uid(argumente[0])
    if uid is None:
        raise Abbruch(EX_USAGE, "Unrecognized target specifier: %s" % argumente[0])
    if uid != os.getuid():
        raise Abbruch(1, "Bootstrap failed: 1: Operation not permitted")
    definition = lies_plist(argumente[1], "Bootstrap")
    definition["uid"] = uid
    definition["generation"] = secrets.token_hex(8)
    name = dienst_name(definition["label"])
    dienst = Dienst(wurzel, name)
    with Sperre(wurzel, name):
        if os.path.isdir(dienst.ordner):
            if dienst.bekannt(uid) or dienst.aufseher_lebt():
                raise Abbruch(
                    5,
                    "Bootstrap failed: 5: Input/output error",
                    "Try re-running the command as root for richer errors.",
                )
            dienst.loeschen()  # leftover of an interrupted bootstrap
        os.makedirs(dienst.ordner)
        schreibe_json(dienst.pfad("dienst.json"), definition)
        if not starte_aufseher(dienst):
            stoppe_dienst(dienst, 0)
            raise Abbruch(5, "Bootstrap failed: 5: Input/output error")
    return 0


def starte_aufseher(dienst):
    """Starts the supervisor detached from the caller; True once it has reported ready."""
    lesen, schreiben = os.pipe()
    try:
        with open(dienst.pfad("aufseher.log"), "ab") as log:
            subprocess.Popen(
                [
                    sys.executable,
                    os.path.abspath(__file__),
                    "_aufseher",
                    dienst.wurzel,
                    dienst.name,
                    str(schreiben),
                ],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=log,
                pass_fds=[schreiben],
                start_new_session=True,
                cwd="/",
                env={},
            )
    except OSError:
        os.close(lesen)
        os.close(schreiben)
        return False
    os.close(schreiben)
    antwort = b""
    ende = time.monotonic() + BEREIT_FRIST
    try:
        while True:
            rest = ende - time.monotonic()
            if rest <= 0:
                return False
            bereit, _, _ = select.select([lesen], [], [], rest)
            if not bereit:
                return False
            stueck = os.read(lesen, 16)
            if not stueck:
                return antwort.startswith(b"ok")
            antwort += stueck
            if antwort.startswith(b"ok"):
                return True
    finally:
        os.close(lesen)


def bekannter_dienst(wurzel, ziel, fehler):
    """The loaded service a "gui/UID/LABEL" target names; raises fehler when there is none."""
    teile = ziel_teile(ziel)
    if teile is None:
        raise Abbruch(EX_USAGE, "Unrecognized target specifier: %s" % ziel)
    uid, label = teile
    name = dienst_name(label)
    dienst = Dienst(wurzel, name) if name else None
    if dienst is None or not dienst.bekannt(uid):
        raise fehler(uid, label)
    return dienst, uid, label


def nicht_gefunden(uid, label):
    return Abbruch(
        NICHT_GEFUNDEN, 'Could not find service "%s" in domain for user gui: %d' % (label, uid)
    )


def befehl_bootout(wurzel, argumente):
    if len(argumente) == 2:
        uid = domain_uid(argumente[0])
        if uid is None:
            raise Abbruch(EX_USAGE, "Unrecognized target specifier: %s" % argumente[0])
        label = lies_plist(argumente[1], "Boot-out")["label"]
        ziel = "gui/%d/%s" % (uid, label)
    elif len(argumente) == 1:
        ziel = argumente[0]
    else:
        raise Abbruch(EX_USAGE, "Usage: launchctl bootout gui/UID/LABEL | gui/UID <plist path>")

    def fehlt(uid, label):
        return Abbruch(3, "Boot-out failed: 3: No such process")

    teile = ziel_teile(ziel)
    if teile is None:
        raise Abbruch(EX_USAGE, "Unrecognized target specifier: %s" % ziel)
    name = dienst_name(teile[1])
    if name is None:
        raise fehlt(*teile)
    with Sperre(wurzel, name):
        dienst, _, _ = bekannter_dienst(wurzel, ziel, fehlt)
        stoppe_dienst(dienst, einstellung_gnadenfrist(wurzel))
    return 0


def befehl_kickstart(wurzel, argumente):
    toeten = False
    pid_zeigen = False
    ziele = []
    for a in argumente:
        if a.startswith("-") and len(a) > 1 and not ziele:
            for zeichen in a[1:]:
                if zeichen == "k":
                    toeten = True
                elif zeichen == "p":
                    pid_zeigen = True
                else:
                    raise Abbruch(EX_USAGE, "Usage: launchctl kickstart [-k] [-p] gui/UID/LABEL")
        else:
            ziele.append(a)
    if len(ziele) != 1:
        raise Abbruch(EX_USAGE, "Usage: launchctl kickstart [-k] [-p] gui/UID/LABEL")
    teile = ziel_teile(ziele[0])
    if teile is None:
        raise Abbruch(EX_USAGE, "Unrecognized target specifier: %s" % ziele[0])
    name = dienst_name(teile[1])
    if name is None:
        raise nicht_gefunden(*teile)
    with Sperre(wurzel, name):
        dienst, _, _ = bekannter_dienst(wurzel, ziele[0], nicht_gefunden)
        z = dienst.zustand() or {}
        aufseher = dienst.aufseher_pid()
        if not dienst.aufseher_lebt() or aufseher is None:
            raise Abbruch(5, "Could not kickstart service: 5: Input/output error")
        if toeten or z.get("zustand") != "running":
            gnade = einstellung_gnadenfrist(wurzel)
            vorher = z.get("laeufe", 0)
            schreibe_json(dienst.pfad("auftrag.json"), {"gnadenfrist": gnade})
            signal_an(aufseher, signal.SIGUSR1)

            def neu_gestartet():
                jetzt = dienst.zustand() or {}
                return jetzt.get("laeufe", 0) > vorher or not dienst.aufseher_lebt()

            if not warte_bis(neu_gestartet, gnade + AUFSEHER_NACHFRIST + BEREIT_FRIST):
                raise Abbruch(5, "Could not kickstart service: 5: Input/output error")
            z = dienst.zustand() or {}
        if pid_zeigen and z.get("zustand") == "running":
            print("service spawned with pid: %d" % z.get("pid"))
    return 0


def ausgang_zeilen(z):
    ausgang = z.get("letzter_ausgang")
    if not isinstance(ausgang, dict):
        return ["last exit code = (never exited)"]
    if "signal" in ausgang:
        nummer = ausgang["signal"]
        try:
            name = SIGNALNAMEN.get(nummer) or signal.strsignal(nummer) or "Signal"
        except (ValueError, TypeError):
            name = "Signal"
        return ["last terminating signal = %s: %d" % (name.split(":")[0], nummer)]
    code = ausgang.get("code", 0)
    if code == EX_CONFIG:
        return ["last exit code = %d: EX_CONFIG" % code]
    return ["last exit code = %d" % code]


def befehl_print(wurzel, argumente):
    if len(argumente) != 1:
        raise Abbruch(EX_USAGE, "Usage: launchctl print gui/UID/LABEL | gui/UID")
    uid = domain_uid(argumente[0])
    if uid is not None:
        return drucke_domain(wurzel, uid)
    dienst, uid, label = bekannter_dienst(wurzel, argumente[0], nicht_gefunden)
    d = dienst.definition() or {}
    z = dienst.zustand() or {}
    zustand = z.get("zustand", "not running")
    if zustand == "running" and not dienst.aufseher_lebt():
        zustand = "not running"
    laeuft = zustand == "running"
    t = "\t"
    zeilen = ["gui/%d/%s = {" % (uid, label)]
    zeilen.append(t + "active count = %d" % (1 if laeuft else 0))
    zeilen.append(t + "path = %s" % d.get("plist", ""))
    zeilen.append(t + "type = LaunchAgent")
    zeilen.append(t + "state = %s" % zustand)
    zeilen.append("")
    zeilen.append(t + "program = %s" % d.get("programm", ""))
    zeilen.append(t + "arguments = {")
    zeilen.extend(t + t + a for a in d.get("argumente", []))
    zeilen.append(t + "}")
    zeilen.append("")
    if d.get("arbeitsordner"):
        zeilen.append(t + "working directory = %s" % d["arbeitsordner"])
        zeilen.append("")
    if d.get("stdout"):
        zeilen.append(t + "stdout path = %s" % d["stdout"])
    if d.get("stderr"):
        zeilen.append(t + "stderr path = %s" % d["stderr"])
    zeilen.append(t + "environment = {")
    zeilen.extend(t + t + "%s => %s" % (k, v) for k, v in sorted(d.get("umgebung", {}).items()))
    zeilen.append(t + "}")
    zeilen.append("")
    zeilen.append(t + "domain = gui/%d" % uid)
    zeilen.append(t + "minimum runtime = %g" % d.get("drossel", STANDARD_DROSSEL))
    zeilen.append(t + "exit timeout = %g" % einstellung_gnadenfrist(wurzel))
    zeilen.append(t + "runs = %d" % z.get("laeufe", 0))
    if laeuft and isinstance(z.get("pid"), int):
        zeilen.append(t + "pid = %d" % z["pid"])
    zeilen.extend(t + zeile for zeile in ausgang_zeilen(z))
    if z.get("letzter_fehler"):
        zeilen.append(t + "last spawn error = %s" % z["letzter_fehler"])
    eigenschaften = []
    if d.get("am_leben"):
        eigenschaften.append("keepalive")
    if d.get("beim_laden"):
        eigenschaften.append("runatload")
    if eigenschaften:
        zeilen.append(t + "properties = %s" % " | ".join(eigenschaften))
    zeilen.append("}")
    sys.stdout.write("\n".join(zeilen) + "\n")
    return 0


def drucke_domain(wurzel, uid):
    zeilen = ["gui/%d = {" % uid, "\ttype = gui", "\tservices = {"]
    for dienst in alle_dienste(wurzel):
        d = dienst.definition()
        if not isinstance(d, dict) or not dienst.bekannt(uid):
            continue
        z = dienst.zustand() or {}
        pid = z.get("pid") if z.get("zustand") == "running" else None
        zeilen.append("\t\t%-9s %-7s %s" % (pid if pid else "0", "-", d.get("label", "")))
    zeilen.extend(["\t}", "}"])
    sys.stdout.write("\n".join(zeilen) + "\n")
    return 0


VERWENDUNG = """Usage: launchctl <subcommand> ... | help [subcommand]
Subcommands of this launchd stand-in:
\tbootstrap gui/UID <plist path>          load and start an agent
\tbootout gui/UID/LABEL | gui/UID <plist>  stop and unload an agent
\tprint gui/UID/LABEL | gui/UID            describe an agent or the domain
\tkickstart [-k] [-p] gui/UID/LABEL        (re)start an agent at once"""

BEFEHLE = {
    "bootstrap": befehl_bootstrap,
    "bootout": befehl_bootout,
    "print": befehl_print,
    "kickstart": befehl_kickstart,
}


# ---------------------------------------------------------------- the supervisor


class Aufseher:
    """Runs one service's program for as long as the service is loaded."""

    def __init__(self, dienst):
        self.dienst = dienst
        self.d = dienst.definition()
        if not isinstance(self.d, dict):
            raise SystemExit(1)
        self.generation = self.d["generation"]
        self.kind = None
        self.stopp = False
        self.neustart = False
        self.naechster_start = None
        self.z = {
            "generation": self.generation,
            "zustand": "not running",
            "pid": None,
            "prozess_kennung": None,
            "laeufe": 0,
            "letzter_start": None,
            "letzter_ausgang": None,
            "letzter_fehler": None,
        }
        self.elternwache = elternwache_vorbereiten()

    def gueltig(self):
        d = lese_json(self.dienst.pfad("dienst.json"))
        return isinstance(d, dict) and d.get("generation") == self.generation

    def speichern(self):
        """Records the state; False when the service folder is gone."""
        if not self.gueltig():
            return False
        try:
            schreibe_json(self.dienst.pfad("zustand.json"), self.z)
            return True
        except OSError:
            return False

    def gnadenfrist(self):
        auftrag = lese_json(self.dienst.pfad("auftrag.json"))
        if isinstance(auftrag, dict):
            try:
                wert = float(auftrag.get("gnadenfrist"))
                if wert >= 0:
                    return wert
            except (TypeError, ValueError):
                pass
        return einstellung_gnadenfrist(self.dienst.wurzel)

    def soll_wieder(self, ausgang):
        """Whether KeepAlive asks for a restart after this exit."""
        am_leben = self.d.get("am_leben")
        if isinstance(am_leben, dict):
            if "SuccessfulExit" in am_leben and isinstance(am_leben["SuccessfulExit"], bool):
                erfolgreich = ausgang.get("code") == 0
                return erfolgreich == am_leben["SuccessfulExit"]
            return True
        return am_leben is True

    def starten(self):
        self.naechster_start = None
        self.z["laeufe"] += 1
        self.z["letzter_start"] = time.time()
        self.z["letzter_fehler"] = None
        offen = []
        try:
            ausgaben = {}
            for art in ("stdout", "stderr"):
                pfad = self.d.get(art)
                if not pfad:
                    ausgaben[art] = subprocess.DEVNULL
                elif art == "stderr" and pfad == self.d.get("stdout"):
                    ausgaben[art] = ausgaben["stdout"]
                else:
                    fd = os.open(pfad, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                    offen.append(fd)
                    ausgaben[art] = fd
            umgebung = grundumgebung(self.dienst.wurzel)
            umgebung.update(self.d.get("umgebung", {}))
            self.kind = subprocess.Popen(
                self.d["argumente"],
                executable=self.d["programm"],
                env=umgebung,
                cwd=self.d.get("arbeitsordner") or "/",
                stdin=subprocess.DEVNULL,
                stdout=ausgaben["stdout"],
                stderr=ausgaben["stderr"],
                start_new_session=True,
                close_fds=True,
                preexec_fn=self.elternwache,
            )
            self.z["zustand"] = "running"
            self.z["pid"] = self.kind.pid
            self.z["prozess_kennung"] = prozess_kennung(self.kind.pid)
        except (OSError, subprocess.SubprocessError, ValueError) as e:
            self.kind = None
            self.z["pid"] = None
            self.z["prozess_kennung"] = None
            self.z["letzter_fehler"] = str(e)
            self.nach_ende({"code": EX_CONFIG})
        finally:
            for fd in offen:
                os.close(fd)

    def nach_ende(self, ausgang):
        """Records an exit and decides about the next start."""
        self.z["letzter_ausgang"] = ausgang
        self.z["pid"] = None
        self.z["prozess_kennung"] = None
        if self.soll_wieder(ausgang):
            self.z["zustand"] = "waiting"
            self.naechster_start = (self.z["letzter_start"] or time.time()) + float(
                self.d.get("drossel", STANDARD_DROSSEL)
            )
        else:
            self.z["zustand"] = "not running"
            self.naechster_start = None

    def ausgang_von(self, code):
        return {"signal": -code} if code < 0 else {"code": code}

    def kind_beenden(self, gnade):
        """SIGTERM to the program, SIGKILL after the grace time, then SIGKILL to what is left of
        its process group; returns the exit record."""
        kind = self.kind
        signal_an(kind.pid, signal.SIGTERM)
        try:
            code = kind.wait(timeout=gnade)
        except subprocess.TimeoutExpired:
            signal_an(kind.pid, signal.SIGKILL, gruppe=True)
            signal_an(kind.pid, signal.SIGKILL)
            code = kind.wait()
        signal_an(kind.pid, signal.SIGKILL, gruppe=True)
        self.kind = None
        return self.ausgang_von(code)

    def laufen(self, bereit_fd):
        if self.d.get("beim_laden") or self.d.get("am_leben"):
            self.starten()
        if not self.speichern():
            raise SystemExit(1)
        os.write(bereit_fd, b"ok\n")
        os.close(bereit_fd)
        while True:
            if self.stopp or not self.gueltig():
                gueltig = self.gueltig()
                if self.kind is not None:
                    ausgang = self.kind_beenden(self.gnadenfrist())
                    if gueltig:
                        self.z["letzter_ausgang"] = ausgang
                self.z["zustand"] = "not running"
                self.z["pid"] = None
                self.z["prozess_kennung"] = None
                if gueltig:
                    self.speichern()
                return
            if self.neustart:
                self.neustart = False
                if self.kind is not None:
                    self.z["letzter_ausgang"] = self.kind_beenden(self.gnadenfrist())
                self.starten()
                self.speichern()
                continue
            if self.kind is not None:
                code = self.kind.poll()
                if code is not None:
                    signal_an(self.kind.pid, signal.SIGKILL, gruppe=True)
                    self.kind = None
                    self.nach_ende(self.ausgang_von(code))
                    self.speichern()
            elif self.naechster_start is not None and time.time() >= self.naechster_start:
                self.starten()
                self.speichern()
            time.sleep(TAKT)


def elternwache_vorbereiten():
    """On Linux, a function run in the child before exec that kills the program when its
    supervisor dies (so no program outlives a killed supervisor); None elsewhere."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (OSError, AttributeError):
        return None
    eltern = os.getpid()
    PR_SET_PDEATHSIG = 1

    def wache():
        prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != eltern:
            os._exit(1)

    return wache


def aufseher_hauptteil(wurzel, name, bereit_fd):
    # Start from launchd's defaults: no inherited ignored or blocked signals, umask 022.
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGPIPE, signal.SIGTSTP,
                signal.SIGTTIN, signal.SIGTTOU, signal.SIGCHLD):
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
    os.umask(0o022)
    dienst = Dienst(wurzel, name)
    sperre = open(dienst.pfad("aufseher.lock"), "a")
    try:
        fcntl.flock(sperre.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        raise SystemExit(1)
    aufseher = Aufseher(dienst)
    schreibe_json(dienst.pfad("aufseher.json"), {"pid": os.getpid(), "generation": aufseher.generation})

    def beenden(*_):
        aufseher.stopp = True

    def neu_starten(*_):
        aufseher.neustart = True

    signal.signal(signal.SIGTERM, beenden)
    signal.signal(signal.SIGINT, beenden)
    signal.signal(signal.SIGHUP, beenden)
    signal.signal(signal.SIGUSR1, neu_starten)
    aufseher.laufen(bereit_fd)
    return 0


# ---------------------------------------------------------------- entry


def main(argv):
    if len(argv) == 5 and argv[1] == "_aufseher":
        return aufseher_hauptteil(argv[2], argv[3], int(argv[4]))
    wurzel = WURZEL
    if not wurzel:
        sys.stderr.write("launchctl: this copy was not prepared by simulator/neu\n")
        return 1
    protokolliere(wurzel, argv[1:])
    if len(argv) < 2 or argv[1] not in BEFEHLE:
        sys.stderr.write(VERWENDUNG + "\n")
        return EX_USAGE
    try:
        return BEFEHLE[argv[1]](wurzel, argv[2:])
    except Abbruch as a:
        for zeile in a.zeilen:
            sys.stderr.write(zeile + "\n")
        return a.code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
