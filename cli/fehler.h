// The program's one error type: a finished, localised message.
#pragma once

#include <exception>
#include <string>
#include <utility>

struct Fehler : std::exception {
    std::string description;

    // An error whose shown text is `text` (already localised); never fails.
    explicit Fehler(std::string text) : description(std::move(text)) {}
    // The description itself, without prefix or type name.
    const char* what() const noexcept override { return description.c_str(); }
};
