// The line forms of the lifecycle commands: step headers, result lines behind a status prefix,
// error lines and plain lines, all through the output sink.
#pragma once

#include "cli/meldungen.h"

#include <exception>
#include <string>
#include <vector>

namespace Dienst {

struct Schritte {
    bool trocken = false; // dry run: changes are reported as "would" lines, not carried out

    // A step header: a line feed and the text of `key`, as one line (an empty line before it).
    void kopf(const std::string& key, const std::vector<LArg>& argumente = {}) const;
    // A result line: the prefix "dienst.ok" / "dienst.hinweis" / "dienst.fehler" /
    // "dienst.wuerde" immediately followed by `text` (a finished message or a fixed text).
    void ok(const std::string& text) const;
    void hinweis(const std::string& text) const;
    void fehler(const std::string& text) const;
    void wuerde(const std::string& text) const;
    // An error line: the "dienst.fehler" prefix and the error's printable text.
    void fehler(const std::exception& e) const;
    // A plain line.
    void zeile(const std::string& text) const;
};

} // namespace Dienst
