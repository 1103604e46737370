// One installation: label, data folder, port wishes, and everything derived from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace OrtKonstanten {
inline constexpr const char* standardLabel = "de.kestrum.tovan.dienst";
inline constexpr const char* standardOrdnerImHeim = "Library/Application Support/Tovan-Dienst";
inline constexpr std::int64_t standardPort = 8490;
inline constexpr std::int64_t standardHttpsPort = 443;
inline constexpr std::int64_t nachbarPort = 8484; // the sibling dashboard's port
// The range a wished local port ("--port") must lie in.
inline constexpr std::int64_t kleinsterPortWunsch = 1024;
inline constexpr std::int64_t groessterPort = 65535;
inline constexpr const char* nachbarOrdner = ".sorvel"; // the sibling dashboard's folder
// Files in the data folder.
inline constexpr const char* dateiServer = "tovan-dienst.py";
inline constexpr const char* dateiMarke = ".tovan-dienst";
inline constexpr const char* dateiToken = "dashboard-token";
inline constexpr const char* dateiHttps = "dashboard-https";
inline constexpr const char* dateiLog = "tovan-dienst.log";
// A one-value file holds a line; one larger than this is not such a file and reads as absent.
inline constexpr std::size_t groessteWertdatei = 64 * 1024;
} // namespace OrtKonstanten

struct Ort {
    std::string label = OrtKonstanten::standardLabel;
    std::string ordner; // absolute folder path without trailing "/"; default below the home
    std::optional<std::int64_t> portWunsch;
    std::optional<std::int64_t> httpsPortWunsch;
    bool ohneTailscale = false;

    // The defaults: standard label, home + "Library/Application Support/Tovan-Dienst".
    Ort();

    // A file directly inside the data folder.
    std::string datei(const std::string& name) const;

    // "gui/" + user id + "/" + label.
    std::string dienstZiel() const;
    // home + "/Library/LaunchAgents/" + label + ".plist".
    std::string plist() const;
    // The "EnvironmentVariables" of the installed property list; absent when unreadable.
    std::optional<std::map<std::string, std::string>> agentUmgebung() const;
    // The effective local port: the wish, the installed DASH_PORT, else 8490.
    std::int64_t port() const;
    // "http://127.0.0.1:" + port.
    std::string lokal() const;
    // The service's HTTPS address from "dashboard-https", trimmed; absent when the file is
    // missing, blank or unreadable, or the text is no usable address: anything but "https://"
    // + a host name (Url::istHostname) + optionally ":" and a port from 1 to 65535 + optionally
    // a path, or the loopback address of a set-up without the VPN client ("http://127.0.0.1:" +
    // a port from 1 to 65535); one holding a control character, white space inside (a second
    // line, say), a query or a fragment is none either.
    std::optional<std::string> httpsAdresse() const;
    // The access token from "dashboard-token", trimmed; absent when the file is missing,
    // blank, unreadable or larger than groessteWertdatei, when a symbolic link stands in its
    // place (what it points at is not the installation's), or when the text is no usable token:
    // one holding a control character or a line break inside.
    std::optional<std::string> token() const;
    // The effective HTTPS port: the wish, the port written in "dashboard-https" (read as for
    // httpsAdresse but for its form, so that a port past 65535 reaches pruefeGrenzen), else 443.
    std::int64_t httpsPort() const;
    // True for the standard label in the standard folder.
    bool istStandard() const;
    // True when this installation may use the data folder.
    bool ordnerFrei() const;
    // Nothing when every limit holds; throws Fehler with the first violation (label prefix,
    // label characters, folder characters, sibling folder, general folders, local port,
    // HTTPS port, then the folder's owner as in pruefeBesitz). Label and folder appear in the
    // message with control characters and ill-formed bytes shown as U+FFFD.
    void pruefeGrenzen() const;
    // Nothing when the data folder (a symbolic link in its place followed) is the user's and
    // nobody else can change the way to it; throws Fehler naming the folder and the first
    // entry on the way that another user owns or may change.
    void pruefeBesitz() const;
    // True when the data folder is the user's but group or others may write it.
    bool ordnerOffen() const;
    // Closes the data folder (a symbolic link in its place followed) to the user alone (0700);
    // throws Fehler with the folder and the system's reason when that fails.
    void ordnerSchliessen() const;
    // What stands at the token file: nothing, a usable token (see token()), or something
    // that cannot serve as one. A regular file holding only white space counts as nothing.
    enum class TokenDatei { fehlt, brauchbar, unbrauchbar };
    TokenDatei tokenDatei() const;
    // True when writing to `pfad` would replace one of the installation's files: a file of
    // the data folder or the agent's property list. Folders count as the same when they are
    // the same folder (links followed), names without regard to letter case.
    bool istEigeneDatei(const std::string& pfad) const;
};

// A one-value text file, trimmed; absent when missing, unreadable, larger than
// groessteWertdatei, not UTF-8 or blank.
std::optional<std::string> lesen(const std::string& pfad);

// The short form of a path: "~" + rest when it lies inside the home folder, else unchanged.
std::string kurz(const std::string& pfad);

// The port to suggest for "--port" when `port` is taken: the next one "--port" accepts. That is
// the port plus one, or plus two past the sibling dashboard's port; 1024 below the range and
// 65534 at its top.
std::int64_t portVorschlag(std::int64_t port);

// "http://127.0.0.1:" + port: a service's address on the loopback interface.
std::string lokaleAdresse(std::int64_t port);

// "gui/" + the user's id: the launchd domain of the user's agents.
std::string benutzerDomaene();
