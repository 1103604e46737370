#!/usr/bin/env python3
"""The service program's memory under requests with long paths, each path a new one.

Starts resources/tovan-dienst.py on a free loopback port with a temporary data folder and sends
blocks of requests (1 500 by default) whose paths are 60 KB long and never repeat, so every one
is answered 404 and written to the log. For reference, the same number of requests with one
60 KB path repeated comes first. Prints the service's resident memory (VmRSS) after the start,
after the reference and after each block. Linux only (/proc). Goal: no growth from block to
block; what a request brings with it is given back once it is answered.

Usage: bench/dienst_speicher.py [BUILD] [REQUESTS] [BLOCKS]  (BUILD is not needed)
"""
import os
import sys
import threading

HIER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HIER, "tests", "dienst"))
import lasthilfe  # noqa: E402

# Another service program to measure, as for the manager.
PROGRAMM = os.environ.get("TOVAN_DIENST_SERVER") or os.path.join(HIER, "resources", "tovan-dienst.py")
TOKEN = "BenchToken0123456789abcdefghijkl"
PFAD_BYTES = 60 * 1024
ANFRAGEN = 1500
BLOECKE = 3
# Clients that share a block's requests.
KLIENTEN = 4
START_ZEITLIMIT_S = 10.0



def pfad(kennung):
    """A path of PFAD_BYTES that begins with the given text."""
    kopf = f"/{kennung}-"
    return kopf + "x" * (PFAD_BYTES - len(kopf))


def block(port, pfade):
    """Sends GET for each path, KLIENTEN at a time; returns the answers that were not 404."""
    falsch = []
    sperre = threading.Lock()

    def klient(nummer):
        for p in pfade[nummer::KLIENTEN]:
            try:
                status = lasthilfe.anfrage(port, p)[0]
            except OSError as fehler:
                status = repr(fehler)
            if status != 404:
                with sperre:
                    falsch.append(status)

    faeden = [threading.Thread(target=klient, args=(n,)) for n in range(KLIENTEN)]
    for faden in faeden:
        faden.start()
    for faden in faeden:
        faden.join()
    return falsch


def zeile(name, werte):
    return "%-34s RSS %7.1f MiB  threads %3d  descriptors %4d" % (
        name, werte["rss_kib"] / 1024, werte["threads"], werte["fds"])


def main():
    anfragen = int(sys.argv[2]) if len(sys.argv) > 2 else ANFRAGEN
    bloecke = int(sys.argv[3]) if len(sys.argv) > 3 else BLOECKE
    with lasthilfe.laufender_dienst(PROGRAMM, TOKEN, START_ZEITLIMIT_S,
                                   "tovan-dienst-speicher-") as (prozess, port):
        print("%d requests a block, paths of %d bytes, %d clients" % (anfragen, PFAD_BYTES, KLIENTEN))
        print(zeile("after the start", lasthilfe.ruhige_werte(prozess.pid)))
        falsch = block(port, [pfad("gleich")] * anfragen)
        print(zeile("after one path repeated", lasthilfe.ruhige_werte(prozess.pid))
              + ("  WRONG: %d" % len(falsch) if falsch else ""))
        for nummer in range(bloecke):
            falsch = block(port, [pfad(f"b{nummer}-{n}") for n in range(anfragen)])
            print(zeile("after block %d of new paths" % (nummer + 1), lasthilfe.ruhige_werte(prozess.pid))
                  + ("  WRONG: %d" % len(falsch) if falsch else ""))


if __name__ == "__main__":
    main()
