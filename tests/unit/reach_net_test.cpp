// The STUN probe and the SOAP client against small servers on 127.0.0.1
// that answer well, badly or not at all.
#include "app/ports.hpp"
#include "common/race.hpp"
#include "reach/reach.hpp"
#include "reach/stun.hpp"
#include "reach/upnp_xml.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

using namespace reach;
namespace asio = io::asio;
using io::tcp;
using io::udp;

namespace {
// Spawns the task on ctx, runs the context until no work is left and returns the task's result; an
// exception thrown in the task comes out of f.get(). run() also waits for the detached server
// coroutines spawned earlier, so what they recorded is complete when this returns, and a server
// that never ends would hang the test.
template <class T>
T runAll(asio::io_context& ctx, io::awaitable<T> task) {
    auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
    // A context that ran out of work stays stopped. Without the restart a second call with the
    // same ctx would return from run() at once, and f.get() would then wait forever.
    ctx.restart();
    ctx.run();
    return f.get();
}

// Binary mode keeps the \r\n line ends that the HTTP replies need. A file that can't be opened
// gives an empty string, not an error.
std::string fixture(const std::string& name) {
    std::ifstream f(std::string(FIXTURES_DIR) + "/upnp/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- STUN ----

enum class stunMode { silent, garbage, headerOnly, oversized, valid };

// Answers the one request it gets as mode says; records the request.
io::awaitable<void> stunResponder(udp::socket& s, stunMode mode, std::vector<std::uint8_t>& got) {
    std::array<std::uint8_t, 1500> buf;
    udp::endpoint from;
    // Bounds the wait of a server that is never asked, in case its socket isn't closed earlier;
    // without a bound run() could not return.
    asio::steady_timer t(s.get_executor(), std::chrono::seconds(8));
    // The first of the two to finish cancels the other. Index 0 means the receive ended, either
    // with a datagram or, when the probe closes the socket, with an error in ec.
    auto r = co_await (s.async_receive_from(asio::buffer(buf), from, io::use) || t.async_wait(io::use));
    if (r.index() != 0) co_return;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return;
    got.assign(buf.begin(), buf.begin() + n);
    // The reply starts as a copy of the request's 20-byte header, so it carries the same magic
    // cookie and transaction id. The buffer is larger than 20 bytes, so the copy stays in bounds
    // for a short datagram too.
    std::vector<std::uint8_t> a(buf.begin(), buf.begin() + 20);
    // Message type 0x0101 is the Binding success response.
    a[0] = 0x01, a[1] = 0x01;
    auto ip = from.address().to_v4().to_bytes();
    std::vector<std::uint8_t> xorAddr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34,
                                         std::uint8_t(ip[0] ^ 0x21), std::uint8_t(ip[1] ^ 0x12),
                                         std::uint8_t(ip[2] ^ 0xA4), std::uint8_t(ip[3] ^ 0x42)};
    switch (mode) {
    case stunMode::silent: co_return;
    // Five bytes are less than the 20 of a STUN header.
    case stunMode::garbage: a = {0xde, 0xad, 0xbe, 0xef, 0x01}; break;
    case stunMode::headerOnly: break;
    case stunMode::oversized:  // the usable attribute lies beyond the 512 bytes read
        a.resize(600, 0);
        a.insert(a.end(), xorAddr.begin(), xorAddr.end());
        // Fills bytes 20 to 599 with 145 attributes of type 0x8022 and length zero. A reader can
        // step over each of them in order, so the reply is well formed up to the cut and just
        // lacks an address.
        for (std::size_t p = 20; p + 4 <= 600; p += 4) a[p] = 0x80, a[p + 1] = 0x22;
        break;
    case stunMode::valid: a.insert(a.end(), xorAddr.begin(), xorAddr.end()); break;
    }
    co_await s.async_send_to(asio::buffer(a), from, io::use);
}
}  // namespace

TEST(StunProbe, NextServerOnEveryFailure) {
    struct {
        const char* what;
        std::vector<stunMode> modes;
        std::string want;
    } cases[] = {
        {"first answers", {stunMode::valid, stunMode::valid, stunMode::valid}, "127.0.0.1"},
        {"garbage, header only, then valid", {stunMode::garbage, stunMode::headerOnly, stunMode::valid}, "127.0.0.1"},
        {"oversized then valid", {stunMode::oversized, stunMode::valid, stunMode::silent}, "127.0.0.1"},
        {"one silent server costs its deadline", {stunMode::silent, stunMode::valid, stunMode::silent}, "127.0.0.1"},
        {"nothing usable", {stunMode::garbage, stunMode::oversized, stunMode::headerOnly}, ""},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        // The responders hold references to the sockets and to the elements of got while they run.
        // The unique_ptr keeps each socket in place when the vector grows, and got has its full
        // size from the start.
        std::vector<std::unique_ptr<udp::socket>> socks;
        std::vector<std::vector<std::uint8_t>> got(3);
        std::vector<std::string> names;
        std::vector<stunServer> servers;
        for (std::size_t i = 0; i < 3; ++i) {
            socks.push_back(std::make_unique<udp::socket>(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
            asio::co_spawn(ctx, stunResponder(*socks[i], c.modes[i], got[i]), asio::detached);
        }
        // Assigned before the c_str() calls below, because changing a string afterwards could
        // leave its pointer dangling.
        names = {"127.0.0.1", "localhost", "127.0.0.1"};  // the second goes through a name lookup
        for (std::size_t i = 0; i < 3; ++i)
            servers.push_back({names[i].c_str(), socks[i]->local_endpoint().port()});
        auto start = io::clock::now();
        // The responders not asked stop when the probe is over.
        auto probe = [](std::span<const stunServer> sv, std::vector<std::unique_ptr<udp::socket>>& ss)
            -> io::awaitable<std::string> {
            std::string ip = co_await stunPublicIPFrom(sv);
            // Closing ends the pending receives with an error, so the responders that weren't
            // asked return at once and run() need not wait for their timers.
            for (auto& s : ss) s->close();
            co_return ip;
        };
        std::string ip = runAll(ctx, probe(servers, socks));
        EXPECT_EQ(ip, c.want) << c.what;
        EXPECT_LT(io::clock::now() - start, std::chrono::seconds(11)) << c.what;  // bound of the whole probe
        // Each asked server got one 20-byte Binding Request with its own transaction id.
        for (std::size_t i = 0; i < 3; ++i) {
            // Nothing recorded means the probe stopped before this server, as with the last two
            // servers of the first row.
            if (got[i].empty()) continue;
            ASSERT_EQ(got[i].size(), 20u) << c.what;
            // Bytes 0 and 1 are the message type, 0x0001 for a Binding Request. Bytes 4 and 7 are
            // the first and last byte of the magic cookie.
            EXPECT_EQ(got[i][0], 0x00);
            EXPECT_EQ(got[i][1], 0x01);
            EXPECT_EQ(got[i][4], 0x21);
            EXPECT_EQ(got[i][7], 0x42);
        }
        if (!got[0].empty() && !got[1].empty()) {
            // The transaction id fills bytes 8 to 19, the rest of the header after the cookie.
            EXPECT_FALSE(std::equal(got[0].begin() + 8, got[0].end(), got[1].begin() + 8)) << c.what;
        }
    }
}

TEST(StunProbe, UnreachableServersGiveEmpty) {
    asio::io_context ctx;
    // A port that was just freed answers with a refusal; an IPv6 address is no IPv4 server.
    udp::socket s(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = s.local_endpoint().port();
    s.close();
    // The closed port stands on both sides of the IPv6 entry, so the probe has to get past both
    // kinds of failure and still end with an empty result.
    std::vector<stunServer> servers = {{"127.0.0.1", port}, {"::1", 3478}, {"127.0.0.1", port}};
    EXPECT_EQ(runAll(ctx, stunPublicIPFrom(servers)), "");
}

// ---- SOAP and local address ----

namespace {
enum class httpMode { answer, stall, closeMidBody };

// A one-connection HTTP server on a free port of 127.0.0.1. The acceptor listens from construction
// on, so a client can connect before serve() has started to run.
struct fakeRouter {
    explicit fakeRouter(asio::io_context& ctx) : acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acc;
    // Filled by serve() and read by the test once runAll has returned.
    std::string request;  // raw bytes received

    // Needs an open acceptor, since local_endpoint() throws on a closed one. Take the gateway
    // before closing acc.
    gatewayRef gw() const {
        gateway g{"http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/ctl/IPConn",
                  "urn:schemas-upnp-org:service:WANIPConnection:2", "127.0.0.1"};
        return std::make_shared<const gateway>(g);
    }

    // Serves one connection: reads the request, then answers as mode says.
    io::awaitable<void> serve(std::string response, httpMode mode) {
        auto [aec, s] = co_await acc.async_accept(io::use);
        if (aec) co_return;
        std::array<char, 4096> buf;
        // The full size is unknown until the end of the header has arrived; npos keeps the loop
        // reading until then.
        std::size_t want = std::string::npos;
        while (want == std::string::npos || request.size() < want) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), io::use);
            if (ec) co_return;
            request.append(buf.data(), n);
            auto end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto cl = request.find("Content-Length: ");
            // Header, blank line and announced body. If the blank line is found at 200 and
            // Content-Length is 50, want is 254. The 16 is the length of "Content-Length: ", and
            // stoul stops at the \r after the digits. Without that header the body counts as
            // empty.
            want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16)));
        }
        if (mode == httpMode::stall) {  // never answers; ends when the client gives up
            co_await s.async_read_some(asio::buffer(buf), io::use);
            co_return;
        }
        // Cuts header and body as one string. For the 400-byte body below the reply is 464 bytes
        // long with a 64-byte header, so the client gets the whole header and 168 bytes of body.
        if (mode == httpMode::closeMidBody) response.resize(response.size() / 2);
        // The socket closes when the coroutine returns, and that close is what ends a body sent
        // without a length.
        co_await asio::async_write(s, asio::buffer(response), io::use);
    }
};

