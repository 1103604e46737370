#!/usr/bin/env python3
"""The service program under a crowd, against the same program at rest.

Starts resources/tovan-dienst.py on a free loopback port with a temporary data folder and
measures the manager's /healthz probe (every 50 ms, 1 s limit) twice in one run: first with the
service at rest (the reference), then with 300 idle connections held open and a burst of 2 000
requests from 20 clients. Prints the probe's latencies side by side, and the service's threads,
memory (VmRSS) and descriptors before, during (highest seen) and after the crowd. Linux only
(/proc). Goals: every probe within 1 s, threads and memory bounded and back afterwards.

Usage: bench/dienst_last.py [BUILD] [ROUNDS]  (BUILD is not needed; ROUNDS repeats the crowd)
"""
import os
import statistics
import sys
import time

HIER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HIER, "tests", "dienst"))
import lasthilfe  # noqa: E402

# Another service program to measure, as for the manager.
PROGRAMM = os.environ.get("TOVAN_DIENST_SERVER") or os.path.join(HIER, "resources", "tovan-dienst.py")
TOKEN = "BenchToken0123456789abcdefghijkl"
LEERLAUF = 300
KLIENTEN = 20
JE_KLIENT = 100
# How long the reference probe runs with the service at rest.
RUHE_S = 3.0
START_ZEITLIMIT_S = 10.0



def ms(werte):
    if not werte:
        return "no answers"
    werte = sorted(werte)
    p99 = werte[min(len(werte) - 1, int(len(werte) * 0.99))]
    return "median %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%d probes)" % (
        statistics.median(werte) * 1000, p99 * 1000, werte[-1] * 1000, len(werte))


def zeile(name, werte):
    return "%-22s threads %3d  RSS %7.1f MiB  descriptors %4d" % (
        name, werte["threads"], werte["rss_kib"] / 1024, werte["fds"])


def main():
    runden = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    with lasthilfe.laufender_dienst(PROGRAMM, TOKEN, START_ZEITLIMIT_S,
                                   "tovan-dienst-last-") as (prozess, port):
        ruhe = lasthilfe.Probe(port, prozess.pid)
        ruhe.start()
        time.sleep(RUHE_S)
        ruhe.anhalten()
        vorher = lasthilfe.ruhige_werte(prozess.pid)

        for runde in range(runden):
            leerlauf = lasthilfe.leerlauf_verbindungen(port, LEERLAUF)
            try:
                probe = lasthilfe.Probe(port, prozess.pid)
                probe.start()
                beginn = time.monotonic()
                gezaehlt, falsch = lasthilfe.ansturm(port, TOKEN, KLIENTEN, JE_KLIENT)
                dauer = time.monotonic() - beginn
                probe.anhalten()
            finally:
                lasthilfe.schliessen(leerlauf)
            nachher = lasthilfe.ruhige_werte(prozess.pid)
            print("round %d: %d idle connections, %d requests from %d clients in %.1f s, %d wrong"
                  % (runde + 1, LEERLAUF, gezaehlt, KLIENTEN, dauer, len(falsch)))
            print("/healthz at rest       " + ms(ruhe.dauern))
            print("/healthz under load    " + ms(probe.dauern) + ("  FAILED: %d" % len(probe.fehler)
                                                                 if probe.fehler else ""))
            print(zeile("service before", vorher))
            print(zeile("during (highest)", probe.hoechst))
            print(zeile("after", nachher))
            for text in (falsch + probe.fehler)[:5]:
                print("  " + text)


if __name__ == "__main__":
    main()
