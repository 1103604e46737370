#!/usr/bin/env python3
"""Developer-tools query stand-in of the simulated Mac.

The tools count as installed exactly when WURZEL/Library/Developer/CommandLineTools exists
(simulator/neu leaves it out with "--ohne entwicklerwerkzeuge").
"""

import os
import sys

WURZEL = None  # neu: root folder of the simulated Mac

FEHLT = (
    "xcode-select: error: unable to get active developer directory, use `sudo xcode-select "
    "--switch path/to/Xcode.app` to set one (or see `man xcode-select`)"
)


def main(argv):
    ordner = os.path.join(WURZEL, "Library", "Developer", "CommandLineTools")
    argumente = argv[1:]
    if argumente in (["-p"], ["--print-path"]):
        if not os.path.isdir(ordner):
            sys.stderr.write(FEHLT + "\n")
            return 2
        print(ordner)
        return 0
    if argumente in (["-v"], ["--version"]):
        print("xcode-select version 2406.")
        return 0
    if argumente == ["--install"]:
        if os.path.isdir(ordner):
            sys.stderr.write(
                "xcode-select: error: command line tools are already installed, use "
                '"Software Update" in System Settings to install updates\n'
            )
            return 1
        print("xcode-select: note: install requested for command line developer tools")
        return 0
    sys.stderr.write("usage: xcode-select [-p | --print-path | -v | --version | --install]\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
