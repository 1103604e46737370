// libcurl opened at run time: a process loads it (and the thirty-odd libraries it depends on)
// only when it makes its first HTTP request, so commands that make none start without it. The
// header gives libcurl's types and constants only; nothing here links against it.
#pragma once

#include <curl/curl.h>
#include <memory>
#include <string>
#include <vector>

namespace Libcurl {

// The libcurl functions the HTTP requests use, looked up in the opened library.
struct Funktionen {
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

// An opened libcurl; its reference is given back when the value goes (the code stays mapped
// for the rest of the process).
class Bibliothek {
  public:
    ~Bibliothek();
    Bibliothek(const Bibliothek&) = delete;
    Bibliothek& operator=(const Bibliothek&) = delete;

    const Funktionen& funktionen() const { return funktionen_; }
    // The name under which it was opened (one of the candidates).
    const std::string& name() const { return name_; }

  private:
    friend std::unique_ptr<Bibliothek> oeffnen(const std::vector<std::string>& namen);
    Bibliothek(void* griff, std::string name, const Funktionen& f);
    void* griff_;
    std::string name_;
    Funktionen funktionen_;
};

// The paths libcurl is looked for under, in order. Each is absolute: a bare name would also be
// looked up in the loader's search path and, on a Mac, in the working folder, so a library
// planted there would run with the token. The build sets them: the system's libcurl on a Mac,
// elsewhere the one it was configured with, under its ABI name.
std::vector<std::string> namen();

// The first of `namen` that the dynamic loader opens and that carries every function of
// `Funktionen`, without libcurl's global set-up; nullptr when none does (a library without
// one of the functions is closed again). A name that is not an absolute path is skipped,
// never handed to the loader. Each call opens it anew.
std::unique_ptr<Bibliothek> oeffnen(const std::vector<std::string>& namen);

// The process's libcurl, opened from `namen()` and set up (curl_global_init) at the first
// call, once per process and safe against several first callers; kept to the process's end.
// nullptr when it cannot be loaded or set up; later calls do not try again.
const Funktionen* prozess();

} // namespace Libcurl
