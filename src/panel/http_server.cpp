// The panel's HTTP transport: one session loop over a plain stream on the
// desktop listener (127.0.0.1) and over TLS on the server-mode listener
// (all interfaces), each request through the listener's gate. The one
// translation unit that instantiates Beast's HTTP server, plain and TLS.
#include "panel/panel.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "common/io.hpp"
#include "common/net.hpp"
#include "panel/history.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace panel {
namespace asio = io::asio;
namespace beast = boost::beast;
using io::awaitable;
using io::error_code;
using io::tcp;

namespace {
using plainStream = beast::tcp_stream;
using tlsStream = asio::ssl::stream<beast::tcp_stream>;

constexpr auto headerWait = std::chrono::seconds(5);  // the handshake, and each request's headers
constexpr auto bodyWait = std::chrono::seconds(10);   // the rest of a request after its headers
constexpr auto replyWriteLimit = std::chrono::seconds(30);  // a reader that never reads is dropped
constexpr auto shutdownWait = std::chrono::seconds(2);  // for the peer's close_notify
constexpr auto lingerWait = std::chrono::seconds(2);    // draining a refused request's rest
constexpr std::size_t lingerMaxBytes = 256 * 1024;
constexpr auto acceptBackoff = std::chrono::milliseconds(100);
constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
constexpr std::size_t readChunk = 4096;  // most bytes one read takes; the buffer grows to what came
constexpr std::uint64_t localBodyBytes = 64 * 1024;  // no desktop route reads a body
constexpr std::uint64_t tlsBodyBytes = 16 * 1024;    // the sign-in form is the only body read
constexpr std::size_t maxConns = 1024;               // open HTTPS connections in all
constexpr int maxConnsPerHost = 32;                  // open HTTPS connections from one host (IPv6: one /64)

// The listener being served (its descriptor, for a handover), and the one
// a handover brought: the old relay's, or none (-1) when it had no panel.
int servingFd = -1;
std::optional<int> broughtFd;

// The brought listener when there is one, else a new one from listen.
template <class Listen>
bool openListener(tcp::acceptor& a, error_code& ec, Listen listen) {
    if (broughtFd) {
#ifndef _WIN32
        a = net::adoptListener(io::context(), *broughtFd, ec);
#endif
        broughtFd.reset();
        if (ec) return false;
    } else if (!listen()) {
        return false;
    }
    servingFd = static_cast<int>(a.native_handle());
    return true;
}

// What one listener serves with.
struct front {
    gate decide;
    stamp headers = nullptr;
    std::uint64_t maxBody = 0;
};

// Open HTTPS connections, so that a flood of handshakes cannot take every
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
    std::function<void()> evict;  // set by its session: closes the connection on its context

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
        close();  // only posts to the victim's context
        return true;
    }
    return false;
}

// The session's connection may be closed to make room, from the thread of
// whichever accept needs the slot: the close runs on the session's context,
// and only while the session (the owner of token) is still running.
void evictable(connSlot& slot, beast::tcp_stream& lower, const std::shared_ptr<char>& token) {
    std::lock_guard lock(connsMu);
    if (!slot.listed) return;
    slot.evict = [ex = lower.get_executor(), l = &lower, alive = std::weak_ptr<char>(token)] {
        asio::post(ex, [l, alive] {
            if (alive.lock()) l->close();
        });
    };
}

// A connection that has shown a live session is never closed to make room.
void trusted(connSlot& slot) {
    std::lock_guard lock(connsMu);
    slot.unlist();
}

// "host:port", "[v6]:port"; an IPv4 client on a dual-stack listener is
// shown as IPv4.
std::string peerText(const tcp::endpoint& ep) {
    std::string h = net::hostOf(ep);
    bool v6 = h.find(':') != std::string::npos;
    std::string out;
    if (v6) out += '[';
    out += h;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

// The reply to a request that could not be read, or none when the
// connection just ended or timed out.
std::optional<response> readFailure(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit)
        return errorReply(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit)
        return errorReply(http::status::payload_too_large, "413 Request Entity Too Large");
    return errorReply(http::status::bad_request, "400 Bad Request");
}

