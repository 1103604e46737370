#!/usr/bin/env python3
"""Interpreter stand-in that only tells a fixed version.

Called with "-c" and any code it prints VERSION and succeeds. The VERSION "haengt" makes it wait
until it is killed (registered in WURZEL/var/sim/wartend/ so that simulator/stopp can end it),
"fehler" makes it fail. Anything else it refuses.
"""

import fcntl
import json
import os
import signal
import sys
import time

WURZEL = None  # python-attrappe: root folder of the simulated Mac
VERSION = None  # python-attrappe: the version text to print


def ewig_warten():
    pfad = os.path.join(WURZEL, "var", "sim", "wartend", str(os.getpid()))
    fd = None
    try:
        os.makedirs(os.path.dirname(pfad), exist_ok=True)
        fd = os.open(pfad, os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, (json.dumps(sys.argv) + "\n").encode("utf-8"))
    except OSError:
        pass

    def ende(sig, _):
        raise SystemExit(128 + sig)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, ende)
    try:
        while True:
            time.sleep(3600)
    finally:
        try:
            os.unlink(pfad)
        except OSError:
            pass


def main(argv):
    if len(argv) < 3 or argv[1] != "-c":
        sys.stderr.write("%s: interpreter stand-in; it only answers -c <code>\n" % argv[0])
        return 2
    if VERSION == "haengt":
        ewig_warten()
    if VERSION == "fehler":
        sys.stderr.write("Traceback (most recent call last):\nSystemError: simulated failure\n")
        return 1
    print(VERSION)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
