// The sign-in gate's decisions with a clock the test moves, and its pieces:
// tokens, passwords, form and cookie parsing, the password file.
#include "panel/policy.hpp"
#include "server/signin.hpp"
#include "common/utf8.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace {
using namespace server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view pw = "hunter2-secret";
constexpr std::string_view peer = "203.0.113.7:50000";

// A gate whose clock stands still until the test moves it, with a router
// that answers 200 "routed".
struct fixture {
    // Starts well past the clock's epoch, so that taking a window of minutes or days from it
    // doesn't give a negative time.
    clock::time_point t = clock::time_point(1000h);
    gate g;
    fixture() {
        g.panelPassword = std::string(pw);
        // The lambda holds this fixture's address, so a fixture must not be copied or moved: the
        // copy's gate would go on reading the first one's clock.
        g.now = [this] { return t; };
    }
    static panel::response routed(const panel::request&) {
        panel::response r;
        r.result(http::status::ok);
        r.body() = "routed";
        return r;
    }
    // The request is taken by value, so the caller can send the same one again whatever the gate
    // does to it, as the ten-try loop further down does.
    gateReply ask(panel::request req, std::string_view from = peer) {
        return passwordGate(g, req, from, &routed);
    }
    // Sets the content type, without which the body isn't read as a form, but no Host, Origin or
    // Sec-Fetch-Site. Such a request counts as coming from no browser and passes the check for
    // foreign sites.
    gateReply login(std::string_view body, std::string_view from = peer) {
        panel::request req(http::verb::post, "/login", 11);
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = std::string(body);
        return ask(req, from);
    }
    gateReply get(std::string_view target, std::string_view cookie = {}) {
        panel::request req(http::verb::get, target, 11);
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        return ask(req);
    }
    // Signs in and returns the token from the cookie.
    std::string signIn() {
        auto r = login("password=" + std::string(pw));
        EXPECT_EQ(r.res.result(), http::status::see_other);
        std::string c(r.res[http::field::set_cookie]);
        // Skips the cookie's name and the equals sign, then takes the 32 characters of the token.
        // The status is checked with EXPECT because gtest's ASSERT macros can't be used in a
        // function that returns a value.
        return c.substr(cookieName.size() + 1, 32);
    }
};

void expectSecure(const panel::response& r) {
    EXPECT_EQ(r["X-Frame-Options"], "DENY");
    EXPECT_EQ(r[http::field::strict_transport_security], "max-age=86400");
}

// Renders the expected page with the same writeLogin the gate's replies are compared against.
// Those comparisons therefore prove which message is shown, not that the page itself is right; the
// test of the form does that.
std::string pageWith(std::string_view message) {
    panel::response r;
    writeLogin(r, message);
    return r.body();
}

// The inputs cover each remainder of three: one byte gives two characters, two give three, three
// give four. The bytes FB FF split into 62, 63 and 60, which are '-', '_' and '8', so both
// characters that differ from plain base64 are met. The zero bytes need an explicit length, since
// a plain literal would end at the first of them.
TEST(Token, Base64urlWithoutPadding) {
    struct {
        std::string in, want;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
                 {"\xff\xff\xff", "____"}, {std::string("\0\0\0", 3), "AAAA"}};
    for (auto& c : cases) EXPECT_EQ(base64url(c.in), c.want) << c.want;
}

