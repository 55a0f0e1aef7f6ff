// Whole games as the app plays them: hosting, listing, joining, pairing and
// the byte pipe, with the log lines a person running the relay reads.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace it {
namespace {
// A byte stream that is cheap to make and to check again on the far side.
struct pattern {
    std::uint64_t x;
    char next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<char>(x >> 24);
    }
};

// Sends total bytes of the seed's pattern through from, and checks that to
// receives exactly them. Runs the sender on a thread of its own.
void pumpChecked(app_client& from, app_client& to, std::size_t total, std::uint64_t seed, std::atomic<bool>& good,
                 std::string& why) {
    std::thread sender([&] {
        pattern p{seed};
        std::string chunk(65536, '\0');
        for (std::size_t sent = 0; sent < total;) {
            std::size_t n = std::min(chunk.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = p.next();
            if (!from.send(std::string_view(chunk.data(), n), 20s)) {
                good = false;
                why += "send failed at " + std::to_string(sent) + "; ";
                return;
            }
            sent += n;
        }
    });
    pattern p{seed};
    for (std::size_t got = 0; got < total && good;) {
        std::size_t n = std::min<std::size_t>(65536, total - got);
        auto data = to.readBytes(n, 20s);
        if (!data) {
            good = false;
            why += "receive stopped at " + std::to_string(got) + "; ";
            break;
        }
        for (std::size_t i = 0; i < n; ++i)
            if ((*data)[i] != p.next()) {
                good = false;
                why += "byte " + std::to_string(got + i) + " differs; ";
                break;
            }
        got += n;
    }
    sender.join();
}

class Game : public ::testing::Test {
protected:
    void SetUp() override {
        relay = relay_process::start();
        ASSERT_TRUE(relay);
    }
    int port = testPort();
    std::unique_ptr<relay_process> relay;
};

TEST_F(Game, WholeGameEndToEnd) {
    const std::string hostIP = "127.0.0.2", listerIP = "127.0.0.3", joinerIP = "127.0.1.4";
    auto h = hostGame(hostIP, port, "PUBLIC");
    ASSERT_TRUE(h);
    ASSERT_TRUE(validCode(h->code)) << h->code;
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " opened by 127.0.0.x, listed publicly"));

    ASSERT_TRUE(h->control.sendLine(
        "INFO name=Cave run\thost=Ann\tplayers=2\tmax=4\tproto=7\tmode=coop\tdedicated=1\tlocked=1\tauth=online"));
    // INFO is taken on the host's own task: ask until the list shows it.
    const std::string want = "GAME " + h->code + "|Cave run|Ann|2|4|7|coop|DLO|";
    std::string last;
    for (int i = 0; i < 20 && last != want; ++i) {
        app_client l(listerIP, port);
        ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
        last = l.readLine().value_or("");
        if (last == want) EXPECT_EQ(l.readToEnd(), "END\n");
        else std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(last, want);

    // Bytes sent right behind the JOIN and the ACCEPT lines belong to the pipe.
    app_client j(joinerIP, port);
    ASSERT_TRUE(j.send("VNTREL1 JOIN " + h->code + "\nfrom-joiner"));
    auto conn = controlLine(h->control);
    ASSERT_TRUE(conn && conn->starts_with("CONN ")) << conn.value_or("<nothing>");
    std::string id = conn->substr(5);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    app_client d(hostIP, port);
    ASSERT_TRUE(d.send("VNTREL1 ACCEPT " + id + "\nfrom-host"));
    EXPECT_EQ(j.readLine(), "OK");
    EXPECT_EQ(d.readLine(), "OK");
    EXPECT_EQ(j.readBytes(9), "from-host");
    EXPECT_EQ(d.readBytes(11), "from-joiner");
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player joined from 127.0.1.x (2 playing)"));

    // Several MiB each way at the same time, byte for byte.
    constexpr std::size_t total = 6 << 20;
    std::atomic<bool> good1{true}, good2{true};
    std::string why1, why2;
    std::thread up([&] { pumpChecked(j, d, total, 0x1234567, good1, why1); });
    pumpChecked(d, j, total, 0x7654321, good2, why2);
    up.join();
    EXPECT_TRUE(good1) << "joiner to host: " << why1;
    EXPECT_TRUE(good2) << "host to joiner: " << why2;

    // The player's last bytes come with its end, and still arrive; the
    // host's data connection then ends too.
    ASSERT_TRUE(j.send("bye"));
    j.close();
    EXPECT_EQ(d.readToEnd(), "bye");
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player left (1 playing)"));

    h->control.close();
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " closed"));
}

