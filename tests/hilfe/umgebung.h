// Sets environment variables for the length of a test and puts the old values back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Changes to an environment by name: a value sets the variable, no value removes it.
using Umgebungsaenderung = std::map<std::string, std::optional<std::string>>;

// The variables that choose the message language: LANG is `lang`, and LC_ALL, LC_MESSAGES and
// LANGUAGE, which would win over it, are removed.
inline Umgebungsaenderung sprachUmgebung(const std::string& lang) {
    return {{"LANG", lang},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"LANGUAGE", std::nullopt}};
}

class UmgebungFuerTest {
  public:
    UmgebungFuerTest() = default;
    // Sets (a value) or removes (no value) one variable.
    UmgebungFuerTest(const std::string& name, const std::optional<std::string>& wert) {
        aendere(name, wert);
    }
    // Applies all the changes.
    explicit UmgebungFuerTest(const Umgebungsaenderung& aenderungen) { aendere(aenderungen); }
    UmgebungFuerTest(const UmgebungFuerTest&) = delete;
    UmgebungFuerTest& operator=(const UmgebungFuerTest&) = delete;
    ~UmgebungFuerTest() {
        for (const auto& [name, alt] : alt_) {
            if (alt)
                ::setenv(name.c_str(), alt->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // Sets one variable; its value before the first change comes back at the end.
    void setze(const std::string& name, const std::string& wert) {
        merke(name);
        ::setenv(name.c_str(), wert.c_str(), 1);
    }
    // Removes one variable until the end.
    void entferne(const std::string& name) {
        merke(name);
        ::unsetenv(name.c_str());
    }
    // Sets the variable to the value, or removes it when there is none.
    void aendere(const std::string& name, const std::optional<std::string>& wert) {
        if (wert)
            setze(name, *wert);
        else
            entferne(name);
    }
    // Applies each change in turn.
    void aendere(const Umgebungsaenderung& aenderungen) {
        for (const auto& [name, wert] : aenderungen)
            aendere(name, wert);
    }

  private:
    void merke(const std::string& name) {
        if (alt_.count(name)) return;
        const char* w = std::getenv(name.c_str());
        alt_[name] = w ? std::optional<std::string>(w) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> alt_;
};
