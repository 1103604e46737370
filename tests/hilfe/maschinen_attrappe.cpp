#include "hilfe/maschinen_attrappe.h"

#include "platform/text.h"
#include "platform/url.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// The runner's polling interval and the grace time of its terminate request.
constexpr auto takt = std::chrono::milliseconds(40);

// Rule programs match by suffix: "tmux" matches "/opt/homebrew/bin/tmux".
bool endetMit(const std::string& text, const std::string& ende) {
    return text.size() >= ende.size() &&
           text.compare(text.size() - ende.size(), ende.size(), ende) == 0;
}

// Removes spaces, tabs and line breaks at both ends; a text of only these gives an empty string.
std::string trimmen(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    const auto b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

} // namespace

Lauf lauf(std::int32_t code, const std::string& ausgabe, const std::string& fehler) {
    Lauf l;
    l.code = code;
    l.ausgabe = ausgabe;
    l.fehlerAusgabe = fehler;
    return l;
}

std::string MaschinenAttrappe::Aufruf::text() const {
    // "/usr/bin/tmux" with arguments "ls" and "-F" gives "tmux ls -F".
    const auto schnitt = programm.find_last_of('/');
    std::string aus = schnitt == std::string::npos ? programm : programm.substr(schnitt + 1);
    for (const auto& a : argumente)
        aus += " " + a;
    return aus;
}

// The clock starts 1000 hours after its zero, and start_ keeps that first value.
MaschinenAttrappe::MaschinenAttrappe() : jetzt(Uhr::time_point{} + std::chrono::hours(1000)) {
    start_ = jetzt;
    maschine_.lauf = [this](const std::string& programm, const std::vector<std::string>& argumente,
                            double zeit, const std::optional<Umgebung>&, const Maschine::Live& live,
                            const Maschine::Abbruch& abbruch) {
        Aufruf a{programm, argumente, zeit};
        aufrufe.push_back(a);
        // Scanned from the newest rule, so a later rule overrides an earlier one; a rule matches
        // when its program is empty or a suffix and its `anfang` is a prefix of the arguments, so
        // rule "git" with ["status"] matches "git status -s".
        for (auto r = regeln_.rbegin(); r != regeln_.rend(); ++r) {
            if (!r->programm.empty() && !endetMit(programm, r->programm)) continue;
            if (r->anfang.size() > argumente.size()) continue;
            if (!std::equal(r->anfang.begin(), r->anfang.end(), argumente.begin())) continue;
            // A copy: the answer may add rules, which moves the stored ones.
            const Antwortgeber antwort = r->antwort;
            return antwort(a, live, abbruch);
        }
        // An unmatched call keeps Lauf's default code with "no rule" on standard error.
        Lauf l;
        l.fehlerAusgabe = "no rule";
        return l;
    };
    maschine_.uhr = [this] { return jetzt; };
    maschine_.schlaf = [this](Uhr::duration d) {
        schlaefe.push_back(d);
        jetzt += d;
    };
    maschine_.http = [this](const std::string& url, const std::optional<std::string>& token, double,
                            std::optional<std::int32_t> eigner) -> std::optional<Antwort> {
        httpAufrufe.push_back(token ? url + " token=" + *token : url);
        if (token) {
            // The real probe never sends a token without a proven owner of the port.
            if (!eigner) ADD_FAILURE() << "token sent without the service's pid: " << url;
            const auto teile = Url::zerlegen(url);
            const auto port = teile && teile->port ? Text::ganzzahl(*teile->port) : std::nullopt;
            // A token request gets no answer when no owner pid was given, the URL has no readable
            // port, or the port is in fremdePorts.
            if (!eigner || !port || fremdePorts.count(*port)) return std::nullopt;
        }
        auto it = http_.find(url);
        if (it == http_.end()) return std::nullopt;
        return it->second(token);
    };
    // A port counts as free unless the test put it in belegtePorts.
    maschine_.portPruefung = [this](std::int64_t port) { return !belegtePorts.count(port); };
    maschine_.inhaberPruefung = [this](std::int64_t port, std::int32_t) {
        return !fremdePorts.count(port);
    };
    maschine_.prozessProbe = [this](std::int32_t pid) { return lebendePids.count(pid) > 0; };
    maschine_.signalSenden = [this](std::int32_t pid, int sig) {
        signale.emplace_back(pid, sig);
        // SIGKILL always ends the process; SIGTERM ends it unless its pid is in stur; any other
        // signal is only recorded.
        if (sig == SIGKILL || (sig == SIGTERM && !stur.count(pid))) lebendePids.erase(pid);
    };
    maschine_.losStart = [this](const std::string& programm,
                                const std::vector<std::string>& argumente) {
        losgeloest.push_back(Aufruf{programm, argumente, 0});
        // The call is recorded and the test-set losStartFehler is returned as its result.
        return losStartFehler;
    };
}

