// The panel's request handling from raw request bytes: Beast's parser with
// the session's limits, then the desktop guard and router, the server-mode
// sign-in gate, and the target, Host, form and cookie readers.
#include "check.hpp"
#include "common/utf8.hpp"
#include "panel/router.hpp"
#include "server/signin.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>

using fz::require;
namespace http = boost::beast::http;

namespace {
// Peers as the sessions write them: loopback ones first.
constexpr std::string_view peers[] = {"127.0.0.1:40000", "[::1]:40000", "[::ffff:127.0.0.1]:40000", "127.9.9.9:1",
                                      "192.0.2.7:40000", "[2001:db8::7]:40000", "[::ffff:192.0.2.7]:1", "garbage"};
// Index of the first peer that is not loopback: entries 0 to 3 are loopback forms, 4 to 7 are not,
// "garbage" included. checkDesktop relies on this split, so a loopback peer added to the list goes
// before the others and raises this number.
constexpr std::size_t loopbackPeers = 4;
constexpr std::string_view password = "abcd-efgh-jkmn-pqrs";
constexpr std::string_view knownToken = "sessionTokenOfTheFuzzer0123456789";

// Stands behind the gate in checkGate. The X-Inner header marks a reply made here, so that it can
// be told from one the gate made itself.
panel::response inner(const panel::request&) {
    panel::response r;
    r.result(http::status::ok);
    r.set("X-Inner", "1");
    return r;
}

// Parses the bytes as one request with the limits of the panel's session.
std::optional<panel::request> parse(std::string_view bytes) {
    http::request_parser<http::string_body> p;
    p.header_limit(16 * 1024);
    p.body_limit(64 * 1024);
    // Without eager, Beast's parser stops a put at the end of the header, before the body.
    p.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
        std::size_t k = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += k;
        // A put that took something goes on with the rest. Once the input is used up, or nothing
        // more is taken, put_eof tells the parser that the stream ended; ec is cleared first so
        // that the check after the loop sees only its verdict.
        if (ec == http::error::need_more) {
            if (used < bytes.size() && k > 0) continue;
            ec = {};
            p.put_eof(ec);
            break;
        }
        // A put that takes nothing and reports no error would otherwise repeat for ever.
        if (ec || k == 0) break;
    }
    // A request cut short gives nullopt; bytes after a complete one stay unread, as the loop ends
    // at is_done.
    if (ec || !p.is_done()) return std::nullopt;
    return p.release();
}

void checkDesktop(const panel::request& req, std::size_t peer) {
    auto t = panel::parseTarget(req.target());
    // The recheck route starts a check on the process's io_context; that
    // route is left to the integration tests.
    if (t && t->path == "/api/recheck") return;
    panel::response r = panel::localOnly(req, peers[peer]);
    auto st = r.result();
    require(st == http::status::ok || st == http::status::bad_request || st == http::status::forbidden ||
                st == http::status::not_found,
            "localOnly: unexpected status");
    require(r.count(http::field::content_type) == 1, "localOnly: no content type");
    if (peer >= loopbackPeers) require(st == http::status::forbidden, "localOnly: a remote peer passed");
    // Any other status, 400 and 404 included, means that the guard let the request in. The count
    // comes first because indexing by field gives only the first of several Host values.
    if (st != http::status::forbidden) {
        require(req.count(http::field::host) == 1, "localOnly: passed without exactly one Host");
        auto h = panel::hostRule(req[http::field::host]);
        require(h == "localhost" || h == "127.0.0.1" || h == "[::1]", "localOnly: passed another Host");
    }
    if (r[http::field::content_type] == "application/json") {
        boost::json::error_code ec;
        // The overload with an error code reports bad JSON through ec instead of throwing, so that
        // it ends in the require below.
        boost::json::parse(r.body(), ec);
        require(!ec, "router: JSON reply does not parse");
    }
}

// The gate is built anew for each input, so no session or failed sign-in carries over from one run
// to the next.
void checkGate(const panel::request& req, std::size_t peer) {
    server::gate g;
    g.panelPassword = password;
    auto t0 = server::clock::now();
    // The clock stands still at t0, so the session planted below, which ends at t0 + sessionLife,
    // cannot run out during the check.
    g.now = [t0] { return t0; };
    g.sessions[std::string(knownToken)] = t0 + server::sessionLife;
    auto out = server::passwordGate(g, req, peers[peer], inner);
    auto& r = out.res;
    require(r["X-Frame-Options"] == "DENY" && r.count(http::field::strict_transport_security) == 1,
            "passwordGate: secure headers missing");
    auto cookie = server::cookieValue(req, server::cookieName);
    bool signedIn = cookie && *cookie == knownToken;
    // This holds one way only: a signed-in request that the gate answers itself, without X-Inner,
    // is no failure.
    if (r.count("X-Inner")) require(signedIn, "passwordGate: passed without a session");
    auto st = r.result();
    require(st == http::status::ok || st == http::status::see_other || st == http::status::bad_request ||
                st == http::status::unauthorized || st == http::status::forbidden,
            "passwordGate: unexpected status");
    require(out.wrongPassword == (st == http::status::forbidden), "passwordGate: wrong-password flag");
    if (st == http::status::see_other) {
        // A sign-in: the cookie it sets opens the gate.
        std::string set(r[http::field::set_cookie]);
        require(set.starts_with("relay_session="), "passwordGate: no session cookie");
        // "relay_session=" is 14 characters long, so the token runs from there to the first
        // semicolon, or to the end if there is none. A fresh token has 32 characters and
        // knownToken has 33, so the planted session cannot pass for a new one.
        std::string token = set.substr(14, set.find(';') - 14);
        require(token.size() == 32 && g.sessions.count(token) == 1, "passwordGate: session not stored");
        panel::request again;
        again.set(http::field::cookie, "relay_session=" + token);
        require(server::loggedIn(g, again), "loggedIn: fresh session refused");
    }
}

void checkReaders(const panel::request& req) {
    for (auto& f : req) {
        std::string_view v = f.value();
        auto h = panel::hostRule(v);
        // Tried on every header value, not just Host. For "[::1]:40000" a result of "[::1]"
        // passes, as the next byte is a colon. The index is in range: h is a prefix by then, and
        // equal lengths are accepted before it is read.
        require(v.starts_with(h) && (h.size() == v.size() || v[h.size()] == ':'), "hostRule: not a prefix before a colon");
    }
    if (auto c = server::cookieValue(req, server::cookieName))
        for (unsigned char ch : *c)
            require(ch > 0x20 && ch < 0x7F && ch != '"' && ch != ';' && ch != '\\' && ch != ',',
                    "cookieValue: byte outside the cookie set");
    auto body = req.body();
    if (auto v = server::formValue(body, "password")) {
        // Decoding never lengthens: "+" gives one byte and "%XX" one for three.
        require(v->size() <= body.size(), "formValue: longer than the body");
    }
    require(utf8::trimSpace(utf8::trimSpace(body)) == utf8::trimSpace(body), "trimSpace: not idempotent");
    if (auto t = panel::parseTarget(req.target())) (void)t->code;
}
}  // namespace

// Byte 0 picks the peer, so 9 gives index 1, "[::1]:40000"; the rest is the request. The checks
// share only the parsed request, which they take as const, so their order does not matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n < 1) return 0;
    std::size_t peer = d[0] % std::size(peers);
    auto req = parse(fz::text(d + 1, n - 1));
    if (!req) return 0;
    checkReaders(*req);
    checkDesktop(*req, peer);
    checkGate(*req, peer);
    return 0;
}
