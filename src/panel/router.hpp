// The panel router: one request in, one response out. The desktop server
// wraps it in localOnly; a server-mode front can wrap it in its own gate.
// Includes only Beast's message types, none of its I/O.
#pragma once
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace panel {
namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;
using handler = response (*)(const request&);

// What the start-up tells the panel.
struct settings {
    int relayPort = 0;
    int panelPort = 0;
    bool serverMode = false;
    std::chrono::steady_clock::time_point startedAt{};
};
// Sets what the status route shows and which check the recheck route
// starts; called once, before serving starts.
void useSettings(const settings& s);

// The decoded path and query of a request target: origin form, or the
// absolute form a proxy would send.
struct target {
    std::string path;
    std::optional<std::string> code;  // first "code" parameter
};
std::optional<target> parseTarget(std::string_view t);

// The transport sets the reply's version, keep-alive and length; handlers
// set only the status, the headers and the body.

// Answers the four routes, /api/history (the chart's samples), /metrics
// (GET and HEAD, at most 10 a second) and 404 for every other path. The close route calls shut, the recheck
// route may start a check in the background, and nothing else leaves the
// process's memory.
response router(const request& req);

// Passes requests from a loopback peer whose Host is localhost, 127.0.0.1 or
// [::1] (a port may follow) to the router; refuses all others with 403.
// peer is the remote address as "host:port" text.
response localOnly(const request& req, std::string_view peer);

// The plain-text refusal: status, text/plain, nosniff, message and LF.
response errorReply(http::status status, std::string_view message);

// True when the request may act: POST with X-Relay-Panel "1". Otherwise
// reply is set to 403 "no".
bool action(response& reply, const request& req);

// True when the headers frame the request in a way the panel refuses: any
// Transfer-Encoding (no route needs a chunked body), more than one
// Content-Length, or one that is not a plain decimal number. Such a request
// is answered 400 and its connection closed, so that no byte of its body
// can be read as a request of its own.
bool badFraming(const request& req);

// True when a line of bytes, the part of a request's header that the parser
// took in one go, begins with a space or a tab: an obsolete folded line,
// which the panel refuses as it refuses bad framing. lineStart tells
// whether the bytes themselves begin a line.
bool foldedLine(std::string_view bytes, bool lineStart);

// The host part of a Host header by the desktop rule: a ":" anywhere but
// first cuts the text at its last ":".
std::string_view hostRule(std::string_view host);

}  // namespace panel
