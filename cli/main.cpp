// Entry point: parses the arguments and runs the command (menu-bar mode comes later).
#include "cli/befehl.h"
#include "cli/fehler.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> argumente(argv + 1, argv + argc);
    (void)argumente;
    return 0;
}
