/*
 * Tests the parts of the Tailscale wrapper that need no real client: reading a `status --json`
 * answer into a Zustand, deciding how a serve configuration uses one HTTPS port, building the
 * serve arguments, and finding the enable link in the client's output. Most tests are tables of
 * cases run in a loop under SCOPED_TRACE, so a failure names its case. The PrintTo overloads let
 * gtest print Zustand and each Belegung alternative readably when EXPECT_EQ fails. Only
 * NurDieStandardausgabeZaehlt starts a program: a shell script written to a temporary folder and
 * run as the client.
 */
#include "cli/meldungen.h"
#include "hilfe/dateien.h"
#include "hilfe/temp_ordner.h"
#include "vpn/tailscale.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Tailscale {
// Readable failure messages for the records and cases.
[[maybe_unused]] static void PrintTo(const Zustand& z, std::ostream* os) {
    *os << "{laeuft " << z.laeuft << ", backend \"" << z.backend << "\", dns "
        << (z.dns ? "\"" + *z.dns + "\"" : std::string("absent")) << ", magicDNS " << z.magicDNS
        << ", zertifikate " << z.zertifikate << ", version \"" << z.version << "\"}";
}
// Defined inside namespace Tailscale so gtest finds these overloads by argument-dependent lookup;
// static and [[maybe_unused]] because an overload that no failing comparison needs would otherwise
// draw a warning.
[[maybe_unused]] static void PrintTo(const Frei&, std::ostream* os) {
    *os << "frei";
}
[[maybe_unused]] static void PrintTo(const Weiterleitung& w, std::ostream* os) {
    *os << "weiterleitung \"" << w.ziel << "\"";
}
[[maybe_unused]] static void PrintTo(const Belegt& b, std::ostream* os) {
    *os << "belegt \"" << b.beschreibung << "\"";
}
} // namespace Tailscale

