/*
 * Covers token generation and the pairing helpers. Ziehungen stands in for the random byte source:
 * it hands out planned draws and records each request, and it is passed through std::ref so the
 * test can read its counters after neuerToken returns. The tables fix how bytes become characters:
 * each draw asks for 64 bytes, and a failed draw is retried. Kopplung is then checked for the
 * characters it leaves unencoded, for address trimming, and for the two texts built from an
 * address and a token: the browser link and the QR content.
 */
#include "location/kopplung.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace {

// The 62 token characters. The table below shows a byte b becoming alphabet[b % 62], for example
// 62 to "A" and 247 = 3*62 + 61 to "9".
const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A byte source that hands out prepared draws in order; nullopt is a failed draw. Each draw is
// padded with 255 (always skipped). Records how many draws were asked for and their sizes.
struct Ziehungen {
    std::vector<std::optional<std::vector<unsigned char>>> plan;
    std::size_t gezogen = 0;
    std::vector<std::size_t> groessen;

    // Records the size of every request first, so draws that fail or overrun still appear in
    // groessen.
    bool operator()(unsigned char* ziel, std::size_t n) {
        groessen.push_back(n);
        if (gezogen >= plan.size()) {
            ADD_FAILURE() << "more draws than planned";
            std::fill(ziel, ziel + n, 0); // ends the loop
            return true;
        }
        const auto& z = plan[gezogen++];
        if (!z) return false;
        // Padding with 255 falls in the skipped range, so only the planned bytes can become
        // characters.
        std::fill(ziel, ziel + n, 255);
        std::copy(z->begin(), z->begin() + std::min(z->size(), n), ziel);
        return true;
    }
};

TEST(Token, BytesWerdenAufDasAlphabetAbgebildet) {
    using Z = std::vector<unsigned char>;
    struct Fall {
        const char* name;
        std::int64_t n;
        std::vector<std::optional<Z>> plan;
        std::string token;
    } faelle[] = {
        {"0", 1, {Z{0}}, "A"},
        {"25", 1, {Z{25}}, "Z"},
        {"26", 1, {Z{26}}, "a"},
        {"61", 1, {Z{61}}, "9"},
        {"62", 1, {Z{62}}, "A"},
        {"247", 1, {Z{247}}, "9"},
        {"248 uebersprungen", 1, {Z{248, 26}}, "a"},
        {"nur hohe bytes zaehlen nicht", 2, {Z(64, 248), Z{0, 1}}, "AB"},
        {"fehlgeschlagene ziehung wird wiederholt", 1, {std::nullopt, Z{26}}, "a"},
        {"ueber zwei ziehungen", 3, {Z{0, 1}, Z{2}}, "ABC"},
        {"rest der ziehung verfaellt", 2, {Z{0, 1, 2, 3}}, "AB"},
        {"laenge 0 zieht nicht", 0, {}, ""},
        {"negative laenge zieht nicht", -3, {}, ""},
    };
    // 248 is the largest multiple of 62 that fits in a byte, and bytes from 248 up are skipped.
    // "nur hohe bytes" uses a whole draw of them, and with it a second draw. Bytes left over once
    // n characters are reached are dropped, and n <= 0 draws nothing.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        // std::ref makes neuerToken use this object itself, so gezogen and groessen can be read
        // afterwards.
        Ziehungen quelle{f.plan};
        EXPECT_EQ(neuerToken(f.n, std::ref(quelle)), f.token);
        EXPECT_EQ(quelle.gezogen, f.plan.size());
        // Every draw asks for 64 bytes, whether n is 1, 2 or 3.
        EXPECT_EQ(quelle.groessen, std::vector<std::size_t>(f.plan.size(), 64));
    }
}

TEST(Token, EchteTokensAusDemAlphabetUndVerschieden) {
    std::set<std::string> gesehen;
    // Real tokens: 200 of 32 characters, each from the alphabet and none repeated.
    for (int i = 0; i < 200; ++i) {
        const std::string token = neuerToken(32);
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
        gesehen.insert(token);
    }
    EXPECT_EQ(gesehen.size(), 200u);
    EXPECT_EQ(neuerToken(0), "");
}

TEST(Kopplung, FreieZeichen) {
    // These are the characters that link and qrInhalt leave unencoded, as the "-._~" case below
    // shows.
    EXPECT_EQ(Kopplung::frei(), alphabet + "-._~");
}

// Trims whitespace, including the multi-byte kinds in the table, and every trailing slash. A path
// keeps its inner part, and "///" becomes empty.
TEST(Kopplung, Trimmen) {
    struct Fall {
        const char* ein;
        const char* aus;
    } faelle[] = {
        {"  https://mac.tail1.ts.net:8443///\n", "https://mac.tail1.ts.net:8443"},
        {"\xE2\x80\x83https://h/\xC2\xA0", "https://h"},
        {"https://h/pfad/", "https://h/pfad"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ein);
        EXPECT_EQ(Kopplung::trimmen(f.ein), f.aus);
    }
}

// link appends "/?t=" and the encoded token to the trimmed address as written, even after a query,
// so non-ASCII host letters stay as they are. qrInhalt encodes the trimmed address and the token
// as parameters.
TEST(Kopplung, LinkUndQrInhalt) {
    struct Fall {
        const char* adresse;
        const char* token;
        const char* link;
        const char* qr;
    } faelle[] = {
        {"https://mac.tail1.ts.net:8443/", "Abc123", "https://mac.tail1.ts.net:8443/?t=Abc123",
         "tovan-app://koppeln?u=https%3A%2F%2Fmac.tail1.ts.net%3A8443&t=Abc123"},
        {"", "Abc", "/?t=Abc", "tovan-app://koppeln?u=&t=Abc"},
        {" https://a-b.c_d~e/ \n", "a+b/c=", "https://a-b.c_d~e/?t=a%2Bb%2Fc%3D",
         "tovan-app://koppeln?u=https%3A%2F%2Fa-b.c_d~e&t=a%2Bb%2Fc%3D"},
        {"https://bücher.example", "tö", "https://bücher.example/?t=t%C3%B6",
         "tovan-app://koppeln?u=https%3A%2F%2Fb%C3%BCcher.example&t=t%C3%B6"},
        {"https://h:1/x?y=1&z", "-._~", "https://h:1/x?y=1&z/?t=-._~",
         "tovan-app://koppeln?u=https%3A%2F%2Fh%3A1%2Fx%3Fy%3D1%26z&t=-._~"},
    };
    const std::string praefix = "tovan-app://koppeln?u=";
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.adresse) + " " + f.token);
        EXPECT_EQ(Kopplung::link(f.adresse, f.token), f.link);
        const std::string qr = Kopplung::qrInhalt(f.adresse, f.token);
        EXPECT_EQ(qr, f.qr);
        ASSERT_EQ(qr.rfind(praefix, 0), 0u);
        // After the prefix, the QR text holds no "/" or ":", because the whole address is
        // percent-encoded.
        EXPECT_EQ(qr.find_first_of("/:", praefix.size()), std::string::npos);
    }
}

} // namespace
