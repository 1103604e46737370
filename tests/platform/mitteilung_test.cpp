// Distributed notifications: on a Mac a posted name reaches every observer of it, in this and in
// other processes, and nothing after the observer is gone; where the system has no centre,
// nothing is posted or observed, and the local socket carries the request alone.
#include "platform/mitteilung.h"

#include "hilfe/kind.h"
#include "hilfe/umgebung.h"
#include "platform/bundle.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace {

// The name the tests post: their own, so no running application reacts.
const std::string testName =
    std::string(Mitteilung::fenster) + ".test." + std::to_string(::getpid());

// The variable that makes the helper test below post a name.
constexpr const char* sendenVariable = "TOVAN_TEST_MITTEILUNG";

#ifdef __APPLE__
// Runs this thread's run loop until `fertig` holds or `sekunden` have passed.
template <typename Bedingung> bool laufeBis(Bedingung fertig, double sekunden) {
    const auto bis = std::chrono::steady_clock::now() + std::chrono::duration<double>(sekunden);
    while (!fertig() && std::chrono::steady_clock::now() < bis)
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    return fertig();
}
#endif

} // namespace

// Run as a child by the test below: posts the name given in the environment.
TEST(Mitteilung, SendetAlsKind) {
    const char* name = std::getenv(sendenVariable);
    if (!name) GTEST_SKIP() << "only as the child of Mitteilung.JederBeobachterEmpfaengt";
    EXPECT_TRUE(Mitteilung::senden(name));
}

TEST(Mitteilung, JederBeobachterEmpfaengt) {
#ifdef __APPLE__
    ASSERT_TRUE(Mitteilung::vorhanden());
    int erster = 0, zweiter = 0, anderer = 0;
    auto a = Mitteilung::Beobachter::anmelden(testName, [&] { ++erster; });
    auto b = Mitteilung::Beobachter::anmelden(testName, [&] { ++zweiter; });
    auto c = Mitteilung::Beobachter::anmelden(testName + ".anders", [&] { ++anderer; });
    ASSERT_TRUE(a && b && c);

    // Posted here and by another process: each observer of the name gets each, once.
    ASSERT_TRUE(Mitteilung::senden(testName));
    ASSERT_TRUE(laufeBis([&] { return erster == 1 && zweiter == 1; }, 10.0));
    const auto kind = starte(Bundle::eigenerPfad(), {"--gtest_filter=Mitteilung.SendetAlsKind"},
                             {{sendenVariable, testName}});
    ASSERT_EQ(kind.status, 0) << kind.aus << kind.fehler;
    ASSERT_TRUE(laufeBis([&] { return erster == 2 && zweiter == 2; }, 10.0));

    // An observer that is gone gets nothing more; the other one still does.
    b.reset();
    ASSERT_TRUE(Mitteilung::senden(testName));
    ASSERT_TRUE(laufeBis([&] { return erster == 3; }, 10.0));
    laufeBis([] { return false; }, 0.5);
    EXPECT_EQ(erster, 3);
    EXPECT_EQ(zweiter, 2);
    EXPECT_EQ(anderer, 0);
#else
    // No centre here: nothing goes out and nobody can observe.
    EXPECT_FALSE(Mitteilung::vorhanden());
    EXPECT_FALSE(Mitteilung::senden(testName));
    EXPECT_EQ(Mitteilung::Beobachter::anmelden(testName, [] {}), nullptr);
#endif
}
