// Turning the forwarding on, on the recording machine: the client's runs over fake time, the
// link line while it waits, the stop 45 s after the link, the 60 s limit and the
// classification.
#include "cli/meldungen.h"
#include "hilfe/maschinen_attrappe.h"
#include "hilfe/sammler.h"
#include "lifecycle/serve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Verlauf = MaschinenAttrappe::Verlauf;

// The client path and serve arguments are the same for every case. They are checked against the
// one call the machine records.
const std::string programm = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
const std::vector<std::string> args = {"serve", "--bg", "--yes", "--https=443",
                                       "http://127.0.0.1:8490"};
const std::string anmeldeLink = "https://login.tailscale.com/f/serve?node=nT3stKn0ten11CNTRL";
// The client's request message, with the link on its own indented line.
const std::string aufforderung = "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n"
                                 "         " +
                                 anmeldeLink + "\n";
// The version-mismatch warning line, which the failure text leaves out.
const std::string warnung =
    "Warning: client version \"1.76.1-t1\" != tailscaled server version \"1.80.0-t2\"";

// The localised line printed once a link is seen, with the link filled in.
std::string linkZeile(const std::string& l) {
    return L("dienst.tailscale_bittet_um_freischaltung", {l});
}

} // namespace

// Each case gives the fake client's output pieces, error pieces and exit as (delay, value). The
// bounds min and max apply to the fake time the run took. A link stops the run 45 s after it
// appears (200 ms + 45 s), capped at the 60 s limit (30 s + 45 s → 60 s). A run that is silent and
// never ends counts as awaiting approval without a link. A link stays the outcome even if the
// client then fails.
TEST(Serve, Klassifikation) {
    struct Fall {
        const char* name;
        Verlauf verlauf;
        Dienst::ServeErgebnis ergebnis;
        std::vector<std::string> zeilen;           // printed while the client runs
        MaschinenAttrappe::Uhr::duration min, max; // fake time the run took
    } faelle[] = {
        {"exits 0 at once",
         {{{0s, "Serve started and running in the background.\n"}}, {}, {{0s, 0}}},
         Dienst::Ok{},
         {},
         0s,
         0s},
        {"link, then waits: stopped 45 s after the link",
         {{{100ms, "Serve is not enabled on your tailnet.\n"}, {200ms, aufforderung}}, {}, {}},
         Dienst::Freischalten{anmeldeLink},
         {linkZeile(anmeldeLink)},
         45s + 200ms,
         45s + 300ms},
        {"link after 30 s: stopped at the 60 s limit",
         {{{30s, aufforderung}}, {}, {}},
         Dienst::Freischalten{anmeldeLink},
         {linkZeile(anmeldeLink)},
         60s,
         60s + 40ms},
        {"silent, never ends: taken as waiting for HTTPS",
         {{}, {}, {}},
         Dienst::Freischalten{},
         {},
         60s,
         60s + 40ms},
        {"link, then enabled in time: ok",
         {{{0s, aufforderung}}, {}, {{10s, 0}}},
         Dienst::Ok{},
         {linkZeile(anmeldeLink)},
         10s,
         10s},
        {"link, then fails",
         {{{0s, aufforderung}}, {{1s, "error\n"}}, {{1s, 1}}},
         Dienst::Freischalten{anmeldeLink},
         {linkZeile(anmeldeLink)},
         1s,
         1s},
        {"version warning dropped",
         {{}, {{0s, warnung + "\nserve: permission denied\n"}}, {{0s, 1}}},
         Dienst::Fehlgeschlagen{"serve: permission denied"},
         {},
         0s,
         0s},
        {"two failure lines joined",
         {{{0s, "first\n\n"}}, {{0s, "second\n"}}, {{0s, 1}}},
         Dienst::Fehlgeschlagen{"first second"},
         {},
         0s,
         0s},
        {"exit 1 without output",
         {{}, {}, {{0s, 1}}},
         Dienst::Fehlgeschlagen{"Exit 1"},
         {},
         0s,
         0s},
        {"only the warning",
         {{}, {{0s, warnung + "\n"}}, {{0s, 1}}},
         Dienst::Fehlgeschlagen{"Exit 1"},
         {},
         0s,
         0s},
        // The observer sees each piece alone; the outcome's anmeldeLink comes from all output.
        {"link split after its path began",
         {{{0s, "visit: https://login.tailscale.com/f/se"}, {1s, "rve?node=X\n"}}, {}, {}},
         Dienst::Freischalten{"https://login.tailscale.com/f/serve?node=X"},
         {linkZeile("https://login.tailscale.com/f/se")},
         45s,
         45s + 100ms},
        {"link split before its path",
         {{{0s, "visit: https://login.tailscale.com"}, {1s, "/f/serve?node=X\n"}}, {}, {}},
         Dienst::Freischalten{"https://login.tailscale.com/f/serve?node=X"},
         {},
         46s,
         46s + 100ms},
    };
    // Each case gets a fresh machine and exactly one recorded call, with the 60 s limit passed as
    // that call's time.
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe m;
        m.regel("Tailscale", {"serve"}, f.verlauf);
        Sammler sammler;
        // The Sammler built above collects the lines printed while serveEin waits, including the
        // link line.
        const auto ergebnis = Dienst::serveEin(programm, args, m.maschine());
        EXPECT_EQ(ergebnis, f.ergebnis);
        EXPECT_EQ(sammler.zeilen, f.zeilen);
        EXPECT_GE(m.vergangen(), f.min);
        EXPECT_LE(m.vergangen(), f.max);
        ASSERT_EQ(m.aufrufe.size(), 1u);
        EXPECT_EQ(m.aufrufe[0].programm, programm);
        EXPECT_EQ(m.aufrufe[0].argumente, args);
        EXPECT_EQ(m.aufrufe[0].zeit, 60.0);
    }
}

