// The panel router and the loopback guard called in-process: peers that
// cannot be made on a real socket, and the reply forms, without I/O.
#include "panel/policy.hpp"
#include "panel/router.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {
using namespace panel;

// Builds an HTTP/1.1 request, which Beast writes as version 11. An empty host leaves the Host
// header out altogether.
request make(http::verb method, std::string_view target, std::string_view host) {
    request req(method, target, 11);
    if (!host.empty()) req.set(http::field::host, host);
    return req;
}

TEST(LocalOnly, PeerMustBeLoopback) {
    // The peer is written as address and port. The whole 127 block counts as loopback, and so does
    // an IPv4 loopback address mapped into IPv6. Text that is no address is refused, which
    // includes the name "localhost".
    struct {
        std::string_view peer;
        bool pass;
    } cases[] = {
        {"127.0.0.1:50000", true},   {"127.8.9.10:1", true},        {"[::1]:50000", true},
        {"[::ffff:127.0.0.1]:1", true}, {"192.168.1.20:50000", false}, {"10.0.0.1:1", false},
        {"[fe80::1]:1", false},      {"[::2]:1", false},            {"0.0.0.0:1", false},
        {"garbage", false},          {"", false},                   {"localhost:1", false},
    };
    for (auto& c : cases) {
        // The Host header is a valid one in each case, so the peer alone decides the result.
        auto res = localOnly(make(http::verb::get, "/api/status", "localhost:47621"), c.peer);
        EXPECT_EQ(res.result_int(), c.pass ? 200 : 403) << c.peer;
        if (!c.pass) {
            EXPECT_EQ(res.body(), "The panel only opens on the computer running the relay\n") << c.peer;
        }
    }
}