void MaschinenAttrappe::regel(const std::string& programm, const std::vector<std::string>& anfang,
                              Antwortgeber antwort) {
    regeln_.push_back({programm, anfang, std::move(antwort)});
}

void MaschinenAttrappe::regel(const std::string& programm, const std::vector<std::string>& anfang,
                              Lauf l) {
    // The Lauf is captured by value, so every matching call gets the same result.
    regel(programm, anfang,
          [l](const Aufruf&, const Maschine::Live&, const Maschine::Abbruch&) { return l; });
}

void MaschinenAttrappe::regel(const std::string& programm, const std::vector<std::string>& anfang,
                              Verlauf v) {
    regel(programm, anfang,
          [this, v](const Aufruf& a, const Maschine::Live& live, const Maschine::Abbruch& abbruch) {
              return laufen(a, v, live, abbruch);
          });
}

void MaschinenAttrappe::http(const std::string& url, std::optional<Antwort> antwort) {
    // This form ignores the token and always gives the same answer.
    http_[url] = [antwort](const std::optional<std::string>&) { return antwort; };
}

void MaschinenAttrappe::http(
    const std::string& url,
    std::function<std::optional<Antwort>(const std::optional<std::string>&)> antwort) {
    http_[url] = std::move(antwort);
}

std::vector<std::string> MaschinenAttrappe::aufrufTexte() const {
    std::vector<std::string> aus;
    for (const auto& a : aufrufe)
        aus.push_back(a.text());
    return aus;
}

Lauf MaschinenAttrappe::laufen(const Aufruf& a, const Verlauf& v, const Maschine::Live& live,
                               const Maschine::Abbruch& abbruch) {
    const auto beginn = jetzt;
    // The time limit is the call's `zeit` in seconds after the start: zeit 2.0 ends the replay at
    // 2 s.
    const auto frist =
        beginn + std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(a.zeit));
    std::string aus, fehler;
    std::size_t naechsteAus = 0, naechsteFehler = 0;
    // Hands out every piece whose time has come.
    auto ausgeben = [&] {
        // Each loop stops at the first piece not yet due, so pieces count only in the order given;
        // each delivered piece also goes to `live` untrimmed.
        while (naechsteAus < v.ausgabe.size() && beginn + v.ausgabe[naechsteAus].first <= jetzt) {
            aus += v.ausgabe[naechsteAus].second;
            if (live) live(v.ausgabe[naechsteAus].second);
            ++naechsteAus;
        }
        while (naechsteFehler < v.fehlerAusgabe.size() &&
               beginn + v.fehlerAusgabe[naechsteFehler].first <= jetzt) {
            fehler += v.fehlerAusgabe[naechsteFehler].second;
            if (live) live(v.fehlerAusgabe[naechsteFehler].second);
            ++naechsteFehler;
        }
    };
    Lauf l;
    while (true) {
        ausgeben();
        // The end is checked after output is handed out, so pieces due at the same moment as the
        // end are still delivered.
        if (v.ende && beginn + v.ende->first <= jetzt) {
            l.code = v.ende->second;
            break;
        }
        // The time limit wins only when the end is not yet due; it gives code SIGTERM and zeitUm.
        if (jetzt >= frist) {
            l.zeitUm = true;
            l.code = SIGTERM;
            break;
        }
        // The abort test sees all standard output so far followed by all standard error.
        if (abbruch && abbruch(aus + fehler)) {
            l.code = SIGTERM;
            break;
        }
        // The clock moves in 40 ms steps: a piece at 100 ms appears in the step at 120 ms.
        jetzt += takt;
    }
    // Only the collected results are trimmed; what `live` received is not.
    l.ausgabe = trimmen(aus);
    l.fehlerAusgabe = trimmen(fehler);
    return l;
}
