#!/usr/bin/env python3
"""Stand-in for the program that opens documents and applications on the simulated Mac.

Opens nothing: every call appends its arguments as one JSON array line to
WURZEL/var/sim/open.log and succeeds.
"""

import json
import os
import sys

WURZEL = None  # neu: root folder of the simulated Mac


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("Usage: open [-a <application>] [--args arguments] <file or URL>...\n")
        return 1
    pfad = os.path.join(WURZEL, "var", "sim", "open.log")
    zeile = (json.dumps(argv[1:], ensure_ascii=False) + "\n").encode("utf-8")
    try:
        fd = os.open(pfad, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, zeile)
        finally:
            os.close(fd)
    except OSError as e:
        sys.stderr.write("open: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
