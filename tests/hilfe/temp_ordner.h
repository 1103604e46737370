// A fresh folder below the system's temporary folder for the length of a test, removed with
// everything in it (also below folders a test made unreadable or unwritable).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

class TempOrdner {
  public:
    // Makes the folder "tovan-<art>-XXXXXX"; throws std::runtime_error when it cannot.
    explicit TempOrdner(const std::string& art = "test") {
        std::string muster =
            (std::filesystem::temp_directory_path() / ("tovan-" + art + "-XXXXXX")).string();
        if (!::mkdtemp(muster.data()))
            throw std::runtime_error("no temporary folder from " + muster);
        pfad_ = muster;
    }
    ~TempOrdner() {
        namespace fs = std::filesystem;
        std::error_code egal, weiter;
        // Folders lose their owner rights in some tests; give them back so removal can go in.
        fs::permissions(pfad_, fs::perms::owner_all, fs::perm_options::add, egal);
        for (auto e = fs::recursive_directory_iterator(pfad_, weiter);
             !weiter && e != fs::recursive_directory_iterator(); e.increment(weiter)) {
            if (!e->is_symlink(egal) && e->is_directory(egal))
                fs::permissions(e->path(), fs::perms::owner_all, fs::perm_options::add, egal);
        }
        fs::remove_all(pfad_, egal);
    }
    TempOrdner(const TempOrdner&) = delete;
    TempOrdner& operator=(const TempOrdner&) = delete;

    // The folder's absolute path.
    const std::string& pfad() const { return pfad_; }
    // The path of `name` (may contain slashes) inside the folder.
    std::string operator/(const std::string& name) const { return pfad_ + "/" + name; }

  private:
    std::string pfad_;
};
