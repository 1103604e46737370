// The status menu as data: items, order, enabling and keys for each kind of state, and the text
// lines the window snapshot prints.
#include "cli/meldungen.h"
#include "menubar/menue.h"
#include "stand_hilfe.h"

#include <gtest/gtest.h>

namespace {

using Menue::Aktion;

// One line per item, as the snapshot prints them.
std::vector<std::string> zeilen(const std::vector<Menue::Punkt>& punkte) {
    std::vector<std::string> aus;
    for (const auto& p : punkte)
        aus.push_back(Menue::textZeile(p));
    return aus;
}

// The initial state, not busy, gives four items between separators. The status line and the copy
// item carry "·" while the other items carry "•"; the copy item is inactive here because there is
// no address and token yet.
TEST(Menue, NichtEingerichtetHatAchtPunkte) {
    const auto p = Menue::punkte(Menue::anfangsStand(), false);
    EXPECT_EQ(zeilen(p), (std::vector<std::string>{
                             "  · Tovan-Dienst: not set up",
                             "  ────",
                             "  • QR Code for Pairing  ⌘K",
                             "  · Copy Pairing Link  ⌘C",
                             "  ────",
                             "  • Set Up Service",
                             "  ────",
                             "  • Quit Tovan-Dienst  ⌘Q",
                         }));
    // Asserting the size first stops the index checks below from reading past the end of a shorter
    // list.
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[2].aktion, Aktion::fensterZeigen);
    EXPECT_EQ(p[3].aktion, Aktion::linkKopieren);
    EXPECT_EQ(p[5].aktion, Aktion::einrichten);
    EXPECT_EQ(p[7].aktion, Aktion::beenden);
}

// The running state from laufend() adds an address line under the status line, and restart and
// remove replace the set-up item, so the list grows from eight items to ten.
TEST(Menue, LaufendMitAdresseUndTokenHatZehnPunkte) {
    const auto p = Menue::punkte(laufend(), false);
    EXPECT_EQ(zeilen(p), (std::vector<std::string>{
                             "  · Tovan-Dienst: running",
                             "  · https://mac.tailnet.ts.net:8443",
                             "  ────",
                             "  • QR Code for Pairing  ⌘K",
                             "  • Copy Pairing Link  ⌘C",
                             "  ────",
                             "  • Restart Service",
                             "  • Remove Service…",
                             "  ────",
                             "  • Quit Tovan-Dienst  ⌘Q",
                         }));
    // The extra address line moves every later item down one place, so restart sits at index 6
    // instead of set-up's 5.
    EXPECT_EQ(p[6].aktion, Aktion::neuStarten);
    EXPECT_EQ(p[7].aktion, Aktion::entfernen);
}

TEST(Menue, BeschaeftigtSperrtDieLebenslaufPunkte) {
    // Busy locking is checked both with and without set-up, because each case offers different
    // lifecycle items.
    for (const bool eingerichtet : {false, true}) {
        SCOPED_TRACE(eingerichtet);
        Dienst::Stand s = eingerichtet ? laufend() : Menue::anfangsStand();
        const auto p = Menue::punkte(s, true);
        // While busy, the busy text replaces the status line whatever the state is.
        EXPECT_EQ(p.front().titel, L("dienst.tovan_dienst_arbeitet"));
        for (const auto& punkt : p) {
            // Only the items present in the list are checked: einrichten appears when not set up,
            // and neuStarten and entfernen appear when set up.
            if (punkt.aktion == Aktion::neuStarten || punkt.aktion == Aktion::einrichten ||
                punkt.aktion == Aktion::entfernen)
                EXPECT_FALSE(punkt.aktiv) << punkt.titel;
            if (punkt.aktion == Aktion::fensterZeigen || punkt.aktion == Aktion::beenden)
                EXPECT_TRUE(punkt.aktiv) << punkt.titel;
        }
    }
}

// The cases fix the precedence: busy, then not set up (even with a pid that answers), then no pid,
// then a silent pid, then answering.
TEST(Menue, Zustandszeile) {
    struct Fall {
        const char* name;
        bool eingerichtet;
        std::optional<std::int32_t> pid;
        bool antwortet;
        bool beschaeftigt;
        const char* schluessel;
    } faelle[] = {
        {"busy wins", true, 12, true, true, "dienst.tovan_dienst_arbeitet"},
        {"busy, not set up", false, {}, false, true, "dienst.tovan_dienst_arbeitet"},
        {"not set up", false, 12, true, false, "dienst.tovan_dienst_nicht_eingerichtet"},
        {"no pid", true, {}, true, false, "dienst.tovan_dienst_gestoppt"},
        {"pid, silent", true, 12, false, false, "dienst.tovan_dienst_startet"},
        {"pid, answering", true, 12, true, false, "dienst.tovan_dienst_laeuft"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        // Each case starts from the initial state and sets only these three fields, so no other
        // field affects the key.
        Dienst::Stand s = Menue::anfangsStand();
        s.eingerichtet = f.eingerichtet;
        s.pid = f.pid;
        s.antwortet = f.antwortet;
        EXPECT_EQ(Menue::zustandSchluessel(s, f.beschaeftigt), f.schluessel);
    }
}

// The copy item is active only when both address and token are present; each of the four
// combinations is tried.
TEST(Menue, LinkKopierenBrauchtAdresseUndToken) {
    struct Fall {
        bool adresse, token, aktiv;
    } faelle[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Fall& f : faelle) {
        SCOPED_TRACE(::testing::Message() << f.adresse << f.token);
        Dienst::Stand s = laufend();
        if (!f.adresse) s.adresse.reset();
        if (!f.token) s.token.reset();
        for (const auto& p : Menue::punkte(s, false))
            if (p.aktion == Aktion::linkKopieren) EXPECT_EQ(p.aktiv, f.aktiv);
    }
}

} // namespace
