#!/usr/bin/env python3
"""The menu-bar process over many refreshes: resident memory and the main thread's CPU time.

On a fresh simulated Mac the service is set up (--ohne-tailscale) and given an HTTPS address,
so every refresh finds a running, answering service with a QR code. For the run, the simulated
launchctl (a Python program that takes a second to start on a busy machine) is replaced by a
shell script that replays its "print" answer and counts the calls: each refresh asks launchd
once, so that count is the number of refreshes. The menu-bar application then runs offscreen
(no status area: its pairing window is open) with the refresh interval shortened by the test
setting TOVAN_DIENST_TAKT_MS. Measured: VmRSS after the start and after
each block of refreshes, and the main thread's CPU time (utime + stime) per refresh. Goals:
at most 40 MiB, no growth from block to block, at most 5 ms per refresh.

Usage: bench/leiste.py [BUILD] [REFRESHES PER BLOCK] [BLOCKS]
"""
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HIER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAKT_MS = 40


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for zeile in f:
            if zeile.startswith("VmRSS:"):
                return int(zeile.split()[1])
    return 0


def haupt_cpu_s(pid):
    """utime + stime of the process's main thread, in seconds."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
        felder = f.read().rsplit(")", 1)[1].split()
    return (int(felder[11]) + int(felder[12])) / os.sysconf("SC_CLK_TCK")


def proben(mac):
    """How many times launchd has been asked about the agent since the stand-in was replaced."""
    try:
        with open(os.path.join(mac, "var/sim/proben.log")) as f:
            return f.read().count("\n")
    except FileNotFoundError:
        return 0


def launchctl_ersetzen(mac, umgebung):
    """Replaces ROOT/bin/launchctl by a script replaying its answer to "print"."""
    echt = os.path.join(mac, "bin/launchctl")
    ziel = "gui/%d/de.kestrum.tovan.dienst" % os.getuid()
    antwort = subprocess.run([echt, "print", ziel], env=umgebung, capture_output=True,
                             text=True, check=True).stdout
    with open(os.path.join(mac, "var/sim/print.txt"), "w") as f:
        f.write(antwort)
    os.rename(echt, echt + ".sim")
    with open(echt, "w") as f:
        f.write("#!/bin/sh\necho >> '%s/var/sim/proben.log'\ncat '%s/var/sim/print.txt'\n"
                % (mac, mac))
    os.chmod(echt, 0o755)


def launchctl_zurueck(mac):
    echt = os.path.join(mac, "bin/launchctl")
    if os.path.exists(echt + ".sim"):
        os.replace(echt + ".sim", echt)


def warte_auf(mac, ziel, frist):
    ende = time.monotonic() + frist
    while time.monotonic() < ende:
        if proben(mac) >= ziel:
            return True
        time.sleep(0.05)
    return False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    block = int(sys.argv[2]) if len(sys.argv) > 2 else 360
    bloecke = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    prog = os.path.join(os.path.abspath(build), "Tovan-Dienst.app/Contents/MacOS/Tovan-Dienst")
    mac = tempfile.mkdtemp(prefix="tovan-bench-")
    app = None
    try:
        aus = subprocess.run([sys.executable, os.path.join(HIER, "simulator/neu"), mac],
                             capture_output=True, text=True, check=True).stdout
        umgebung = dict(os.environ)
        for zeile in aus.splitlines():
            name, _, wert = zeile.removeprefix("export ").partition("=")
            umgebung[name] = shlex.split(wert)[0]
        umgebung["LANG"] = "C"
        erste = subprocess.run([prog, "--einrichten", "--ohne-tailscale", "--ohne-fenster"],
                               env=umgebung, capture_output=True, text=True)
        if erste.returncode != 0:
            sys.exit("set-up failed:\n" + erste.stdout + erste.stderr)
        ordner = os.path.join(umgebung["HOME"], "Library/Application Support/Tovan-Dienst")
        with open(os.path.join(ordner, "dashboard-https"), "w") as f:
            f.write("https://mac.tailnet-sim.localhost:8443\n")

        umgebung.update(QT_QPA_PLATFORM="offscreen", TOVAN_DIENST_TAKT_MS=str(TAKT_MS))
        umgebung.pop("DISPLAY", None)
        umgebung.pop("WAYLAND_DISPLAY", None)
        launchctl_ersetzen(mac, umgebung)
        vorher = proben(mac)
        app = subprocess.Popen([prog], env=umgebung, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if not warte_auf(mac, vorher + 3, 60):
            sys.exit("the menu bar did not refresh")
        time.sleep(1.0)
        start_rss = rss_kib(app.pid)
        print("after start: RSS %.1f MiB (refresh every %d ms)" % (start_rss / 1024, TAKT_MS))
        werte = []
        for i in range(bloecke):
            p0, c0 = proben(mac), haupt_cpu_s(app.pid)
            if not warte_auf(mac, p0 + block, block * 2.0):
                sys.exit("refreshes stalled")
            p1, c1 = proben(mac), haupt_cpu_s(app.pid)
            rss = rss_kib(app.pid)
            je = (c1 - c0) / (p1 - p0) * 1000
            werte.append((rss, je))
            print("block %d: %d refreshes, RSS %.1f MiB, main thread %.2f ms CPU per refresh"
                  % (i + 1, p1 - p0, rss / 1024, je))
        app.send_signal(signal.SIGTERM)
        code = app.wait(timeout=20)
        app = None
        hoechst = max(r for r, _ in werte + [(start_rss, 0)])
        print("highest RSS %.1f MiB (goal <= 40), growth over the last %d blocks %+.1f MiB, "
              "CPU per refresh at most %.2f ms (goal <= 5); exit status after SIGTERM %d"
              % (hoechst / 1024, bloecke - 1, (werte[-1][0] - werte[0][0]) / 1024,
                 max(j for _, j in werte), code))
    finally:
        if app:
            app.kill()
            app.wait()
        launchctl_zurueck(mac)
        subprocess.run([sys.executable, os.path.join(HIER, "simulator/stopp"), mac], check=False)
        subprocess.run(["rm", "-rf", mac], check=False)


if __name__ == "__main__":
    main()
