#!/usr/bin/env python3
"""The start of commands that make no HTTP request against a plain C++ program.

`--version`, `--link` and `--qr` (on a data folder with an address and a token, in a fresh
HOME) and `bench/leer` (built beside the benchmarks: prints one line and ends) run interleaved,
one of each per round in a rotating order, so that the machine's load falls on all of them
alike. Each run is a bare spawn and wait with output to /dev/null; wall time is measured around
it and the child's CPU time (user + system) comes from its resource usage. The ratio of the
medians shows what a command's start costs beyond a program's own. Goal: at most 2 for each.

Usage: bench/start.py [BUILD] [ROUNDS]
"""
import os
import resource
import statistics
import sys
import tempfile
import time

TOKEN = "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue"
ADRESSE = "https://mac.tail1234.ts.net"
ZIEL = 2.0


def lauf(argumente, umgebung, leer):
    """Wall and CPU seconds of one run; exits the benchmark when the run fails."""
    start = time.perf_counter()
    pid = os.posix_spawn(argumente[0], argumente, umgebung,
                         file_actions=[(os.POSIX_SPAWN_DUP2, leer, 1),
                                       (os.POSIX_SPAWN_DUP2, leer, 2)])
    _, status, nutzung = os.wait4(pid, 0)
    wand = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s ended with %d" % (" ".join(argumente), os.waitstatus_to_exitcode(status)))
    return wand, nutzung.ru_utime + nutzung.ru_stime


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runden = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    prog = os.path.join(build, "Tovan-Dienst.app/Contents/MacOS/Tovan-Dienst")
    referenz = os.path.join(build, "bench/leer")
    with tempfile.TemporaryDirectory(prefix="tovan-bench-start-") as heim:
        daten = os.path.join(heim, "daten")
        os.mkdir(daten)
        with open(os.path.join(daten, "dashboard-https"), "w") as f:
            f.write(ADRESSE + "/\n")
        with open(os.path.join(daten, "dashboard-token"), "w") as f:
            f.write(TOKEN + "\n")
        umgebung = {k: v for k, v in os.environ.items() if k != "TOVAN_DIENST_WURZEL"}
        umgebung.update({"HOME": heim, "LANG": "C"})
        faelle = [
            ("plain C++ program (bench/leer)", [referenz]),
            ("--version", [prog, "--version"]),
            ("--link", [prog, "--link", "--ordner", daten]),
            ("--qr", [prog, "--qr", "--ordner", daten]),
        ]
        wand = {name: [] for name, _ in faelle}
        cpu = {name: [] for name, _ in faelle}
        leer = os.open(os.devnull, os.O_WRONLY)
        try:
            for _, argumente in faelle:  # warm the page cache once
                lauf(argumente, umgebung, leer)
            for runde in range(runden):
                for i in range(len(faelle)):
                    name, argumente = faelle[(runde + i) % len(faelle)]
                    w, c = lauf(argumente, umgebung, leer)
                    wand[name].append(w)
                    cpu[name].append(c)
        finally:
            os.close(leer)
    basis_w = statistics.median(wand[faelle[0][0]])
    print("%-32s %12s %12s %8s" % ("", "median wall", "median CPU", "ratio"))
    for name, _ in faelle:
        w, c = statistics.median(wand[name]), statistics.median(cpu[name])
        print("%-32s %9.2f ms %9.2f ms %8.2f" % (name, w * 1000, c * 1000, w / basis_w))
    print("ratio of the median wall times to the plain program's (goal <= %.0f, %d rounds)"
          % (ZIEL, runden))


if __name__ == "__main__":
    main()
