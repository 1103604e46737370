// Setting the service up in six numbered steps: prerequisites, files, autostart, the service
// answering, the secure address and pairing. Every step looks at what is there first and
// changes only the difference, so a second run changes nothing and says so.
#pragma once

#include "lifecycle/serve.h"
#include "location/ort.h"
#include "platform/bundle.h"
#include "tools/maschine.h"

#include <chrono>
#include <cstdint>

namespace Dienst {

// The waits of a set-up; the defaults are the real ones.
struct Fristen {
    Maschine::Uhr::duration dienst = std::chrono::seconds(20); // until "/healthz" answers
    Maschine::Uhr::duration zertifikat =
        std::chrono::seconds(60); // until the HTTPS address answers
    double serve = serveZeit;     // the forwarding's client run
    Maschine::Uhr::duration serveNachLink = Dienst::serveNachLink; // stop after the enable link
};

// Sets up (or brings up to date) the installation `ort` and returns the exit status: 0 done
// (also a finished dry run), 1 a step failed, 2 limits violated or the folder belongs to
// something else, 3 HTTPS is not enabled for the tailnet yet. With `trocken` nothing changes
// on disk, in launchd or in the VPN client; `ersetzen` lets it take over an HTTPS port used
// otherwise; `fenster` shows the pairing window at the end. Every line goes through the output
// sink; child programs, probes, waits and the clock through `m`. Never throws.
std::int32_t einrichten(const Ort& ort, bool trocken, bool ersetzen, bool fenster,
                        const Maschine& m = Maschine::echt(), const Fristen& fristen = {});

// Brings up the menu-bar application's pairing window, only from the program inside its
// application bundle with the standard identifier: a running instance of this user gets the
// show-window message on its local socket, and on a Mac the distributed notification
// "de.kestrum.tovan.dienst.fenster" then reaches every running instance; when none takes it,
// the application is started with "--fenster" (through "/usr/bin/open" on a Mac and on the
// simulated Mac, elsewhere the bundle's executable detached). Prints nothing, never fails; waits a
// few seconds at most.
void fensterZeigen(const Maschine& m = Maschine::echt());

// The same for the program described by `bundle` (fensterZeigen() passes this process's).
void fensterZeigen(const Bundle::Info& bundle, const Maschine& m);

} // namespace Dienst