// A player that stops reading holds up only its own direction: the host's
// bytes wait in the relay and the sockets, the player's own still go
// through, and once it reads again every byte arrives in order.
TEST_F(Game, PausedReaderCatchesUp) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    auto p = joinGame(h->control, h->code, "127.0.0.3", "127.0.0.2", port);
    ASSERT_TRUE(p);

    constexpr std::size_t total = 32 << 20;  // far more than the sockets between them hold
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        pattern pat{0x5eed};
        std::string chunk(65536, '\0');
        bool ok = true;
        for (std::size_t done = 0; done < total && ok; done += chunk.size()) {
            for (char& c : chunk) c = pat.next();
            ok = p->data.send(chunk, 20s);
        }
        sent = ok;
    });
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(p->joiner.send("still moving"));
    EXPECT_EQ(p->data.readBytes(12, 5s), "still moving");

    pattern pat{0x5eed};
    std::size_t got = 0;
    for (bool same = true; got < total && same;) {
        auto data = p->joiner.readBytes(65536, 20s);
        if (!data) break;
        for (char c : *data) same = same && c == pat.next();
        if (same) got += data->size();
    }
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, total);
}

TEST_F(Game, HostArgumentsAndReconnect) {
    struct row {
        std::string args;
        std::string requested;  // the code to ask for, placed where %s stands in args
        bool reconnected, listed;
    };
    // Each row asks for a code no open room holds unless said otherwise.
    const row rows[] = {
        {"", "", false, false},
        {"PUBLIC", "", false, true},
        {"%s", "ABC234", true, false},
        {"%s PUBLIC", "BCD345", true, true},
        {"PUBLIC %s", "CDE456", true, true},
        {"%s extra words", "DEF567", true, false},
        {"%s", "abc234", false, false},       // lower case is not a code
        {"%s", "ABC23", false, false},        // five characters
        {"%s", "ABC0I1", false, false},       // letters outside the alphabet
        {"public", "", false, false},         // taken as a requested code
        {"%s", "ABC234", false, false},       // held by the open room of row 3
    };
    std::vector<hosted> open;
    int n = 0;
    for (const auto& r : rows) {
        std::string args = r.args;
        if (auto p = args.find("%s"); p != std::string::npos) args.replace(p, 2, r.requested);
        SCOPED_TRACE("HOST " + args);
        auto h = hostGame(addr(3, n++), port, args);
        ASSERT_TRUE(h);
        EXPECT_TRUE(validCode(h->code)) << h->code;
        if (r.reconnected) EXPECT_EQ(h->code, r.requested);
        else EXPECT_NE(h->code, r.requested);
        std::string suffix = std::string(r.reconnected ? " (reconnected)" : "") + (r.listed ? ", listed publicly" : "");
        EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " opened by 127.3.0.x" + suffix)) << suffix;
        open.push_back(std::move(*h));
    }
    // A host that lost its connection gets its old code back once the room
    // has closed.
    open[2].control.close();
    ASSERT_TRUE(relay->waitLog("Game ABC-234 closed"));
    auto again = hostGame("127.3.1.1", port, "ABC234");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, "ABC234");
    EXPECT_TRUE(relay->waitLog("Game ABC-234 opened by 127.3.1.x (reconnected)"));
}

// IPv6 addresses are too short to hide a part of: they are shown whole,
// and a host on IPv6 plays with a player on IPv4.
TEST_F(Game, IPv6AddressesInTheLog) {
    auto h = hostGame("::1", port);
    ASSERT_TRUE(h);
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " opened by ::1"));
    auto p = joinGame(h->control, h->code, "::1", "127.0.0.2", port);
    ASSERT_TRUE(p);
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player joined from ::1 (2 playing)"));
    ASSERT_TRUE(p->data.send("v4 to v6"));
    EXPECT_EQ(p->joiner.readBytes(8), "v4 to v6");
}

TEST_F(Game, JoinCodeIsUpperCased) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    std::string lower = h->code;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = joinGame(h->control, lower + " more fields", "127.0.0.3", "127.0.0.2", port);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->joiner.send("ping"));
    EXPECT_EQ(p->data.readBytes(4), "ping");
}

