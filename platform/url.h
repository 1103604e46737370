// The components of a URL as the phone app sees them: scheme, host and query items. Any scheme
// is accepted, not only the ones the HTTP client can fetch. Plain C++, no library: commands
// that only print a pairing link or code load nothing for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Url {

// One item of a query: the text before the first "=" and, when there is one, the text after
// it, both percent-decoded ("+" stays "+").
struct Abfrageteil {
    std::string name;
    std::optional<std::string> wert;

    bool operator==(const Abfrageteil&) const = default;
};

struct Teile {
    std::optional<std::string> schema;     // lower case, without "://"
    std::optional<std::string> host;       // as written
    std::optional<std::string> port;       // the explicit port, decimal without leading zeros;
                                           // absent without one or with an empty one
    std::optional<std::string> abfrage;    // the raw query without "?"; absent when there is none
    std::vector<Abfrageteil> abfrageTeile; // the query split at "&", in order

    // The first item called `name`; nullptr when there is none.
    const Abfrageteil* teil(std::string_view name) const;
};

// The components of the absolute URL `url` ("scheme:" and one to three slashes before the
// authority; "file:" URLs have no host). Absent for a control character, blank or NUL
// anywhere, no scheme, a missing or malformed host (an IPv6 literal must be one), a port that
// is not a number up to 65535, or a query item holding a "%" that is not followed by two
// hexadecimal digits.
std::optional<Teile> zerlegen(const std::string& url);

// True for a host name as the DNS writes it: labels of 1 to 63 ASCII letters, digits and
// hyphens, none beginning or ending with a hyphen, joined by single dots, at most 253
// characters in all. No trailing dot, no empty label, nothing else (no "%", "/", "#", blank,
// control character or non-ASCII letter).
bool istHostname(std::string_view name);

// The text with every "%" + two hexadecimal digits replaced by that byte; absent when a "%"
// is not followed by two hexadecimal digits. "+" is left as it is.
std::optional<std::string> prozentDekodiert(std::string_view text);

} // namespace Url