namespace {

using Tailscale::Belegt;
using Tailscale::Belegung;
using Tailscale::Frei;
using Tailscale::Weiterleitung;
using Tailscale::Zustand;

// Wraps `innen` in `tiefe` nested arrays: verschachtelt(3, "{}") gives "[[[{}]]]". The depth-limit
// cases use it to build input exactly at, one past, or far past Tailscale::jsonTiefeGrenze.
std::string verschachtelt(int tiefe, const std::string& innen = "") {
    return std::string(static_cast<std::size_t>(tiefe), '[') + innen +
           std::string(static_cast<std::size_t>(tiefe), ']');
}

// The expectations spell out the rules: laeuft only for the exact BackendState "Running"
// ("running" stays false); Version keeps its first hyphen-free piece ("1.76.1-t…-g…" gives
// "1.76.1", "-1.2" gives "1.2", "--" gives ""); a field of the wrong JSON type counts as missing
// rather than spoiling the answer; anything that is not one readable JSON object gives no Zustand
// at all.
TEST(TailscaleZustand, LiestStatusAntwortNachIhrenRegeln) {
    // A complete answer: the expected Zustand drops the DNSName's trailing dot and everything from
    // the first hyphen of the version.
    const std::string voll = R"({"BackendState":"Running","Version":"1.76.1-t0123456789-gabcdef",)"
                             R"("Self":{"DNSName":"mac.tail1234.ts.net.","HostName":"mac"},)"
                             R"("CurrentTailnet":{"Name":"x","MagicDNSEnabled":true},)"
                             R"("CertDomains":["mac.tail1234.ts.net"]})";
    // Every field empty or false, in aggregate order laeuft, backend, dns, magicDNS, zertifikate,
    // version; what a readable object without usable fields yields.
    const Zustand leer{false, "", std::nullopt, false, false, ""};
    // An answer holding only Self.DNSName and no CurrentTailnet, so magicDNS is true exactly when
    // the name is accepted ("a.b." gives true, "." gives false).
    auto mitName = [](const std::string& name) {
        return R"({"Self":{"DNSName":")" + name + R"("}})";
    };
    struct Fall {
        std::string name;
        std::string text;
        // std::nullopt means the whole answer is unreadable, as opposed to `leer`, a readable
        // answer without usable fields.
        std::optional<Zustand> erwartet;
    } faelle[] = {
        {"verbunden", voll, Zustand{true, "Running", "mac.tail1234.ts.net", true, true, "1.76.1"}},
        {"leeres Objekt", "{}", leer},
        {"Leerraum um das Objekt", " \n{}\n ", leer},
        // Version
        {"Version ohne Zusatz", R"({"Version":"1.76.1"})",
         Zustand{false, "", {}, false, false, "1.76.1"}},
        {"Version mit Strich vorn", R"({"Version":"-1.2"})",
         Zustand{false, "", {}, false, false, "1.2"}},
        {"Version nur Striche", R"({"Version":"--"})", leer},
        {"Version als Zahl", R"({"Version":176})", leer},
        // Backend state
        {"Running klein geschrieben", R"({"BackendState":"running"})",
         Zustand{false, "running", {}, false, false, ""}},
        {"NeedsLogin", R"({"BackendState":"NeedsLogin"})",
         Zustand{false, "NeedsLogin", {}, false, false, ""}},
        {"BackendState als Zahl", R"({"BackendState":1})", leer},
        // MagicDNS name; without CurrentTailnet magicDNS follows the name
        {"Name verliert einen Punkt", mitName("a.b."), Zustand{false, "", "a.b", true, false, ""}},
        // Only one trailing dot goes; what is left is no host name.
        {"zwei Punkte am Ende", mitName("a.."), leer},
        {"Name ohne Punkt", mitName("a.b"), Zustand{false, "", "a.b", true, false, ""}},
        {"Name nur Punkt", mitName("."), leer},
        {"Name leer", mitName(""), leer},
        {"Name als Zahl", R"({"Self":{"DNSName":5}})", leer},
        {"Self leer", R"({"Self":{}})", leer},
        {"Self kein Objekt", R"({"Self":"mac."})", leer},
        // CurrentTailnet
        {"MagicDNS aus trotz Name",
         R"({"Self":{"DNSName":"a.b."},"CurrentTailnet":{"MagicDNSEnabled":false}})",
         Zustand{false, "", "a.b", false, false, ""}},
        {"MagicDNS an ohne Name", R"({"CurrentTailnet":{"MagicDNSEnabled":true}})",
         Zustand{false, "", {}, true, false, ""}},
        {"CurrentTailnet leer, Name da", R"({"Self":{"DNSName":"a.b."},"CurrentTailnet":{}})",
         Zustand{false, "", "a.b", true, false, ""}},
        {"MagicDNSEnabled als Text", R"({"CurrentTailnet":{"MagicDNSEnabled":"true"}})", leer},
        {"CurrentTailnet null", R"({"CurrentTailnet":null})", leer},
        // CertDomains
        {"CertDomains null", R"({"CertDomains":null})", leer},
        {"CertDomains leer", R"({"CertDomains":[]})", leer},
        {"CertDomains eins", R"({"CertDomains":["x"]})", Zustand{false, "", {}, false, true, ""}},
        {"CertDomains Zahl", R"({"CertDomains":[1]})", leer},
        {"CertDomains gemischt", R"({"CertDomains":["x",1]})", leer},
        {"CertDomains Text", R"({"CertDomains":"x"})", leer},
        // Unreadable answers
        {"keine Ausgabe", "", std::nullopt},
        {"Feld", R"([{"BackendState":"Running"}])", std::nullopt},
        {"null", "null", std::nullopt},
        {"kein JSON", "Tailscale is stopped.", std::nullopt},
        {"abgeschnitten", R"({"BackendState":"Running")", std::nullopt},
        {"tief verschachtelt", R"({"x":)" + verschachtelt(100000) + "}", std::nullopt},
        // The top-level object is the first level.
        {"genau an der Tiefengrenze",
         R"({"BackendState":"Running","x":)" + verschachtelt(Tailscale::jsonTiefeGrenze - 1) + "}",
         Zustand{true, "Running", {}, false, false, ""}},
        {"eine Ebene zu tief", R"({"x":)" + verschachtelt(Tailscale::jsonTiefeGrenze) + "}",
         std::nullopt},
    };
    // Depth counts the top-level object as level one: {"x": plus jsonTiefeGrenze - 1 arrays
    // reaches the limit exactly and is still read, one array more is refused as unreadable.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // EXPECT rather than ASSERT so every remaining case still runs after one fails.
        EXPECT_EQ(Tailscale::zustandAus(f.text), f.erwartet);
    }
}