TEST_F(Game, NoRoomForUnknownCodes) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    struct row {
        std::string sent, shown;
    };
    const std::string other = h->code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ";
    const row rows[] = {
        {other, show(other)},
        {"abc234", "ABC-234"},                       // upper-cased, then shown
        {show(h->code), show(h->code)},              // the display form is not the code
        {"", ""},                                    // no code at all
        {"ABCDEFGH", "ABCDEFGH"},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE("JOIN " + r.sent);
        app_client j(addr(4, n++), port);
        ASSERT_TRUE(j.sendLine("VNTREL1 JOIN " + r.sent));
        EXPECT_EQ(j.readToEnd(), "NOROOM\n");
        EXPECT_TRUE(relay->waitLog("Someone tried code " + r.shown + ": no such game"));
    }
    EXPECT_TRUE(h->control.quietFor(100ms)) << "the host must not hear of failed joins";
}

TEST_F(Game, FifthJoinerGetsFull) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    // One player playing and three waiting for the host fill the room.
    auto p = joinGame(h->control, h->code, "127.0.1.1", "127.0.0.2", port);
    ASSERT_TRUE(p);
    std::vector<app_client> waiters;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        app_client j(addr(1, i + 1), port);
        ASSERT_TRUE(j.sendLine("VNTREL1 JOIN " + h->code));
        auto conn = controlLine(h->control);
        ASSERT_TRUE(conn && conn->starts_with("CONN ")) << conn.value_or("<nothing>");
        ids.push_back(conn->substr(5));
        waiters.push_back(std::move(j));
    }
    app_client fifth("127.0.2.1", port);
    ASSERT_TRUE(fifth.sendLine("VNTREL1 JOIN " + h->code));
    EXPECT_EQ(fifth.readToEnd(), "FULL\n");
    EXPECT_TRUE(h->control.quietFor(100ms));

    // When the player leaves, the next joiner is taken. Its place is given
    // back just after the left line, so a joiner may still meet FULL.
    std::size_t mark = relay->lineCount();
    p->joiner.close();
    ASSERT_TRUE(relay->waitLine("a player left", 5s, mark));
    std::optional<std::string> conn;
    for (int i = 0; i < 20 && !conn; ++i) {
        app_client next(addr(2, i), port);
        ASSERT_TRUE(next.sendLine("VNTREL1 JOIN " + h->code));
        auto r = next.readLine(200ms);
        if (r == "FULL") continue;
        EXPECT_FALSE(r) << *r;
        conn = controlLine(h->control);
        EXPECT_TRUE(conn && conn->starts_with("CONN ")) << conn.value_or("<nothing>");
        waiters.push_back(std::move(next));
    }
    EXPECT_TRUE(conn) << "the freed place was never given to a joiner";
}

TEST_F(Game, AcceptIdsThatAreNotNumbersCloseSilently) {
    const std::string ids[] = {"", "abc", "12a", "-5", "+5", "1.0", "123456789012345678901", "18446744073709551616"};
    int n = 0;
    for (const auto& id : ids) {
        SCOPED_TRACE("ACCEPT '" + id + "'");
        app_client a(addr(5, n++), port);
        ASSERT_TRUE(a.sendLine("VNTREL1 ACCEPT " + id));
        EXPECT_TRUE(a.closedWithoutByte());
    }
}

TEST_F(Game, AcceptUnknownIdGetsGone) {
    const std::string ids[] = {"0", "12345", "9223372036854775807", "18446744073709551615", "00042 extra"};
    int n = 0;
    for (const auto& id : ids) {
        SCOPED_TRACE("ACCEPT " + id);
        app_client a(addr(5, n++), port);
        ASSERT_TRUE(a.sendLine("VNTREL1 ACCEPT " + id));
        EXPECT_EQ(a.readToEnd(), "GONE\n");
    }
}

