// Output tests compare the English texts: every test process starts with LANG=C and without
// LC_ALL or LANGUAGE, whatever the caller's locale (tests of the language choice set their own).
// Done here rather than through CTest, whose ENVIRONMENT property a discovered test receives
// only up to its first list entry.
#include <cstdlib>

namespace {

const bool sprache = [] {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANGUAGE");
    return true;
}();

} // namespace
