/*
 * Checks Url::zerlegen and Url::prozentDekodiert: a URL splits into scheme, host, port and raw
 * query, and the query splits into name/value parts, each decoded on its own. Unreadable input
 * yields no result at all rather than a partial one. Most cases run as tables under SCOPED_TRACE,
 * so a failure names the URL it came from.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

using Url::Abfrageteil;

TEST(Url, PaarungsinhaltZerlegtWieDieApp) {
    // This is the pairing content the app scans; the raw query text is kept exactly as given,
    // while "%3A%2F%2F" turns into "://" only inside the decoded value of u.
    const auto t = Url::zerlegen("tovan-app://koppeln?u=https%3A%2F%2Fm.ts.net%3A8443&t=aB3x9");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->schema, "tovan-app");
    EXPECT_EQ(t->host, "koppeln");
    EXPECT_EQ(t->abfrage, "u=https%3A%2F%2Fm.ts.net%3A8443&t=aB3x9");
    // The parts keep the order in which they appear in the query.
    EXPECT_EQ(t->abfrageTeile,
              (std::vector<Abfrageteil>{{"u", "https://m.ts.net:8443"}, {"t", "aB3x9"}}));
}

TEST(Url, AbfrageteileWerdenEinzelnDekodiert) {
    struct Fall {
        const char* url;
        std::vector<Abfrageteil> soll;
    };
    const Fall faelle[] = {
        // "+" is no blank here; "%2B" is a "+", "%20" a blank.
        {"x://h?a=b+c%2B%20d", {{"a", "b+c+ d"}}},
        // Only the first "=" separates; an encoded "&" does not split.
        {"x://h?a=b=c&d%26e=f%3D", {{"a", "b=c"}, {"d&e", "f="}}},
        // An item without "=" has no value; an empty one has an empty value.
        {"x://h?flagge&leer=", {{"flagge", std::nullopt}, {"leer", ""}}},
        // UTF-8 bytes come back as they were encoded.
        {"x://h?n%C3%A4me=gr%C3%BCn", {{"näme", "grün"}}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.url);
        const auto t = Url::zerlegen(f.url);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->abfrageTeile, f.soll);
    }
}

TEST(Url, ErstesTeilMitDemNamenZaehlt) {
    const auto t = Url::zerlegen("x://h?t=eins&u=zwei&t=drei");
    ASSERT_TRUE(t);
    // teil returns a pointer to the first part with that name, so the later "t=drei" is never
    // found through it; an unknown name gives nullptr.
    ASSERT_TRUE(t->teil("t"));
    EXPECT_EQ(t->teil("t")->wert, "eins");
    EXPECT_EQ(t->teil("u")->wert, "zwei");
    EXPECT_EQ(t->teil("v"), nullptr);
}

TEST(Url, OhneAbfrageKeineTeile) {
    const auto t = Url::zerlegen("https://studio.ts.net/pfad");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->schema, "https");
    EXPECT_EQ(t->host, "studio.ts.net");
    EXPECT_EQ(t->abfrage, std::nullopt);
    EXPECT_TRUE(t->abfrageTeile.empty());
}

TEST(Url, UnlesbaresGibtNichts) {
    // Each URL fails as a whole: no scheme, empty text, a "%" without two hex digits after it (in
    // a value, in a name or at the very end).
    for (const char* url :
         {"kein url", "", "x://h?a=%zz", "x://h?a=%4", "x://h?%=1", "x://h?a=b%"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Url::zerlegen(url));
    }
    // The explicit length 11 keeps the NUL byte inside the string; a NUL in the query makes the
    // whole URL unreadable.
    EXPECT_FALSE(Url::zerlegen(std::string("x://h?a=b\0c", 11)));
}

TEST(Url, ProzentDekodierung) {
    // Hex digits are accepted in either case ("%2f" gives "/"), and "+" stays "+".
    EXPECT_EQ(Url::prozentDekodiert("%41%62+%2f"), "Ab+/");
    EXPECT_EQ(Url::prozentDekodiert(""), "");
    EXPECT_EQ(Url::prozentDekodiert("%"), std::nullopt);
    EXPECT_EQ(Url::prozentDekodiert("%g0"), std::nullopt);
}

TEST(Url, SchemaHostUndPort) {
    struct Fall {
        const char* url;
        bool gueltig;
        const char* schema = nullptr; // nullptr: absent
        const char* host = nullptr;
        const char* port = nullptr;
        const char* abfrage = nullptr;
    };
    // Scheme is lower-cased while host case is kept; leading zeros of a port are dropped; an empty
    // port counts as absent; ports above 65535 are refused; IPv6 literals keep their brackets;
    // user info is dropped; a file URL has no host, and only "localhost" is accepted there, also
    // reported as absent.
    const Fall faelle[] = {
        {"HTTPS://Mac.Example:1/", true, "https", "Mac.Example", "1"},
        {"https://h:08443", true, "https", "h", "8443"},
        {"https://h:0", true, "https", "h", "0"},
        {"https://h:65535", true, "https", "h", "65535"},
        {"https://h:", true, "https", "h"},
        {"https://h:65536", false},
        {"x://h:99999999999999999999/", false},
        {"x://h:5x/", false},
        {"x://h:+5/", false},
        {"x://h:1:2/", false},
        {"x://:5/", false},
        {"https://[::1]:8443/", true, "https", "[::1]", "8443"},
        {"x://[::1]:/", true, "x", "[::1]"},
        {"x://[fe80::1%25eth0]/", true, "x", "[fe80::1%25eth0]"},
        {"x://[::1]x/", false},
        {"x://[]/", false},
        {"x://[::g]/", false},
        {"x://u:p@h:5/?a", true, "x", "h", "5", "a"},
        {"x:/h", true, "x", "h"},
        {"x:///h", true, "x", "h"},
        {"x:////h", false},
        {"x:h", false},
        {"x://", false},
        {"x://h/", true, "x", "h"},
        {"1x://h", false},
        {"x+y.z-w://h", true, "x+y.z-w", "h"},
        {"https://bücher.example/", true, "https", "bücher.example"},
        {"x://a!b/", false},
        {"x://a%2Fb/", false},
        {"x://h?", true, "x", "h", nullptr, ""},
        {"x://h/p?q#f", true, "x", "h", nullptr, "q"},
        {"x://h#?a", true, "x", "h"},
        {"x://h/ p", false},
        {"x://h/\tp", false},
        {"file:///etc/x?a=1", true, "file", nullptr, nullptr, "a=1"},
        {"file://localhost/x", true, "file"},
        {"file://andere/x", false},
        {"file:///c:/x", false},
    };
    auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.url);
        const auto t = Url::zerlegen(f.url);
        // A row expected to fail checks only that there is no result; the field comparisons run
        // for valid rows alone.
        ASSERT_EQ(t.has_value(), f.gueltig);
        if (!t) continue;
        EXPECT_EQ(t->schema, text(f.schema));
        EXPECT_EQ(t->host, text(f.host));
        EXPECT_EQ(t->port, text(f.port));
        EXPECT_EQ(t->abfrage, text(f.abfrage));
    }
}