// Accepted names are ASCII letters, digits and hyphens in dot-separated labels of 1 to 63
// characters, no label starting or ending with a hyphen, and at most 253 characters once the
// single trailing dot is removed. A rejected name leaves dns empty but the rest of the answer is
// still read.
TEST(TailscaleZustand, NameNurAlsHostname) {
    // The name reaches the terminal, the address file and the pairing link: anything but a
    // host name (after its one trailing dot is gone) counts as no name.
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 characters: 189 + 3 + 61 = 253, the longest accepted
    // name; the assertion at the end checks this count.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    struct Fall {
        const char* name;
        std::string dns; // JSON string contents
        std::optional<std::string> erwartet;
    } faelle[] = {
        {"tailnet name", "mac.tail1234.ts.net.", "mac.tail1234.ts.net"},
        {"capitals, digits, hyphens", "MAC-2.Tail-1.ts.net.", "MAC-2.Tail-1.ts.net"},
        {"single label", "mac.", "mac"},
        {"without trailing dot", "mac.ts.net", "mac.ts.net"},
        {"punycode", "xn--mc-via.ts.net.", "xn--mc-via.ts.net"},
        {"label of 63", label63 + ".ts.net.", label63 + ".ts.net"},
        {"label of 64", label63 + "a.ts.net.", std::nullopt},
        {"253 characters", name253 + ".", name253},
        {"254 characters", name253 + "a.", std::nullopt},
        {"escape", R"(mac\u001b]0;x\u0007.ts.net.)", std::nullopt},
        {"bell", R"(mac\u0007.ts.net.)", std::nullopt},
        {"line feed", R"(mac\n.ts.net.)", std::nullopt},
        {"slash", "mac/x.ts.net.", std::nullopt},
        {"hash", "mac.ts.net#x.", std::nullopt},
        {"question mark", "mac.ts.net?t=x.", std::nullopt},
        {"colon and port", "mac.ts.net:443.", std::nullopt},
        {"at sign", "x@mac.ts.net.", std::nullopt},
        {"percent", "mac%2F.ts.net.", std::nullopt},
        {"blank inside", "mac x.ts.net.", std::nullopt},
        {"blank at the end", "mac.ts.net. ", std::nullopt},
        {"underscore", "mac_1.ts.net.", std::nullopt},
        {"umlaut", "m\u00e4c.ts.net.", std::nullopt},
        {"empty label inside", "mac..ts.net.", std::nullopt},
        {"empty label in front", ".mac.ts.net.", std::nullopt},
        {"two trailing dots", "mac.ts.net..", std::nullopt},
        {"hyphen in front of a label", "-mac.ts.net.", std::nullopt},
        {"hyphen at the end of a label", "mac-.ts.net.", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const auto z = Tailscale::zustandAus(R"({"Self":{"DNSName":")" + f.dns +
                                             R"("},"CurrentTailnet":{"MagicDNSEnabled":true}})");
        // ASSERT because a rejected name must not make the whole answer unreadable; dereferencing
        // z below needs it.
        ASSERT_TRUE(z);
        EXPECT_EQ(z->dns, f.erwartet);
        // magicDNS comes from CurrentTailnet.MagicDNSEnabled here, so it stays true even when the
        // name is refused.
        EXPECT_TRUE(z->magicDNS);
    }
    ASSERT_EQ(name253.size(), 253u);
}

