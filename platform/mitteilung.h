// The system's distributed notifications: a name posted by one process reaches every process of
// the user's session that observes it. On a Mac through CoreFoundation's distributed
// notification centre, by its C interface, so that programs without Qt and without an event
// loop of their own (a set-up in a terminal) can post. Elsewhere there is no such centre: nothing
// is posted or observed, and the local socket (platform/einzeln.h) carries the request alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Mitteilung {

// The request for the menu-bar application's pairing window.
inline constexpr std::string_view fenster = "de.kestrum.tovan.dienst.fenster";

// True where the system has a distributed notification centre (a Mac).
bool vorhanden();

// Posts `name` with no object and no user information, delivered at once, also to observers
// whose delivery is suspended. False where there is no centre or the name is not valid UTF-8.
// The centre gives no receipt: true does not mean that anybody observed it.
bool senden(std::string_view name);

// An observer of one name, registered while the value lives.
class Beobachter {
  public:
    // Observes `name` (any object): `rueckruf` runs on the main thread's run loop once per
    // notification, also while the application is in the background. nullptr where there is no
    // centre or the name is not valid UTF-8.
    static std::unique_ptr<Beobachter> anmelden(std::string_view name,
                                                std::function<void()> rueckruf);

    ~Beobachter();
    Beobachter(const Beobachter&) = delete;
    Beobachter& operator=(const Beobachter&) = delete;

    // Runs the callback of `beobachter` (a Beobachter); the centre's callback calls it.
    static void melden(const void* beobachter);

  private:
    explicit Beobachter(std::function<void()> rueckruf);

    std::function<void()> rueckruf_;
};

} // namespace Mitteilung
