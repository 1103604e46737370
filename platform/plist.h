// Property lists: a small value type, reading (XML and binary) and XML writing via libplist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Plist {

struct Wert {
    using Liste = std::vector<Wert>;
    using Dict = std::map<std::string, Wert>;
    // A value of a kind the program never uses (data, date, uid) is carried as `Anderes`.
    struct Anderes {
        bool operator==(const Anderes&) const = default;
    };
    std::variant<std::string, bool, std::int64_t, double, Liste, Dict, Anderes> v;

    Wert() : v(std::string()) {}
    Wert(std::string s) : v(std::move(s)) {}
    Wert(const char* s) : v(std::string(s)) {}
    Wert(bool b) : v(b) {}
    Wert(std::int64_t i) : v(i) {}
    Wert(int i) : v(static_cast<std::int64_t>(i)) {}
    Wert(double d) : v(d) {}
    Wert(Liste l) : v(std::move(l)) {}
    Wert(Dict d) : v(std::move(d)) {}
    Wert(Anderes a) : v(a) {}

    // The alternative, or nullptr when the value holds another kind.
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const bool* bool_() const { return std::get_if<bool>(&v); }
    const std::int64_t* zahl() const { return std::get_if<std::int64_t>(&v); }
    const Liste* liste() const { return std::get_if<Liste>(&v); }
    const Dict* dict() const { return std::get_if<Dict>(&v); }

    bool operator==(const Wert&) const = default;
};

// Property lists larger than this many bytes are not read; the lists the program reads (the
// bundle's information, the agent's definition, the system version) are a few KB.
inline constexpr std::size_t groessteListe = 1 << 20;

// Parses a property list in any encoding libplist reads (XML, binary); absent when the bytes
// are no property list, are larger than groessteListe, nest deeper than 64 levels, unfold
// into too many values, or hold a text with U+0000. Safe on a thread with a small stack.
std::optional<Wert> lesen(const std::string& bytes);

// The XML property list (version 1.0) of the value; the same value always gives the same bytes
// (dictionary keys in sorted order).
std::string alsXml(const Wert& wert);

} // namespace Plist
