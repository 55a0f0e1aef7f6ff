// Asio names used across the program, and the one completion token:
// every operation's result comes back as a tuple, so errors are values.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace io {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Room for any UDP datagram. A datagram larger than the receive buffer is
// cut short on Linux but fails the receive on Windows (under wine it took
// the whole process down), so UDP readers receive into this much and cut to
// their own limits, the same on every system.
inline constexpr std::size_t datagramRoom = 65536;

// The process-wide io_context, run by the main thread. It carries the
// listeners with their accept loops, the router and region work, and the
// timed loops; connections only when it is the one context.
asio::io_context& context();

// The contexts that carry connections, relay and panel alike: one for each
// further thread, each run by exactly one thread, so the handlers of a
// connection never move between threads and a busy pipe never waits for
// another thread to wake up; the process-wide one when there is no other.
// The accept loops keep the state of every socket they make (Asio pools it)
// and little else, so that a flood leaves those states packed together.
// startWorkers starts the further threads (threads - 1 of them);
// nextWorker hands out the contexts in turn.
void startWorkers(unsigned threads);
asio::io_context& nextWorker();

// Every context above stopped between two of its handlers, for as long as
// this is kept: no handler of theirs runs meanwhile, and none holds a lock
// (locks are never held across a handler's end). holdContexts stops them;
// none when they did not all stop within limit (those that had go on). It
// must not be called on one of their threads.
class contextHold {
public:
    explicit contextHold(std::size_t n) : n_(n) {}
    // Lets the contexts go on (also when the last reference goes).
    void release();
    ~contextHold() { release(); }

    // On each context: stops it until released.
    void stop();
    bool waitAll(clock::duration limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t n_, stopped_ = 0;
    bool released_ = false;
};
std::shared_ptr<contextHold> holdContexts(clock::duration limit);

// Sleeps on the calling coroutine's executor.
awaitable<void> pause(clock::duration d);
}  // namespace io
