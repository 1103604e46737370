// Capturing what the code under test prints: the lines handed to the output sink, or what
// reaches descriptor 1.
#pragma once

#include "cli/meldungen.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

// Replaces Ausgabe::senke for its lifetime with one that collects the lines; the old sink comes
// back afterwards.
class Sammler {
  public:
    Sammler() : alt_(Ausgabe::senke) {
        Ausgabe::senke = [this](const std::string& zeile) { zeilen.push_back(zeile); };
    }
    ~Sammler() { Ausgabe::senke = alt_; }
    Sammler(const Sammler&) = delete;
    Sammler& operator=(const Sammler&) = delete;

    std::vector<std::string> zeilen;

  private:
    Ausgabe::Senke alt_;
};

// Points descriptor 1 at `fd` for its lifetime (standard output flushed before and after) and
// then puts the old one back.
class StandardAusgabeNach {
  public:
    explicit StandardAusgabeNach(int fd) {
        std::fflush(stdout);
        alt_ = ::dup(1);
        ok_ = alt_ >= 0 && ::dup2(fd, 1) == 1;
    }
    ~StandardAusgabeNach() {
        std::fflush(stdout);
        if (alt_ < 0) return;
        ::dup2(alt_, 1);
        ::close(alt_);
    }
    StandardAusgabeNach(const StandardAusgabeNach&) = delete;
    StandardAusgabeNach& operator=(const StandardAusgabeNach&) = delete;

    // Whether descriptor 1 now points at `fd`.
    bool ok() const { return ok_; }

  private:
    int alt_ = -1;
    bool ok_ = false;
};
