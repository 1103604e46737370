// Access tokens, the pairing link and the QR content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A token of `n` characters from A-Z a-z 0-9, drawn from the OS's secure random source.
std::string neuerToken(std::int64_t n);

// The same with a given source of random bytes (fills the buffer; false = draw failed).
std::string neuerToken(std::int64_t n,
                       const std::function<bool(unsigned char*, std::size_t)>& quelle);

namespace Kopplung {

// The characters that stay unencoded in link and QR content (RFC 3986 unreserved).
const std::string& frei();
// The address without surrounding white space and without trailing "/".
std::string trimmen(const std::string& adresse);
// trimmen(adresse) + "/?t=" + the percent-encoded token.
std::string link(const std::string& adresse, const std::string& token);
// "tovan-app://koppeln?u=" + encoded address + "&t=" + encoded token.
std::string qrInhalt(const std::string& adresse, const std::string& token);

} // namespace Kopplung
