// The relay's line protocol: the line reader and writer, and the dispatch
// of a connection by its first line.
#include "common/net.hpp"
#include "relay/relay.hpp"

#include <cstring>

namespace relay {
namespace asio = io::asio;

// Reads one line without taking any byte after its LF out of the socket:
// the data is peeked, and only the line itself is then received. Whatever
// follows stays in the connection for the pipe.
awaitable<lineResult> readLineMax(tcp::socket& s, std::size_t limit, io::clock::time_point deadline) {
    std::string buf;
    char tmp[maxControlLine + 1];
    limit = std::min(limit, maxControlLine);
    for (;;) {
        std::size_t room = limit - buf.size();
        error_code ec;
        std::size_t n = s.receive(asio::buffer(tmp, room + 1), tcp::socket::message_peek, ec);
        if (!ec && n > 0) {
            const void* lf = std::memchr(tmp, '\n', n);
            std::size_t take = lf ? static_cast<const char*>(lf) - tmp + 1 : n;
            if (!lf && n > room) co_return lineResult{{}, asio::error::message_size};  // line too long
            std::size_t got = s.receive(asio::buffer(tmp, take), 0, ec);
            if (ec || got != take) co_return lineResult{{}, ec ? ec : asio::error::fault};
            if (lf) {
                buf.append(tmp, take - 1);
                while (!buf.empty() && buf.back() == '\r') buf.pop_back();
                co_return lineResult{std::move(buf), {}};
            }
            buf.append(tmp, take);
            continue;
        }
        if (!ec) ec = asio::error::eof;  // an orderly end of the stream
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = co_await net::waitReadable(s, deadline);
            if (!ec) continue;
        }
        if (!buf.empty()) co_return lineResult{std::move(buf), {}};
        co_return lineResult{{}, ec};
    }
}

awaitable<void> sayTo(tcp::socket& s, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    co_await net::writeAll(s, line, writeLimit);
}

awaitable<void> handle(tcp::socket s, std::string host) {
    net::relayOptions(s);
    auto [line, ec] = co_await readLineMax(s, maxLine, io::clock::now() + firstLineWait);
    if (ec) {
        s.close(ec);
        co_return;
    }
    request q = parseFirstLine(line);
    switch (q.cmd) {
        case command::host:
            co_await hostRoom(std::move(s), std::move(host), std::move(q.code), q.listed);
            break;
        case command::join:
            co_await join(std::move(s), std::move(host), std::move(q.code));
            break;
        case command::list:
            co_await list(std::move(s), std::move(host));
            break;
        case command::accept:
            co_await accept(std::move(s), std::move(q.id));
            break;
        case command::none:
            s.close(ec);
            break;
    }
}
}  // namespace relay