// At six bits a character, 32 characters without padding hold 24 bytes. The cookie tests cut the
// token out by this length, so a change here reaches them too.
TEST(Token, ThirtyTwoUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = newToken();
        ASSERT_EQ(t.size(), 32u) << t;
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Four groups of four and three dashes make 19 characters. 300 passwords draw 4,800 characters,
// about 155 for each of the 31, so one that never turns up points to a wrong range and not to
// chance.
TEST(Password, FourGroupsFromTheWholeAlphabet) {
    ASSERT_EQ(passwordAlphabet.size(), 31u);
    std::set<char> used;
    for (int i = 0; i < 300; ++i) {
        auto p = makePassword();
        ASSERT_EQ(p.size(), 19u) << p;
        for (std::size_t k = 0; k < p.size(); ++k) {
            if (k == 4 || k == 9 || k == 14) {
                EXPECT_EQ(p[k], '-') << p;
            } else {
                EXPECT_NE(passwordAlphabet.find(p[k]), std::string_view::npos) << p;
                used.insert(p[k]);
            }
        }
    }
    EXPECT_EQ(used.size(), 31u);  // the last character of the alphabet is drawn too
}

// C2 A0 and E3 80 80 are the UTF-8 forms of the no-break and the ideographic space, so trimming
// has to go by whole characters, not single bytes. Spaces inside the text stay.
TEST(Text, TrimAndCompare) {
    struct {
        std::string in, want;
    } trims[] = {{"", ""}, {" \t\r\n", ""}, {"  pw \n", "pw"}, {"a b", "a b"}, {"\vx\f", "x"}, {"\xC2\xA0pw\xE3\x80\x80", "pw"}};
    for (auto& c : trims) EXPECT_EQ(utf8::trimSpace(c.in), c.want) << c.in;
    EXPECT_TRUE(sameText("abc", "abc"));
    EXPECT_TRUE(sameText("", ""));
    EXPECT_FALSE(sameText("abc", "abd"));
    // A text that is only the beginning of the other must not match, so the lengths count as well
    // as the shared bytes.
    EXPECT_FALSE(sameText("abc", "abcd"));
    EXPECT_FALSE(sameText("", "a"));
}

// Names are decoded before they are compared, so %70assword is password, and a plus is a space
// while %2B is a plus. A field without a value gives an empty text, which is not the same as no
// field at all: callers can tell the two apart.
TEST(Form, FirstDecodablePasswordField) {
    struct {
        std::string body;
        std::optional<std::string> want;
    } cases[] = {
        {"password=abc", "abc"},
        {"a=1&password=x%20y&b=2", "x y"},
        {"password=a+b%2B", "a b+"},
        {"%70assword=p", "p"},
        {"password=first&password=second", "first"},
        {"password=%zz&password=ok", "ok"},  // a bad pair is skipped
        {"password=%4", std::nullopt},
        {"password=1;x=2", std::nullopt},  // semicolons make a pair invalid
        {"password", ""},
        {"password=", ""},
        {"passwords=x&xpassword=y", std::nullopt},
        {"", std::nullopt},
        {"&&&", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(formValue(c.body, "password"), c.want) << c.body;
}

// The name is matched with its case, and surrounding quotes are taken off the value. A badly
// formed value is passed over and the search goes on, so the "good" cookie is found after the bad
// one. "relay_session=" is a cookie with an empty value, but the name without an equals sign is
// none.
TEST(Cookie, FirstWellFormedSessionCookie) {
    struct {
        std::vector<std::string> headers;
        std::optional<std::string> want;
    } cases[] = {
        {{}, std::nullopt},
        {{"relay_session=abc"}, "abc"},
        {{"a=1; relay_session=abc; b=2"}, "abc"},
        {{"a=1", "relay_session=second"}, "second"},
        {{"relay_session=\"quoted\""}, "quoted"},
        {{"relay_session=bad\\byte; relay_session=good"}, "good"},
        {{"relay_session=x y"}, std::nullopt},
        {{"Relay_session=abc"}, std::nullopt},
        {{"relay_session"}, std::nullopt},
        {{";;; ;relay_session=;"}, ""},
        {{"\x01\xff=\x80; relay_session=z"}, "z"},
    };
    for (auto& c : cases) {
        panel::request req(http::verb::get, "/", 11);
        // insert adds a further header line where set would replace the last one, so a row with
        // two headers really sends two.
        for (auto& h : c.headers) req.insert(http::field::cookie, h);
        EXPECT_EQ(cookieValue(req, cookieName), c.want) << (c.headers.empty() ? "" : c.headers[0]);
    }
}

// The 401 is for paths under "/api/"; "/api" by itself still gets the page. The path is decoded
// before it is compared, since %61 is an 'a', so an encoded spelling can't get a different answer.
TEST(Gate, WithoutSessionApiIs401AndEverythingElseTheSignInPage) {
    fixture f;
    struct {
        std::string target;
        http::status want;
    } cases[] = {
        {"/", http::status::ok},          {"/login", http::status::ok},     {"/anything", http::status::ok},
        {"/api", http::status::ok},       {"/api/status", http::status::unauthorized},
        {"/api/close?code=x", http::status::unauthorized}, {"/api/", http::status::unauthorized},
        {"/%61pi/status", http::status::unauthorized},
    };
    for (auto& c : cases) {
        auto r = f.get(c.target);
        EXPECT_EQ(r.res.result(), c.want) << c.target;
        expectSecure(r.res);
        if (c.want == http::status::ok) {
            EXPECT_EQ(r.res[http::field::content_type], "text/html; charset=utf-8") << c.target;
            EXPECT_EQ(r.res.body(), pageWith("")) << c.target;
        } else {
            EXPECT_EQ(r.res.body(), "sign in first\n");
            EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff");
        }
    }
    // A target that isn't a path is turned down before anything else is decided about it, yet the
    // reply still carries the common security headers.
    auto bad = f.get("no-slash");
    EXPECT_EQ(bad.res.result(), http::status::bad_request);
    expectSecure(bad.res);
}

TEST(Gate, SignInPageHeadersAndCertificateNote) {
    panel::response r;
    writeLoginCode(r, http::status::forbidden, "Wrong password", "Panel certificate SHA-256 fingerprint: AB:CD");
    EXPECT_EQ(r[http::field::cache_control], "no-store");
    // The expected policy is worked out from the body as sent, so the header has to agree with the
    // finished page.
    EXPECT_EQ(r["Content-Security-Policy"], panel::contentPolicy(r.body()));
    EXPECT_EQ(r["Referrer-Policy"], "same-origin");
    EXPECT_NE(r.body().find("<p class=\"cert\">Panel certificate SHA-256 fingerprint: AB:CD</p>"), std::string::npos);
    EXPECT_EQ(r.body().find("{{CERT}}"), std::string::npos);
    // The note is outside the style sheet: the policy is the same without it.
    panel::response bare;
    writeLogin(bare, "");
    EXPECT_EQ(bare["Content-Security-Policy"], r["Content-Security-Policy"]);
}

TEST(Gate, SignInPageHoldsTheFormAndOneMessage) {
    auto empty = pageWith("");
    EXPECT_EQ(empty.find("{{ERR}}"), std::string::npos);
    // The texts and style values are looked for literally, so a change to the page's look or
    // wording has to be made here too.
    for (auto s : {"<form method=\"post\" action=\"/login\">", "name=\"password\"", "autocomplete=\"current-password\"",
                   "autofocus", "Open panel", "<code>sudo /opt/vantorel/VantorelRelay password</code>",
                   "name=\"viewport\"", "max-width: 340px", "#070b16", "#0e1526", "#ff8a8a", "#2b5fd9", "min-height: 18px"})
        EXPECT_NE(empty.find(s), std::string::npos) << s;
    EXPECT_EQ(empty.find("<script"), std::string::npos);
    auto wrong = pageWith("Wrong password");
    auto at = wrong.find("Wrong password");
    ASSERT_NE(at, std::string::npos);
    // Taking the 14 characters of the message out again must give exactly the page without one. So
    // the message appears once and nothing else on the page changes with it.
    EXPECT_EQ(wrong.substr(0, at) + wrong.substr(at + 14), empty);
}

TEST(Gate, RightPasswordOpensASessionForSevenDays) {
    fixture f;
    // The plus and the %20 both decode to spaces, one at each end, and are trimmed before the
    // password is compared.
    auto r = f.login("password=+" + std::string(pw) + "%20");  // typed with spaces around
    ASSERT_EQ(r.res.result(), http::status::see_other);
    EXPECT_FALSE(r.wrongPassword);
    EXPECT_EQ(r.res[http::field::location], "/");
    expectSecure(r.res);
    std::string cookie(r.res[http::field::set_cookie]);
    // 14 characters are the name with its equals sign, 32 the token and 59 the attributes, which
    // therefore begin at 46. It is an ASSERT because substr would throw on a cookie shorter than
    // that. Max-Age is seven days in seconds: 7 * 86,400 = 604,800.
    ASSERT_EQ(cookie.size(), 14 + 32 + 59u) << cookie;
    EXPECT_EQ(cookie.substr(0, 14), "relay_session=");
    EXPECT_EQ(cookie.substr(46), "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
    std::string token = cookie.substr(14, 32);

    auto page = f.get("/", "relay_session=" + token);
    EXPECT_EQ(page.res.body(), "routed");
    expectSecure(page.res);
    EXPECT_EQ(f.get("/api/status", "other=1; relay_session=" + token).res.body(), "routed");

    // The limit itself still counts as inside the session. The request made at this moment doesn't
    // lengthen it either, as one second later the same token is refused.
    f.t += sessionLife;  // the last moment of the session
    EXPECT_EQ(f.get("/api/status", "relay_session=" + token).res.body(), "routed");
    f.t += 1s;
    EXPECT_EQ(f.get("/api/status", "relay_session=" + token).res.result(), http::status::unauthorized);
    EXPECT_EQ(f.g.sessions.count(token), 0u);  // forgotten once presented after expiry
}

TEST(Gate, UnknownOrGarbageTokensAreNoSession) {
    fixture f;
    auto token = f.signIn();
    // The first token has the right length but is shifted by one character, and the last is the
    // right one with a character added, so neither the length nor a matching beginning is enough.
    const std::string cookies[] = {"relay_session=" + token.substr(1) + "A", "relay_session=", "relay_session=\x01\x02",
                                   "relay_session=" + std::string(4000, 'A'), "relay_session=" + token + "x"};
    for (auto& c : cookies) {
        EXPECT_EQ(f.get("/api/status", c).res.result(), http::status::unauthorized) << c.size();
    }
    // Refused tokens leave the table alone: they add no entry and don't end the real session.
    EXPECT_EQ(f.g.sessions.size(), 1u);
}

// The right password counts as wrong when it is not sent as a form. The five rows stay under the
// lockout, which needs more than seven failures, so each one still gets the 403 and adds exactly
// one entry under the host.
TEST(Gate, WrongPasswordIsHeldBackAndCounted) {
    fixture f;
    struct {
        std::string body;
        std::string contentType;
    } cases[] = {
        {"password=nope", "application/x-www-form-urlencoded"},
        {"", "application/x-www-form-urlencoded"},
        {"password=" + std::string(pw) + "x", "application/x-www-form-urlencoded"},
        {"password=" + std::string(pw), ""},  // no form without its content type
        {"password=" + std::string(pw), "text/plain"},
    };
    int n = 0;
    for (auto& c : cases) {
        panel::request req(http::verb::post, "/login", 11);
        if (!c.contentType.empty()) req.set(http::field::content_type, c.contentType);
        req.body() = c.body;
        auto r = f.ask(req);
        EXPECT_EQ(r.res.result(), http::status::forbidden) << c.body;
        EXPECT_TRUE(r.wrongPassword);
        EXPECT_EQ(r.host, "203.0.113.7");
        EXPECT_EQ(r.res.body(), pageWith("Wrong password"));
        expectSecure(r.res);
        EXPECT_EQ(f.g.fails["203.0.113.7"].size(), static_cast<std::size_t>(++n));
    }
    // The password in the query does not count; a GET of /login is the page.
    panel::request q(http::verb::post, "/login?password=" + std::string(pw), 11);
    q.set(http::field::content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(f.ask(q).res.result(), http::status::forbidden);
    EXPECT_EQ(f.get("/login?password=" + std::string(pw)).res.result(), http::status::ok);
    // Several of the requests above held the right password, in the query or under another content
    // type, and none may have opened a session.
    EXPECT_TRUE(f.g.sessions.empty());
}

TEST(Gate, MoreThanSevenWrongLocksTheHostOutForFifteenMinutes) {
    fixture f;
    const std::string right = "password=" + std::string(pw);
    // The failures fall at 0, 10 and so on up to 70 s, and the clock then stands at 80 s. The
    // lockout takes more than seven, so the eighth try is still looked at and only the ninth is
    // refused.
    for (int i = 0; i < 8; ++i) {
        auto r = f.login("password=wrong");
        EXPECT_EQ(r.res.result(), http::status::forbidden) << i;  // the eighth is still answered
        f.t += 10s;
    }
    // The right password is used on purpose: the lockout comes before the password is compared, so
    // the reply doesn't tell whether it was right.
    auto locked = f.login(right);
    EXPECT_EQ(locked.res.result(), http::status::too_many_requests);
    EXPECT_FALSE(locked.wrongPassword);
    EXPECT_EQ(locked.res.body(), pageWith("Too many wrong tries. Wait 15 minutes"));
    expectSecure(locked.res);
    // If tries during the lockout were counted, someone who kept trying would push the end of it
    // ahead of them each time.
    EXPECT_EQ(f.g.fails["203.0.113.7"].size(), 8u);  // not counted

    // Another host is not affected.
    EXPECT_EQ(f.login(right, "198.51.100.1:1").res.result(), http::status::see_other);

    // The oldest of the eight turns 15 minutes old 80 s after the last try.
    f.t += failWindow - 80s - 1s;
    EXPECT_EQ(f.login(right).res.result(), http::status::too_many_requests);
    f.t += 1s;
    EXPECT_EQ(f.login(right).res.result(), http::status::see_other);
}

// What the browser says of where a sign-in comes from: pages of other
// sites are refused, the panel's own page passes however it is reached.
TEST(Gate, SignInsFromOtherSitesAreRefusedUncounted) {
    struct {
        std::string_view site, origin, host;
        bool foreign;
    } cases[] = {
        {"", "", "relay.example", false},                                        // neither: no browser, or an old one
        {"same-origin", "https://203.0.113.5:47621", "203.0.113.5:47621", false},  // reached by IP address
        {"same-origin", "https://[2001:db8::5]:47621", "[2001:db8::5]:47621", false},
        {"same-origin", "https://Relay.Example:47621", "relay.example:47621", false},
        {"same-origin", "null", "relay.example:47621", false},  // the own page under no-referrer
        {"none", "", "relay.example:47621", false},              // typed or a bookmark
        {"", "https://relay.example:47621", "relay.example:47621", false},
        {"", "https://relay.example", "relay.example", false},
        {"cross-site", "https://evil.example", "relay.example:47621", true},
        {"cross-site", "null", "relay.example:47621", true},     // a sandboxed frame of another site
        {"cross-site", "", "relay.example:47621", true},
        {"same-site", "https://blog.relay.example", "relay.example:47621", true},
        {"same-site", "https://203.0.113.5:8443", "203.0.113.5:47621", true},  // another port of the same server
        {"Same-Origin", "", "relay.example", true},
        {"", "https://evil.example", "relay.example:47621", true},
        {"", "http://relay.example:47621", "relay.example:47621", true},  // the scheme counts
        {"", "https://relay.example:47622", "relay.example:47621", true},
        {"", "null", "relay.example:47621", true},
        {"", "https://relay.example:47621", "", true},  // no Host to compare with
    };
    for (auto& c : cases) {
        // Each row needs a fresh gate, because the ten wrong passwords of a row from the panel's
        // own page would lock the host out for the next one.
        fixture f;
        panel::request req(http::verb::post, "/login", 11);
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        // An empty column means the header isn't sent at all, which is not the same as sending it
        // empty.
        if (!c.site.empty()) req.set("Sec-Fetch-Site", c.site);
        if (!c.origin.empty()) req.set(http::field::origin, c.origin);
        if (!c.host.empty()) req.set(http::field::host, c.host);
        std::string what = std::string(c.site) + " | " + std::string(c.origin) + " | " + std::string(c.host);
        EXPECT_EQ(foreignSignIn(req), c.foreign) << what;
        // Wrong passwords from another site, more than would lock out.
        req.body() = "password=wrong";
        for (int i = 0; i < 10; ++i) {
            auto r = f.ask(req);
            // Only foreign rows have their replies checked here. The others are counted as usual
            // and turn from 403 to 429 once more than seven have failed.
            if (c.foreign) {
                EXPECT_EQ(r.res.result(), http::status::forbidden) << what;
                EXPECT_EQ(r.res.body(), "Sign in on the panel's own page\n") << what;
                EXPECT_FALSE(r.wrongPassword) << what << ": not counted, not held back";
                expectSecure(r.res);
            }
        }
        if (c.foreign) {
            // Ten refused tries would have been enough for a lockout, so this sign-in from the
            // same host shows that none was counted.
            EXPECT_EQ(f.login("password=" + std::string(pw)).res.result(), http::status::see_other) << what;
        }
    }
    // Two origins: refused.
    panel::request two(http::verb::post, "/login", 11);
    two.set(http::field::host, "relay.example");
    // The first Origin alone would match the Host, so looking at just the first header would let
    // this request through.
    two.insert(http::field::origin, "https://relay.example");
    two.insert(http::field::origin, "https://evil.example");
    EXPECT_TRUE(foreignSignIn(two));
}

TEST(Fails, PrunedHostsLeaveTheTable) {
    fixture f;
    noteFail(f.g, "a");
    noteFail(f.g, "b");
    // At exactly the length of the window a failure no longer counts. Asking about "a" clears only
    // the entry for "a"; "b" keeps its old times until something asks about it or a sweep comes
    // by.
    f.t += failWindow;
    EXPECT_FALSE(tooManyFails(f.g, "a"));
    EXPECT_EQ(f.g.fails.count("a"), 0u);
    EXPECT_EQ(f.g.fails.count("b"), 1u);
    // Asking about an unknown host must not create an entry for it, as a lookup with operator[]
    // would, or the table would grow with each host asked about.
    EXPECT_FALSE(tooManyFails(f.g, "never-seen"));
    EXPECT_EQ(f.g.fails.count("never-seen"), 0u);
}

TEST(Fails, TableStaysBoundedWhenHostsNeverReturn) {
    fixture f;
    // 20000 hosts, one wrong password each, 100 new hosts a minute: only
    // about the last 15 minutes' worth may stay, give or take a sweep.
    std::size_t most = 0;
    // The clock moves a minute after each hundred hosts, so about 100 * 15 = 1,500 hosts have a
    // failure inside the window. The bound of four times that leaves room for expired entries that
    // wait for the next sweep.
    for (int i = 0; i < 20000; ++i) {
        noteFail(f.g, "h" + std::to_string(i));
        if (i % 100 == 99) f.t += 60s;
        most = std::max(most, f.g.fails.size());
    }
    EXPECT_LE(most, 4 * 1500u);
    // Hosts still inside the window keep their times through a sweep.
    EXPECT_EQ(f.g.fails.count("h19999"), 1u);
    // With the one from the loop, which is a minute old by now, these make nine failures, above
    // the seven allowed.
    for (int i = 0; i < 8; ++i) noteFail(f.g, "h19999");
    EXPECT_TRUE(tooManyFails(f.g, "h19999"));
}

constexpr std::string_view tok = "s3cr3t-metrics-token-0123456789ab";

// A GET of target with these Authorization headers.
gateReply scrape(fixture& f, const std::vector<std::string>& auths, std::string_view target = "/metrics",
                 std::string_view from = peer) {
    panel::request req(http::verb::get, target, 11);
    // insert keeps repeated Authorization headers apart, which the case with two of them relies
    // on.
    for (auto& a : auths) req.insert(http::field::authorization, a);
    return f.ask(req, from);
}

TEST(Scrape, TheTokenOpensMetricsOnly) {
    fixture f;
    f.g.metricsToken = std::string(tok);
    const std::string t(tok);
    // The scheme's name matches in any case, and spaces before and after the token don't belong to
    // it.
    for (auto auth : {"Bearer " + t, "bearer " + t, "BEARER   " + t + " "}) {
        auto r = scrape(f, {auth});
        EXPECT_EQ(r.res.body(), "routed") << auth;
        EXPECT_TRUE(r.signedIn);
        EXPECT_FALSE(r.wrongToken);
        expectSecure(r.res);
    }
    // The token is no session: the rest of the panel stays shut.
    EXPECT_EQ(scrape(f, {"Bearer " + t}, "/api/status").res.result(), http::status::unauthorized);
    // On any path but the metrics one the token is simply ignored: this gets the plain sign-in
    // page, as a request without a session does.
    EXPECT_EQ(scrape(f, {"Bearer " + t}, "/").res.body(), pageWith(""));
    // A percent-encoded path is the same path.
    EXPECT_EQ(scrape(f, {"Bearer " + t}, "/%6detrics").res.body(), "routed");
    // Neither the accepted scrapes nor the refused request for the status may count against the
    // host.
    EXPECT_TRUE(f.g.fails.empty());
}

TEST(Scrape, WrongOrMissingTokenIs401HeldBackAndCounted) {
    fixture f;
    f.g.metricsToken = std::string(tok);
    const std::string t(tok);
    // What follows the scheme is taken as one token, so the right token with " x" behind it is
    // wrong, as is one with a character added or missing. Repeating the right header is no help:
    // two headers are refused even when both are the same.
    const std::vector<std::string> cases[] = {
        {},
        {"Bearer"},
        {"Bearer "},
        {"Bearer" + t},
        {"Bearer x"},
        {"Bearer " + t + "x"},
        {"Bearer " + t.substr(1)},
        {"Bearer " + t + " x"},
        {"Basic dXNlcjpwYXNz"},
        {"Token " + t},
        {"Bearer " + t, "Bearer " + t},  // two headers: no one token
        {"Bearer " + std::string(8000, 'A')},
    };
    for (auto& auths : cases) {
        auto r = scrape(f, auths);
        std::string what = auths.empty() ? "none" : auths[0].substr(0, 40);
        EXPECT_EQ(r.res.result(), http::status::unauthorized) << what;
        EXPECT_TRUE(r.wrongToken) << what;
        EXPECT_FALSE(r.signedIn);
        EXPECT_EQ(r.host, "203.0.113.7");
        EXPECT_EQ(r.res.body(), "wrong or missing token\n");
        EXPECT_EQ(r.res[http::field::www_authenticate], "Bearer realm=\"VantorelRelay metrics\"");
        expectSecure(r.res);
        // The size stays at one because the clock moves a full window after each row, so the
        // failure of the row before has expired by the time the next is noted.
        EXPECT_EQ(f.g.fails["203.0.113.7"].size(), 1u) << what;
        f.t += failWindow;  // each case on its own, never locked out
    }
}

TEST(Scrape, NoTokenSetOpensNothing) {
    fixture f;
    // The headers with nothing after the scheme matter most here: sameText calls two empty texts
    // equal, so an unset token has to be refused before any comparison.
    for (auto auth : {"Bearer ", "Bearer", "Bearer x"}) EXPECT_TRUE(scrape(f, {auth}).wrongToken) << auth;
}

// Wrong tokens and wrong passwords count together; a host locked out is
// refused before its token is looked at, and a session still opens.
TEST(Scrape, LockoutIsSharedWithTheSignIn) {
    fixture f;
    f.g.metricsToken = std::string(tok);
    const std::string right = "Bearer " + std::string(tok);
    // The session has to be opened before the failures, since a locked out host can't sign in even
    // with the right password.
    std::string session = f.signIn();
    // Neither kind reaches the limit with four failures. Only the sum of eight is above seven, so
    // the lockout below proves that both go into one count.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.login("password=wrong").wrongPassword);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(scrape(f, {"Bearer nope"}).wrongToken);
    auto locked = scrape(f, {right});
    EXPECT_EQ(locked.res.result(), http::status::too_many_requests);
    EXPECT_EQ(locked.res.body(), "Too many wrong tries. Wait 15 minutes\n");
    EXPECT_FALSE(locked.wrongToken);
    expectSecure(locked.res);
    EXPECT_EQ(f.g.fails["203.0.113.7"].size(), 8u);  // not counted
    EXPECT_EQ(f.login("password=" + std::string(pw)).res.result(), http::status::too_many_requests);
    // The lockout stops new sign-ins and tokens but not a session that is already open, so someone
    // signed in isn't shut out by wrong tries from the same address.
    EXPECT_EQ(f.get("/metrics", std::string(cookieName) + "=" + session).res.body(), "routed");
    EXPECT_EQ(scrape(f, {right}, "/metrics", "198.51.100.1:1").res.body(), "routed");
    // The clock stood still during the eight failures, so they all expire together after one
    // window.
    f.t += failWindow;
    EXPECT_EQ(scrape(f, {right}).res.body(), "routed");
}

// A header with only spaces after the scheme gives no token, not an empty one, so a caller never
// gets an empty text to compare.
TEST(Scrape, BearerTokenOfTheHeader) {
    struct {
        std::vector<std::string> auths;
        std::optional<std::string> want;
    } cases[] = {
        {{"Bearer abc"}, "abc"}, {{"bEaReR  abc \t"}, "abc"}, {{"Bearer  "}, std::nullopt}, {{"Bearer"}, std::nullopt},
        {{"Bearerabc"}, std::nullopt}, {{"Basic abc"}, std::nullopt}, {{}, std::nullopt},
        {{"Bearer a", "Bearer a"}, std::nullopt},
    };
    for (auto& c : cases) {
        panel::request req(http::verb::get, "/metrics", 11);
        for (auto& a : c.auths) req.insert(http::field::authorization, a);
        auto got = bearerToken(req);
        // The result is copied into an optional of std::string, so that it has the same type as
        // the expected value and both can be compared and printed.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << (c.auths.empty() ? "" : c.auths[0]);
    }
}

TEST(Gate, ThePasswordNeverReachesTheLog) {
    fixture f;
    f.login("password=" + std::string(pw));
    // The wrong password contains the right one, so the one search below finds either of them in a
    // log line.
    f.login("password=" + std::string(pw) + "-typo");
    for (auto& line : logs::logSnapshot()) EXPECT_EQ(line.find(pw), std::string::npos) << line;
}

class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's folder. An
        // earlier run may have had the same id, so what it left is removed first.
        dir = fs::temp_directory_path() / ("signin_test_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Gives all permissions back first, so that the folder can be emptied even if a test has
        // taken some away.
        fs::permissions(dir, fs::perms::all);
        fs::remove_all(dir);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next line reads it.
    static void write(const fs::path& p, std::string_view s) { std::ofstream(p) << s; }
#ifndef _WIN32  // Windows keeps no owner, group and other modes
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type that st_mode also holds.
        return st.st_mode & 07777;
    }
#endif
    fs::path dir;
};

// Eight bytes after trimming are enough, as "12345678" shows. Trimming applies to the value
// returned, not to the file, which keeps its spaces and line end.
TEST_F(PasswordFile, KeepsAValidFileTrimmed) {
    struct {
        std::string content, want;
    } cases[] = {{"secret12\n", "secret12"}, {"  spaced password \t\r\n", "spaced password"}, {"12345678", "12345678"}};
    for (auto& c : cases) {
        auto p = dir / "pw";
        write(p, c.content);
        const std::string file = p.string();
        EXPECT_EQ(loadOrMakePassword(file), c.want) << c.content;
        EXPECT_EQ(read(p), c.content);  // untouched
    }
}

#ifndef _WIN32  // the modes of the password file and its folders
TEST_F(PasswordFile, ReplacesAShortFileInPlace) {
    auto p = dir / "pw";
    write(p, " 1234567 \n");  // 7 bytes once trimmed
    ::chmod(p.c_str(), 0640);
    const std::string file = p.string();
    auto made = loadOrMakePassword(file);
    EXPECT_EQ(made.size(), 19u);
    // The new password is saved with a line end, which is trimmed when it is loaded again, so the
    // second call returns the same one and doesn't make another.
    EXPECT_EQ(read(p), made + "\n");
    EXPECT_EQ(mode(p), 0640u);  // an existing file keeps its mode
    EXPECT_EQ(loadOrMakePassword(file), made);
}

TEST_F(PasswordFile, MakesDirectoriesAndFileWithTheirModes) {
    // Neither folder exists yet, so both have to be made on the way, open to the owner alone like
    // the file in them.
    auto p = dir / "a" / "b" / "panel-password";
    const std::string file = p.string();
    ::testing::internal::CaptureStdout();
    auto made = loadOrMakePassword(file);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read(p), made + "\n");
    EXPECT_EQ(mode(p), 0600u);
    EXPECT_EQ(mode(dir / "a"), 0700u);
    EXPECT_EQ(mode(dir / "a" / "b"), 0700u);
}
#endif

TEST_F(PasswordFile, UnsavedPasswordIsReportedOnTheConsoleOnly) {
    // A folder in the file's place makes opening fail even for root, whom permission bits wouldn't
    // stop.
    fs::create_directories(dir / "isdir");
    const std::string file = (dir / "isdir").string();  // cannot be read nor written as a file
    ::testing::internal::CaptureStdout();
    auto made = loadOrMakePassword(file);
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(made.size(), 19u);
    // Only the beginning is compared, because the reason after the last colon is the system's own
    // text and differs between systems. A password is still returned, so a failed save doesn't
    // leave the panel without one.
    EXPECT_EQ(out.rfind("Couldn't save the panel password: open " + (dir / "isdir").string() + ": ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(out.find(made), std::string::npos);
    for (auto& line : logs::logSnapshot()) EXPECT_EQ(line.find("Couldn't save"), std::string::npos);
}
TEST(TokenFile, BesideThePasswordFile) {
    // Joined by the system's path rules, as the password file's own path is.
    EXPECT_EQ(tokenFileBeside("/var/lib/vantorel-relay/panel-password"),
              (fs::path("/var/lib/vantorel-relay") / "metrics-token").string());
    // A bare file name has no folder, so the result must not start with a separator, which would
    // point to the root folder.
    EXPECT_EQ(tokenFileBeside("pw"), "metrics-token");
}

TEST_F(PasswordFile, TokenKeptWhenLongEnoughAndMadeOtherwise) {
    auto p = dir / "metrics-token";
    const std::string file = p.string();
    write(p, "  operator-chosen-16 \n");
    EXPECT_EQ(loadOrMakeToken(file), "operator-chosen-16");
    EXPECT_EQ(read(p), "  operator-chosen-16 \n");
    // 15 bytes once the line end is trimmed, so it is replaced, while the 18 bytes of
    // "operator-chosen-16" were kept as they stood.
    write(p, "fifteen-bytes!!\n");
    auto made = loadOrMakeToken(file);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(read(p), made + "\n");
    EXPECT_EQ(loadOrMakeToken(file), made);
#ifndef _WIN32
    ::chmod(p.c_str(), 0644);
    // The file was readable by everyone before. Unlike the password file, which keeps the mode it
    // had, a token file is narrowed to 0600 when its token is replaced.
    write(p, "short\n");
    made = loadOrMakeToken(file);
    EXPECT_EQ(mode(p), 0600u);  // a replaced token is the owner's alone
    fs::remove(p);
    made = loadOrMakeToken((dir / "new" / "metrics-token").string());
    EXPECT_EQ(read(dir / "new" / "metrics-token"), made + "\n");
    EXPECT_EQ(mode(dir / "new" / "metrics-token"), 0600u);
    EXPECT_EQ(mode(dir / "new"), 0700u);
#endif
}
}  // namespace
