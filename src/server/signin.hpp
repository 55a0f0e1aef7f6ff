// The server-mode sign-in gate: sessions, wrong-password bookkeeping, the
// sign-in form and page, and the panel password file. Pure request to reply
// logic with no I/O but the password file, so tests drive it with a clock
// of their own.
#pragma once
#include "panel/router.hpp"
#include "server/server.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {
namespace http = boost::beast::http;
using clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds sessionLife{604800};  // seven days from sign-in
inline constexpr std::chrono::seconds failWindow{900};      // wrong passwords count this long
inline constexpr std::size_t maxFails = 7;                  // more than this within failWindow locks out
inline constexpr std::chrono::seconds wrongWait{1};         // held back before a "Wrong password" reply
inline constexpr std::size_t minPassword = 8;               // bytes, after trimming
inline constexpr std::size_t tokenBytes = 24;
inline constexpr std::string_view cookieName = "relay_session";
inline constexpr std::string_view passwordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::string_view tokenFileName = "metrics-token";
inline constexpr std::size_t minToken = 16;  // bytes of a token file's content, after trimming

// The state of one sign-in gate. The binary has one; tests make their own
// with a clock they move.
struct gate {
    std::string panelPassword;  // set before serving starts, then only read
    std::string metricsToken;   // likewise; empty: no token opens /metrics
    std::string certNote;       // shown on the sign-in page; likewise
    std::function<clock::time_point()> now = [] { return clock::now(); };

    std::mutex sessionsMu;
    std::unordered_map<std::string, clock::time_point> sessions;  // token -> expiry

    std::mutex failsMu;
    std::unordered_map<std::string, std::vector<clock::time_point>> fails;  // limitKey -> wrong-password times
    std::size_t sweepAt = 1024;  // fails size at which every host is pruned
};

// What the gate decided. With wrongPassword or wrongToken set the caller
// holds the reply back for wrongWait, then logs the wrong password or token
// from host and sends it.
struct gateReply {
    panel::response res;
    bool wrongPassword = false;
    bool wrongToken = false;
    bool signedIn = false;  // the request carried a live session or the metrics token
    std::string host;
};

gateReply passwordGate(gate& g, const panel::request& req, std::string_view peer, handler next);
// True when the browser says that a sign-in comes from a page that is not
// the panel's own, so that another site cannot spend the owner's wrong
// passwords from the owner's browser. Sec-Fetch-Site "same-origin" or
// "none" (typed by the user) passes, any other value fails; without it, an
// Origin must be "https://" and the request's Host ("null" fails). A
// request with neither header (an old browser, or no browser) passes.
bool foreignSignIn(const panel::request& req);
bool loggedIn(gate& g, const panel::request& req);
// Prunes the host's list to the last failWindow; true when more than
// maxFails remain. A host left with no times leaves the table.
bool tooManyFails(gate& g, const std::string& host);
void noteFail(gate& g, const std::string& host);

// X-Frame-Options and Strict-Transport-Security, on every server-mode reply.
void secureHeaders(panel::response& res);
// The sign-in page with message in its error area and note (the
// certificate's fingerprint line) below the form.
void writeLogin(panel::response& reply, std::string_view message, std::string_view note = {});
void writeLoginCode(panel::response& reply, http::status status, std::string_view message, std::string_view note = {});

// 24 secure random bytes in base64url without padding: 32 characters.
std::string newToken();
std::string base64url(std::string_view bytes);
// Four groups of four characters of passwordAlphabet joined by "-".
std::string makePassword();
// Equal when both have the same length and bytes; the time taken does not
// depend on where they differ.
bool sameText(std::string_view a, std::string_view b);
// The first value of name in a URL-encoded form; pairs that do not decode
// are skipped.
std::optional<std::string> formValue(std::string_view body, std::string_view name);
// The credentials of the one Authorization header when its scheme is
// Bearer (in any case); none for no such header, or more than one.
std::optional<std::string_view> bearerToken(const panel::request& req);
// The first well-formed cookie called name over all Cookie headers.
std::optional<std::string> cookieValue(const panel::request& req, std::string_view name);
}  // namespace server
