// The panel's HTTP service: plain HTTP on 127.0.0.1 at the panel port in
// desktop mode, HTTPS on all interfaces in server mode, both through one
// session loop that passes every request to a gate.
#pragma once
#include "panel/router.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <string_view>

struct ssl_ctx_st;
namespace carry {
struct part;
}

namespace panel {
// What a gate made of one request.
struct decision {
    response res;
    std::chrono::milliseconds holdBack{0};  // the reply waits this long
    std::function<void()> afterHold;        // runs once the wait is over, before the reply goes
    bool live = false;                      // the request carried a live session
};
// Decides one request; peer is the remote address as "host:port" text.
using gate = std::function<decision(const request& req, std::string_view peer)>;
// Sets a listener's own headers on every reply it sends: its gate's and
// its refusals of requests it could not read alike.
using stamp = void (*)(response&);

// Serves HTTPS on all interfaces at port, with the TLS settings tls (the
// listener owns them from here on, also when it fails). Open connections
// are limited in all and per host. False with ec set when the port cannot
// be opened.
bool serveTLS(int port, ssl_ctx_st* tls, gate g, stamp s, boost::system::error_code& ec);

// Starts server mode's panel around the router.
using serverStart = void (*)(handler router);

// Starts serving the panel in the background: in server mode through
// startServer, else on 127.0.0.1 behind localOnly. A panel that cannot
// start is reported in the log and the relay goes on.
void startPanel(const settings& s, serverStart startServer);

// The descriptor of the listener being served, or -1 (for a handover).
int listenerFd();
// The listener a handover brought (-1: the old relay had no panel), which
// the panel then serves in place of a new one, as it was, without saying
// so again in the log.
void bringListener(int fd);
// The panel's part of an upgrade in place: its listener.
carry::part carryPart();
}  // namespace panel
