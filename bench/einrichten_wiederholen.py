#!/usr/bin/env python3
"""A set-up re-run on a complete installation against the child programs it runs.

On a fresh simulated Mac the set-up runs once with --ohne-tailscale; then, interleaved, the
re-run (which finds everything in place) and the same child programs run alone one after the
other: the developer-tools query, the interpreter's version query and launchd's "print" twice
(step 1 and step 4). The ratio of the medians shows what the program adds on top of its
children: HTTP probes, file reads, the QR code, its own start. Goal: at most 1.3.

Usage: bench/einrichten_wiederholen.py [BUILD] [ROUNDS]
"""
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

HIER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_VERSION = "import sys;print('%d.%d.%d' % sys.version_info[:3])"


def dauer(argumente, umgebung):
    start = time.perf_counter()
    subprocess.run(argumente, env=umgebung, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runden = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    prog = os.path.join(os.path.abspath(build), "Tovan-Dienst.app/Contents/MacOS/Tovan-Dienst")
    mac = tempfile.mkdtemp(prefix="tovan-bench-")
    try:
        aus = subprocess.run([sys.executable, os.path.join(HIER, "simulator/neu"), mac],
                             capture_output=True, text=True, check=True).stdout
        umgebung = dict(os.environ)
        for zeile in aus.splitlines():
            name, _, wert = zeile.removeprefix("export ").partition("=")
            umgebung[name] = shlex.split(wert)[0]
        umgebung["LANG"] = "C"
        einrichten = [prog, "--einrichten", "--ohne-tailscale", "--ohne-fenster"]
        erste = subprocess.run(einrichten, env=umgebung, capture_output=True, text=True)
        if erste.returncode != 0:
            sys.exit("first set-up failed:\n" + erste.stdout + erste.stderr)

        ziel = "gui/%d/de.kestrum.tovan.dienst" % os.getuid()
        kinder = [
            [mac + "/usr/bin/xcode-select", "-p"],
            [mac + "/usr/bin/python3", "-c", PYTHON_VERSION],
            [mac + "/bin/launchctl", "print", ziel],
            [mac + "/bin/launchctl", "print", ziel],
        ]
        wiederholt, allein = [], []
        for _ in range(runden):
            wiederholt.append(dauer(einrichten, umgebung))
            allein.append(sum(dauer(k, umgebung) for k in kinder))
        w, a = statistics.median(wiederholt), statistics.median(allein)
        print("set-up re-run (--ohne-tailscale)   median %7.1f ms" % (w * 1000))
        print("its %d child programs run alone    median %7.1f ms" % (len(kinder), a * 1000))
        print("ratio                                     %7.2f  (goal <= 1.3, %d rounds)"
              % (w / a, runden))
    finally:
        subprocess.run([sys.executable, os.path.join(HIER, "simulator/stopp"), mac], check=False)
        subprocess.run(["rm", "-rf", mac], check=False)


if __name__ == "__main__":
    main()
