// Fixed limits of the relay: 24 running connections per address (per /64
// for IPv6), 8 open games per host and 2000 open games in all.
#include "../loopback_v6.hpp"
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace it {
namespace {
constexpr int perHost = 24;
constexpr int roomsPerHost = 8;

// Opens count games from src, each waited for until its ROOM line.
void openGames(const std::string& src, int count, std::vector<hosted>& out) {
    for (int i = 0; i < count; ++i) {
        auto h = hostGame(src, testPort());
        ASSERT_TRUE(h) << "game " << i << " from " << src;
        out.push_back(std::move(*h));
    }
}

// Counted connections of one host, held open: its own games, at most
// roomsPerHost, and past them players of the host paired into games of
// another host, four to a game (their data connections count for no one).
struct held {
    std::vector<hosted> games;    // the host's own
    std::vector<hosted> helpers;  // the games its players are in
    std::vector<paired> players;
};

// Adds count connections to h, connection i from srcs[i % srcs.size()];
// helper hosts the players' games.
void hold(const std::vector<std::string>& srcs, int count, held& h, const std::string& helper) {
    for (int i = 0; i < count; ++i) {
        const std::string& src = srcs[static_cast<std::size_t>(i) % srcs.size()];
        if (h.games.size() < roomsPerHost) {
            openGames(src, 1, h.games);
            continue;
        }
        if (h.players.size() % 4 == 0) openGames(helper, 1, h.helpers);
        auto& g = h.helpers.back();
        auto p = joinGame(g.control, g.code, src, helper, testPort());
        ASSERT_TRUE(p) << "player " << i << " from " << src;
        h.players.push_back(std::move(*p));
    }
}

// A LIST from src: true when it was served, false when the connection was
// closed without a byte; a test failure for anything else.
bool listServed(const std::string& src) {
    app_client l(src, testPort());
    if (!l.ok() || !l.sendLine("VNTREL1 LIST")) return false;
    auto r = l.readToEnd();
    EXPECT_TRUE(r && (r->empty() || r->ends_with("END\n"))) << r.value_or("<no end>");
    return r && !r->empty();
}

TEST(PerHost, AnIPv6HostCountsByItsSlash64) {
    // 25 addresses of fd00::/64 and two of the /64 next to it.
    std::vector<std::string> block, next = {"fd00:0:0:1::1", "fd00:0:0:1::2"};
    for (int i = 1; i <= perHost + 1; ++i) block.push_back(testnet::inBlock("fd00::", i));
    std::vector<std::string> all = block;
    all.insert(all.end(), next.begin(), next.end());
    if (!testnet::addLoopbackV6(all)) GTEST_SKIP() << "cannot add IPv6 addresses to lo here";
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);

    // One connection from each of 24 addresses of the /64 fills its share.
    held h;
    hold(std::vector<std::string>(block.begin(), block.begin() + perHost), perHost, h, "127.0.0.8");
    ASSERT_EQ(h.games.size() + h.players.size(), std::size_t(perHost));
    // The log shows each host's own address, not its block.
    for (int i = 0; i < roomsPerHost; ++i)
        EXPECT_TRUE(relay->waitLog("Game " + show(h.games[i].code) + " opened by " + block[i], 2s)) << block[i];
    for (int i = roomsPerHost; i < 2 * roomsPerHost; ++i)
        EXPECT_TRUE(relay->waitLine(": a player joined from " + block[i] + " (", 2s)) << block[i];

    // A 25th address of the same /64 is refused like a 25th connection.
    app_client extra(block[perHost], testPort());
    ASSERT_TRUE(extra.ok());
    extra.sendLine("VNTREL1 HOST");
    EXPECT_TRUE(extra.closedWithoutByte());
    EXPECT_FALSE(listServed(block[0]));
    // The next /64 and IPv4 hosts have counts of their own.
    EXPECT_TRUE(listServed(next[0]));
    EXPECT_TRUE(listServed(next[1]));
    EXPECT_TRUE(listServed("127.0.0.5"));
    {
        held more;
        hold({next[0]}, perHost, more, "127.0.0.9");
        EXPECT_EQ(more.games.size() + more.players.size(), std::size_t(perHost));
        app_client over(next[1], testPort());
        ASSERT_TRUE(over.ok());
        over.sendLine("VNTREL1 LIST");
        EXPECT_TRUE(over.closedWithoutByte()) << "the next /64 has 24 of its own, no more";
    }

    // Once one game of the block ends, another of its addresses gets in.
    std::string code = h.games.front().code;
    h.games.erase(h.games.begin());
    ASSERT_TRUE(relay->waitLog("Game " + show(code) + " closed"));
    bool admitted = false;
    for (int i = 0; i < 40 && !admitted; ++i) {
        admitted = listServed(block[perHost]);
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
}

TEST(PerHost, TwentyFifthConnectionIsRefused) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    held h;
    hold({"127.0.0.5"}, perHost, h, "127.0.0.6");
    ASSERT_EQ(h.games.size() + h.players.size(), std::size_t(perHost));

    // The 25th is closed without a byte, whatever it sends.
    app_client extra("127.0.0.5", testPort());
    ASSERT_TRUE(extra.ok());
    extra.sendLine("VNTREL1 HOST");
    EXPECT_TRUE(extra.closedWithoutByte());
    EXPECT_FALSE(listServed("127.0.0.5"));
    // Another address is not affected.
    EXPECT_TRUE(listServed("127.0.0.7"));

    // Once one of the 24 has ended, the next one is admitted.
    std::string code = h.games.front().code;
    h.games.erase(h.games.begin());
    ASSERT_TRUE(relay->waitLog("Game " + show(code) + " closed"));
    bool admitted = false;
    for (int i = 0; i < 40 && !admitted; ++i) {
        admitted = listServed("127.0.0.5");
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(relay->countLines("opened by"), std::size_t(roomsPerHost) + h.helpers.size())
        << "the 25th opened nothing";
}

TEST(PerHost, HandedOverDataConnectionsDoNotCount) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    const std::string hostIP = "127.0.0.7";
    auto h = hostGame(hostIP, testPort());
    ASSERT_TRUE(h);
    std::vector<paired> players;
    for (int i = 0; i < 4; ++i) {
        auto p = joinGame(h->control, h->code, addr(8, i), hostIP, testPort());
        ASSERT_TRUE(p);
        players.push_back(std::move(*p));
    }
    // Five sockets from hostIP are open, but only the control connection
    // counts: 23 more connections fit, and the one after them does not.
    held more;
    more.games.push_back(std::move(*h));
    hold({hostIP}, perHost - 1, more, "127.0.0.9");
    EXPECT_FALSE(listServed(hostIP));
    // The pipes still run.
    for (auto& p : players) {
        ASSERT_TRUE(p.joiner.send("abc"));
        EXPECT_EQ(p.data.readBytes(3), "abc");
    }
}

// Eight open games per host: the ninth HOST gets BUSY, once logged, and
// other hosts are not affected; when one of the eight ends, another opens.
TEST(Rooms, EightGamesPerHost) {
    std::vector<std::string> block;
    for (int i = 1; i <= roomsPerHost + 1; ++i) block.push_back(testnet::inBlock("fd00:0:0:2::", i));
    bool v6 = testnet::addLoopbackV6(block);
    struct {
        const char* name;
        std::vector<std::string> srcs;  // the eight games' addresses, in turn
        std::string ninth, shown;      // the ninth game's address, and as the log shows it
    } cases[] = {
        {"one IPv4 address", {"127.0.0.5"}, "127.0.0.5", "127.0.0.x"},
        {"eight addresses of one /64", std::vector<std::string>(block.begin(), block.end() - 1), block.back(),
         "fd00:0:0:2::\xE2\x80\xA6"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ninth.find(':') != std::string::npos && !v6) {
            std::printf("skipped %s: cannot add IPv6 addresses to lo here\n", c.name);
            continue;
        }
        auto relay = relay_process::start();
        ASSERT_TRUE(relay);
        std::vector<hosted> games;
        for (int i = 0; i < roomsPerHost; ++i) openGames(c.srcs[i % c.srcs.size()], 1, games);
        ASSERT_EQ(games.size(), std::size_t(roomsPerHost));
        const std::string refused = "A host at " + c.shown + " already has 8 games open: one more was refused";
        for (int i = 0; i < 3; ++i) {
            app_client ninth(c.ninth, testPort());
            ASSERT_TRUE(ninth.sendLine(i == 0 ? "VNTREL1 HOST PUBLIC" : "VNTREL1 HOST ABC234"));
            EXPECT_EQ(ninth.readToEnd(), "BUSY\n");
        }
        EXPECT_TRUE(relay->waitLog(refused));
        std::size_t before = relay->lineCount();
        EXPECT_TRUE(hostGame("127.0.0.6", testPort())) << "another host opens its own";
        // Its line may come after its reply.
        EXPECT_TRUE(relay->waitLine("opened by", 5s, before));
        EXPECT_TRUE(listServed(c.ninth)) << "the host's other requests are served";
        EXPECT_EQ(relay->countLines("opened by"), std::size_t(roomsPerHost) + 1);
        EXPECT_EQ(relay->countLines(refused), 1u) << "the second and third refusals wait for the summary";

        std::size_t mark = relay->lineCount();
        games.front().control.close();
        ASSERT_TRUE(relay->waitLine(" closed", 5s, mark));
        app_client again(c.ninth, testPort());
        ASSERT_TRUE(again.sendLine("VNTREL1 HOST"));
        auto reply = again.readLine();
        EXPECT_TRUE(reply && reply->starts_with("ROOM ")) << "a game ended: the host may open another; it got "
                                                         << (reply ? *reply : "no line within 5 s");
    }
}

TEST(Rooms, BusyAtTwoThousandGames) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    constexpr int maxRooms = 2000, perAddress = roomsPerHost;
    std::vector<app_client> hosts;
    hosts.reserve(maxRooms);
    // Send every HOST line first and read the ROOM lines afterwards.
    for (int i = 0; i < maxRooms; ++i) {
        app_client c(addr(20, i / perAddress), testPort());
        ASSERT_TRUE(c.ok()) << "connection " << i;
        ASSERT_TRUE(c.sendLine("VNTREL1 HOST PUBLIC"));
        hosts.push_back(std::move(c));
    }
    for (int i = 0; i < maxRooms; ++i) {
        auto line = hosts[i].readLine(10s);
        ASSERT_TRUE(line && line->starts_with("ROOM ")) << "game " << i << ": " << line.value_or("<nothing>");
    }
    app_client more("127.0.0.9", testPort());
    ASSERT_TRUE(more.sendLine("VNTREL1 HOST PUBLIC"));
    EXPECT_EQ(more.readToEnd(), "BUSY\n");
    EXPECT_TRUE(relay->waitCount("opened by", maxRooms));
    EXPECT_EQ(relay->countLines("opened by"), std::size_t(maxRooms)) << "BUSY must not open a game";

    // The list shows its first 200 of them.
    app_client l("127.0.0.10", testPort());
    ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
    auto reply = l.readToEnd(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::count(reply->begin(), reply->end(), '\n'), 201);

    // One game ends; then there is room for one more.
    std::size_t mark = relay->lineCount();
    hosts.back().close();
    ASSERT_TRUE(relay->waitLine(" closed", 5s, mark));
    auto again = hostGame("127.0.0.9", testPort());
    EXPECT_TRUE(again);
}
}  // namespace
}  // namespace it
