// The application shell: start-up, the accept loop, fatal and the browser.
#pragma once
#include "app/run.hpp"
#include "common/io.hpp"
#include "common/net.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

namespace carry {
struct part;
}

namespace app {
inline constexpr int perHostMax = 24;  // running connection tasks per remote host

[[noreturn]] void fatal(std::string_view message);
void openBrowser(const std::string& url);
// Accepts relay connections for ever, each admitted one handed to the
// relay's dispatcher in a task of its own.
io::awaitable<void> acceptLoop(io::tcp::acceptor& a);
// The same loop with another handler for the connections (tests use it to
// see how the loop survives a handler that fails).
using connectionWork = io::awaitable<void> (*)(io::tcp::socket, net::hostSlot);
io::awaitable<void> acceptLoop(io::tcp::acceptor& a, connectionWork work);
// Counts one more connection of host, whatever the limit: a connection a
// handover brought, which the relay that handed over had admitted.
net::hostSlot claimSlot(std::string host);

// The relay listener's descriptor (-1 before it listens), and the one a
// handover brought (-1: none).
extern int relayListenerFd;
extern int broughtListenerFd;
// The shell's part of an upgrade in place: the configuration, the start
// time and the relay listener.
carry::part carryPart();
// The proxies (host texts, as net::hostOf gives them) whose connections
// begin with a PROXY protocol v2 header; set before the loop runs.
void acceptProxies(std::unordered_set<std::string> from);
}  // namespace app
