/*
 * Turns random bytes into tokens by rejection sampling over the 62-letter alphabet, and builds the
 * pairing link and the QR content. The link and the QR content trim the address first, then
 * percent-encode every byte outside the unreserved set that frei() derives from that same
 * alphabet.
 */
#include "location/kopplung.h"

#include "platform/text.h"
#include "platform/zufall.h"

#include <array>

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bytes from 248 on are skipped: 248 = 4 * 62, so every character is equally likely.
constexpr unsigned grenze = 248;
// Each draw fills 64 bytes, and a failed draw is repeated until the token is long enough.
constexpr std::size_t ziehung = 64;

constexpr std::string_view qrPraefix = "tovan-app://koppeln?u=";

// Every byte outside `Kopplung::frei()` as "%" + two upper-case hex digits.
std::string prozentKodiert(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string& frei = Kopplung::frei();
    std::string aus;
    aus.reserve(text.size());
    for (unsigned char b : text) {
        if (frei.find(static_cast<char>(b)) != std::string::npos) {
            aus += static_cast<char>(b);
        } else {
            aus += '%';
            // For example, a space (0x20) becomes "%20".
            aus += hex[b >> 4];
            aus += hex[b & 0x0F];
        }
    }
    return aus;
}

} // namespace

std::string neuerToken(std::int64_t n) {
    return neuerToken(n, Zufall::bytes);
}

std::string neuerToken(std::int64_t n,
                       const std::function<bool(unsigned char*, std::size_t)>& quelle) {
    std::string token;
    // A zero or negative length gives an empty token, and the source is never called.
    if (n <= 0) return token;
    const auto laenge = static_cast<std::size_t>(n);
    token.reserve(laenge);
    std::array<unsigned char, ziehung> bytes{};
    while (token.size() < laenge) {
        if (!quelle(bytes.data(), bytes.size())) continue;
        for (unsigned char b : bytes) {
            if (token.size() >= laenge) break;
            // For example, byte 250 is skipped, while byte 70 gives 70 % 62 = 8, which is 'I'.
            if (b >= grenze) continue;
            token += alphabet[b % alphabet.size()];
        }
    }
    return token;
}

namespace Kopplung {

const std::string& frei() {
    static const std::string zeichen = std::string(alphabet) + "-._~";
    return zeichen;
}

std::string trimmen(const std::string& adresse) {
    std::string aus = Text::trimmen(adresse);
    while (!aus.empty() && aus.back() == '/')
        aus.pop_back();
    return aus;
}

std::string link(const std::string& adresse, const std::string& token) {
    return trimmen(adresse) + "/?t=" + prozentKodiert(token);
}

std::string qrInhalt(const std::string& adresse, const std::string& token) {
    // The address sits inside the query, so it is encoded too: its "/" becomes "%2F" and its ":"
    // becomes "%3A".
    return std::string(qrPraefix) + prozentKodiert(trimmen(adresse)) +
           "&t=" + prozentKodiert(token);
}

} // namespace Kopplung