TEST(LocalOnly, HostRule) {
    // The text is cut at its last colon, unless that colon comes first: "a:b:c" gives "a:b" and
    // ":47621" stays whole. A bare "[::1]" loses its end and becomes "[:", which is why the panel
    // refuses it without a port.
    struct {
        std::string_view host, want;
    } cases[] = {
        {"localhost:47621", "localhost"}, {"[::1]:47621", "[::1]"}, {"localhost", "localhost"},
        {"[::1]", "[:"}, {":47621", ":47621"}, {"a:b:c", "a:b"}, {"localhost:", "localhost"}, {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(hostRule(c.host), c.want) << c.host;
}

TEST(Action, OnlyPostWithHeaderOne) {
    struct {
        http::verb method;
        std::string_view header;  // empty: none
        bool pass;
    } cases[] = {
        {http::verb::post, "1", true},       {http::verb::post, " 1 ", true},  // Beast trims the value
        {http::verb::post, "", false},       {http::verb::post, "true", false},
        {http::verb::post, "11", false},     {http::verb::get, "1", false},
        {http::verb::put, "1", false},       {http::verb::options, "1", false},
    };
    for (auto& c : cases) {
        auto req = make(c.method, "/api/close", "localhost");
        if (!c.header.empty()) req.set("X-Relay-Panel", c.header);
        response res;
        // action returns whether the request may go on. When it says no it has also filled res
        // with the refusal, so a caller can send that as it stands.
        EXPECT_EQ(action(res, req), c.pass) << req.method_string() << " " << c.header;
        if (!c.pass) {
            EXPECT_EQ(res.result_int(), 403);
            EXPECT_EQ(res.body(), "no\n");
        }
    }
    // Method names are case-sensitive in HTTP. Beast keeps "post" as an unknown verb with its own
    // text, and the right header must not make up for that.
    request lower(http::verb::unknown, "/api/close", 11);
    lower.method_string("post");
    lower.set("X-Relay-Panel", "1");
    response res;
    EXPECT_FALSE(action(res, lower));
}

TEST(Framing, OnlyOnePlainLengthAndNoTransferEncoding) {
    // A request passes with no length at all or with a single one made of digits, leading zeros
    // included. A Transfer-Encoding of whatever value is refused, even an empty one, and so is a
    // second length, even if it equals the first.
    struct {
        std::vector<std::pair<http::field, std::string_view>> headers;
        bool refused;
    } cases[] = {
        {{}, false},
        {{{http::field::content_length, "0"}}, false},
        {{{http::field::content_length, "16384"}}, false},
        {{{http::field::content_length, "007"}}, false},
        {{{http::field::transfer_encoding, "chunked"}}, true},
        {{{http::field::transfer_encoding, "xchunked"}}, true},
        {{{http::field::transfer_encoding, "chunked, identity"}}, true},
        {{{http::field::transfer_encoding, "identity"}}, true},
        {{{http::field::transfer_encoding, ""}}, true},
        {{{http::field::content_length, "4"}, {http::field::transfer_encoding, "gzip"}}, true},
        {{{http::field::transfer_encoding, "gzip"}, {http::field::content_length, "4"}}, true},
        {{{http::field::content_length, "4"}, {http::field::content_length, "4"}}, true},
        {{{http::field::content_length, "0"}, {http::field::content_length, "4"}}, true},
        {{{http::field::content_length, "+4"}}, true},
        {{{http::field::content_length, "-1"}}, true},
        {{{http::field::content_length, "0x4"}}, true},
        {{{http::field::content_length, "4, 4"}}, true},
        {{{http::field::content_length, "4 4"}}, true},
        {{{http::field::content_length, "4.0"}}, true},
        {{{http::field::content_length, ""}}, true},
    };
    for (auto& c : cases) {
        request req(http::verb::post, "/api/recheck", 11);
        std::string shown;
        for (auto& [f, v] : c.headers) {
            // insert keeps an earlier field of the same name, whereas set would replace it and the
            // cases with two lengths would test only one.
            req.insert(f, v);
            shown += std::string(http::to_string(f)) + ": " + std::string(v) + "; ";
        }
        EXPECT_EQ(badFraming(req), c.refused) << shown;
    }
    // Version 10 is HTTP/1.0. The older version gets no exemption from the rule.
    request old(http::verb::post, "/api/recheck", 10);
    old.insert(http::field::transfer_encoding, "chunked");
    EXPECT_TRUE(badFraming(old));
}

TEST(Framing, FoldedLines) {
    // lineStart tells whether the bytes begin at the start of a line. It is needed because a space
    // in front can't be judged from the bytes alone: " Host: x" is a fold with true and plain text
    // with false. After a line break inside the bytes, a space or tab marks a fold either way.
    struct {
        std::string_view bytes;
        bool lineStart, folded;
    } cases[] = {
        {"Host: x\r\nContent-Length: 4\r\n\r\n", true, false},
        {"Content-Length:\r\n 4\r\n\r\n", true, true},
        {"X-A: 1\r\n\tmore\r\n\r\n", true, true},
        {"X-A: 1\r\n Content-Length: 5\r\n\r\n", true, true},
        {" Host: x\r\n\r\n", true, true},       // a fold at the first header line
        {" Host: x\r\n\r\n", false, false},     // within a line: a space like any other
        {"\tHost: x\r\n", true, true},
        {"X-A: a b\tc\r\n\r\n", true, false},     // spaces and tabs inside a value
        {"GET / HTTP/1.1\r\n", false, false},
        {"", true, false},
    };
    // lineStart is printed too, since two of the rows differ in nothing else.
    for (auto& c : cases) EXPECT_EQ(foldedLine(c.bytes, c.lineStart), c.folded) << c.bytes << " " << c.lineStart;
}

TEST(Policy, HashesOfTheInlineStyleAndScript) {
    // SHA-256 of "" and of "abc", in base64.
    const std::string empty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
    const std::string abc = "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='";
    // hashSource returns the value with its single quotes, ready to be put into the policy.
    EXPECT_EQ(hashSource(""), empty);
    EXPECT_EQ(hashSource("abc"), abc);
    const std::string tail = "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    // Without a style or script element there is no directive for it, and default-src 'none'
    // covers both.
    EXPECT_EQ(contentPolicy("<p>no style</p>"), "default-src 'none'" + tail);
    // An empty element is not the same as a missing one: it gets the hash of the empty text.
    EXPECT_EQ(contentPolicy("<style></style><p>x</p>"), "default-src 'none'; style-src " + empty + tail);
    // connect-src comes along with a script, as the cases without one don't have it.
    EXPECT_EQ(contentPolicy("<style>abc</style><script></script>"),
              "default-src 'none'; style-src " + abc + "; script-src " + empty + "; connect-src 'self'" + tail);
    // Two style elements give two hashes in one directive, in page order and with a space between
    // them.
    EXPECT_EQ(contentPolicy("<style>abc</style><style></style>"), "default-src 'none'; style-src " + abc + " " + empty + tail);
}

TEST(Policy, ThePageCarriesItsOwn) {
    auto page = router(make(http::verb::get, "/", "localhost"));
    auto csp = std::string(page["Content-Security-Policy"]);
    // The policy is computed again from the body that was served. Were the two to differ, a
    // browser would block the inline style or script and the page would stop working.
    EXPECT_EQ(csp, contentPolicy(page.body()));
    EXPECT_NE(csp.find("script-src 'sha256-"), std::string::npos) << csp;
    EXPECT_NE(csp.find("style-src 'sha256-"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("http"), std::string::npos) << csp;
    // This rules out keywords such as 'unsafe-inline', which would allow inline code without a
    // matching hash.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(page["Referrer-Policy"], "no-referrer");
    // Only the page carries a policy; the API and refusals need none.
    EXPECT_EQ(router(make(http::verb::get, "/api/status", "localhost")).count("Content-Security-Policy"), 0u);
    EXPECT_EQ(router(make(http::verb::get, "/x", "localhost")).count("Content-Security-Policy"), 0u);
}

TEST(Router, ErrorReplyForm) {
    // The text is passed without a newline and errorReply adds it, so callers should leave it out.
    auto res = errorReply(http::status::not_found, "404 page not found");
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res.body(), "404 page not found\n");
}

TEST(Router, RoutesMatchExactly) {
    // The router is called directly, without the loopback guard. A GET on the two actions gives
    // 403 and not 404, because the path is known and the method is what fails. Targets that don't
    // begin with a slash, "" and "*", are bad requests.
    struct {
        std::string_view target;
        int want;
    } cases[] = {
        {"/", 200},           {"/api/status", 200},  {"/api/status?a=b", 200}, {"/api/close", 403},
        {"/api/recheck", 403}, {"/index.html", 404}, {"/api/status/", 404},   {"/API/status", 404},
        {"/api/close/", 404}, {"", 400},             {"*", 400},              {"/metrics", 200},
        {"/metrics/", 404},   {"/metrics.txt", 404},  {"/api/history", 200},   {"/api/history/", 404},
    };
    for (auto& c : cases) {
        auto res = router(make(http::verb::get, c.target, "localhost"));
        EXPECT_EQ(res.result_int(), c.want) << c.target;
    }
    auto page = router(make(http::verb::get, "/", "localhost"));
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page[http::field::cache_control], "no-store");
    EXPECT_EQ(page["X-Frame-Options"], "DENY");
}
// The metrics answer GET and HEAD, behind the same loopback guard, at most
// ten a second.
TEST(Metrics, MethodsGuardAndRate) {
    // The rate limit keeps its count between calls to the router, so this scrape and the HEAD
    // below use up part of it. Together with the one in the route test they stay well under ten.
    auto get = router(make(http::verb::get, "/metrics", "localhost"));
    EXPECT_EQ(get.result_int(), 200);
    EXPECT_EQ(get[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(get[http::field::cache_control], "no-store");
    EXPECT_EQ(get.body().rfind("# HELP vantorel_relay_build_info ", 0), 0u) << get.body().substr(0, 80);
    EXPECT_EQ(router(make(http::verb::head, "/metrics", "localhost")).result_int(), 200);
    // Other methods get 405 with an Allow header, unlike the two actions, which answer a wrong
    // method with 403.
    for (auto m : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
        auto res = router(make(m, "/metrics", "localhost"));
        EXPECT_EQ(res.result_int(), 405) << http::to_string(m);
        EXPECT_EQ(res[http::field::allow], "GET, HEAD");
    }
    // Each of these two requests breaks one half of the guard: first the Host name by its letter
    // case, then the peer's address.
    EXPECT_EQ(localOnly(make(http::verb::get, "/metrics", "LOCALHOST:47621"), "127.0.0.1:1").result_int(), 403);
    EXPECT_EQ(localOnly(make(http::verb::get, "/metrics", "localhost:47621"), "192.168.1.20:1").result_int(), 403);
    // 25 scrapes at once span at most two one-second windows: at most 20 pass.
    int refused = 0;
    for (int i = 0; i < 25; ++i) {
        auto res = router(make(http::verb::get, "/metrics", "localhost"));
        // Which of the calls are refused depends on where a new second begins, so the loop accepts
        // both outcomes and checks the form of each refusal.
        if (res.result_int() == 200) continue;
        EXPECT_EQ(res.result_int(), 429);
        EXPECT_EQ(res[http::field::retry_after], "1");
        EXPECT_EQ(res.body(), "Too many scrapes: at most 10 a second\n");
        ++refused;
    }
    // 25 calls less the 20 that may pass leaves 5. Scrapes made earlier in the same second can
    // only raise the number refused.
    EXPECT_GE(refused, 5);
}
}  // namespace
