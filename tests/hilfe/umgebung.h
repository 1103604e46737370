// Sets environment variables for the length of a test and puts the old values back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

class UmgebungFuerTest {
  public:
    UmgebungFuerTest() = default;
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

    void setze(const std::string& name, const std::string& wert) {
        merke(name);
        ::setenv(name.c_str(), wert.c_str(), 1);
    }
    void entferne(const std::string& name) {
        merke(name);
        ::unsetenv(name.c_str());
    }

  private:
    void merke(const std::string& name) {
        if (alt_.count(name)) return;
        const char* w = std::getenv(name.c_str());
        alt_[name] = w ? std::optional<std::string>(w) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> alt_;
};