// Reads a request's header into parser as Beast's read_header does, and
// tells whether a line of it was folded (began with a space or a tab): the
// parser would join such a line to the one before, where a proxy in front
// may not, so a folded Content-Length could frame the body another way.
template <class Stream>
awaitable<error_code> readHeader(Stream& s, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
                                 bool& folded) {
    bool lineStart = false;  // the bytes the parser takes next begin a line
    for (;;) {
        if (buf.size() > 0) {
            error_code ec;
            auto data = buf.data();
            std::size_t used = parser.put(data, ec);
            std::string_view took(static_cast<const char*>(data.data()), used);
            if (foldedLine(took, lineStart)) folded = true;
            if (used > 0) lineStart = took.back() == '\n';
            buf.consume(used);
            if (!ec && parser.is_header_done()) co_return ec;
            if (ec != http::error::need_more) co_return ec;
        }
        std::size_t room = beast::read_size(buf, readChunk);
        if (room == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await s.async_read_some(buf.prepare(room), io::use);
        if (ec == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (ec) co_return ec;
        buf.commit(n);
    }
}

template <class Stream>
awaitable<error_code> send(Stream& s, const front& f, response& res, bool headOnly) {
    res.set("X-Content-Type-Options", "nosniff");
    if (f.headers) f.headers(res);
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
awaitable<void> linger(beast::tcp_stream& lower) {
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

// One connection: requests in turn until the peer stops, a reply fails or
// a request cannot be read. slot is the connection's place in the table of
// open HTTPS connections; none on the desktop listener. A TLS connection's
// handshake must be done by handshakeBy.
template <class Stream>
awaitable<void> session(Stream s, std::string peer, std::shared_ptr<const front> f, std::shared_ptr<connSlot> slot,
                        io::clock::time_point handshakeBy = {}) {
    constexpr bool tls = std::is_same_v<Stream, tlsStream>;
    auto& lower = beast::get_lowest_layer(s);
    // Destroyed with this frame, on this context, before the stream.
    auto running = std::make_shared<char>(0);
    if (slot) evictable(*slot, lower, running);
    if constexpr (tls) {
        // Handshake; a failed one is dropped without a word.
        lower.expires_at(handshakeBy);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, io::use);
        if (hec) co_return;
    }
    // Holds no more than the connection has sent: it starts empty and
    // grows by what each read brings, up to this limit.
    beast::flat_buffer buf(maxHeaderBytes + f->maxBody);
    for (;;) {
        // Read a request: its headers within headerWait (the wait for the
        // next one on a kept-alive connection counts), then its body.
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(f->maxBody);
        lower.expires_after(headerWait);
        bool folded = false;
        error_code ec = co_await readHeader(s, buf, parser, folded);
        std::optional<response> refusal;
        if (!ec && (folded || badFraming(parser.get()))) {
            refusal = errorReply(http::status::bad_request, "400 Bad Request");
        } else {
            if (!ec && !parser.is_done()) {
                lower.expires_after(bodyWait);
                auto [bec, n] = co_await http::async_read(s, buf, parser, io::use);
                ec = bec;
            }
            if (ec) {
                refusal = readFailure(ec);
                if (!refusal) break;  // the peer stopped, or took too long
            }
        }
        if (refusal) {
            // Nothing after a refused request is read: the connection ends.
            refusal->version(11);
            refusal->keep_alive(false);
            if (!co_await send(s, *f, *refusal, false)) co_await linger(lower);
            co_return;
        }
        request req = parser.release();

        // Decide; a held-back reply holds back this connection only
        decision d = f->decide(req, peer);
        if (d.live && slot) trusted(*slot);
        if (d.holdBack.count() > 0) co_await io::pause(d.holdBack);
        if (d.afterHold) d.afterHold();

        // Send the response
        d.res.version(req.version());
        d.res.keep_alive(req.keep_alive());
        if (co_await send(s, *f, d.res, req.method() == http::verb::head)) break;
        if (!d.res.keep_alive()) break;
    }
    if constexpr (tls) {
        lower.expires_after(shutdownWait);
        co_await s.async_shutdown(io::use);
    } else {
        error_code ec;
        lower.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
}

// Under connsMu: whether the slot still counts, or was given up to make room.
bool holds(connSlot& slot) {
    std::lock_guard lock(connsMu);
    return slot.held;
}

// A TLS connection takes its TLS state (some 70 kB of buffers) only once
// its first byte has come, so that a connection that sends nothing costs a
// socket alone; the handshake is due headerWait after the connection came.
awaitable<void> tlsSession(tcp::socket sock, std::string peer, std::shared_ptr<const front> f,
                           std::shared_ptr<connSlot> slot, std::shared_ptr<asio::ssl::context> tls) {
    auto handshakeBy = io::clock::now() + headerWait;
    plainStream lower(std::move(sock));
    auto waiting = std::make_shared<char>(0);
    evictable(*slot, lower, waiting);
    error_code ec = co_await net::waitReadable(lower.socket(), handshakeBy);
    // A close to make room that has not run yet must not reach the moved
    // socket; a slot given up meanwhile ends the connection here.
    waiting.reset();
    if (ec || !holds(*slot)) co_return;
    co_await session(tlsStream(std::move(lower), *tls), std::move(peer), f, slot, handshakeBy);
}

// Accepts for ever, and gives each connection to the worker contexts in
// turn, as the relay's accept loop does; with tls set each connection
// speaks TLS and holds a place in the table of open HTTPS connections.
awaitable<void> serve(tcp::acceptor a, std::shared_ptr<const front> f, std::shared_ptr<asio::ssl::context> tls) {
    for (;;) {
        auto [ec, sock] = co_await a.async_accept(io::nextWorker(), io::use);
        if (ec) {
            co_await io::pause(acceptBackoff);  // out of descriptors: back off, keep serving
            continue;
        }
        error_code pec;
        auto ep = sock.remote_endpoint(pec);
        if (pec) continue;
        std::string peer = peerText(ep);
        auto ex = sock.get_executor();
        if (!tls) {
            io::startOn(ex,
                        [s = std::move(sock), peer = std::move(peer), f]() mutable {
                            return session(plainStream(std::move(s)), std::move(peer), f, nullptr);
                        },
                        io::taskEnd{"a panel connection"});
            continue;
        }
        // An IPv6 client with a /64 has endless addresses: count it by the /64.
        auto slot = std::make_shared<connSlot>(net::limitKey(logs::hostOf2(peer)));
        if (!slot->held) continue;  // too many open: closed at once
        io::startOn(ex,
                    [s = std::move(sock), peer = std::move(peer), f, slot, tls]() mutable {
                        return tlsSession(std::move(s), std::move(peer), f, slot, tls);
                    },
                    [tls, end = io::taskEnd{"a panel connection"}](std::exception_ptr e) { end(e); });
    }
}

bool listenLocal(tcp::acceptor& a, int port, error_code& ec) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
    a.open(ep.protocol(), ec);
    if (ec) return false;
    net::listenerOptions(a);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignore;
        a.close(ignore);
    }
    return !ec;
}

decision localGate(const request& req, std::string_view peer) {
    decision d;
    d.res = localOnly(req, peer);
    return d;
}
}  // namespace

bool serveTLS(int port, ssl_ctx_st* tls, gate g, stamp s, error_code& ec) {
    // An idle connection gives its TLS read and write buffers back. And no
    // session is kept for resumption: each would stay for minutes (a flood
    // of handshakes would leave thousands); a browser resumes from its
    // ticket, which holds the session itself.
    SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
    auto ctx = std::make_shared<asio::ssl::context>(tls);
    tcp::acceptor a(io::context());
    if (!openListener(a, ec, [&] { return net::listenAll(a, port, ec); })) return false;
    auto f = std::make_shared<const front>(front{std::move(g), s, tlsBodyBytes});
    asio::co_spawn(io::context(), serve(std::move(a), std::move(f), std::move(ctx)), io::taskEnd{"the panel"});
    return true;
}

void startPanel(const settings& s, serverStart startServer) {
    useSettings(s);
    startHistory();
    // A relay that took over from one without a panel has none either.
    if (broughtFd && *broughtFd < 0) {
        broughtFd.reset();
        return;
    }
    if (s.serverMode) {
        startServer(router);
        return;
    }
    tcp::acceptor a(io::context());
    error_code ec;
    bool fresh = !broughtFd;
    if (!openListener(a, ec, [&] { return listenLocal(a, s.panelPort, ec); })) {
        logs::errorf("The panel couldn't start on port %d (%v). The relay still works", s.panelPort, ec);
        return;
    }
    auto f = std::make_shared<const front>(front{localGate, nullptr, localBodyBytes});
    asio::co_spawn(io::context(), serve(std::move(a), std::move(f), nullptr), io::taskEnd{"the panel"});
    if (fresh) logs::logf("Panel: open http://localhost:%d in your browser", s.panelPort);
}

int listenerFd() { return servingFd; }
void bringListener(int fd) { broughtFd = fd; }

}  // namespace panel
