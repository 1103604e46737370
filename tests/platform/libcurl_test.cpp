// libcurl is loaded at the first HTTP request and by nothing else: the loader's choice among
// candidate paths (never a bare name), one load per process under concurrent first callers, no
// answer when it cannot be loaded, commands that make no request starting without it, and a
// libcurl planted in the working folder or the loader's search path never loaded.
#include "platform/libcurl.h"

#include "hilfe/dateien.h"
#include "hilfe/kind.h"
#include "hilfe/netz.h"
#include "hilfe/temp_ordner.h"
#include "hilfe/umgebung.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/http.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// The path of a library every process has loaded that has none of libcurl's functions: the C
// library's, as the loader reports it.
std::string ohneCurl() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

// libcurl's file names as a program might ask the loader for them by bare name.
const char* const blosseNamen[] = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so",
                                   "libcurl.4.dylib", "libcurl.dylib"};

// True when one of libcurl's names is loaded in this process (looked up without loading).
bool libcurlGeladen() {
    for (const std::string& name : Libcurl::namen()) {
        if (void* griff = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(griff);
            return true;
        }
    }
    return false;
}

// The environment that makes the dynamic loader report every library it loads, at start and
// later, on standard error.
Umgebungsaenderung ladeBericht() {
    Umgebungsaenderung u = sprachUmgebung("C");
    u["LD_DEBUG"] = "libs";
    u["DYLD_PRINT_LIBRARIES"] = "1";
    return u;
}

// True when the loader's report names the C++ standard library, i.e. the report works.
bool berichtLaeuft(const std::string& bericht) {
    return bericht.find("libstdc++") != std::string::npos ||
           bericht.find("libc++") != std::string::npos;
}

} // namespace

