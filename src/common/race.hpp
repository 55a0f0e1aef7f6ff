// Lets a wait race a timer: co_await (op || timer.async_wait(io::use)).
// The first to finish wins and the other is cancelled.
#pragma once
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

using namespace boost::asio::experimental::awaitable_operators;
