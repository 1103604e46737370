#include "platform/libcurl.h"

#include <dlfcn.h>
#include <mutex>

namespace Libcurl {

namespace {

// The address of `symbol` in the library, cast to the pointer type of `ziel`; false when the
// library lacks it.
template <typename Zeiger> bool suche(void* griff, const char* symbol, Zeiger& ziel) {
    void* adresse = ::dlsym(griff, symbol);
    if (!adresse) return false;
    ziel = reinterpret_cast<Zeiger>(adresse);
    return true;
}

} // namespace

Bibliothek::Bibliothek(void* griff, std::string name, const Funktionen& f)
    : griff_(griff), name_(std::move(name)), funktionen_(f) {}

Bibliothek::~Bibliothek() {
    ::dlclose(griff_);
}

std::vector<std::string> namen() {
    // Set by the build: the system's libcurl on a Mac, elsewhere the one the build found.
    return {TOVAN_LIBCURL};
}

std::unique_ptr<Bibliothek> oeffnen(const std::vector<std::string>& namen) {
    for (const std::string& name : namen) {
        if (!name.starts_with('/')) continue;
        // RTLD_NODELETE: libcurl and its TLS library register exit handlers and thread keys
        // and are not made to be unloaded; closing only gives the reference back.
        void* griff = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!griff) continue;
        Funktionen f;
        const bool vollstaendig = suche(griff, "curl_global_init", f.globalInit) &&
                                  suche(griff, "curl_easy_init", f.easyInit) &&
                                  suche(griff, "curl_easy_cleanup", f.easyCleanup) &&
                                  suche(griff, "curl_easy_setopt", f.easySetopt) &&
                                  suche(griff, "curl_easy_perform", f.easyPerform) &&
                                  suche(griff, "curl_easy_getinfo", f.easyGetinfo) &&
                                  suche(griff, "curl_slist_append", f.slistAppend) &&
                                  suche(griff, "curl_slist_free_all", f.slistFreeAll);
        if (!vollstaendig) {
            ::dlclose(griff);
            continue;
        }
        return std::unique_ptr<Bibliothek>(new Bibliothek(griff, name, f));
    }
    return nullptr;
}

const Funktionen* prozess() {
    static std::once_flag einmal;
    // Never closed: libcurl's global state lives until the process ends.
    static Bibliothek* geladen = nullptr;
    std::call_once(einmal, [] {
        auto b = oeffnen(namen());
        if (!b || b->funktionen().globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        geladen = b.release();
    });
    return geladen ? &geladen->funktionen() : nullptr;
}

} // namespace Libcurl
