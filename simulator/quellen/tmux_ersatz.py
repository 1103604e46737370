#!/usr/bin/env python3
"""tmux stand-in for a host without tmux: tells its version and refuses everything else."""

import sys


def main(argv):
    if argv[1:] == ["-V"]:
        print("tmux 3.4")
        return 0
    sys.stderr.write("tmux stand-in: there is no tmux on this host; only -V is answered\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