// zustand runs the program with exactly "status --json" and reads only its standard output: a
// nonzero exit with a warning on stderr still gives a Zustand, while the same JSON sent only to
// stderr gives none.
TEST(TailscaleZustand, NurDieStandardausgabeZaehlt) {
    // The client's exit status and its error stream are not looked at; its arguments are.
    struct Fall {
        const char* name;
        // Shell lines run after the argument check; with other arguments the script exits 7 before
        // printing anything, so no Zustand comes back.
        std::string skript;
        std::optional<Zustand> erwartet;
    } faelle[] = {
        {"Warnung und Fehlerstatus",
         "echo 'Warning: client version differs' >&2\n"
         "echo '{\"BackendState\":\"Running\"}'\nexit 1",
         Zustand{true, "Running", {}, false, false, ""}},
        {"Antwort nur auf dem Fehlerstrom", "echo '{\"BackendState\":\"Running\"}' >&2",
         std::nullopt},
        {"keine Ausgabe", "exit 0", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // A fresh folder per case, so each script is written to a new file and never reuses the
        // previous case's program.
        TempOrdner t;
        const std::string programm = t / "tailscale";
        // "$*" joins the arguments with single blanks, so the check passes only for the two
        // arguments "status" and "--json" in that order.
        schreibe(programm, "#!/bin/sh\n[ \"$*\" = 'status --json' ] || exit 7\n" + f.skript + "\n");
        // The script must be executable; the simulator test shows zustand gives no state for a
        // program that cannot be started.
        ASSERT_EQ(::chmod(programm.c_str(), 0755), 0);
        EXPECT_EQ(Tailscale::zustand(programm), f.erwartet);
    }
}

// deuten reads the `serve status --json` text for one HTTPS port: a string TCPForward on that port
// wins over any web site; otherwise the first site whose key ends with ":" plus the whole port and
// has handlers decides, giving Weiterleitung for a single "/" handler with a string Proxy and
// Belegt listing the paths for anything else. Empty text is Frei, while text of blanks only is
// unreadable.
TEST(TailscaleBelegung, DeutenIstUnserUndAdresse) {
    const std::string dns = "mac.tail1234.ts.net";
    // adresse leaves out the port for 443 and appends it otherwise, as in mit8443.
    const std::string mit443 = "https://mac.tail1234.ts.net";
    const std::string mit8443 = "https://mac.tail1234.ts.net:8443";
    // A web site on `schluessel` whose only handler "/" proxies to `ziel`.
    auto seite = [](const std::string& schluessel, const std::string& ziel) {
        return R"({"Web":{")" + schluessel + R"(":{"Handlers":{"/":{"Proxy":")" + ziel +
               R"("}}}}})";
    };
    const std::string normal = R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.tail1234.ts.net:443":)"
                               R"({"Handlers":{"/":{"Proxy":"http://127.0.0.1:8484"}}}}})";
    // Prefix of every Belegt description listing handler paths, e.g. pfade + "/, /api" for the
    // two-path case.
    const std::string pfade = L("dienst.pfade");
    const Belegt tcp22{L("dienst.tcp_weiterleitung_nach", {std::string("127.0.0.1:22")})};
    // Inside a JSON string: 300 '[', an escaped quote and 300 '{'. The escaped quote must not end
    // the string and the brackets must not count toward the depth limit; the decoded target holds
    // a plain quote.
    const std::string tiefImText = std::string(300, '[') + "\\\"" + std::string(300, '{');

    struct Fall {
        std::string name;
        std::string text;
        // The port looked up both among the TCP keys and as the ":port" ending of the Web site
        // keys.
        int httpsPort;
        // std::nullopt means the configuration text is unreadable.
        std::optional<Belegung> erwartet;
        int port;            // the service's loopback port for istUnser
        bool unser;          // istUnser(deuten(text, httpsPort), port)
        std::string adresse; // adresse(dns, httpsPort)
    };
    const std::vector<Fall> faelle = {
        {"Weiterleitung 443 auf 8484", normal, 443, Weiterleitung{"http://127.0.0.1:8484"}, 8484,
         true, mit443},
        {"fremde Weiterleitung", normal, 443, Weiterleitung{"http://127.0.0.1:8484"}, 8490, false,
         mit443},
        {"anderer HTTPS-Port", normal, 8443, Frei{}, 8484, false, mit8443},
        {"leerer Text", "", 443, Frei{}, 8490, false, mit443},
        {"leeres Objekt", "{}", 443, Frei{}, 8490, false, mit443},
        {"nur fremde Schluessel", R"({"Foo":[1,2]})", 443, Frei{}, 8490, false, mit443},
        {"nur HTTPS-Merker", R"({"TCP":{"443":{"HTTPS":true}}})", 443, Frei{}, 8490, false, mit443},
        // Own forwarding, however it is written
        {"localhost mit Schraegstrich", seite("h:443", "http://localhost:8490/"), 443,
         Weiterleitung{"http://localhost:8490/"}, 8490, true, mit443},
        {"Grossbuchstaben und zwei Schraegstriche", seite("h:443", "HTTP://LocalHost:8490//"), 443,
         Weiterleitung{"HTTP://LocalHost:8490//"}, 8490, true, mit443},
        {"genau unser Ziel", seite("h:443", "http://127.0.0.1:8490"), 443,
         Weiterleitung{"http://127.0.0.1:8490"}, 8490, true, mit443},
        {"https ist nicht unser", seite("h:443", "https://127.0.0.1:8490"), 443,
         Weiterleitung{"https://127.0.0.1:8490"}, 8490, false, mit443},
        {"Pfad ist nicht unser", seite("h:443", "http://127.0.0.1:8490/api"), 443,
         Weiterleitung{"http://127.0.0.1:8490/api"}, 8490, false, mit443},
        {"IPv6 ist nicht unser", seite("h:443", "http://[::1]:8490"), 443,
         Weiterleitung{"http://[::1]:8490"}, 8490, false, mit443},
        {"Port als Praefix ist nicht unser", seite("h:443", "http://127.0.0.1:84901"), 443,
         Weiterleitung{"http://127.0.0.1:84901"}, 8490, false, mit443},
        // TCP forward
        {"TCP-Weiterleitung", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})", 443, tcp22, 8490,
         false, mit443},
        {"TCP-Weiterleitung vor Web-Seite",
         R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}},"Web":{"h:443":{"Handlers":)"
         R"({"/":{"Proxy":"http://127.0.0.1:8490"}}}}})",
         443, tcp22, 8490, false, mit443},
        {"TCP-Weiterleitung auf anderem Port", R"({"TCP":{"8443":{"TCPForward":"x:1"}}})", 443,
         Frei{}, 8490, false, mit443},
        // Other uses of the port's site
        {"zwei Pfade",
         R"({"Web":{"h:443":{"Handlers":{"/api":{"Proxy":"http://127.0.0.1:1"},)"
         R"("/":{"Proxy":"http://127.0.0.1:8490"}}}}})",
         443, Belegt{pfade + "/, /api"}, 8490, false, mit443},
        {"Dateien statt Proxy", R"({"Web":{"h:443":{"Handlers":{"/":{"Path":"/var/www"}}}}})", 443,
         Belegt{pfade + "/"}, 8490, false, mit443},
        {"Text statt Proxy", R"({"Web":{"h:443":{"Handlers":{"/":{"Text":"hallo"}}}}})", 443,
         Belegt{pfade + "/"}, 8490, false, mit443},
        {"einziger Pfad nicht /", R"({"Web":{"h:443":{"Handlers":{"/x":{"Proxy":"http://a"}}}}})",
         443, Belegt{pfade + "/x"}, 8490, false, mit443},
        // The key must end with ":" and the whole port
        {":8443 belegt 443 nicht", seite("h:8443", "http://127.0.0.1:8490"), 443, Frei{}, 8490,
         false, mit443},
        {":443 belegt 8443 nicht", seite("h:443", "http://127.0.0.1:8490"), 8443, Frei{}, 8490,
         false, mit8443},
        {":1443 belegt 443 nicht", seite("h:1443", "http://127.0.0.1:8490"), 443, Frei{}, 8490,
         false, mit443},
        {"Site auf 8443", seite("h:8443", "http://127.0.0.1:8490"), 8443,
         Weiterleitung{"http://127.0.0.1:8490"}, 8490, true, mit8443},
        {"erste passende Seite entscheidet",
         R"({"Web":{"a:443":{"Handlers":{}},"b:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8490"}}}}})",
         443, Weiterleitung{"http://127.0.0.1:8490"}, 8490, true, mit443},
        // Unreadable configuration
        {"Feld", "[]", 443, std::nullopt, 8490, false, mit443},
        {"kein JSON", "serve is not configured", 443, std::nullopt, 8490, false, mit443},
        {"Zahl", "42", 443, std::nullopt, 8490, false, mit443},
        {"Text", "\"{}\"", 443, std::nullopt, 8490, false, mit443},
        {"nur Leerraum", " ", 443, std::nullopt, 8490, false, mit443},
        // Values of other JSON types count as missing
        {"TCP als Feld, Web als Text", R"({"TCP":[1,2],"Web":"x"})", 443, Frei{}, 8490, false,
         mit443},
        {"TCP-Eintrag als Text", R"({"TCP":{"443":"x"}})", 443, Frei{}, 8490, false, mit443},
        {"TCPForward als Zahl", R"({"TCP":{"443":{"TCPForward":22}}})", 443, Frei{}, 8490, false,
         mit443},
        {"Seite als Feld", R"({"Web":{"h:443":[]}})", 443, Frei{}, 8490, false, mit443},
        {"Handlers als Feld", R"({"Web":{"h:443":{"Handlers":[]}}})", 443, Frei{}, 8490, false,
         mit443},
        {"Handlers leer", R"({"Web":{"h:443":{"Handlers":{}}}})", 443, Frei{}, 8490, false, mit443},
        {"Handler als Text", R"({"Web":{"h:443":{"Handlers":{"/":"x"}}}})", 443,
         Belegt{pfade + "/"}, 8490, false, mit443},
        {"Proxy als Zahl", R"({"Web":{"h:443":{"Handlers":{"/":{"Proxy":8490}}}}})", 443,
         Belegt{pfade + "/"}, 8490, false, mit443},
        // Nesting: refused beyond the limit, brackets inside strings do not count
        {"tief verschachtelt", verschachtelt(100000), 443, std::nullopt, 8490, false, mit443},
        {"tief verschachtelt im Objekt", R"({"Web":)" + verschachtelt(100000, "{}") + "}", 443,
         std::nullopt, 8490, false, mit443},
        {"unverschlossen tief", std::string(100000, '{'), 443, std::nullopt, 8490, false, mit443},
        {"maessig verschachtelt", R"({"Foo":)" + verschachtelt(200) + "}", 443, Frei{}, 8490, false,
         mit443},
        {"genau an der Tiefengrenze",
         R"({"Foo":)" + verschachtelt(Tailscale::jsonTiefeGrenze - 1) + "}", 443, Frei{}, 8490,
         false, mit443},
        {"eine Ebene zu tief", R"({"Foo":)" + verschachtelt(Tailscale::jsonTiefeGrenze) + "}", 443,
         std::nullopt, 8490, false, mit443},
        {"Klammern im Text", seite("h:443", tiefImText), 443,
         Weiterleitung{std::string(300, '[') + "\"" + std::string(300, '{')}, 8490, false, mit443},
    };
    // One case checks three functions, so the httpsPort drives both deuten and adresse for the
    // same entry.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto belegung = Tailscale::deuten(f.text, f.httpsPort);
        EXPECT_EQ(belegung, f.erwartet);
        // istUnser takes the optional straight from deuten, so unreadable text reaches it as
        // std::nullopt.
        EXPECT_EQ(Tailscale::istUnser(belegung, f.port), f.unser);
        EXPECT_EQ(Tailscale::adresse(dns, f.httpsPort), f.adresse);
    }
}

