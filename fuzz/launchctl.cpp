// The output of "launchctl print": whatever comes before, a later "pid = N" line sets the pid
// and a "state = running" line the running state, and nothing else changes either.
#include "fuzz/hilfe.h"
#include "lifecycle/agent.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
    const std::string ausgabe(Fuzz::text(daten, groesse));
    const Dienst::Geladen g = Dienst::ausPrint(ausgabe);
    if (g.laeuft) FUZZ_PRUEFE(ausgabe.find("state = running") != std::string::npos);
    if (g.pid) FUZZ_PRUEFE(ausgabe.find("pid = ") != std::string::npos);

    const Dienst::Geladen mitPid = Dienst::ausPrint(ausgabe + "\n\tpid = 4711\n");
    FUZZ_PRUEFE(mitPid.pid == 4711 && mitPid.laeuft == g.laeuft);

    const Dienst::Geladen laufend = Dienst::ausPrint(ausgabe + "\n\tstate = running\n");
    FUZZ_PRUEFE(laufend.laeuft && laufend.pid == g.pid);

    // A pid line before the output counts only when the output has none of its own.
    const Dienst::Geladen vorher = Dienst::ausPrint("pid = 17\n" + ausgabe);
    FUZZ_PRUEFE(vorher.pid == (g.pid ? g.pid : 17) && vorher.laeuft == g.laeuft);
    return 0;
}
