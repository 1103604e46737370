// The pairing commands "--link" and "--qr": they read the data folder's HTTPS address and
// token and print the pairing link, print the pairing QR code, or write it as a PNG file.
#pragma once

#include "location/ort.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Runs "--link" (any other word runs "--qr") for the installation `ort`: 0 when printed or
// written; 2 when the location breaks its limits (Ort::pruefeGrenzen, the folder's owner
// included) or other users may write the data folder ("FEHLER " and the reason are printed,
// nothing is read); 1 when the address or token file is missing or blank (the not-set-up hint is
// printed) or the PNG at `png` cannot be made or written or would replace one of the
// installation's own files ("FEHLER " and the text are printed). `png` ("~" and relative paths
// allowed) and `farbe` (absent = automatic) apply to
// "--qr" only. Every line goes through Ausgabe::senke; nothing throws.
std::int32_t Kopplungsbefehl(const std::string& befehl, const Ort& ort,
                             const std::optional<std::string>& png, std::optional<bool> farbe);

// Writes `daten`, a picture that carries the access token of `ort` (its pairing QR code), to the
// absolute path `pfad` with the permissions 0600. Refused with Fehler
// "dienst.png_waere_eigene_datei" when the path names one of the installation's own files, and
// with the path and the system's error text when something other than a regular file stands
// there (a link, a folder) or the file cannot be written. Written atomically: after a failure an
// existing file at the path is unchanged.
void kopplungsbildSchreiben(const Ort& ort, const std::string& pfad, std::string_view daten);