// Only the Weiterleitung alternative can be ours: a Belegt whose description reads like our URL,
// Frei and an unreadable configuration are all refused.
TEST(TailscaleBelegung, IstUnserNurFuerWeiterleitung) {
    EXPECT_FALSE(Tailscale::istUnser(std::nullopt, 8490));
    EXPECT_FALSE(Tailscale::istUnser(Belegung{Frei{}}, 8490));
    EXPECT_FALSE(Tailscale::istUnser(Belegung{Belegt{"http://127.0.0.1:8490"}}, 8490));
    // Letter case of the host and a trailing slash do not matter.
    EXPECT_TRUE(Tailscale::istUnser(Belegung{Weiterleitung{"http://LOCALHOST:8490/"}}, 8490));
}

TEST(TailscaleArgumente, ServeEinUndAus) {
    EXPECT_EQ(Tailscale::serveArgs(443, 8490),
              (std::vector<std::string>{"serve", "--bg", "--yes", "--https=443",
                                        "http://127.0.0.1:8490"}));
    EXPECT_EQ(Tailscale::serveArgs(8443, 8484),
              (std::vector<std::string>{"serve", "--bg", "--yes", "--https=8443",
                                        "http://127.0.0.1:8484"}));
    EXPECT_EQ(Tailscale::serveAusArgs(443),
              (std::vector<std::string>{"serve", "--yes", "--https=443", "off"}));
    EXPECT_EQ(Tailscale::serveAusArgs(8443),
              (std::vector<std::string>{"serve", "--yes", "--https=8443", "off"}));
}

