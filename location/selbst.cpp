#include "location/selbst.h"

#include "location/ort.h"

namespace Befehl {

namespace {

// The name the program uses for itself outside its standard bundle.
constexpr const char* programmName = "Tovan-Dienst";

} // namespace

std::string selbst(const Bundle::Info& info) {
    if (info.kennung != OrtKonstanten::standardLabel) return programmName;
    if (info.ausfuehrbar.empty()) return programmName;
    return kurz(info.ausfuehrbar);
}

std::string selbst() {
    return selbst(Bundle::prozess());
}

} // namespace Befehl
