// The public game list: its lines, its order and length, and the limit of
// 30 requests per address (per /64 for IPv6) and minute.
#include "../loopback_v6.hpp"
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace it {
namespace {
std::optional<std::string> listFrom(const std::string& src) {
    app_client l(src, testPort());
    if (!l.ok() || !l.sendLine("VNTREL1 LIST")) return std::nullopt;
    return l.readToEnd();
}

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0, lf;
    while ((lf = s.find('\n', start)) != std::string::npos) {
        out.push_back(s.substr(start, lf - start));
        start = lf + 1;
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

long long unixMinute() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() / 60;
}

class List : public ::testing::Test {
protected:
    void SetUp() override {
        relay = relay_process::start();
        ASSERT_TRUE(relay);
    }
    std::unique_ptr<relay_process> relay;
};

TEST_F(List, EmptyListIsEnd) {
    // An unlisted game does not count.
    auto h = hostGame("127.0.0.2", testPort());
    ASSERT_TRUE(h);
    EXPECT_EQ(listFrom("127.0.0.3"), "END\n");
}

TEST_F(List, DefaultsOfARoomWithoutInfo) {
    auto h = hostGame("127.0.0.2", testPort(), "PUBLIC");
    ASSERT_TRUE(h);
    EXPECT_EQ(listFrom("127.0.0.3"), "GAME " + h->code + "|Co-op game||1|4|0|||\nEND\n");
    // A playing joiner raises the default player count; the host counts too.
    auto p = joinGame(h->control, h->code, "127.0.0.4", "127.0.0.2", testPort());
    ASSERT_TRUE(p);
    ASSERT_TRUE(relay->waitLine("a player joined"));
    EXPECT_EQ(listFrom("127.0.0.3"), "GAME " + h->code + "|Co-op game||2|4|0|||\nEND\n");
}

TEST_F(List, InfoFields) {
    struct row {
        std::string info;  // the INFO line's payload
        std::string fields;  // what follows the code in the GAME line
    };
    const row rows[] = {
        {"name=Foo\tname=Bar", "|Foo||1|4|0|||"},
        {"name=a=b\thost=Ann", "|a=b|Ann|1|4|0|||"},
        {" name =x", "|x||1|4|0|||"},
        {"Name=x\t=y", "|Co-op game||1|4|0|||"},
        {"name=a|b\tmode=co\x01op", "|ab||1|4|0|coop||"},
        {"players=abc\tmax=+5\tproto=007", "|Co-op game||1|5|7|||"},
        {"players=-3", "|Co-op game||-3|4|0|||"},
        {"dedicated=yes\tlocked=11\tauth=Online", "|Co-op game||1|4|0|||"},
        {"dedicated=1\tlocked=1\tauth=online", "|Co-op game||1|4|0||DLO|"},
        {"locked=1\tauth=online", "|Co-op game||1|4|0||LO|"},
        {"name=" + std::string(50, 'n'), "|" + std::string(40, 'n') + "||1|4|0|||"},
        {"name=" + std::string(45, ' ') + "z", "|Co-op game||1|4|0|||"},
    };
    std::vector<hosted> games;
    int n = 0;
    for (const auto& r : rows) {
        auto h = hostGame(addr(30, n++), testPort(), "PUBLIC");
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->control.sendLine("INFO " + r.info));
        games.push_back(std::move(*h));
    }
    // INFO lines are read by each game's own task: ask until all have come.
    std::vector<std::string> want;
    for (std::size_t i = 0; i < games.size(); ++i) want.push_back("GAME " + games[i].code + rows[i].fields);
    want.push_back("END");
    std::vector<std::string> got;
    for (int i = 0; i < 20 && got != want; ++i) {
        got = splitLines(listFrom("127.0.0.3").value_or(""));
        if (got != want) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "INFO " << (i < games.size() ? rows[i].info : "");
}

TEST_F(List, LaterInfoReplacesEarlier) {
    auto h = hostGame("127.0.0.2", testPort(), "PUBLIC");
    ASSERT_TRUE(h);
    const std::pair<std::string, std::string> steps[] = {
        {"INFO name=One\tmax=8", "|One||1|8|0|||"},
        {"INFO mode=pvp", "|Co-op game||1|4|0|pvp||"},
        {"INFO", "|Co-op game||1|4|0|pvp||"},       // no payload: ignored
        {"info name=x", "|Co-op game||1|4|0|pvp||"},  // lower case: ignored
        {"INFO ", "|Co-op game||1|4|0|||"},          // empties the table
    };
    for (const auto& [line, fields] : steps) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(h->control.sendLine(line));
        // A marker INFO cannot tell ignored lines apart, so give the
        // relay a moment and then ask until the list settles.
        std::string want = "GAME " + h->code + fields + "\nEND\n", got;
        for (int i = 0; i < 5 && got != want; ++i) {
            std::this_thread::sleep_for(100ms);
            got = listFrom("127.0.0.3").value_or("");
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(List, TwoHundredOldestOfTwoHundredFifty) {
    std::vector<hosted> games;
    for (int i = 0; i < 250; ++i) {
        // Every tenth game is unlisted and never shows.
        bool listed = i % 10 != 3;
        auto h = hostGame(addr(31, i / 8), testPort(), listed ? "PUBLIC" : "");  // 8 games a host at most
        ASSERT_TRUE(h);
        games.push_back(std::move(*h));
    }
    // 25 more listed games, so that 250 are listed.
    for (int i = 0; i < 25; ++i) {
        auto h = hostGame(addr(32, i / 8), testPort(), "PUBLIC");
        ASSERT_TRUE(h);
        games.push_back(std::move(*h));
    }
    std::vector<std::string> want;
    for (std::size_t i = 0; i < games.size() && want.size() < 200; ++i)
        if (i >= 250 || i % 10 != 3) want.push_back(games[i].code);
    auto reply = listFrom("127.0.0.3");
    ASSERT_TRUE(reply);
    auto lines = splitLines(*reply);
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.back(), "END");
    for (std::size_t i = 0; i < 200; ++i) {
        EXPECT_EQ(lines[i].substr(0, 5 + 6), "GAME " + want[i]) << "line " << i;
    }
}

TEST_F(List, ThirtyPerAddressAndMinute) {
    // The count starts again with each calendar minute: a run that crosses
    // one is repeated once, from fresh addresses.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string a = addr(33, attempt * 3), b = addr(33, attempt * 3 + 1), c = addr(33, attempt * 3 + 2);
        long long minute = unixMinute();
        int servedA = 0, servedB = 0;
        for (int i = 0; i < 30; ++i) {
            servedA += listFrom(a) == "END\n";
            servedB += listFrom(b) == "END\n";
        }
        auto lastA = listFrom(a), lastB = listFrom(b), againA = listFrom(a), other = listFrom(c);
        if (unixMinute() != minute && attempt == 0) continue;
        EXPECT_EQ(servedA, 30);
        EXPECT_EQ(servedB, 30);
        EXPECT_EQ(lastA, "BUSY\n");
        EXPECT_EQ(lastB, "BUSY\n");
        EXPECT_EQ(againA, "BUSY\n") << "a refused request still counts";
        EXPECT_EQ(other, "END\n") << "other addresses have their own count";
        return;
    }
}

TEST_F(List, ThirtyPerIPv6Slash64AndMinute) {
    // Two blocks of six addresses each for each of two attempts: a run that
    // crosses a minute is repeated once, from fresh blocks.
    std::vector<std::string> addrs;
    auto block = [](int attempt, int b) { return "fd00:0:" + std::to_string(attempt) + ":" + std::to_string(b) + "::"; };
    for (int attempt = 0; attempt < 2; ++attempt)
        for (int b = 0; b < 2; ++b)
            for (int i = 1; i <= 6; ++i) addrs.push_back(testnet::inBlock(block(attempt, b), i));
    if (!testnet::addLoopbackV6(addrs)) GTEST_SKIP() << "cannot add IPv6 addresses to lo here";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto in = [&](int b, int i) { return testnet::inBlock(block(attempt, b), i); };
        long long minute = unixMinute();
        int served = 0;
        // 30 from five addresses of one /64, six each.
        for (int i = 0; i < 30; ++i) served += listFrom(in(0, i % 5 + 1)) == "END\n";
        auto sixth = listFrom(in(0, 6)), first = listFrom(in(0, 1)), other = listFrom(in(1, 1));
        if (unixMinute() != minute && attempt == 0) continue;
        EXPECT_EQ(served, 30);
        EXPECT_EQ(sixth, "BUSY\n") << "an unused address of the same /64 shares its count";
        EXPECT_EQ(first, "BUSY\n");
        EXPECT_EQ(other, "END\n") << "the next /64 has its own count";
        return;
    }
}
}  // namespace
}  // namespace it
