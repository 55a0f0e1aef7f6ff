// Asio names used across the program, and the one completion token:
// every operation's result comes back as a tuple, so errors are values.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

namespace io {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// The process-wide io_context; run by a small pool of threads in main.
asio::io_context& context();

// Sleeps on the calling coroutine's executor.
awaitable<void> pause(clock::duration d);
}  // namespace io

// Lets a wait race a timer: (op || timer.async_wait(...)).
using namespace boost::asio::experimental::awaitable_operators;
