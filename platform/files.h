// Whole-file reads, existence and executable tests, path standardisation.
#pragma once

#include <optional>
#include <string>

namespace Dateien {

// The whole file's bytes; absent when it is missing, is no regular file (links followed; a
// folder, FIFO or device) or cannot be read. Never blocks on a FIFO.
std::optional<std::string> lesen(const std::string& pfad);

// True when something (file, folder, anything but a dangling link) exists at the path.
bool existiert(const std::string& pfad);

// True when the path is a regular file (links followed) that this process may execute.
bool istAusfuehrbar(const std::string& pfad);

// True when the path is a folder (links followed).
bool istOrdner(const std::string& pfad);

// The path with "." and ".." resolved lexically, repeated "/" collapsed and no trailing "/"
// (symbolic links are not followed); "/" stays "/". A relative path stays relative.
std::string standardisiert(const std::string& pfad);

// Joins a folder and a name with exactly one "/" between them.
std::string verbinde(const std::string& ordner, const std::string& name);

// "~" and "~/..." expanded to the home folder; a relative path made absolute against the
// current working folder; other paths unchanged.
std::string absolut(const std::string& eingabe);

} // namespace Dateien
