// The server-mode panel front: HTTPS on all interfaces at the panel port,
// one Beast session per connection, every request through passwordGate.
// The one translation unit that instantiates HTTP over TLS on the server side.
#include "server/server.hpp"

#include "app/config.hpp"
#include "app/log.hpp"
#include "app/task.hpp"
#include "common/io.hpp"
#include "common/net.hpp"
#include "server/cert.hpp"
#include "server/signin.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>


#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

namespace server {
namespace asio = io::asio;
namespace beast = boost::beast;
using io::awaitable;
using io::error_code;
using io::tcp;

namespace {
using tlsStream = asio::ssl::stream<beast::tcp_stream>;

constexpr auto headerWait = std::chrono::seconds(5);  // handshake, and each request's headers
constexpr auto bodyWait = std::chrono::seconds(10);   // the rest of a request after its headers
constexpr auto replyWriteLimit = std::chrono::seconds(30);
constexpr auto shutdownWait = std::chrono::seconds(2);  // for the peer's close_notify
constexpr auto lingerWait = std::chrono::seconds(2);    // draining a refused request's rest
constexpr std::size_t lingerMaxBytes = 256 * 1024;
constexpr auto acceptBackoff = std::chrono::milliseconds(100);
constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
constexpr std::uint64_t maxBodyBytes = 16 * 1024;  // the sign-in form is the only body read
constexpr std::size_t maxConns = 1024;             // open panel connections in all
constexpr int maxConnsPerHost = 32;                // open panel connections from one host

gate panelGate;
handler next = nullptr;

// Open panel connections, so that a flood of handshakes cannot take every
// descriptor the relay needs. When the table is full, a new connection
// closes the oldest one that has not shown a live session: otherwise
// anyone holding 1024 connections open (from 32 addresses, kept alive with
// a request every few seconds) would shut the owner out for as long as
// they liked.
struct connSlot;
std::mutex connsMu;
std::unordered_map<std::string, int> connsPerHost;
std::size_t connsTotal = 0;
std::list<connSlot*> anonymous;  // held slots without a live session, oldest first

bool evictOldest();

struct connSlot {
    std::string host;
    bool held = false;
    bool listed = false;  // in anonymous, at
    std::list<connSlot*>::iterator at;
    std::function<void()> evict;  // set by its session: closes the connection on its strand

