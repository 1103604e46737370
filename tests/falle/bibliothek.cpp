// A library that reports its own loading: when a process opens it, it appends a line to the file
// named by TOVAN_FALLE. Planted under libcurl's names in the working folder and the loader's
// search path, it shows whether a program ever opens libcurl by a bare name.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void geladen() {
    const char* ziel = std::getenv("TOVAN_FALLE");
    if (!ziel || !*ziel) return;
    const int fd = ::open(ziel, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    constexpr char zeile[] = "geladen\n";
    const ssize_t egal = ::write(fd, zeile, sizeof zeile - 1);
    (void)egal;
    ::close(fd);
}

} // namespace
