// The panel of the real relay binary over HTTP on loopback: the status
// object with live games, Close, Check again, the already-running path and
// hostile or broken requests. Each test process runs in a network
// namespace of its own.
#include "harness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {
namespace json = boost::json;
using namespace harness;

// Each test gets a relay process of its own. Tests act on the game port through the harness's
// hosts and players, then check the effect on the panel port, so every expectation goes through
// the real binary.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        // The pair is the game port and the one above it, where the panel is expected. A fatal
        // failure in SetUp makes gtest skip the test body, so pp can be relied on in every test.
        port = freePortPair();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(r.startAt(port)) << r.output();
        pp = port + 1;
    }

    // A sanitizer build reports on the relay's standard error.
    void TearDown() override { EXPECT_EQ(r.drain().find("Sanitizer"), std::string::npos) << r.output(); }

    // Failures here are non-fatal because ASSERT macros can't be used in a function that returns a
    // value. If the body doesn't parse or isn't an object, the failure is recorded and an empty
    // object comes back.
    json::object status() {
        auto rep = get(pp, "/api/status");
        EXPECT_EQ(rep.status, 200) << rep.raw;
        json::error_code ec;
        auto v = json::parse(rep.body, ec);
        EXPECT_FALSE(ec) << rep.body;
        return v.is_object() ? v.as_object() : json::object{};
    }

    // The status rows, polled until pred holds or 3 seconds pass.
    template <class P>
    json::array rowsWhen(P pred) {
        json::array rows;
        for (int i = 0; i < 30; ++i) {
            // The array is copied into rows before the temporary object from status() is destroyed
            // at the end of the statement.
            rows = status()["games"].as_array();
            if (pred(rows)) break;
            std::this_thread::sleep_for(100ms);
        }
        // Running out of tries records no failure and returns the last rows seen, so callers must
        // assert on the result again.
        return rows;
    }

    relay r;
    int port = 0, pp = 0;
};

TEST_F(Panel, StatusWithoutGames) {
    auto rep = get(pp, "/api/status");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.headers["content-type"], "application/json");
    EXPECT_EQ(rep.headers["cache-control"], "no-store");
    ASSERT_FALSE(rep.body.empty());
    EXPECT_EQ(rep.body.back(), '\n');
    // rfind with position 0 matches a prefix only. Raw text is compared because the lookups by key
    // further down would pass with the keys in any order.
    EXPECT_EQ(rep.body.rfind("{\"bytes\":0,\"cgnat\":false,\"checking\":false,\"forwarded\":false,\"games\":[],", 0), 0u)
        << rep.body;
    auto s = json::parse(rep.body).as_object();
    EXPECT_EQ(s.size(), 15u);  // the fourteen and "version"
    EXPECT_EQ(s["port"].as_int64(), port);
    EXPECT_EQ(s["status"].as_string(), "Router check skipped (--no-upnp)");
    auto log = s["log"].as_array();
    ASSERT_EQ(log.size(), 3u);  // newest first
    // The three lines come in reverse order of startup. Each search begins at the two spaces
    // before the message, which leaves open what a log line carries in front of them.
    EXPECT_NE(std::string(log[0].as_string()).find("  Panel: open http://localhost:" + std::to_string(pp) + " in your browser"),
              std::string::npos);
    EXPECT_NE(std::string(log[1].as_string()).find("  Relay listening on port " + std::to_string(port)), std::string::npos);
    EXPECT_NE(std::string(log[2].as_string()).find("  Starting VantorelRelay "), std::string::npos);
    // The version is the one the first log line names.
    std::string version(s["version"].as_string());
    // An empty version would let the next search succeed on the bare program name, so it has to be
    // ruled out first.
    EXPECT_FALSE(version.empty());
    EXPECT_NE(std::string(log[2].as_string()).find("  Starting VantorelRelay " + version), std::string::npos) << version;
}

