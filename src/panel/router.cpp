// The panel router with its four routes and the metrics, the loopback
// guard and the request-framing rule: request in, reply out, no socket in
// sight.
#include "panel/router.hpp"

#include "common/log.hpp"
#include "common/task.hpp"
#include "common/io.hpp"
#include "common/process.hpp"
#include "common/stats.hpp"
#include "common/version.hpp"
#include "panel/history.hpp"
#include "panel/json.hpp"
#include "panel/metrics.hpp"
#include "panel/page.hpp"
#include "panel/policy.hpp"
#include "reach/reach.hpp"
#include "relay/directory.hpp"
#include "relay/relay.hpp"
#include "relay/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

namespace panel {
namespace asio = io::asio;
namespace urls = boost::urls;
using io::error_code;

namespace {
// Turns one parsed HTTP request into one complete reply. localOnly refuses peers and Host names
// that are not loopback, then hands over to router, which parses the target and picks a route by
// exact path; a path no other route takes goes to pageRoute. The routes fill the reply from the
// relay's, the reachability check's and the counters' current state, and the two that act,
// closeRoute and recheckRoute, must pass action first. useSettings has to run before requests are
// served, because the routes read the ports, the mode and the start time it stores.
constexpr std::string_view notLocal = "The panel only opens on the computer running the relay";
// Scrapes served in any one second (a fixed window): a flood of them is
// refused before it costs the relay more than a few milliseconds a second.
constexpr int scrapesPerSecond = 10;

// Written only by useSettings and read by the routes without a lock, so it must not be replaced
// while requests are being served.
settings current;

// Takes address text only: a name such as "localhost" does not parse and counts as not loopback.
bool loopback(std::string_view hostText) {
    error_code ec;
    auto a = asio::ip::make_address(std::string(hostText), ec);
    if (ec) return false;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:127.0.0.1. The IPv6 test accepts ::1 alone,
    // so the address is unwrapped to IPv4 first.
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

// The page's policy, made from the page once.
const std::string& pagePolicy() {
    static const std::string policy = contentPolicy(page);
    return policy;
}

void pageRoute(response& reply, const target& t) {
    // This is also where unknown paths end up, so the 404 for the whole router is made here.
    if (t.path != "/") {
        reply = errorReply(http::status::not_found, "404 page not found");
        return;
    }
    reply.result(http::status::ok);
    reply.set(http::field::content_type, "text/html; charset=utf-8");
    reply.set(http::field::cache_control, "no-store");
    reply.set("X-Frame-Options", "DENY");
    pageHeaders(reply, pagePolicy());
    // The body must be the very text pagePolicy hashed; with any other inline script or style the
    // hashes would not match and the browser would block it.
    reply.body() = page;
}

// The two times are not interchangeable: nowMono is compared with r.opened for the age, nowMs with
// r.lastActive for the idle time.
gameRow rowOf(const relay::roomRow& r, io::clock::time_point nowMono, std::int64_t nowMs) {
    gameRow row;
    row.Code = logs::show(r.code);
    row.Host = logs::mask(r.hostIP);
    row.Age = std::chrono::duration_cast<std::chrono::seconds>(nowMono - r.opened).count();
    // One more than the room's own count: a room with players at 0 is shown with 1.
    row.Players = r.players + 1;
    row.Listed = r.listed;
    row.Name = r.name;
    // The flag is text, and only exactly "1" counts as set.
    row.Ded = r.dedicated == "1";
    row.Locked = r.locked == "1";
    row.Joined = r.joined;
    row.Bytes = r.bytes;
    row.Idle = idleSeconds(nowMs, r.lastActive);
    // Raw clock ticks, not seconds like Age.
    row.opened = r.opened.time_since_epoch().count();
    return row;
}

void panelStatus(response& reply, const request&) {
    auto net = reach::netStatus.get();
    // One reading of the time for every row and the uptime.
    auto nowMono = io::clock::now();
    auto nowMs = relay::unixMillis();
    statusData d;
    auto rooms = relay::roomRows();
    // Oldest first; the rows move once, in order.
    std::vector<std::pair<io::clock::time_point, std::size_t>> order;
    order.reserve(rooms.size());
    for (std::size_t i = 0; i < rooms.size(); ++i) order.emplace_back(rooms[i].opened, i);
    // Pairs compare by time, then by index, so rooms opened at the same instant keep their order.
    // Opening times 30, 10, 20 give the indexes 1, 2, 0.
    std::sort(order.begin(), order.end());
    d.games.reserve(rooms.size());
    for (auto& [opened, i] : order) d.games.push_back(rowOf(rooms[i], nowMono, nowMs));
    d.log = logs::logSnapshot();
    d.port = current.relayPort;
    d.uptime = std::chrono::duration_cast<std::chrono::seconds>(nowMono - current.startedAt).count();
    d.publicIp = net.publicIP;
    d.lanIp = net.lanIP;
    d.status = net.status;
    d.forwarded = net.forwarded;
    d.checking = net.checking;
    d.cgnat = net.cgnat;
    d.players = relay::playersNow.load(std::memory_order_relaxed);
    d.bytes = stats::sum().relayedBytes();  // the same blocks as the metrics
    d.gamesTotal = relay::gamesTotal.load(std::memory_order_relaxed);
    d.joinsTotal = relay::joinsTotal.load(std::memory_order_relaxed);
    d.version = build::version();
    // Without a directory d.fleet stays unset, which differs from a fleet with no relays.
    if (auto* fleet = relay::fleetDirectory) {
        auto v = fleet->view();
        d.fleet.emplace();
        d.fleet->node = std::move(v.node);
        d.fleet->reachable = v.reachable;
        for (auto& r : v.relays) d.fleet->relays.push_back({std::move(r.name), r.rooms});
    }
    jsonReply(reply, statusText(d));
}

// True while this second's scrapes are within scrapesPerSecond.
bool scrapeAllowed() {
    static std::mutex mu;
    // Starts at the clock's epoch, so the first scrape opens a window. Later windows also start
    // with a scrape, not on whole seconds.
    static io::clock::time_point windowEnd{};
    static int served = 0;
    auto now = io::clock::now();
    std::lock_guard lock(mu);
    if (now >= windowEnd) {
        windowEnd = now + std::chrono::seconds(1);
        served = 0;
    }
    // The tenth call in a window compares 10 <= 10 and passes, the eleventh is refused. Refused
    // calls are counted too but do not move windowEnd, so steady flooding cannot put off the next
    // window.
    return ++served <= scrapesPerSecond;
}

// The first match wins, so the order matters: a running check hides earlier results, and a state
// with both cgnat and forwarded set is reported as carrierNat.
reachState reachOf(const reach::netState& s) {
    if (s.checking) return reachState::checking;
    if (s.cgnat) return reachState::carrierNat;
    if (s.forwarded) return reachState::forwarded;
    if (s.status == reach::skippedStatus) return reachState::skipped;
    return reachState::notForwarded;
}

void metricsRoute(response& reply, const request& req) {
    // Tested before scrapeAllowed, so a request with a wrong method uses up none of the second's
    // scrapes.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        reply = errorReply(http::status::method_not_allowed, "405 Method Not Allowed");
        reply.set(http::field::allow, "GET, HEAD");
        return;
    }
    if (!scrapeAllowed()) {
        stats::count(stats::scrapeRefusal::tooMany);
        reply = errorReply(http::status::too_many_requests, "Too many scrapes: at most 10 a second");
        reply.set(http::field::retry_after, "1");
        return;
    }
    metricsData d;
    d.version = build::version();
    d.poller = relay::pollerName;
    d.serverMode = current.serverMode;
    d.counts = stats::sum();
    d.process = proc::now();
    // Read once and used again for connectionsOpen, so the two figures agree: 5 counted
    // connections and 3 players give 8.
    d.players = relay::playersNow.load(std::memory_order_relaxed);
    // A running pipe holds the host's data connection beyond its count.
    d.connectionsOpen = stats::connectionsCounted.load(std::memory_order_relaxed) + d.players;
    d.roomsOpened = relay::gamesTotal.load(std::memory_order_relaxed);
    d.roomsLimit = static_cast<std::int64_t>(relay::maxRooms);
    d.rooms = relay::tallyRooms();
    if (!current.serverMode) d.reach = reachOf(reach::netStatus.get());
    reply.result(http::status::ok);
    reply.set(http::field::content_type, metricsType);
    reply.set(http::field::cache_control, "no-store");
    reply.body() = metricsText(d);
}

void closeRoute(response& reply, const request& req, const target& t) {
    if (!action(reply, req)) return;
    std::string code = t.code.value_or("");
    // Dashes are dropped so that "AB-CD" and "ABCD" look up the same room. A missing code becomes
    // empty text and takes the same path.
    std::erase(code, '-');
    code = relay::upper(code);
    auto r = relay::findRoom(code);
    if (r) {
        logs::logf("Game %s closed from the panel", logs::show(code));
        r->shut();
    }
    // An unknown code is still a 200 reply; only the value passed to okValue tells whether a room
    // was found.
    writeJSON(reply, okValue(r != nullptr));
}

void recheckRoute(response& reply, const request& req) {
    if (!action(reply, req)) return;
    // Testing the flag and starting are two steps: two requests close
    // together may both start a check, and the last to finish wins.
    if (!reach::netStatus.get().checking) {
        auto check = current.serverMode ? reach::serverCheck(current.relayPort, current.panelPort)
                                        : reach::netCheck(current.relayPort);
        // The check runs on the shared context and the reply does not wait for it; its result
        // shows in a later status request.
        asio::co_spawn(io::context(), std::move(check), io::taskEnd{"the reachability check"});
    }
    writeJSON(reply, okValue(true));
}

// Checks form only: "12" passes, while "", "+12", "1 2" and "0x1" do not. It does not test whether
// the number fits an integer.
bool plainDecimal(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

void useSettings(const settings& s) {
    current = s;
    pagePolicy();  // made at start rather than at the first visit
}

std::optional<target> parseTarget(std::string_view t) {
    auto u = urls::parse_origin_form(t);
    if (!u) u = urls::parse_absolute_uri(t);
    if (!u) return std::nullopt;
    target out;
    out.path = u->path();
    auto params = u->params();
    if (auto it = params.find("code"); it != params.end()) out.code = (*it).value;
    return out;
}

// Builds a whole new response, so assigning it drops headers set before; extra ones such as Allow
// must be added afterwards.
response errorReply(http::status status, std::string_view message) {
    response r;
    r.result(status);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body().assign(message);
    r.body() += '\n';
    return r;
}

// An HTML form on another site can send a POST but cannot add this header, and a script from
// another origin needs the browser's preflight to be granted first. On false the reply already
// holds the 403, and the caller must simply return.
bool action(response& reply, const request& req) {
    if (req.method_string() == "POST") {
        auto it = req.find("X-Relay-Panel");
        if (it != req.end() && it->value() == "1") return true;
    }
    reply = errorReply(http::status::forbidden, "no");
    return false;
}

// True means refuse. Any Transfer-Encoding is refused, as are two Content-Length fields even when
// they agree, so that a body's length can be read in one way only. No Content-Length at all is
// accepted.
bool badFraming(const request& req) {
    if (req.count(http::field::transfer_encoding) > 0) return true;
    auto [first, last] = req.equal_range(http::field::content_length);
    if (first == last) return false;
    if (std::next(first) != last) return true;
    return !plainDecimal(first->value());
}

// lineStart tells whether bytes begins a line, so a head arriving in pieces can be tested piece by
// piece if the caller carries that state over. In "A: 1\r\n B" the newline sets the flag and the
// space after it returns true.
bool foldedLine(std::string_view bytes, bool lineStart) {
    for (char c : bytes) {
        if (lineStart && (c == ' ' || c == '\t')) return true;
        lineStart = c == '\n';
    }
    return false;
}

// Cuts at the last colon, so "localhost:8080" gives "localhost" and "[::1]:8080" gives "[::1]".
// Text without a colon, or with its only one in front, comes back unchanged. The result points
// into the caller's text.
std::string_view hostRule(std::string_view host) {
    auto i = host.rfind(':');
    if (i != std::string_view::npos && i > 0) host = host.substr(0, i);
    return host;
}

response router(const request& req) {
    auto t = parseTarget(req.target());
    if (!t) return errorReply(http::status::bad_request, "400 Bad Request");
    response reply;
    if (t->path == "/api/status") panelStatus(reply, req);
    else if (t->path == "/metrics") metricsRoute(reply, req);
    else if (t->path == "/api/history") jsonReply(reply, relayHistory().json());
    else if (t->path == "/api/close") closeRoute(reply, req, *t);
    else if (t->path == "/api/recheck") recheckRoute(reply, req);
    else pageRoute(reply, *t);
    return reply;
}

response localOnly(const request& req, std::string_view peer) {
    bool ok = loopback(logs::hostOf2(peer));
    // A request with no Host, or with two, names no host that passes.
    if (ok) ok = req.count(http::field::host) == 1;
    if (ok) {
        auto h = hostRule(req[http::field::host]);
        ok = h == "localhost" || h == "127.0.0.1" || h == "[::1]";
    }
    if (!ok) return errorReply(http::status::forbidden, notLocal);
    return router(req);
}

}  // namespace panel
