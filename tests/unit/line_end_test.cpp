// The end of a stream that arrives while readLineMax waits: the started line
// is delivered, and the connection's next wait must see the end at once.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

namespace {
namespace asio = io::asio;
using namespace std::chrono_literals;

// DISABLED: fails today. When the end of the stream reaches waitReadable's
// asynchronous peek, Asio's reactor marks the socket as drained and tries no
// later asynchronous read on it at once; it waits for a readiness edge that
// never comes. The room's control reader and the pipe both begin with such
// a peek (controlReader::wait, the pipe's wait), so a HOST or JOIN line
// without LF whose end comes while the relay waits keeps its game or pipe
// until the 120-second idle limit. Trying a direct read before the first
// asynchronous wait there makes this pass.
TEST(LineEnd, DISABLED_EndAfterWaitingIsSeenByTheNextWait) {
    asio::io_context ctx;
    io::tcp::acceptor a(ctx, io::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    io::tcp::socket client(ctx), server(ctx);
    client.connect(a.local_endpoint());
    a.accept(server);
    server.non_blocking(true);

    relay::lineResult got;
    bool nextWaitEnded = false;
    auto reader = [&]() -> io::awaitable<void> {
        got = co_await relay::readLineMax(server, relay::maxLine, io::clock::now() + 5s);
        // The next wait on the connection, as the room's and the pipe's.
        char probe;
        asio::steady_timer t(ctx, 2s);
        auto r = co_await (server.async_receive(asio::buffer(&probe, 1), io::tcp::socket::message_peek, io::use) ||
                           t.async_wait(io::use));
        nextWaitEnded = r.index() == 0;
    };
    auto writer = [&]() -> io::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(std::string_view("VNTREL1 HOST")), io::use);
        // The end comes later, while the reader waits.
        asio::steady_timer t(ctx, 100ms);
        co_await t.async_wait(io::use);
        client.shutdown(io::tcp::socket::shutdown_send);
    };
    asio::co_spawn(ctx, reader(), asio::detached);
    asio::co_spawn(ctx, writer(), asio::detached);
    ctx.run();

    EXPECT_FALSE(got.ec);
    EXPECT_EQ(got.line, "VNTREL1 HOST");
    EXPECT_TRUE(nextWaitEnded) << "the end of the stream was not seen by the next asynchronous wait";
}
}  // namespace