TEST_F(Game, SecondAcceptForOneIdGetsGone) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    app_client j("127.0.0.3", port);
    ASSERT_TRUE(j.sendLine("VNTREL1 JOIN " + h->code));
    auto conn = controlLine(h->control);
    ASSERT_TRUE(conn && conn->starts_with("CONN "));
    app_client a1("127.0.0.2", port), a2("127.0.0.2", port);
    ASSERT_TRUE(a1.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    ASSERT_TRUE(a2.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    auto r1 = a1.readLine(), r2 = a2.readLine();
    // The two race; exactly one of them is paired.
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE((*r1 == "OK" && *r2 == "GONE") || (*r1 == "GONE" && *r2 == "OK")) << *r1 << " / " << *r2;
    auto& gone = *r1 == "GONE" ? a1 : a2;
    auto& paired = *r1 == "GONE" ? a2 : a1;
    EXPECT_TRUE(gone.readToEnd() == "");
    EXPECT_EQ(j.readLine(), "OK");
    ASSERT_TRUE(j.send("x"));
    EXPECT_EQ(paired.readBytes(1), "x");

    // And one more ACCEPT for the id while the pair is playing.
    app_client a3("127.0.0.2", port);
    ASSERT_TRUE(a3.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    auto r3 = a3.readToEnd();
    EXPECT_TRUE(r3 == "GONE\n" || r3 == "") << *r3;
    ASSERT_TRUE(paired.send("y"));
    EXPECT_EQ(j.readBytes(1), "y");
}

TEST_F(Game, HostThatNeverAnswersTimesOut) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    app_client j("127.0.0.3", port);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(j.sendLine("VNTREL1 JOIN " + h->code));
    auto conn = controlLine(h->control);
    ASSERT_TRUE(conn && conn->starts_with("CONN "));
    EXPECT_EQ(j.readToEnd(25s), "TIMEOUT\n");
    auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 14s);
    EXPECT_TRUE(relay->waitLog("A player couldn't reach game " + show(h->code) + ": the host's phone didn't answer"));
    app_client late("127.0.0.2", port);
    ASSERT_TRUE(late.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    EXPECT_EQ(late.readToEnd(), "GONE\n");
}

TEST_F(Game, RoomEndingReleasesWaitingJoiner) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    app_client j("127.0.0.3", port);
    ASSERT_TRUE(j.sendLine("VNTREL1 JOIN " + h->code));
    auto conn = controlLine(h->control);
    ASSERT_TRUE(conn && conn->starts_with("CONN "));
    h->control.close();
    // At once, well before the 15 seconds a host is given.
    EXPECT_EQ(j.readToEnd(5s), "TIMEOUT\n");
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " closed"));
    EXPECT_TRUE(relay->waitLog("A player couldn't reach game " + show(h->code) + ": the host's phone didn't answer"));
    app_client late("127.0.0.2", port);
    ASSERT_TRUE(late.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    EXPECT_EQ(late.readToEnd(), "GONE\n");
}

TEST_F(Game, PipeOutlivesItsRoom) {
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    auto p = joinGame(h->control, h->code, "127.0.0.3", "127.0.0.2", port);
    ASSERT_TRUE(p);
    ASSERT_TRUE(relay->waitLine("a player joined"));
    h->control.close();
    ASSERT_TRUE(relay->waitLog("Game " + show(h->code) + " closed"));

    ASSERT_TRUE(p->joiner.send("after close"));
    EXPECT_EQ(p->data.readBytes(11), "after close");
    ASSERT_TRUE(p->data.send("still here"));
    EXPECT_EQ(p->joiner.readBytes(10), "still here");

    // The code is free again, but the old pipe is not part of the new game.
    app_client j2("127.0.0.4", port);
    ASSERT_TRUE(j2.sendLine("VNTREL1 JOIN " + h->code));
    EXPECT_EQ(j2.readToEnd(), "NOROOM\n");

    p->data.close();
    EXPECT_TRUE(p->joiner.readToEnd());
    // The pipe's end is logged, if at all, right after both directions end;
    // a later log line shows that it has had its chance.
    std::this_thread::sleep_for(500ms);
    app_client marker("127.0.0.5", port);
    ASSERT_TRUE(marker.sendLine("VNTREL1 JOIN MARKER"));
    ASSERT_TRUE(relay->waitLog("Someone tried code MAR-KER: no such game"));
    EXPECT_EQ(relay->countLines("a player left"), 0u);
}

TEST_F(Game, ControlLineLimit) {
    struct row {
        std::size_t len;
        bool ends;
    };
    const row rows[] = {{480, false}, {481, true}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        auto h = hostGame(addr(6, n++), port, "PUBLIC");
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->control.sendLine(std::string(r.len, 'a')));
        // After the long line the relay may already have closed the
        // connection, so that this send fails; that is fine.
        bool sent = h->control.sendLine("INFO name=after");
        if (!r.ends) {
            ASSERT_TRUE(sent);
        }
        if (r.ends) {
            EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + " closed"));
            EXPECT_TRUE(h->control.readToEnd());
            continue;
        }
        // The INFO behind the long line shows in the list once it was read.
        bool seen = false;
        for (int i = 0; i < 20 && !seen; ++i) {
            app_client l(addr(7, n), port);
            ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
            seen = l.readToEnd().value_or("").find(h->code + "|after|") != std::string::npos;
            if (!seen) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(seen);
        EXPECT_EQ(relay->countLines("Game " + show(h->code) + " closed"), 0u);
    }
}
}  // namespace
}  // namespace it
