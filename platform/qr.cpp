/*
 * Turns bytes and an error-correction level into a QR module matrix, and a grey image into decoded
 * text, through function pointers obtained from Bildmodule. kodieren checks the level and the
 * length against the largest symbol's capacity. It then has the encoder fill one byte per module
 * plus a side length, checks them and copies them into the Matrix. dekodieren checks that the grey
 * buffer matches width times height before the reader sees it.
 */
#include "platform/qr.h"

#include "platform/bildmodule.h"

namespace QRCode {

namespace {

// Bytes the largest symbol (version 40) holds in byte mode, per error-correction level.
constexpr std::size_t kapazitaetL = 2953;
constexpr std::size_t kapazitaetM = 2331;
constexpr std::size_t kapazitaetQ = 1663;
constexpr std::size_t kapazitaetH = 1273;

} // namespace

std::optional<Matrix> kodieren(std::string_view bytes, std::string_view stufe) {
    std::size_t kapazitaet;
    if (stufe == "L")
        kapazitaet = kapazitaetL;
    else if (stufe == "M")
        kapazitaet = kapazitaetM;
    else if (stufe == "Q")
        kapazitaet = kapazitaetQ;
    else if (stufe == "H")
        kapazitaet = kapazitaetH;
    else
        return std::nullopt;
    // More than the largest symbol holds never reaches the encoder, which would spend long
    // on megabytes before giving up.
    if (bytes.empty() || bytes.size() > kapazitaet) return std::nullopt;

    // A null pointer means the encoder's module could not be opened.
    const TovanQrKodieren kodierer = Bildmodule::qrKodierer();
    if (!kodierer) return std::nullopt;
    std::string module;
    std::int32_t groesse = 0;
    // The level goes to the encoder as its single letter. The module string must hold exactly
    // groesse×groesse bytes (for example 441 for a side of 21), or the result is refused.
    if (!kodierer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), stufe[0],
                  &groesse, Bildmodule::inText, &module) ||
        groesse <= 0 || module.size() != static_cast<std::size_t>(groesse) * groesse)
        return std::nullopt;

    Matrix matrix;
    matrix.groesse = groesse;
    matrix.dunkel.resize(module.size());
    for (std::size_t i = 0; i < module.size(); ++i)
        matrix.dunkel[i] = module[i] != 0;
    return matrix;
}

std::optional<std::string> dekodieren(const Bild& bild) {
    // A buffer that does not fit breite×hoehe is refused, for example 100 bytes for a 10×12 image.
    if (bild.breite <= 0 || bild.hoehe <= 0 ||
        bild.grau.size() != static_cast<std::size_t>(bild.breite) * bild.hoehe)
        return std::nullopt;
    const TovanQrDekodieren leser = Bildmodule::qrLeser();
    if (!leser) return std::nullopt;
    std::string text;
    if (!leser(bild.grau.data(), bild.breite, bild.hoehe, Bildmodule::inText, &text))
        return std::nullopt;
    return text;
}

} // namespace QRCode
