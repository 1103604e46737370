// Helpers for the QR tests: a temporary folder, environment and standard-output overrides,
// a capturing output sink and a libpng reader.
#pragma once

#include "cli/meldungen.h"
#include "platform/bild.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace QRTest {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempOrdner {
  public:
    TempOrdner() {
        std::string muster = (std::filesystem::temp_directory_path() / "tovan-qr-XXXXXX").string();
        pfad_ = ::mkdtemp(muster.data()) ? muster : std::string();
    }
    ~TempOrdner() {
        std::error_code fehler;
        std::filesystem::remove_all(pfad_, fehler);
    }
    TempOrdner(const TempOrdner&) = delete;
    TempOrdner& operator=(const TempOrdner&) = delete;
    const std::string& pfad() const { return pfad_; }
    std::string operator/(const std::string& name) const { return pfad_ + "/" + name; }

  private:
    std::string pfad_;
};

// Sets (or, with no value, removes) an environment variable and puts the old state back.
class Umgebung {
  public:
    Umgebung(std::string name, std::optional<std::string> wert) : name_(std::move(name)) {
        if (const char* alt = std::getenv(name_.c_str())) alt_ = alt;
        if (wert)
            ::setenv(name_.c_str(), wert->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~Umgebung() {
        if (alt_)
            ::setenv(name_.c_str(), alt_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    Umgebung(const Umgebung&) = delete;
    Umgebung& operator=(const Umgebung&) = delete;

  private:
    std::string name_;
    std::optional<std::string> alt_;
};

// Points descriptor 1 at `fd` for the lifetime of the object.
class StandardAusgabeNach {
  public:
    explicit StandardAusgabeNach(int fd) {
        std::fflush(stdout);
        alt_ = ::dup(1);
        ::dup2(fd, 1);
    }
    ~StandardAusgabeNach() {
        std::fflush(stdout);
        ::dup2(alt_, 1);
        ::close(alt_);
    }
    StandardAusgabeNach(const StandardAusgabeNach&) = delete;
    StandardAusgabeNach& operator=(const StandardAusgabeNach&) = delete;

  private:
    int alt_ = -1;
};

// Replaces Ausgabe::senke with one that collects the lines; the old sink comes back after.
class Mitschrift {
  public:
    Mitschrift() : alt_(Ausgabe::senke) {
        Ausgabe::senke = [this](const std::string& zeile) { zeilen.push_back(zeile); };
    }
    ~Mitschrift() { Ausgabe::senke = alt_; }
    Mitschrift(const Mitschrift&) = delete;
    Mitschrift& operator=(const Mitschrift&) = delete;
    std::vector<std::string> zeilen;

  private:
    Ausgabe::Senke alt_;
};

// A PNG file read with libpng as 8-bit grey; absent when it cannot be read.
inline std::optional<Bild> pngLesen(const std::string& pfad) {
    png_image kopf{};
    kopf.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&kopf, pfad.c_str())) return std::nullopt;
    kopf.format = PNG_FORMAT_GRAY;
    Bild b;
    b.breite = static_cast<std::int32_t>(kopf.width);
    b.hoehe = static_cast<std::int32_t>(kopf.height);
    b.grau.resize(PNG_IMAGE_SIZE(kopf));
    if (!png_image_finish_read(&kopf, nullptr, b.grau.data(), 0, nullptr)) {
        png_image_free(&kopf);
        return std::nullopt;
    }
    return b;
}

// The names in a folder.
inline std::vector<std::string> inhalt(const std::string& ordner) {
    std::vector<std::string> namen;
    for (const auto& e : std::filesystem::directory_iterator(ordner))
        namen.push_back(e.path().filename().string());
    return namen;
}

} // namespace QRTest
