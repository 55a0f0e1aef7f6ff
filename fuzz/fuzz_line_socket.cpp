// readLineMax itself over a real loopback connection: the stream is written
// in pieces, then the writer's side is shut. The line (or the error) must be
// what reading one byte at a time gives, and every byte after the line's LF
// must still be in the connection afterwards. Slower than fuzz_line_scan,
// which covers the scanning step at full speed.
#include "check.hpp"
#include "line_model.hpp"
#include "relay/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

using fz::require;
using io::error_code;
using io::tcp;
namespace asio = io::asio;

namespace {
asio::io_context ctx;
tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

io::awaitable<void> writePieces(tcp::socket& c, std::string_view stream, const std::uint8_t* sizes, std::size_t k) {
    asio::steady_timer t(c.get_executor());
    for (std::size_t i = 0; !stream.empty(); ++i) {
        std::size_t len = i < k ? std::min<std::size_t>(stream.size(), 1 + sizes[i] % 130) : stream.size();
        auto [ec, n] = co_await asio::async_write(c, asio::buffer(stream.data(), len), io::use);
        require(!ec && n == len, "writer: write failed");
        stream.remove_prefix(len);
        // Let the reader see this piece before the next one arrives.
        t.expires_after(std::chrono::microseconds(0));
        co_await t.async_wait(io::use);
    }
    error_code ec;
    c.shutdown(tcp::socket::shutdown_send, ec);
}

io::awaitable<void> readOne(tcp::socket& s, std::size_t limit, relay::lineResult& out) {
    out = co_await relay::readLineMax(s, limit, io::clock::now() + std::chrono::seconds(20));
}

// A connected pair. The fuzzer's timeout alarm interrupts blocking calls,
// so connecting, accepting and draining all go through the io_context.
io::awaitable<void> connectPair(tcp::socket& client, tcp::socket& server) {
    auto [ce] = co_await client.async_connect(listener.local_endpoint(), io::use);
    require(!ce, "connect failed");
    auto [ae, s] = co_await listener.async_accept(io::use);
    require(!ae, "accept failed");
    server = std::move(s);
}

// Reads what is left up to the end of the stream with direct reads: an
// asynchronous read here could wait for ever, as Asio's reactor does not
// try a read at once on a socket whose last asynchronous read met the end.
std::string drain(tcp::socket& s) {
    std::string rest;
    char tmp[4096];
    for (int spins = 0; spins < 1000; ++spins) {
        error_code ec;
        std::size_t k = s.receive(asio::buffer(tmp), 0, ec);
        rest.append(tmp, k);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            pollfd p{s.native_handle(), POLLIN, 0};
            ::poll(&p, 1, 100);  // an interrupted poll only spins once more
            continue;
        }
        if (ec) return rest;
    }
    require(false, "drain: the end of the stream never came");
    return rest;
}

void runAll() {
    ctx.restart();
    ctx.run();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    // Byte 0: the limit; bytes 1-4: the sizes of the first pieces written;
    // the rest is the stream.
    if (n < 5 || n > 4096) return 0;
    std::size_t limit = d[0] % 2 ? relay::maxLine : d[0] / 2 * relay::maxControlLine / 127;
    std::string_view stream = fz::text(d + 5, n - 5);
    fz::lineOutcome want = fz::byteByByte(stream, limit);

    tcp::socket client(ctx), server(ctx);
    asio::co_spawn(ctx, connectPair(client, server), asio::detached);
    runAll();
    server.non_blocking(true);
    // Closed with a reset, so millions of runs leave no TIME_WAIT behind;
    // only an explicit close keeps the linger setting (the destructor drops it).
    client.set_option(asio::socket_base::linger(true, 0));
    server.set_option(asio::socket_base::linger(true, 0));

    relay::lineResult got;
    asio::co_spawn(ctx, readOne(server, limit, got), asio::detached);
    asio::co_spawn(ctx, writePieces(client, stream, d + 1, 4), asio::detached);
    runAll();

    switch (want.kind) {
        case fz::lineOutcome::line:
            require(!got.ec, "readLineMax: error where a line was due");
            require(got.line == want.text, "readLineMax: line differs from the byte rule");
            break;
        case fz::lineOutcome::tooLong:
            require(got.ec == asio::error::message_size, "readLineMax: an over-long line not refused");
            break;
        case fz::lineOutcome::empty:
            require(got.ec == asio::error::eof && got.line.empty(), "readLineMax: empty stream not ended");
            break;
    }
    if (want.kind == fz::lineOutcome::line) {
        // Whatever followed the line is still in the connection.
        std::string rest = drain(server);
        require(rest == stream.substr(want.used), "readLineMax: took bytes past the line");
    }
    error_code ec;
    client.close(ec);
    server.close(ec);
    return 0;
}
