// Name resolution under a deadline. The system resolver cannot be
// interrupted, so a lookup still running at the deadline is left to finish
// on its own and its answer is dropped; the caller goes on at once.
#pragma once
#include "app/task.hpp"
#include "common/io.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace reach {
namespace detail {
namespace asio = io::asio;

template <class Proto>
using endpoints = std::vector<typename Proto::endpoint>;

template <class Proto>
struct lookup {
    explicit lookup(const asio::any_io_executor& ex) : ch(ex, 1), res(ex) {}
    asio::experimental::channel<void(io::error_code, endpoints<Proto>)> ch;
    asio::ip::basic_resolver<Proto> res;
};

template <class Proto>
io::awaitable<void> runLookup(std::shared_ptr<lookup<Proto>> l, std::string host, std::string port, bool v4only) {
    constexpr auto flags = asio::ip::resolver_base::numeric_service;
    io::error_code ec;
    typename asio::ip::basic_resolver<Proto>::results_type found;
    if (v4only) std::tie(ec, found) = co_await l->res.async_resolve(Proto::v4(), host, port, flags, io::use);
    else std::tie(ec, found) = co_await l->res.async_resolve(host, port, flags, io::use);
    endpoints<Proto> eps;
    for (const auto& e : found) eps.push_back(e.endpoint());
    l->ch.try_send(ec, std::move(eps));
}

// Runs on the caller's context, as the lookup does, so the channel is only
// touched by that context's one thread.
template <class Proto>
io::awaitable<endpoints<Proto>> awaitLookup(std::shared_ptr<lookup<Proto>> l, std::string host, std::string port,
                                             bool v4only, io::clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, runLookup<Proto>(l, std::move(host), std::move(port), v4only), app::taskEnd{"a name lookup"});
    asio::steady_timer t(ex, deadline);
    auto r = co_await (l->ch.async_receive(io::use) || t.async_wait(io::use));
    if (r.index() != 0) co_return endpoints<Proto>{};
    auto [ec, eps] = std::get<0>(std::move(r));
    if (ec) eps.clear();
    co_return eps;
}
}  // namespace detail

// The addresses of host at port (a decimal number), IPv4 only when v4only;
// empty on any failure or when the deadline passes. An address literal is
// taken as it is, without a lookup.
template <class Proto>
io::awaitable<detail::endpoints<Proto>> resolveWithin(std::string host, std::string port, bool v4only,
                                                       io::clock::time_point deadline) {
    namespace asio = io::asio;
    detail::endpoints<Proto> none;
    unsigned short p = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || perr != std::errc() || end != port.data() + port.size() || host.empty()) co_return none;
    io::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
        if (v4only && !a.is_v4()) co_return none;
        detail::endpoints<Proto> one{typename Proto::endpoint(a, p)};
        co_return one;
    }
    auto l = std::make_shared<detail::lookup<Proto>>(co_await asio::this_coro::executor);
    co_return co_await detail::awaitLookup<Proto>(l, std::move(host), std::move(port), v4only, deadline);
}
}  // namespace reach