TEST(Libcurl, OeffnenNimmtDenErstenNamenMitAllenFunktionen) {
    const std::string fehlt = "/nicht/vorhanden/libtovan-gibt-es-nicht.so.99";
    const std::string libc = ohneCurl();
    ASSERT_TRUE(libc.starts_with("/")) << libc;
    struct Fall {
        const char* name;
        std::vector<std::string> namen;
        bool geoeffnet;
    };
    std::vector<std::string> mitUmwegen = {fehlt, libc};
    for (const std::string& n : Libcurl::namen())
        mitUmwegen.push_back(n);
    // libcurl's bare names open nothing, though the loader would find one of them.
    const std::vector<std::string> blosse(std::begin(blosseNamen), std::end(blosseNamen));
    const Fall faelle[] = {
        {"keine namen", {}, false},
        {"nicht vorhanden", {fehlt}, false},
        {"bibliothek ohne libcurls funktionen", {libc}, false},
        {"nur blosse namen", blosse, false},
        {"nach fehlenden und untauglichen", mitUmwegen, true},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        const auto b = Libcurl::oeffnen(f.namen);
        ASSERT_EQ(b != nullptr, f.geoeffnet);
        if (!b) continue;
        const auto kandidaten = Libcurl::namen();
        EXPECT_NE(std::find(kandidaten.begin(), kandidaten.end(), b->name()), kandidaten.end())
            << b->name();
        const Libcurl::Funktionen& fn = b->funktionen();
        for (const void* p : {reinterpret_cast<const void*>(fn.globalInit),
                              reinterpret_cast<const void*>(fn.easyInit),
                              reinterpret_cast<const void*>(fn.easyCleanup),
                              reinterpret_cast<const void*>(fn.easySetopt),
                              reinterpret_cast<const void*>(fn.easyPerform),
                              reinterpret_cast<const void*>(fn.easyGetinfo),
                              reinterpret_cast<const void*>(fn.slistAppend),
                              reinterpret_cast<const void*>(fn.slistFreeAll)})
            EXPECT_NE(p, nullptr);
        // The functions are libcurl's: an easy handle comes and goes.
        CURL* h = fn.easyInit();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(fn.easySetopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
        fn.easyCleanup(h);
    }
}

TEST(Libcurl, ProzessLaedtEinmalAuchBeiGleichzeitigenErstenAufrufen) {
    constexpr int faeden = 8;
    std::vector<const Libcurl::Funktionen*> ergebnisse(faeden, nullptr);
    std::vector<std::thread> laeufer;
    for (int i = 0; i < faeden; ++i)
        laeufer.emplace_back([&ergebnisse, i] { ergebnisse[i] = Libcurl::prozess(); });
    for (auto& t : laeufer)
        t.join();
    ASSERT_NE(ergebnisse[0], nullptr);
    EXPECT_EQ(std::set<const Libcurl::Funktionen*>(ergebnisse.begin(), ergebnisse.end()).size(),
              1u);
    EXPECT_EQ(Libcurl::prozess(), ergebnisse[0]);
    EXPECT_TRUE(libcurlGeladen());
}

// Also run as a child by the start test below, as the loader report's counter-check.
TEST(Libcurl, AnfrageLaedtLibcurl) {
    const int port = freierPort();
    ASSERT_NE(port, 0);
    // Nothing listens: no answer, but libcurl had to be loaded to find that out.
    EXPECT_FALSE(Http::get("http://127.0.0.1:" + std::to_string(port) + "/", {}, 2000));
    EXPECT_TRUE(libcurlGeladen());
}

TEST(Libcurl, BefehleOhneAnfrageStartenOhneLibcurl) {
    TempOrdner heim;
    TempOrdner daten;
    schreibe(daten / "dashboard-https", "https://mac.tail1234.ts.net/\n");
    schreibe(daten / "dashboard-token", "Q7bXk2Lm9PzR4tYw8NcVh3JdF6sGa1Ue\n");
    Umgebungsaenderung umgebung = ladeBericht();
    umgebung["HOME"] = heim.pfad();
    umgebung["TOVAN_DIENST_WURZEL"] = std::nullopt;

    // The counter-check: a process that makes a request is seen loading libcurl.
    const auto mitAnfrage =
        starte(Bundle::eigenerPfad(), {"--gtest_filter=Libcurl.AnfrageLaedtLibcurl"}, umgebung);
    ASSERT_EQ(mitAnfrage.status, 0) << mitAnfrage.aus;
    ASSERT_TRUE(berichtLaeuft(mitAnfrage.fehler)) << mitAnfrage.fehler.substr(0, 2000);
    ASSERT_NE(mitAnfrage.fehler.find("libcurl"), std::string::npos);

    const std::vector<std::vector<std::string>> befehle = {
        {"--version"},
        {"--link", "--ordner", daten.pfad()},
        {"--qr", "--ordner", daten.pfad()},
        {"--selbsttest"},
    };
    for (const auto& argumente : befehle) {
        SCOPED_TRACE(argumente.front());
        const auto e = starte(TOVAN_PROGRAMM, argumente, umgebung);
        EXPECT_EQ(e.status, 0) << e.aus << e.fehler.substr(0, 2000);
        ASSERT_TRUE(berichtLaeuft(e.fehler)) << e.fehler.substr(0, 2000);
        const auto stelle = e.fehler.find("libcurl");
        EXPECT_EQ(stelle, std::string::npos)
            << e.fehler.substr(stelle == std::string::npos ? 0 : stelle, 300);
    }
}

TEST(Libcurl, NamenSindAbsolutePfade) {
    const auto namen = Libcurl::namen();
    ASSERT_FALSE(namen.empty());
    for (const std::string& name : namen) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.starts_with("/"));
#ifdef __APPLE__
        // The system's own; it lives in the loader's shared cache, not necessarily as a file.
        EXPECT_EQ(name, "/usr/lib/libcurl.4.dylib");
#else
        EXPECT_TRUE(Dateien::existiert(name));
#endif
    }
}

// A libcurl planted in the working folder and in the loader's search path is never opened: the
// request loads the configured one, and the planted library's report stays empty.
TEST(Libcurl, GepflanzteBibliothekWirdNieGeladen) {
    TempOrdner falle("falle");
    for (const char* name : blosseNamen)
        std::filesystem::copy_file(TOVAN_FALLE_BIBLIOTHEK, falle / name);
    const std::string bericht = falle / "bericht";

    // The counter-check: opened by its path, the planted library reports.
    {
        UmgebungFuerTest u("TOVAN_FALLE", falle / "gegenprobe");
        void* griff = ::dlopen((falle / "libcurl.so.4").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(griff, nullptr) << ::dlerror();
        ::dlclose(griff);
        EXPECT_TRUE(Dateien::existiert(falle / "gegenprobe"));
    }

    Umgebungsaenderung umgebung = sprachUmgebung("C");
    umgebung["TOVAN_FALLE"] = bericht;
    umgebung["LD_LIBRARY_PATH"] = falle.pfad();
    umgebung["DYLD_LIBRARY_PATH"] = falle.pfad();
    umgebung["DYLD_FALLBACK_LIBRARY_PATH"] = falle.pfad();
    // From inside the planted folder, as a user who runs the program where a download landed.
    const auto e =
        starte("/bin/sh",
               {"-c", "cd \"$1\" && exec \"$2\" --gtest_filter=Libcurl.AnfrageLaedtLibcurl", "sh",
                falle.pfad(), Bundle::eigenerPfad()},
               umgebung);
    EXPECT_EQ(e.status, 0) << e.aus << e.fehler;
    EXPECT_FALSE(Dateien::existiert(bericht)) << lies(bericht);
}
