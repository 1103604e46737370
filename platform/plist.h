// Property lists: a small value type, reading (XML and binary) and XML writing via libplist.
#pragma once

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
    std::variant<std::string, bool, std::int64_t, double, Liste, Dict> v;

    Wert() : v(std::string()) {}
    Wert(std::string s) : v(std::move(s)) {}
    Wert(const char* s) : v(std::string(s)) {}
    Wert(bool b) : v(b) {}
    Wert(std::int64_t i) : v(i) {}
    Wert(int i) : v(static_cast<std::int64_t>(i)) {}
    Wert(double d) : v(d) {}
    Wert(Liste l) : v(std::move(l)) {}
    Wert(Dict d) : v(std::move(d)) {}

    // The alternative, or nullptr when the value holds another kind.
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const bool* bool_() const { return std::get_if<bool>(&v); }
    const std::int64_t* zahl() const { return std::get_if<std::int64_t>(&v); }
    const Liste* liste() const { return std::get_if<Liste>(&v); }
    const Dict* dict() const { return std::get_if<Dict>(&v); }

    bool operator==(const Wert&) const = default;
};

// Parses a property list in any encoding libplist reads (XML, binary); absent when the bytes
// are no property list or hold a kind this type cannot carry (data, date, uid...).
std::optional<Wert> lesen(const std::string& bytes);

// The XML property list (version 1.0) of the value; the same value always gives the same bytes
// (dictionary keys in sorted order).
std::string alsXml(const Wert& wert);

} // namespace Plist
