// Fixed limits of the relay: 24 running connections per address (per /64
// for IPv6) and 2000 open games.
#include "../loopback_v6.hpp"
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace it {
namespace {
constexpr int perHost = 24;

// Opens count games from src, each waited for until its ROOM line.
void openGames(const std::string& src, int count, std::vector<hosted>& out) {
    for (int i = 0; i < count; ++i) {
        auto h = hostGame(src, testPort());
        ASSERT_TRUE(h) << "game " << i << " from " << src;
        out.push_back(std::move(*h));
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

    // One game from each of 24 addresses of the /64 fills its share.
    std::vector<hosted> games;
    for (int i = 0; i < perHost; ++i) openGames(block[i], 1, games);
    ASSERT_EQ(games.size(), std::size_t(perHost));
    // The log shows each host's own address, not its block.
    for (int i = 0; i < perHost; ++i)
        EXPECT_TRUE(relay->waitLog("Game " + show(games[i].code) + " opened by " + block[i], 2s)) << block[i];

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
        std::vector<hosted> more;
        openGames(next[0], perHost, more);
        EXPECT_EQ(more.size(), std::size_t(perHost));
        app_client over(next[1], testPort());
        ASSERT_TRUE(over.ok());
        over.sendLine("VNTREL1 LIST");
        EXPECT_TRUE(over.closedWithoutByte()) << "the next /64 has 24 of its own, no more";
    }

    // Once one game of the block ends, another of its addresses gets in.
    std::string code = games.front().code;
    games.erase(games.begin());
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
    std::vector<hosted> games;
    openGames("127.0.0.5", perHost, games);
    ASSERT_EQ(games.size(), std::size_t(perHost));

    // The 25th is closed without a byte, whatever it sends.
    app_client extra("127.0.0.5", testPort());
    ASSERT_TRUE(extra.ok());
    extra.sendLine("VNTREL1 HOST");
    EXPECT_TRUE(extra.closedWithoutByte());
    EXPECT_FALSE(listServed("127.0.0.5"));
    // Another address is not affected.
    EXPECT_TRUE(listServed("127.0.0.6"));

    // Once one of the 24 has ended, the next one is admitted.
    std::string code = games.front().code;
    games.erase(games.begin());
    ASSERT_TRUE(relay->waitLog("Game " + show(code) + " closed"));
    bool admitted = false;
    for (int i = 0; i < 40 && !admitted; ++i) {
        admitted = listServed("127.0.0.5");
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(relay->countLines("opened by"), std::size_t(perHost));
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
    // counts: 23 more games fit, and the one after them does not.
    std::vector<hosted> games;
    openGames(hostIP, perHost - 1, games);
    EXPECT_FALSE(listServed(hostIP));
    // The pipes still run.
    for (auto& p : players) {
        ASSERT_TRUE(p.joiner.send("abc"));
        EXPECT_EQ(p.data.readBytes(3), "abc");
    }
}

TEST(Rooms, BusyAtTwoThousandGames) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    constexpr int maxRooms = 2000, perAddress = 20;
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
