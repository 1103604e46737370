// The program's one error type: a finished, localised message.
#pragma once

#include <exception>
#include <string>

struct Fehler : std::exception {
    std::string description;

    explicit Fehler(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
};
