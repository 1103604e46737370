#!/usr/bin/env python3
"""Stand-in for the `claude` command-line tool.

"--version" prints a version line. Otherwise it is a tiny interactive program: it greets, then
answers every line it reads with an echo, until its input ends.
"""

import sys

VERSION = "2.0.0 (claude)"


def main(argv):
    if argv[1:] in (["--version"], ["-v"]):
        print(VERSION)
        return 0
    print("claude stand-in %s; every line you type is echoed." % VERSION, flush=True)
    for zeile in sys.stdin:
        print("> " + zeile.rstrip("\n"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