TEST(TailscaleFreischaltLink, FindetDenLinkAufDemAnmeldeHost) {
    // A link of over a million characters comes back whole: the expectation shows no length cut.
    const std::string lang = "https://login.tailscale.com/f/" + std::string(1000000, 'a');
    struct Fall {
        std::string name;
        std::string text;
        std::optional<std::string> erwartet;
    } faelle[] = {
        {"Aufforderung mit eingerueckter Zeile",
         "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         "
         "https://login.tailscale.com/f/serve?node=abc123\n",
         "https://login.tailscale.com/f/serve?node=abc123"},
        {"ohne Link", "Available within your tailnet:\n\nhttps://mac.tail1234.ts.net/\n",
         std::nullopt},
        {"leer", "", std::nullopt},
        {"doppeltes Anfuehrungszeichen", R"(see "https://login.tailscale.com/a?b=c" now)",
         "https://login.tailscale.com/a?b=c"},
        {"einfaches Anfuehrungszeichen", "'https://login.tailscale.com/a'b",
         "https://login.tailscale.com/a"},
        {"Tabulator", "https://login.tailscale.com/x\ty", "https://login.tailscale.com/x"},
        {"Wagenruecklauf", "https://login.tailscale.com/x\r\n", "https://login.tailscale.com/x"},
        {"erster von zweien", "https://login.tailscale.com/1 https://login.tailscale.com/2",
         "https://login.tailscale.com/1"},
        {"nichts nach dem Schraegstrich",
         "https://login.tailscale.com/ https://login.tailscale.com/2",
         "https://login.tailscale.com/2"},
        {"Punkt nur woertlich", "https://loginXtailscale.com/abc", std::nullopt},
        {"ohne TLS", "http://login.tailscale.com/abc", std::nullopt},
        {"anderer Host", "https://example.com/login.tailscale.com/x", std::nullopt},
        {"sehr langer Link", "visit " + lang + "\n", lang},
        // White space by its Unicode properties ends the link; other characters belong to it.
        {"geschuetztes Leerzeichen", "https://login.tailscale.com/x\xC2\xA0y",
         "https://login.tailscale.com/x"},
        {"Zeilentrenner", "https://login.tailscale.com/x\xE2\x80\xA8y",
         "https://login.tailscale.com/x"},
        {"naechste Zeile", "https://login.tailscale.com/x\xC2\x85y",
         "https://login.tailscale.com/x"},
        {"Umlaut im Link", "https://login.tailscale.com/\xC3\xA4x y",
         "https://login.tailscale.com/\xC3\xA4x"},
        {"nur Leerraum nach dem Schraegstrich", "https://login.tailscale.com/\xC2\xA0",
         std::nullopt},
        // A control character ends it too: no escape sequence of the client reaches the
        // terminal through the link.
        {"Escape-Sequenz", "https://login.tailscale.com/x\x1B]0;titel\x07\x1B[2J",
         "https://login.tailscale.com/x"},
        {"Glocke", "https://login.tailscale.com/x\x07y", "https://login.tailscale.com/x"},
        {"DEL", "https://login.tailscale.com/x\x7Fy", "https://login.tailscale.com/x"},
        {"C1-CSI",
         "https://login.tailscale.com/x\xC2\x9B"
         "2J",
         "https://login.tailscale.com/x"},
        {"NUL", std::string("https://login.tailscale.com/x\0y", 31),
         "https://login.tailscale.com/x"},
        {"nur Steuerzeichen nach dem Schraegstrich",
         "https://login.tailscale.com/\x1B[2J https://login.tailscale.com/2",
         "https://login.tailscale.com/2"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // std::nullopt where no link with at least one character after the host's slash appears in
        // the text.
        EXPECT_EQ(Tailscale::freischaltLink(f.text), f.erwartet);
    }
}

} // namespace
