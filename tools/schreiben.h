// Atomic file writing with final permissions from the moment of creation.
#pragma once

#include <string>
#include <sys/types.h>

// Writes `text` to `nach` through a temporary file beside it and one rename; the target ends up
// with exactly `rechte`. Throws Fehler ("dienst.kann_nicht_schreiben" /
// "dienst.kann_nicht_ersetzen"); after a failure the target is unchanged and no temporary file
// remains.
void schreiben(const std::string& text, const std::string& nach, mode_t rechte);