std::string http200(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}
}  // namespace

TEST(Soap, RequestOnTheWire) {
    asio::io_context ctx;
    fakeRouter r(ctx);
    asio::co_spawn(ctx, r.serve(fixture("soap-AddPortMapping-ok.txt"), httpMode::answer), asio::detached);
    EXPECT_TRUE(runAll(ctx, addMapping(r.gw(), app::defaultRelayPort, 0)));

    // The 4 keeps the blank line in head, so the body starts right behind it.
    auto head = r.request.substr(0, r.request.find("\r\n\r\n") + 4);
    auto body = r.request.substr(head.size());
    // rfind with position 0 matches at the start only, so this is a prefix test.
    EXPECT_EQ(head.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping\"\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos) << head;
    // The port is left out because it differs from run to run.
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
    // Both sides use the same envelope helpers, so this shows that the envelope is sent unchanged,
    // not what it should look like. It also ties app::defaultRelayPort to 47620.
    EXPECT_EQ(body, soapEnvelope("AddPortMapping", "urn:schemas-upnp-org:service:WANIPConnection:2",
                                 mappingArgs(47620, "127.0.0.1", 0)));
}

TEST(Soap, RepliesTable) {
    // 3 MiB, three times what the client is expected to keep.
    const std::string big(3 << 20, 'x');
    struct {
        const char* what;
        std::string response;
        httpMode mode;
        std::string want;  // soap's result; "*1MiB" for the first 1 MiB of big
    } cases[] = {
        {"fault with status 500", fixture("soap-AddPortMapping-501-privatewan.txt"), httpMode::answer, ""},
        {"not HTTP at all", "hello router\r\n\r\n", httpMode::answer, ""},
        {"binary garbage", std::string(3000, '\xff'), httpMode::answer, ""},
        {"header never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'a'), httpMode::answer, ""},
        {"body over 1 MiB is cut", http200(big), httpMode::answer, "*1MiB"},
        {"body without length, until close", "HTTP/1.0 200 OK\r\n\r\n<a>partial</a>", httpMode::answer,
         "<a>partial</a>"},
        {"closed mid-body keeps what came", http200(std::string(400, 'y')), httpMode::closeMidBody, ""},
        {"no reply within the limit", "", httpMode::stall, ""},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        fakeRouter r(ctx);
        asio::co_spawn(ctx, r.serve(c.response, c.mode), asio::detached);
        auto start = io::clock::now();
        std::string got = runAll(ctx, soap(r.gw(), "GetExternalIPAddress", ""));
        auto took = io::clock::now() - start;
        if (c.want == "*1MiB") {
            EXPECT_EQ(got.size(), 1u << 20) << c.what;
            EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << c.what;
        } else if (c.mode == httpMode::closeMidBody) {
            // The row's want isn't used here: how much of the body arrives is left open, only that
            // it is some of it and nothing else.
            EXPECT_FALSE(got.empty()) << c.what;
            EXPECT_EQ(got.find_first_not_of('y'), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
        EXPECT_LT(took, std::chrono::seconds(7)) << c.what;
    }
}

TEST(Soap, ExternalAddressAndRefusedConnection) {
    {
        asio::io_context ctx;
        fakeRouter r(ctx);
        asio::co_spawn(ctx, r.serve(fixture("soap-GetExternalIPAddress.txt"), httpMode::answer), asio::detached);
        EXPECT_EQ(runAll(ctx, externalIP(r.gw())), "100.128.0.2");
    }
    {
        asio::io_context ctx;
        fakeRouter r(ctx);
        // Taken while the acceptor is open, because gw() asks it for its port.
        auto gw = r.gw();
        r.acc.close();  // nothing listens there any more
        EXPECT_EQ(runAll(ctx, externalIP(gw)), "");
        // Second run on the same context, which works only through the restart in runAll.
        EXPECT_FALSE(runAll(ctx, addMapping(gw, app::defaultRelayPort, 0)));
    }
}

// The host may come with or without a port. An IPv6 host, a port above 65535 and an empty host all
// give an empty string, not an exception.
TEST(LocalIP, Table) {
    struct {
        std::string host, want;
    } cases[] = {
        {"127.0.0.1:9", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},  // port 80 added
        {"localhost:80", "127.0.0.1"},
        {"[::1]:80", ""},  // IPv4 only
        {"[::1]", ""},
        {"127.0.0.1:99999", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        EXPECT_EQ(runAll(ctx, localIP(c.host)), c.want) << c.host;
    }
}