// ESC, BEL and C1 characters from outside, in a JOIN code and in a game's
// name: the log line shows them as escapes, on the console and in the
// status's "log" alike; the name (which no log line carries) keeps what
// INFO cleaning leaves of it.
TEST_F(Panel, ControlCharactersFromOutsideAreEscapedInTheLog) {
    host h;
    // C2 9B is the UTF-8 form of U+009B, a C1 character. The literal is split after it because a
    // hex escape takes in every hex digit that follows, and the 2 of "2JRoom" would become part of
    // it.
    ASSERT_TRUE(openGame(h, port, "VNTREL1 HOST", "name=\x1b[31mRed\x07\xc2\x9b" "2JRoom"));
    int j = connectTo(port);
    ASSERT_GE(j, 0);
    sendAll(j, "VNTREL1 JOIN \x1b]0;owned\x07\x1b[2J\xc2\x9b" "31mab\n");
    EXPECT_EQ(readUntil(j, 3000ms), "NOROOM\n");
    ::close(j);
    const std::string shown = "Someone tried code \\x1B]0;OWNED\\x07\\x1B[2J\\u009B31MAB: no such game";
    // Waiting for the newline as well means the whole line is out before the status is read.
    ASSERT_TRUE(r.waitFor(shown + "\n")) << r.output();
    bool found = false;
    auto s = status();
    for (auto& v : s["log"].as_array()) {
        std::string line(v.as_string());
        found = found || line.ends_with("  " + shown);
        // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and
        // count as below 0x20.
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << "the status's log lacks the escaped line";
    // The console output holds many lines, so newlines are allowed here, unlike within a single
    // entry of the status's log.
    for (unsigned char c : r.output()) EXPECT_TRUE(c >= 0x20 || c == '\n') << "a raw control byte on the console";
    EXPECT_EQ(r.output().find("\xc2\x9b"), std::string::npos);
    // A game can be listed before its INFO has been read, so a row alone is not enough: wait until
    // the name is filled in.
    auto rows = rowsWhen(
        [](const json::array& a) { return !a.empty() && !a[0].as_object().at("name").as_string().empty(); });
    ASSERT_EQ(rows.size(), 1u);
    // Cleaning drops the ESC and BEL bytes but keeps the printable rest of the sequences and
    // U+009B, so "[31m" and "2J" stay in the name as plain text.
    EXPECT_EQ(rows[0].as_object().at("name").as_string(), "[31mRed\xc2\x9b" "2JRoom") << "cleaned as INFO values are";
}

TEST_F(Panel, RowsShowGamesOldestFirstWithPlayersAndFlags) {
    host a, b, c;
    // Tabs separate the INFO fields. A flag counts as set for the value 1 alone: "locked=yes" here
    // and "dedicated=11" in the next game must both read as false.
    ASSERT_TRUE(openGame(a, port, "VNTREL1 HOST PUBLIC", "name=First\tdedicated=1\tlocked=yes"));
    ASSERT_TRUE(openGame(b, port, "VNTREL1 HOST", "name=<b>Second</b>\tlocked=1\tdedicated=11"));
    // This host sends no INFO, so its name stays empty. The wait below therefore looks at the
    // first two names only.
    ASSERT_TRUE(openGame(c, port));
    auto rows = rowsWhen([](const json::array& rs) {
        // Each host's INFO is read on its own connection: wait for both.
        return rs.size() == 3 && rs[0].as_object().at("name").as_string() != "" &&
               rs[1].as_object().at("name").as_string() != "";
    });
    ASSERT_EQ(rows.size(), 3u);
    const std::string codes[] = {a.code, b.code, c.code};
    for (int i = 0; i < 3; ++i) {
        auto& row = rows[i].as_object();
        // The panel shows a code with a dash after its third character, so ABCDEF would appear as
        // ABC-DEF, while the host was given it without the dash.
        EXPECT_EQ(row.at("code").as_string(), codes[i].substr(0, 3) + "-" + codes[i].substr(3)) << i;
        EXPECT_EQ(row.at("host").as_string(), "127.0.0.x");
        // The row counts the host as a player, hence 1 before anybody has joined and 2 after the
        // join below. The status's own total leaves hosts out.
        EXPECT_EQ(row.at("players").as_int64(), 1);
        EXPECT_EQ(row.size(), 11u);
    }
    EXPECT_EQ(rows[0].at("name").as_string(), "First");
    EXPECT_TRUE(rows[0].at("listed").as_bool());
    EXPECT_TRUE(rows[0].at("dedicated").as_bool());
    EXPECT_FALSE(rows[0].at("locked").as_bool());
    EXPECT_FALSE(rows[1].at("listed").as_bool());
    EXPECT_FALSE(rows[1].at("dedicated").as_bool());
    EXPECT_TRUE(rows[1].at("locked").as_bool());
    EXPECT_EQ(rows[2].at("name").as_string(), "");

    // The name's markup arrives escaped in the raw bytes.
    EXPECT_NE(get(pp, "/api/status").body.find("\"name\":\"\\u003cb\\u003eSecond\\u003c/b\\u003e\""), std::string::npos);

    player p;
    ASSERT_TRUE(joinGame(p, a, port));
    ASSERT_TRUE(sendAll(p.joiner, "hello"));
    // Reading the five bytes at the far end shows that the pipe works before its counter is
    // checked.
    ASSERT_EQ(readUntil(p.data, 2000ms, "hello"), "hello");
    // The counter may show up in the status a little after the data has arrived, so poll until it
    // leaves zero. It must then be exactly 5, the length of "hello".
    rows = rowsWhen([](const json::array& rs) { return rs.size() == 3 && rs[0].at("bytes").as_int64() > 0; });
    EXPECT_EQ(rows[0].at("players").as_int64(), 2);
    EXPECT_EQ(rows[0].at("joined").as_int64(), 1);
    EXPECT_EQ(rows[0].at("bytes").as_int64(), 5);
    auto s = status();
    EXPECT_EQ(s["players"].as_int64(), 1);  // hosts not counted
    EXPECT_EQ(s["gamesTotal"].as_int64(), 3);
    EXPECT_EQ(s["joinsTotal"].as_int64(), 1);
}

TEST_F(Panel, CloseEndsTheGameAndItsPlayers) {
    host h, other;
    ASSERT_TRUE(openGame(h, port));
    ASSERT_TRUE(openGame(other, port));
    player p;
    ASSERT_TRUE(joinGame(p, h, port));
    std::string code = h.code;
    std::string shown = code.substr(0, 3) + "-" + code.substr(3);
    std::string lower = shown;
    // Sending the code in lower case and with its dash shows that Close accepts both. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    auto rep = post(pp, "/api/close?code=" + lower);
    EXPECT_EQ(rep.status, 200) << rep.raw;
    EXPECT_EQ(rep.body, "{\"ok\":true}\n");
    bool eof = false;
    // With no text to stop at, the read goes on until the peer closes or the time is up, and eof
    // tells the two apart.
    readUntil(h.fd, 3000ms, {}, &eof);
    EXPECT_TRUE(eof) << "control connection still open";
    readUntil(p.joiner, 3000ms, {}, &eof);
    EXPECT_TRUE(eof) << "player's pipe still open";
    EXPECT_TRUE(r.waitFor("Game " + shown + " closed from the panel")) << r.output();
    // The row may outlive the closed connections for a moment, so poll for the count instead of
    // reading it once.
    auto rows = rowsWhen([](const json::array& rs) { return rs.size() == 1; });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("code").as_string(), other.code.substr(0, 3) + "-" + other.code.substr(3));

    // The other game is untouched and unknown codes change nothing.
    for (auto target : {"/api/close", "/api/close?code=", "/api/close?code=ZZZ-ZZZ"}) {
        // A missing code, an empty one and one that names no game all get the same answer, told
        // apart from success by the body.
        auto rep2 = post(pp, target);
        EXPECT_EQ(rep2.body, "{\"ok\":false}\n") << target;
    }
    EXPECT_EQ(status()["games"].as_array().size(), 1u);
}

