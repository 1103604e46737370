/*
 * Finds the folder of the program's modules and resolves symbols in modules opened from it. A
 * static map, guarded by a mutex, keeps one handle per module name, so each module is opened once
 * and later lookups reuse it. A failed open leaves a null entry in the map, and the next call
 * tries to open that module again.
 */
#include "platform/modul.h"

#include "platform/bundle.h"
#include "platform/files.h"

#include <dlfcn.h>
#include <map>
#include <mutex>

namespace Modul {

std::string ordner() {
    const Bundle::Info info = Bundle::prozess();
    if (info.bundlePfad) return *info.bundlePfad + "/Contents/PlugIns";
    if (info.ausfuehrbar.empty()) return {};
    return Dateien::ordnerVon(info.ausfuehrbar);
}

std::string dateiname(const std::string& name) {
    return name + ".so";
}

void* symbol(const std::string& name, const char* symbol, std::string* fehler) {
    static std::mutex sperre;
    static std::map<std::string, void*> offen;
    std::lock_guard<std::mutex> halten(sperre);
    void*& griff = offen[name];
    if (!griff) {
        const std::string ort = ordner();
        if (ort.empty()) {
            if (fehler) *fehler = "the program's own path is unknown";
            return nullptr;
        }
        const std::string pfad = ort + "/" + dateiname(name);
        // RTLD_NODELETE: a module's toolkit registers exit handlers and is never unloaded.
        griff = ::dlopen(pfad.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!griff) {
            const char* text = ::dlerror();
            if (fehler) *fehler = text ? text : pfad;
            return nullptr;
        }
    }
    ::dlerror();
    // The dlerror call just before clears any earlier message, so the text read after a failed
    // lookup belongs to this one.
    void* adresse = ::dlsym(griff, symbol);
    if (!adresse && fehler) {
        const char* text = ::dlerror();
        *fehler = text ? text : std::string(symbol);
    }
    return adresse;
}

} // namespace Modul
