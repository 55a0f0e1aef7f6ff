// Panel server: the router with its four routes, the loopback guard, and
// the desktop listener on 127.0.0.1 with one Beast session per connection.
#include "panel/panel.hpp"

#include "app/config.hpp"
#include "app/log.hpp"
#include "common/io.hpp"
#include "panel/json.hpp"
#include "panel/page.hpp"
#include "panel/router.hpp"
#include "reach/reach.hpp"
#include "relay/relay.hpp"
#include "relay/text.hpp"
#include "server/server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fcntl.h>

#include <algorithm>
#include <optional>

namespace panel {
namespace asio = io::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using io::awaitable;
using io::error_code;
using io::tcp;

namespace {
constexpr auto headerWait = std::chrono::seconds(5);  // from a request's start to its last header byte
constexpr auto replyWriteLimit = std::chrono::seconds(30);  // a reader that never reads is dropped
constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
constexpr std::uint64_t maxBodyBytes = 64 * 1024;  // no route reads a body
constexpr auto acceptBackoff = std::chrono::milliseconds(100);

constexpr std::string_view notLocal = "The panel only opens on the computer running the relay";

bool loopback(std::string_view hostText) {
    error_code ec;
    auto a = asio::ip::make_address(std::string(hostText), ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

// A 200 reply carrying JSON text that is already page-safe.
void jsonReply(response& reply, std::string text) {
    reply.result(http::status::ok);
    reply.set(http::field::content_type, "application/json");
    reply.set(http::field::cache_control, "no-store");
    reply.body() = std::move(text);
}

void writeJSON(response& reply, const boost::json::value& v) { jsonReply(reply, pageSafe(v)); }

// Last stop of the router's chain, so every path that no API route took ends here and gets the 404
// unless it is exactly "/".
void pageRoute(response& reply, const target& t) {
    if (t.path != "/") {
        reply = errorReply(http::status::not_found, "404 page not found");
        return;
    }
    reply.result(http::status::ok);
    reply.set(http::field::content_type, "text/html; charset=utf-8");
    reply.set(http::field::cache_control, "no-store");
    // Keeps other sites from showing the panel in a frame and drawing clicks onto its buttons.
    reply.set("X-Frame-Options", "DENY");
    reply.body() = page;
}

// One room's row. The code, host address, open time and listed flag never
// change once the room is registered; the counters are atomics.
gameRow rowOf(relay::room& r, io::clock::time_point nowMono, std::int64_t nowMs) {
    // Called with relay::roomsMu held, and takes the room's own mutex inside it. Code that needs
    // both locks must take them in this order, or the two can deadlock.
    gameRow row;
    {
        // The three details are read in place rather than copying the table.
        std::lock_guard lock(r.mu);
        // A missing key reads as false, the same as a value other than "1".
        auto flag = [&](std::string_view key) {
            auto v = relay::infoGet(r.info, key);
            return v && *v == "1";
        };
        if (auto name = relay::infoGet(r.info, "name")) row.Name = *name;
        row.Ded = flag("dedicated");
        row.Locked = flag("locked");
    }
    row.Code = app::show(r.code);
    row.Host = app::mask(r.hostIP);
    row.Age = std::chrono::duration_cast<std::chrono::seconds>(nowMono - r.opened.mono).count();
    // The shown number is one above the counter: a room whose counter is 0 appears with 1 player.
    row.Players = r.players.load(std::memory_order_relaxed) + 1;
    row.Listed = r.listed;
    // Relaxed loads are enough because each number stands alone. A row may mix counters from
    // slightly different moments.
    row.Joined = r.joined.load(std::memory_order_relaxed);
    row.Bytes = r.bytes.load(std::memory_order_relaxed);
    row.Idle = idleSeconds(nowMs, r.lastActive.load(std::memory_order_relaxed));
    // The raw tick count is kept for sorting. Age is cut to whole seconds and could not order two
    // rooms opened within the same second.
    row.opened = r.opened.mono.time_since_epoch().count();
    return row;
}

void panelStatus(response& reply, const request&) {
    // A copy taken under the record's own lock, which is released before roomsMu is taken, so the
    // two are not nested here.
    auto net = reach::netStatus.get();
    // One reading of the time for every row and the uptime.
    auto nowMono = io::clock::now();
    auto nowMs = relay::unixMillis();
    statusData d;
    std::vector<gameRow> rows;
    {
        // Held only while the rows are built; sorting, the log snapshot and the JSON text come
        // after its release.
        std::lock_guard lock(relay::roomsMu);
        rows.reserve(relay::rooms.size());
        for (auto& [code, r] : relay::rooms) rows.push_back(rowOf(*r, nowMono, nowMs));
    }
    // Oldest first; the rows move once, in order.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(rows.size());
    // Sorts small pairs of open time and index instead of whole rows. Open times 30, 10, 20 give
    // (30,0), (10,1), (20,2), which sort to (10,1), (20,2), (30,0), so rows 1, 2, 0 are taken in
    // turn. Equal times keep the table's order through the index.
    for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(rows[i].opened, i);
    std::sort(order.begin(), order.end());
    d.games.reserve(rows.size());
    // Each index occurs once in the order, so no row is read after it has been moved from.
    for (auto& [opened, i] : order) d.games.push_back(std::move(rows[i]));
    d.log = app::logSnapshot();
    d.port = app::relayPort;
    d.uptime = std::chrono::duration_cast<std::chrono::seconds>(nowMono - app::startedAt).count();
    d.publicIp = net.publicIP;
    d.lanIp = net.lanIP;
    d.status = net.status;
    d.forwarded = net.forwarded;
    d.checking = net.checking;
    d.cgnat = net.cgnat;
    d.players = relay::playersNow.load(std::memory_order_relaxed);
    d.bytes = relay::bytesRelayed.load(std::memory_order_relaxed);
    d.gamesTotal = relay::gamesTotal.load(std::memory_order_relaxed);
    d.joinsTotal = relay::joinsTotal.load(std::memory_order_relaxed);
    jsonReply(reply, statusText(d));
}

// An unknown or absent code is not an HTTP error: the reply is still 200, and okValue(false) tells
// the page that nothing was closed.
void closeRoute(response& reply, const request& req, const target& t) {
    if (!action(reply, req)) return;
    std::string code = t.code.value_or("");
    // Dashes are dropped before the lookup, so AB-CD and ABCD find the same room.
    std::erase(code, '-');
    code = relay::upper(code);
    std::shared_ptr<relay::room> r;
    {
        std::lock_guard lock(relay::roomsMu);
        // The copied shared_ptr keeps the room alive once the lock is gone, even if the table
        // drops it meanwhile, and lets shut run without holding roomsMu.
        if (auto it = relay::rooms.find(code); it != relay::rooms.end()) r = it->second;
    }
    if (r) {
        app::logf("Game %s closed from the panel", app::show(code));
        r->shut();
    }
    writeJSON(reply, okValue(r != nullptr));
}

// The reply does not wait for the check. Its outcome goes into netStatus, where later status
// requests pick it up; a request made while one is running also gets okValue(true).
void recheckRoute(response& reply, const request& req) {
    if (!action(reply, req)) return;
    // Testing the flag and starting are two steps: two requests close
    // together may both start a check, and the last to finish wins.
    if (!reach::netStatus.get().checking)
        asio::co_spawn(io::context(), app::serverMode ? reach::serverCheck() : reach::netCheck(), asio::detached);
    writeJSON(reply, okValue(true));
}
}  // namespace

std::optional<target> parseTarget(std::string_view t) {
    // Origin form is tried first, as in "/api/close?code=AB-CD". A target that fits neither form,
    // such as "*", gives nullopt, which the router answers with 400.
    auto u = urls::parse_origin_form(t);
    if (!u) u = urls::parse_absolute_uri(t);
    if (!u) return std::nullopt;
    target out;
    // The path comes back percent-decoded, so the router compares plain text: "/api/%73tatus"
    // matches "/api/status". The host inside an absolute target is dropped here.
    out.path = u->path();
    auto params = u->params();
    if (auto it = params.find("code"); it != params.end()) out.code = (*it).value;
    return out;
}

response errorReply(http::status status, std::string_view message) {
    response r;
    r.result(status);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body().assign(message);
    r.body() += '\n';
    return r;
}

// A form on another site cannot add a custom header, and a script there needs the browser's
// preflight to be approved first, which no reply here does. On refusal the whole reply is
// replaced, so callers must return at once.
bool action(response& reply, const request& req) {
    if (req.method_string() == "POST") {
        auto it = req.find("X-Relay-Panel");
        if (it != req.end() && it->value() == "1") return true;
    }
    reply = errorReply(http::status::forbidden, "no");
    return false;
}

std::string_view hostRule(std::string_view host) {
    // Cutting at the last colon keeps a bracketed address whole: "[::1]:8080" gives "[::1]" and
    // "localhost:8080" gives "localhost". Text like ":80" is left as it is.
    auto i = host.rfind(':');
    if (i != std::string_view::npos && i > 0) host = host.substr(0, i);
    return host;
}

// Paths must match exactly, so "/api/status/" falls through to the 404. The method is not looked
// at here; the two routes that act check it through action.
response router(const request& req) {
    auto t = parseTarget(req.target());
    if (!t) return errorReply(http::status::bad_request, "400 Bad Request");
    response reply;
    if (t->path == "/api/status") panelStatus(reply, req);
    else if (t->path == "/api/close") closeRoute(reply, req, *t);
    else if (t->path == "/api/recheck") recheckRoute(reply, req);
    else pageRoute(reply, *t);
    return reply;
}

response localOnly(const request& req, std::string_view peer) {
    bool ok = loopback(app::hostOf2(peer));
    // A request with no Host, or with two, names no host that passes.
    if (ok) ok = req.count(http::field::host) == 1;
    if (ok) {
        auto h = hostRule(req[http::field::host]);
        ok = h == "localhost" || h == "127.0.0.1" || h == "[::1]";
    }
    if (!ok) return errorReply(http::status::forbidden, notLocal);
    return router(req);
}

namespace {
std::string peerText(const tcp::endpoint& ep) {
    auto a = ep.address();
    // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // "[::1]:5000".
    std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return h + ":" + std::to_string(ep.port());
}

// The reply to a request that could not be read, or none when the
// connection just ended or timed out.
std::optional<response> readFailure(const error_code& ec) {
    // Only errors of Beast's HTTP category describe a malformed or oversized request. Socket
    // errors and timeouts belong to other categories and get no reply.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec == http::error::header_limit)
        return errorReply(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit)
        return errorReply(http::status::payload_too_large, "413 Request Entity Too Large");
    return errorReply(http::status::bad_request, "400 Bad Request");
}

awaitable<error_code> send(beast::tcp_stream& stream, response& res, bool headOnly) {
    // Sets Content-Length from the body, and must run before the HEAD branch so that a header-only
    // reply still states the length a GET would have.
    res.prepare_payload();
    stream.expires_after(replyWriteLimit);
    if (headOnly) {
        http::response_serializer<http::string_body> sr(res);
        auto [ec, n] = co_await http::async_write_header(stream, sr, io::use);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, io::use);
    co_return ec;
}

// Owns the connection for its whole life. The loop ends on a failed read, a failed write or a
// reply that does not keep the connection alive.
awaitable<void> session(beast::tcp_stream stream) {
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    const std::string peer = peerText(ep);
    // Lives outside the loop because a read may take in the start of the next request, which must
    // still be there on the next pass. Its cap is 16 KiB plus 64 KiB, 81920 bytes.
    beast::flat_buffer buf(maxHeaderBytes + maxBodyBytes);
    for (;;) {
        // Read a request; the wait for the next one on a kept-alive
        // connection counts as part of its header time.
        http::request_parser<http::string_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(maxBodyBytes);
        // One deadline covers the entire read, body included; send replaces it with the write
        // limit.
        stream.expires_after(headerWait);
        auto [rec, n] = co_await http::async_read(stream, buf, parser, io::use);
        if (rec) {
            if (auto res = readFailure(rec)) {
                // No usable version came from the failed request, so 1.1 is assumed. The rest of
                // the stream can't be trusted to start at a request boundary, hence the close.
                res->version(11);
                res->keep_alive(false);
                co_await send(stream, *res, false);
            }
            break;
        }
        request req = parser.release();

        // Answer it
        response res = localOnly(req, peer);
        // The version must be set before keep-alive, since Beast picks the Connection header by
        // it: 1.1 needs "close" to end, 1.0 needs "keep-alive" to stay.
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        if (co_await send(stream, res, req.method() == http::verb::head)) break;
        if (!res.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> serve(tcp::acceptor a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(io::context(), io::use);
        if (ec) {
            co_await io::pause(acceptBackoff);  // out of descriptors: back off, keep serving
            continue;
        }
        // Fetched before the call because the socket is moved in another argument, and the order
        // in which arguments are evaluated is not fixed.
        auto ex = s.get_executor();
        asio::co_spawn(ex, session(beast::tcp_stream(std::move(s))), asio::detached);
    }
}

bool listenLocal(tcp::acceptor& a, int port, error_code& ec) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
    a.open(ep.protocol(), ec);
    if (ec) return false;
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    // Lets a restarted relay bind while old connections linger in TIME_WAIT. A failure here is not
    // fatal: bind overwrites ec.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Closing with a separate code keeps the bind or listen error in ec for the caller's log
        // line.
        error_code ignore;
        a.close(ignore);
    }
    return !ec;
}
}  // namespace

void startPanel() {
    if (app::serverMode) {
        // The bare router is handed over, without localOnly, because that check would refuse every
        // remote visitor.
        server::startServerPanel(router);
        return;
    }
    tcp::acceptor a(io::context());
    error_code ec;
    if (!listenLocal(a, app::panelPort, ec)) {
        app::logf("The panel couldn't start on port %d (%v). The relay still works", app::panelPort, ec);
        return;
    }
    // The acceptor moves into the coroutine, which keeps it open after this function returns.
    asio::co_spawn(io::context(), serve(std::move(a)), asio::detached);
    app::logf("Panel: open http://localhost:%d in your browser", app::panelPort);
}

}  // namespace panel
