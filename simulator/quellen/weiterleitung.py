#!/usr/bin/env python3
"""Stand-in that hands every call to a program of the host (the interpreter, tmux).

The host program replaces this process, so the caller sees its pid, output and exit status.
"""

import os
import sys

ZIEL = None  # neu: absolute path of the host program
UMGEBUNG = None  # neu: variables set before the hand-over (dictionary), or None


def main(argv):
    if UMGEBUNG:
        os.environ.update(UMGEBUNG)
    try:
        os.execv(ZIEL, [ZIEL] + argv[1:])
    except OSError as e:
        sys.stderr.write("%s: cannot run %s: %s\n" % (os.path.basename(argv[0]), ZIEL, e))
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