// A client that cannot be started (exit -1) fails with its own error text instead of an exit code.
TEST(Serve, ProgrammStartetNicht) {
    MaschinenAttrappe m;
    m.regel("Tailscale", {"serve"}, lauf(-1, "", "No such file or directory"));
    EXPECT_EQ(Dienst::serveEin(programm, args, m.maschine()),
              Dienst::ServeErgebnis(Dienst::Fehlgeschlagen{"No such file or directory"}));
}

// The last two arguments replace the 60 s limit and the 45 s wait after a link. The limit is also
// the time given to the call.
TEST(Serve, GrenzenAlsParameter) {
    // A anmeldeLink at once: stopped 2 s later; a silent client: stopped at the 5 s limit.
    struct Fall {
        const char* name;
        Verlauf verlauf;
        Dienst::ServeErgebnis ergebnis;
        MaschinenAttrappe::Uhr::duration min, max;
    } faelle[] = {
        {"link", {{{0s, aufforderung}}, {}, {}}, Dienst::Freischalten{anmeldeLink}, 2s, 2s + 100ms},
        {"silent", {{}, {}, {}}, Dienst::Freischalten{}, 5s, 5s + 40ms},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        MaschinenAttrappe m;
        m.regel("Tailscale", {"serve"}, f.verlauf);
        Sammler sammler;
        EXPECT_EQ(Dienst::serveEin(programm, args, m.maschine(), 5.0, 2s), f.ergebnis);
        EXPECT_GE(m.vergangen(), f.min);
        EXPECT_LE(m.vergangen(), f.max);
        EXPECT_EQ(m.aufrufe.at(0).zeit, 5.0);
    }
}

// A failed client's words reach one result line: a flood is cut, and nothing of it steers the
// terminal.
TEST(Serve, FehlertextBegrenztUndSichtbar) {
    // The flood is the warning, an escape sequence, and one MiB of 'x' after "serve: ".
    const std::string flut = warnung + "\n\x1b[2Jserve: " + std::string(1 << 20, 'x') + "\n";
    const std::string text = Dienst::serveFehlertext(flut, 1);
    // The warning is dropped, and the escape byte comes back as a three-byte replacement, so it
    // cannot act on the terminal.
    EXPECT_EQ(text.rfind("\xEF\xBF\xBD[2Jserve: xxx", 0), 0u) << text.substr(0, 40);
    // The text is cut at 500 characters: the replacement plus 499 more. The ellipsis follows them.
    EXPECT_EQ(text.size(), std::string("\xEF\xBF\xBD").size() + 499 + std::string("…").size());
    EXPECT_EQ(text.substr(text.size() - 3), "…");
    EXPECT_EQ(Dienst::serveFehlertext(warnung + "\nserve: nicht erlaubt\n", 1),
              "serve: nicht erlaubt");
    // With nothing left after dropping the warning, the given exit code is reported.
    EXPECT_EQ(Dienst::serveFehlertext(warnung, 7), "Exit 7");
}