    explicit connSlot(std::string h) : host(std::move(h)) {
        std::lock_guard lock(connsMu);
        if (connsPerHost[host] >= maxConnsPerHost) return;
        if (connsTotal >= maxConns && !evictOldest()) return;
        ++connsPerHost[host];
        ++connsTotal;
        held = true;
        at = anonymous.insert(anonymous.end(), this);
        listed = true;
    }
    connSlot(const connSlot&) = delete;
    connSlot& operator=(const connSlot&) = delete;
    ~connSlot() {
        std::lock_guard lock(connsMu);
        release();
        auto it = connsPerHost.find(host);
        if (it != connsPerHost.end() && it->second <= 0) connsPerHost.erase(it);
    }
    // Takes the slot out of the eviction list; under connsMu.
    void unlist() {
        if (listed) anonymous.erase(at);
        listed = false;
        evict = nullptr;
    }
    // Gives the slot back; under connsMu.
    void release() {
        unlist();
        if (!held) return;
        held = false;
        --connsTotal;
        --connsPerHost[host];
    }
};

// Under connsMu: frees the slot of the oldest connection without a live
// session whose session has started, and has that connection closed.
bool evictOldest() {
    for (connSlot* v : anonymous) {
        if (!v->evict) continue;
        auto close = std::move(v->evict);
        v->release();
        close();  // only posts to the victim's strand
        return true;
    }
    return false;
}

// The session's connection may be closed to make room, from the thread of
// whichever accept needs the slot: the close runs on the session's strand,
// and only while the session (the owner of token) is still running.
void evictable(connSlot& slot, tlsStream& s, const std::shared_ptr<char>& token) {
    std::lock_guard lock(connsMu);
    if (!slot.listed) return;
    slot.evict = [ex = s.get_executor(), lower = &beast::get_lowest_layer(s), alive = std::weak_ptr<char>(token)] {
        asio::post(ex, [lower, alive] {
            if (alive.lock()) lower->close();
        });
    };
}

// A connection that has shown a live session is never closed to make room.
void trusted(connSlot& slot) {
    std::lock_guard lock(connsMu);
    slot.unlist();
}

// "host:port" with an IPv4 client on the dual-stack listener shown as IPv4.
std::string peerText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    // Appended piece by piece: g++ 12 warns (-Wrestrict, wrongly) about
    // "[" + string in an optimised build.
    std::string out;
    if (a.is_v6()) out += '[';
    out += a.to_string();
    if (a.is_v6()) out += ']';
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

// The reply to a request that could not be read, or none when the
// connection just ended or timed out.
std::optional<panel::response> readFailure(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit)
        return panel::errorReply(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit)
        return panel::errorReply(http::status::payload_too_large, "413 Request Entity Too Large");
    return panel::errorReply(http::status::bad_request, "400 Bad Request");
}

awaitable<error_code> send(tlsStream& s, panel::response& res, bool headOnly) {
    res.prepare_payload();
    beast::get_lowest_layer(s).expires_after(replyWriteLimit);
    if (headOnly) {
        http::response_serializer<http::string_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(s, sr, io::use);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(s, res, io::use);
    co_return ec;
}

// After a refusal the client may still be sending. Closing with its bytes
// unread would reset the connection, and the reset can destroy the reply
// before the client reads it; so end our side and drop what comes a while.
awaitable<void> linger(tlsStream& s) {
    auto& lower = beast::get_lowest_layer(s);
    error_code ec;
    lower.socket().shutdown(tcp::socket::shutdown_send, ec);
    lower.expires_after(lingerWait);
    char buf[4096];
    for (std::size_t total = 0; total < lingerMaxBytes;) {
        auto [e, n] = co_await lower.async_read_some(asio::buffer(buf), io::use);
        if (e) break;
        total += n;
    }
}

awaitable<void> session(tlsStream s, std::string peer, std::shared_ptr<connSlot> slot) {
    auto& lower = beast::get_lowest_layer(s);
    // Destroyed with this frame, on this strand, before the stream.
    auto running = std::make_shared<char>(0);
    evictable(*slot, s, running);
    // Handshake; a failed one is dropped without a word.
    lower.expires_after(headerWait);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, io::use);
    if (hec) co_return;
    beast::flat_buffer buf(maxHeaderBytes + maxBodyBytes);
    for (;;) {
        // Read a request: its headers within headerWait, then its body
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(maxBodyBytes);
        lower.expires_after(headerWait);
        auto [ec, n] = co_await http::async_read_header(s, buf, parser, io::use);
        if (!ec && !parser.is_done()) {
            lower.expires_after(bodyWait);
            std::tie(ec, n) = co_await http::async_read(s, buf, parser, io::use);
        }
        if (ec) {
            if (auto res = readFailure(ec)) {
                secureHeaders(*res);
                res->version(11);
                res->keep_alive(false);
                if (!co_await send(s, *res, false)) co_await linger(s);
                co_return;
            }
            break;
        }
        panel::request req = parser.release();

        // Decide; a wrong password holds back this reply only
        gateReply d = passwordGate(panelGate, req, peer, next);
        if (d.signedIn) trusted(*slot);
        if (d.wrongPassword) {
            co_await io::pause(wrongWait);
            app::logf("Panel: wrong password from %s", app::mask(d.host));
        }

        // Send the response
        d.res.version(req.version());
        d.res.keep_alive(req.keep_alive());
        if (co_await send(s, d.res, req.method() == http::verb::head)) break;
        if (!d.res.keep_alive()) break;
    }
    lower.expires_after(shutdownWait);
    co_await s.async_shutdown(io::use);
}

awaitable<void> serve(tcp::acceptor a, std::shared_ptr<asio::ssl::context> ctx) {
    for (;;) {
        auto [ec, sock] = co_await a.async_accept(asio::make_strand(io::context()), io::use);
        if (ec) {
            co_await io::pause(acceptBackoff);  // out of descriptors: back off, keep serving
            continue;
        }
        error_code pec;
        auto ep = sock.remote_endpoint(pec);
        if (pec) continue;
        std::string peer = peerText(ep);
        auto slot = std::make_shared<connSlot>(app::hostOf2(peer));
        if (!slot->held) continue;  // too many open: closed at once
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(tlsStream(beast::tcp_stream(std::move(sock)), *ctx), std::move(peer), slot),
                       [ctx, end = app::taskEnd{"a panel connection"}](std::exception_ptr e) { end(e); });
    }
}

}  // namespace

void startServerPanel(handler router) {
    // The password first, so that its file exists even when the panel
    // cannot start.
    panelGate.panelPassword = loadOrMakePassword();
    std::string err;
    tlsSettings settings = selfSignedTLS(err);
    if (!settings) {
        app::logf("The panel couldn't start (%v). The relay still works", err);
        return;
    }
    tcp::acceptor a(io::context());
    error_code ec;
    if (!net::listenAll(a, app::panelPort, ec)) {
        app::logf("The panel couldn't start on port %d (%v). The relay still works", app::panelPort, ec);
        return;
    }
    next = router;
    auto ctx = std::make_shared<asio::ssl::context>(settings.release());
    asio::co_spawn(io::context(), serve(std::move(a), std::move(ctx)), app::taskEnd{"the panel"});
    app::logf("Panel: https://<this server's address>:%d (password in %s)", app::panelPort, app::passwordFile);
}
}  // namespace server