TEST_F(Panel, RecheckAnswersOk) {
    // The answer only confirms that a check was asked for. Its outcome has to be read from the
    // status afterwards.
    auto rep = post(pp, "/api/recheck");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "{\"ok\":true}\n");
    // The recheck runs the full router check even after --no-upnp; in this
    // namespace there is no router and no route out, so it ends with the
    // no-router message, without an address for this computer.
    const std::string p = std::to_string(port);
    const std::string want = "Couldn't ask your router to open port " + p +
                             " by itself (it needs UPnP, which is off or not offered), so friends outside your home "
                             "can't connect yet. To let them in, switch UPnP on in your router's settings page and "
                             "press Check again, or add a port forwarding rule there: TCP port " + p +
                             " to this computer";
    std::string last;
    // Up to 100 tries with 100 ms between them give the check about 10 seconds to finish.
    for (int i = 0; i < 100; ++i) {
        auto s = status();
        last = std::string(s["status"].as_string());
        // Both conditions are needed. Just after the POST "checking" may still be false with the
        // old text in place, and stopping there would compare the message from before the check.
        if (!s["checking"].as_bool() && last != "Router check skipped (--no-upnp)") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(last, want);
}

TEST_F(Panel, ActionsRefusedWithoutPostAndHeader) {
    host h;
    ASSERT_TRUE(openGame(h, port));
    // The code of a live game is used on purpose: a request that slipped through would close it,
    // and the count at the end of the test would drop to zero.
    std::string target = "/api/close?code=" + h.code;
    // Each case breaks the rule in one way: a wrong method with the right header, no header, or a
    // value other than 1. With two headers the request is refused even though one of them is 1.
    struct {
        const char* method;
        const char* extra;
    } cases[] = {
        {"GET", "X-Relay-Panel: 1\r\n"},
        {"POST", ""},
        {"POST", "X-Relay-Panel: true\r\n"},
        {"POST", "X-Relay-Panel: 0\r\nX-Relay-Panel: 1\r\n"},
        {"PUT", "X-Relay-Panel: 1\r\n"},
        // What a form posted from another site would send.
        {"POST", "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"},
    };
    for (auto& c : cases) {
        auto rep = roundTrip(pp, request(c.method, target, pp, c.extra));
        EXPECT_EQ(rep.status, 403) << c.method << " " << c.extra;
        EXPECT_EQ(rep.body, "no\n") << c.method << " " << c.extra;
        EXPECT_EQ(rep.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(rep.headers["x-content-type-options"], "nosniff");
        // Recheck has to follow the same rule as Close, so each case is sent to it too.
        rep = roundTrip(pp, request(c.method, "/api/recheck", pp, c.extra));
        EXPECT_EQ(rep.status, 403) << "recheck " << c.method << " " << c.extra;
    }
    EXPECT_EQ(status()["games"].as_array().size(), 1u);
}

TEST_F(Panel, PageAndNotFound) {
    auto rep = get(pp, "/");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(rep.headers["cache-control"], "no-store");
    EXPECT_EQ(rep.headers["x-frame-options"], "DENY");
    EXPECT_EQ(rep.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(rep.body.find("src="), std::string::npos);  // nothing loaded from elsewhere
    // The only addresses in it are words for people: the command that shows
    // a server's public address, and the test for the HTTPS panel.
    std::string body = rep.body;
    for (std::string_view shown : {"'curl -4 https://ifconfig.me'", "location.protocol === 'https:'"}) {
        auto at = body.find(shown);
        EXPECT_NE(at, std::string::npos) << shown;
        // erase throws std::out_of_range for npos, hence the check. One occurrence is removed, so
        // a second copy of either text would still be caught by the search for "http" below.
        if (at != std::string::npos) body.erase(at, shown.size());
    }
    EXPECT_EQ(body.find("http"), std::string::npos);

    // HEAD must give the page's status without its body.
    auto head = roundTrip(pp, request("HEAD", "/", pp));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");

    // Paths are matched exactly: a trailing slash, another letter case or a doubled slash is a
    // different path and gets 404.
    for (auto path : {"/index.html", "/api/status/", "/api", "/api/Status", "//", "/api/close/x"}) {
        auto nf = get(pp, path);
        EXPECT_EQ(nf.status, 404) << path;
        EXPECT_EQ(nf.body, "404 page not found\n") << path;
        EXPECT_EQ(nf.headers["x-content-type-options"], "nosniff") << path;
    }
    // A query string plays no part in choosing the route.
    EXPECT_EQ(get(pp, "/?x=1").status, 200);
    EXPECT_EQ(get(pp, "/api/status?x=1").status, 200);
}

TEST_F(Panel, HostHeaderRule) {
    std::string p = std::to_string(pp);
    // The last colon and what follows it are cut off before the name is compared, and letter case
    // counts. That is why "[::1]" passes with a port but not without one: the cut then falls
    // inside the brackets and leaves "[:".
    struct {
        std::string host;
        int want;
    } cases[] = {
        {"localhost:" + p, 200}, {"127.0.0.1:" + p, 200}, {"[::1]:" + p, 200}, {"localhost", 200}, {"127.0.0.1", 200},
        {"LOCALHOST:" + p, 403}, {"192.168.1.20:" + p, 403}, {"evil.example", 403}, {"localhost.evil.example", 403},
        {"[::1]", 403}, {":localhost", 403}, {"", 403}, {"localhost :" + p, 403},
    };
    for (auto& c : cases) {
        // Written out by hand so that the Host line holds exactly the text under test, including
        // an empty one.
        std::string raw = "GET /api/status HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n";
        auto rep = roundTrip(pp, raw);
        EXPECT_EQ(rep.status, c.want) << c.host;
        if (c.want == 403) {
            EXPECT_EQ(rep.body, "The panel only opens on the computer running the relay\n") << c.host;
        }
    }
    // Two Host headers are refused although the first would pass on its own.
    auto twoHosts = roundTrip(pp, "GET /api/status HTTP/1.1\r\nHost: localhost\r\nHost: evil\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(twoHosts.status, 403);
    // HTTP/1.0 allows a request without Host, but the panel still turns it away, since there is no
    // name to compare.
    auto noHost = roundTrip(pp, "GET /api/status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(noHost.status, 403);
}

// Malformed and oversized requests get their refusal; the panel and the
// relay carry on.
TEST_F(Panel, BadRequestsAreRefused) {
    // At 20000 bytes this one value goes over the header limit and draws 431.
    std::string big(20000, 'a');
    // The case with length 100000 sends no body, so 413 has to come from the header alone. The
    // last row is the valid one: a full URL in the request line is accepted and routed by its
    // path.
    struct {
        std::string raw;
        int want;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\nHost: localhost\r\n\r\n", 400},
        {"GET /\x01 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nBad Header\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"POST /api/recheck HTTP/1.1\r\nHost: localhost\r\nX-Relay-Panel: 1\r\nContent-Length: 100000\r\n\r\n", 413},
        {"POST /api/recheck HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", 400},
        {"GET http://localhost/api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200},
    };
    for (auto& c : cases) {
        auto rep = roundTrip(pp, c.raw, 3000ms);
        EXPECT_EQ(rep.status, c.want) << c.raw.substr(0, 60);
    }
    // After the whole series both sides must still serve: the panel answers and a new game opens.
    EXPECT_TRUE(r.alive());
    EXPECT_EQ(get(pp, "/api/status").status, 200);
    host h;
    EXPECT_TRUE(openGame(h, port));
}

// Transfer-Encoding, two lengths, a length that is not a plain number or a
// folded header line:
// 400, the connection ends, and nothing behind the request is answered.
TEST_F(Panel, BadlyFramedRequestsEndTheirConnection) {
    for (auto& [name, raw] : badlyFramed("localhost:" + std::to_string(pp))) {
        int fd = connectTo(pp);
        ASSERT_GE(fd, 0);
        sendAll(fd, raw);
        bool eof = false;
        // Reading to the end of the connection, not just to the first reply, collects whatever
        // else the panel might send.
        std::string got = readUntil(fd, 4000ms, {}, &eof);
        ::close(fd);
        auto rep = parseReply(got);
        EXPECT_EQ(rep.status, 400) << name << "\n" << got;
        EXPECT_EQ(rep.headers["x-content-type-options"], "nosniff") << name;
        // One status line in everything received: a second would mean that bytes behind the
        // refused request were taken for a request of their own.
        EXPECT_EQ(occurrences(got, "HTTP/1."), 1u) << name << "\n" << got;
        // Without the end of the stream the count above would prove little, as another reply could
        // still have been on its way.
        EXPECT_TRUE(eof) << name;
    }
    EXPECT_TRUE(r.alive());
    EXPECT_EQ(get(pp, "/api/status").status, 200);
}

// Every reply says its type is not to be sniffed; the page also carries
// its content policy and no referrer.
TEST_F(Panel, SecurityHeaders) {
    std::string big(20000, 'a');
    // The cases cover the page, the API, refusals by the router and requests rejected while being
    // read. Closing a code with no game still gives 200, since its failure is told in the body.
    struct {
        std::string raw;
        int status;
    } cases[] = {
        {request("GET", "/", pp), 200},
        {request("HEAD", "/", pp), 200},
        {request("GET", "/api/status", pp), 200},
        {request("POST", "/api/close?code=ABC-DEF", pp, "X-Relay-Panel: 1\r\n"), 200},
        {request("POST", "/api/close", pp), 403},
        {request("GET", "/nope", pp), 404},
        {"GET /api/status HTTP/1.1\r\nHost: evil\r\nConnection: close\r\n\r\n", 403},
        {"GARBAGE\r\n\r\n", 400},
        {request("GET", "/", pp, "X-Big: " + big + "\r\n"), 431},
        {request("POST", "/api/recheck", pp, "Content-Length: 100000\r\n"), 413},
    };
    for (auto& c : cases) {
        auto rep = roundTrip(pp, c.raw, 3000ms);
        EXPECT_EQ(rep.status, c.status) << c.raw.substr(0, 40);
        EXPECT_EQ(rep.headers["x-content-type-options"], "nosniff") << c.raw.substr(0, 40);
    }
    auto page = get(pp, "/");
    EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
    // SHA-256 gives 32 bytes, which base64 writes as 43 characters and one "=". regex_match needs
    // the whole value to fit, so an added or missing directive fails too.
    std::regex form("default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='; script-src 'sha256-[A-Za-z0-9+/]{43}='; "
                    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_TRUE(std::regex_match(page.headers["content-security-policy"], form)) << page.headers["content-security-policy"];
}

TEST_F(Panel, KeepAliveServesSeveralRequests) {
    int fd = connectTo(pp);
    ASSERT_GE(fd, 0);
    std::string one = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string last = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. Its "Connection: close" then ends the stream, and the read below need not run to
    // its limit.
    ASSERT_TRUE(sendAll(fd, one + last));
    std::string got = readUntil(fd, 3000ms);
    ::close(fd);
    std::size_t n = 0;
    // Each search starts one past the last hit, so every status line is counted once.
    for (auto at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) ++n;
    EXPECT_EQ(n, 2u);
}

// A request whose headers do not arrive within 5 seconds is dropped, and
// neither it nor many idle connections hold up anyone else.
TEST_F(Panel, SlowHeadersAndManyConnections) {
    int slow = connectTo(pp);
    ASSERT_GE(slow, 0);
    // The request stops in the middle of its Host line, so its headers stay incomplete.
    ASSERT_TRUE(sendAll(slow, "GET /api/status HTTP/1.1\r\nHost: loc"));
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = connectTo(pp);
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 300u);
    // The panel and the game port are tried while the slow connection and the 300 idle ones are
    // still open.
    EXPECT_EQ(get(pp, "/api/status").status, 200);
    host h;
    EXPECT_TRUE(openGame(h, port));

    bool eof = false;
    auto t0 = clk::now();
    std::string got = readUntil(slow, 9000ms, {}, &eof);
    EXPECT_TRUE(eof);
    // The connection ends without a reply, not even an error status.
    EXPECT_EQ(got, "");
    // t0 is taken after the 300 connections and both checks, so part of the 5 seconds is already
    // gone by then. Asking for 3 leaves 2 seconds for that.
    EXPECT_GE(clk::now() - t0, 3s);  // the limit is 5 s from the request's start
    for (int fd : idle) {
        // Connections that sent nothing are ended as well. They were opened shortly after the slow
        // one, so 2 more seconds each is enough.
        readUntil(fd, 2000ms, {}, &eof);
        EXPECT_TRUE(eof);
        ::close(fd);
    }
    ::close(slow);
    EXPECT_EQ(get(pp, "/api/status").status, 200);
}

// A second start on a busy port finds the panel, opens it and leaves.
TEST_F(Panel, SecondStartOpensTheRunningPanel) {
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    auto dir = std::filesystem::temp_directory_path() / ("panel-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = dir / "opened";
    {
        std::ofstream f(dir / "xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened.string() << "'\n";
    }
    std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    // The directory comes first in PATH, so the script is found before a real xdg-open.
    std::string path = "PATH=" + dir.string() + ":/usr/bin:/bin";

    relay second;
    auto t0 = clk::now();
    // --no-browser is given, yet the script is still expected to be called: the flag does not hold
    // back the opening of a panel that already runs.
    ASSERT_TRUE(second.start({"--no-upnp", "--no-browser", std::to_string(port)}, {path}));
    EXPECT_EQ(second.wait(6000ms), 0) << second.output();
    // The second relay must not give up on the port at once: leaving before 1.9 seconds fails. The
    // wait above sets the upper bound of 6.
    EXPECT_GE(clk::now() - t0, 1900ms);
    EXPECT_NE(second.output().find("The relay is already running. Opening its panel.\n"), std::string::npos)
        << second.output();
    std::ifstream f(opened);
    std::string url;
    std::getline(f, url);
    EXPECT_EQ(url, "http://localhost:" + std::to_string(pp));
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(r.alive());
}

// Another program on the panel port: the relay logs it and works on.
TEST(PanelStart, BusyPanelPortIsLoggedAndTheRelayWorks) {
    int port = freePortPair();
    ASSERT_NE(port, 0);
    // The fixture can't be used here because its SetUp starts the relay, and this socket has to
    // hold the panel port before that.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    relay r;
    ASSERT_TRUE(r.start({"--no-upnp", "--no-browser", std::to_string(port)}));
    // The reason in the parentheses is left open, so the line is checked in two pieces around it.
    EXPECT_TRUE(r.waitFor("The panel couldn't start on port " + std::to_string(port + 1) + " (")) << r.output();
    EXPECT_TRUE(r.waitFor("). The relay still works\n")) << r.output();
    host h;
    EXPECT_TRUE(openGame(h, port));
    ::close(blocker);
}
}  // namespace

int main(int argc, char** argv) {
    // This comes before any test so that the sockets and relays are created inside the namespace.
    // If it fails the tests still run, but the recheck test counts on there being no router within
    // reach.
    if (!harness::enterNetns()) std::fprintf(stderr, "note: no network namespace; using the host's loopback\n");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
