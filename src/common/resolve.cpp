// Name resolution under a deadline.
#include "common/resolve.hpp"

#include "common/race.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <atomic>
#include <charconv>
#include <memory>

namespace net {
namespace asio = io::asio;
using io::tcp;

namespace {
using endpoints = std::vector<tcp::endpoint>;

// Turns a host and port into TCP endpoints before a deadline. resolveWithin answers address
// literals itself; for a name it takes a place in this counter and hands over to awaitLookup,
// which starts the resolver and races its answer, sent through a channel, against a timer. The
// place is given back by the resolver's handler and not by the waiting coroutine, so a lookup
// abandoned at the deadline still counts until it really ends. The counter is shared by the whole
// process and atomic, as callers may run on different threads.
std::atomic<int> resolving{0};

// Owned jointly by the waiting coroutine and the resolver's handler. After a timeout the handler's
// reference alone keeps the channel and the resolver alive; destroying the resolver earlier would
// cancel the lookup.
struct lookup {
    // Room for one message lets the handler leave its answer without a receiver waiting. An answer
    // that comes after the deadline stays in the buffer and goes away with the object.
    explicit lookup(const asio::any_io_executor& ex) : ch(ex, 1), res(ex) {}
    asio::experimental::channel<void(io::error_code, endpoints)> ch;
    tcp::resolver res;
};

// Runs on the caller's context, as does the resolver's handler, so the
// channel is only touched by that context's one thread.
io::awaitable<endpoints> awaitLookup(std::shared_ptr<lookup> l, std::string host, std::string port, bool v4only,
                                     io::clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // The handler holds l by value, which is what keeps the lookup alive once the coroutine has
    // returned.
    auto done = [l](io::error_code ec, const tcp::resolver::results_type& found) {
        // Done first, and on success and failure alike, since each started lookup must return
        // exactly one place to the counter.
        resolving.fetch_sub(1);
        endpoints eps;
        // On an error the results are empty, so the loop adds nothing and the error alone travels
        // on.
        for (const auto& e : found) eps.push_back(e.endpoint());
        // try_send does not wait. This is the one message ever sent on this channel, so the buffer
        // has room for it.
        l->ch.try_send(ec, std::move(eps));
    };
    // The port has already been checked to be a number, so the resolver need not look it up as a
    // service name.
    constexpr auto flags = asio::ip::resolver_base::numeric_service;
    if (v4only) l->res.async_resolve(tcp::v4(), host, port, flags, done);
    else l->res.async_resolve(host, port, flags, done);
    // The deadline is a point in time, not a duration: one that has already passed ends the wait
    // at once.
    asio::steady_timer t(ex, deadline);
    // Index 0 is the channel's answer, index 1 the timer. When the timer wins, only the wait on
    // the channel is cancelled; the resolver is not touched and runs on.
    auto r = co_await (l->ch.async_receive(io::use) || t.async_wait(io::use));
    if (r.index() != 0) co_return endpoints{};
    auto [ec, eps] = std::get<0>(std::move(r));
    if (ec) eps.clear();
    co_return eps;
}
}  // namespace

// Checks run from cheap to costly: a bad port or empty host, then an address literal, then the
// cap. A request turned down by the first two never takes a place in the counter.
io::awaitable<endpoints> resolveWithin(std::string host, std::string port, bool v4only,
                                       io::clock::time_point deadline) {
    endpoints none;
    unsigned short p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number that fits 16 bits: "80x" stops before its end, "70000" is
    // out of range and "-1" has no digit at its start, so all three give an empty list.
    if (port.empty() || perr != std::errc() || end != port.data() + port.size() || host.empty()) co_return none;
    io::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
        // An IPv6 literal has no IPv4 form to look up, so it is refused here.
        if (v4only && !a.is_v4()) co_return none;
        co_return endpoints{tcp::endpoint(a, p)};
    }
    // fetch_add returns the count before the addition: with 64 lookups running the next caller
    // sees 64, takes its addition back and gives up. Adding before comparing keeps two callers
    // from both taking the last place.
    if (resolving.fetch_add(1) >= maxResolving) {
        resolving.fetch_sub(1);
        co_return none;
    }
    // From here on the handler in awaitLookup is responsible for giving the place back.
    auto l = std::make_shared<lookup>(co_await asio::this_coro::executor);
    co_return co_await awaitLookup(l, std::move(host), std::move(port), v4only, deadline);
}

// Keeps the order of the list, so a preference given by the resolver carries over.
std::vector<io::udp::endpoint> asUdp(const endpoints& eps) {
    std::vector<io::udp::endpoint> out;
    out.reserve(eps.size());
    for (const auto& e : eps) out.emplace_back(e.address(), e.port());
    return out;
}
}  // namespace net
