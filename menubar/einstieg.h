// The menu-bar module's entry points. The module (Qt) is opened on demand by the command line;
// these two functions are looked up by name, so they have C linkage and fixed signatures.
#pragma once

#include "location/ort.h"

#include <string>

extern "C" {

// Runs the menu-bar application for the installation `ort` until it quits, showing the pairing
// window after the first refresh when `fensterBeimStart`; returns the exit status. `argc` and
// `argv` are the process's own and must live as long as the call.
int tovan_leiste_starten(const Ort* ort, bool fensterBeimStart, int* argc, char** argv);

// Draws the pairing window for `ort` offscreen and writes it as PNG to the absolute path `png`,
// after printing the status menu as text; 0 when written, 1 otherwise.
int tovan_fensterbild(const Ort* ort, const std::string* png);
}

// The types of the two entry points, for looking them up.
using TovanLeisteStarten = int (*)(const Ort*, bool, int*, char**);
using TovanFensterbild = int (*)(const Ort*, const std::string*);
