// The accept loop: counts running connection tasks per remote host (an
// IPv6 host by its /64) and refuses a host's 25th.
#include "app/app.hpp"
#include "app/proxy.hpp"
#include "common/task.hpp"
#include "common/net.hpp"
#include "common/race.hpp"
#include "common/stats.hpp"
#include "relay/directory.hpp"
#include "relay/relay.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace app {
namespace asio = io::asio;
namespace {
constexpr auto acceptBackoff = std::chrono::milliseconds(50);
constexpr auto proxyHeaderWait = std::chrono::seconds(10);  // as for a first line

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

// Filled by start-up before the loop runs, then only read.
std::unordered_set<std::string> proxies;

// Reads exactly n bytes into p before the deadline.
io::awaitable<bool> readExactly(io::tcp::socket& s, unsigned char* p, std::size_t n, io::clock::time_point deadline) {
    asio::steady_timer t(s.get_executor(), deadline);
    auto r = co_await (asio::async_read(s, asio::buffer(p, n), io::use) || t.async_wait(io::use));
    if (r.index() != 0) co_return false;
    auto [ec, got] = std::get<0>(r);
    co_return !ec;
}

// A connection from a proxy begins with its client's address, under which
// it is then counted; a broken header closes it. The proxy's own
// connections (its health checks) count as the proxy's. Not inlined into
// the handler that starts it: g++ 12 then warns, falsely, that Asio frees
// the coroutine's frame with a delete that does not match its new.
[[gnu::noinline]] io::awaitable<void> proxied(io::tcp::socket s, std::string proxy, connectionWork work) {
    unsigned char h[proxyFixed + proxyRestMax];
    auto deadline = io::clock::now() + proxyHeaderWait;
    bool got = co_await readExactly(s, h, proxyFixed, deadline);
    auto rest = got ? proxyRest(std::span<const unsigned char, proxyFixed>(h, proxyFixed)) : std::nullopt;
    if (rest) got = co_await readExactly(s, h + proxyFixed, *rest, deadline);
    auto client = rest && got ? proxyClient(std::span<const unsigned char>(h, proxyFixed + *rest)) : std::nullopt;
    if (!client) co_return;  // closed when s goes
    std::string host = client->empty() ? std::move(proxy) : std::move(*client);
    std::string key = net::limitKey(host);
    if (!admit(key)) {
        stats::count(stats::connRefusal::hostLimit);
        co_return;
    }
    co_await work(std::move(s), net::hostSlot(std::move(host), std::move(key), release));
}

// Errors that mean the process is out of descriptors or memory: accepting
// again at once would only spin on the same waiting connection.
bool exhausted(const io::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}
}  // namespace

io::awaitable<void> acceptLoop(io::tcp::acceptor& a) { return acceptLoop(a, relay::handle); }

net::hostSlot claimSlot(std::string host) {
    std::string key = net::limitKey(host);
    {
        std::lock_guard lock(perIPMu);
        ++perIP[key];
    }
    return net::hostSlot(std::move(host), std::move(key), release, admit);
}

void acceptProxies(std::unordered_set<std::string> from) { proxies = std::move(from); }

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
        // Each connection's task is made on its context's thread (startOn).
        if (proxies.contains(host)) {
            io::startOn(ctx.get_executor(),
                        [work, s = std::move(s), host = std::move(host)]() mutable {
                            return proxied(std::move(s), std::move(host), work);
                        },
                        io::taskEnd{"a relay connection"});
            continue;
        }
        if (auto* fleet = relay::fleetDirectory; fleet && fleet->peer(host)) {
            // Another relay of the fleet: counted under the address its hop
            // carries.
            io::startOn(ctx.get_executor(),
                        [work, s = std::move(s), slot = net::hostSlot(std::move(host), admit, release)]() mutable {
                            return work(std::move(s), std::move(slot));
                        },
                        io::taskEnd{"a relay connection"});
            continue;
        }
        std::string key = net::limitKey(host);
        if (!admit(key)) {
            stats::count(stats::connRefusal::hostLimit);
            continue;  // closed without a byte when s goes
        }
        // The slot gives the count back however the work ends; a failure
        // inside it ends this connection's task only. The context is run by
        // one thread, so the task needs no strand of its own.
        net::hostSlot slot(std::move(host), std::move(key), release, admit);
        io::startOn(ctx.get_executor(),
                    [work, s = std::move(s), slot = std::move(slot)]() mutable {
                        return work(std::move(s), std::move(slot));
                    },
                    io::taskEnd{"a relay connection"});
    }
}
}  // namespace app
