// The accept loop: counts running connection tasks per remote host (an
// IPv6 host by its /64) and refuses a host's 25th.
#include "app/app.hpp"
#include "common/task.hpp"
#include "common/net.hpp"
#include "common/stats.hpp"
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>

#include <mutex>
#include <unordered_map>

namespace app {
namespace asio = io::asio;
namespace {
constexpr auto acceptBackoff = std::chrono::milliseconds(50);

std::mutex perIPMu;
std::unordered_map<std::string, int> perIP;  // by limitKey

bool admit(const std::string& key) {
    std::lock_guard lock(perIPMu);
    int& n = perIP[key];
    if (n >= perHostMax) return false;
    ++n;
    stats::connectionsCounted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void release(const std::string& key) {
    std::lock_guard lock(perIPMu);
    auto it = perIP.find(key);
    if (it == perIP.end()) return;
    stats::connectionsCounted.fetch_sub(1, std::memory_order_relaxed);
    if (--it->second <= 0) perIP.erase(it);
}

// Errors that mean the process is out of descriptors or memory: accepting
// again at once would only spin on the same waiting connection.
bool exhausted(const io::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}
}  // namespace

io::awaitable<void> acceptLoop(io::tcp::acceptor& a) { return acceptLoop(a, relay::handle); }

io::awaitable<void> acceptLoop(io::tcp::acceptor& a, connectionWork work) {
    io::tcp::endpoint peer;
    for (;;) {
        // The connection goes to the next worker context in turn and stays
        // there; the peer's address comes with the accept itself.
        auto& ctx = io::nextWorker();
        auto [ec, s] = co_await a.async_accept(ctx, peer, io::use);
        if (ec) {
            stats::count(stats::connRefusal::acceptError);
            if (exhausted(ec)) co_await io::pause(acceptBackoff);
            continue;
        }
        std::string host = net::hostOf(peer);
        std::string key = net::limitKey(host);
        if (!admit(key)) {
            stats::count(stats::connRefusal::hostLimit);
            continue;  // closed without a byte when s goes
        }
        // The slot gives the count back however the work ends; a failure
        // inside it ends this connection's task only. The context is run by
        // one thread, so the task needs no strand of its own.
        asio::co_spawn(ctx, work(std::move(s), net::hostSlot(std::move(host), std::move(key), release)),
                       io::taskEnd{"a relay connection"});
    }
}
}  // namespace app
