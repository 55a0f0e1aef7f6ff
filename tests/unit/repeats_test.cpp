// Repeatable log lines: a host's first lines of a kind in full, the rest
// summed once its minute is over, a bounded table of hosts; and the
// per-minute counts of the relay's request limits.
#include "common/repeats.hpp"
#include "relay/limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;
using logs::repeats;

const logs::repeatKind codes{"JOINs for unknown codes", "JOIN for an unknown code", 1, 3};

TEST(Repeats, SummaryWording) {
    EXPECT_EQ(logs::repeatSummary(codes, 4280, "203.0.113.x"),
              "... and 4,280 more JOINs for unknown codes from 203.0.113.x in the last minute");
    EXPECT_EQ(logs::repeatSummary(codes, 1, "203.0.113.x"),
              "... and 1 more JOIN for an unknown code from 203.0.113.x in the last minute");
    EXPECT_EQ(logs::repeatSummary(codes, 1234567, "other addresses"),
              "... and 1,234,567 more JOINs for unknown codes from other addresses in the last minute");
}

// One host floods for three minutes, then stops.
TEST(Repeats, OneLineThenOneSummaryAMinute) {
    repeats r(codes);
    auto t0 = logs::steady::now();
    const std::string host = "203.0.113.45";
    EXPECT_TRUE(r.note(host, t0));
    for (int i = 1; i < 4281; ++i) EXPECT_FALSE(r.note(host, t0 + 10ms * i));
    EXPECT_TRUE(r.due(t0 + 59s).empty()) << "the minute is not over";
    // The summary comes without a further event, when the minute is over.
    std::vector<std::string> want = {"... and 4,280 more JOINs for unknown codes from 203.0.113.x in the last minute"};
    EXPECT_EQ(r.due(t0 + 60s), want);
    EXPECT_TRUE(r.due(t0 + 61s).empty()) << "said once";
    // Still flooding: the next minute is summed, nothing logged in full.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(r.note(host, t0 + 70s + 1s * i));
    want = {"... and 7 more JOINs for unknown codes from 203.0.113.x in the last minute"};
    EXPECT_EQ(r.due(t0 + 120s), want);
    // A quiet minute: nothing to say, and the host is forgotten.
    EXPECT_TRUE(r.due(t0 + 180s).empty());
    EXPECT_TRUE(r.note(host, t0 + 181s)) << "after a quiet minute a line is logged in full again";
}

TEST(Repeats, EachHostByItself) {
    repeats r({"games opened", "game opened", 4, 8});
    auto t0 = logs::steady::now();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.note("198.51.100.7", t0)) << i;
    EXPECT_FALSE(r.note("198.51.100.7", t0));
    EXPECT_TRUE(r.note("198.51.100.8", t0)) << "another host has lines of its own";
    EXPECT_TRUE(r.note("2001:db8:1:2::/64", t0));
    for (int i = 0; i < 5; ++i) r.note("2001:db8:1:2::/64", t0 + 1s);
    auto lines = r.due(t0 + 60s);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = {
        "... and 1 more game opened from 198.51.100.x in the last minute",
        "... and 2 more games opened from 2001:db8:1:2\xE2\x80\xA6 in the last minute",
    };
    EXPECT_EQ(lines, want);
}

// Past the table's hosts, further hosts are neither logged nor kept one by
// one: their events are summed together.
TEST(Repeats, HostsBeyondTheTableAreSummedTogether) {
    repeats r(codes);
    auto t0 = logs::steady::now();
    int full = 0;
    for (int h = 0; h < 1000; ++h) {
        std::string host = "10.0." + std::to_string(h / 250) + "." + std::to_string(h % 250);
        for (int i = 0; i < 3; ++i) full += r.note(host, t0);
    }
    EXPECT_EQ(full, 3) << "one line for each of the three hosts in the table";
    auto lines = r.due(t0 + 60s);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "... and 2,991 more JOINs for unknown codes from other addresses in the last minute");
    // Once the minute is over the table has room again.
    EXPECT_TRUE(r.due(t0 + 120s).empty());
    EXPECT_TRUE(r.note("10.9.9.9", t0 + 121s));
}

// Events that many hosts cause in the normal course: past the table's
// hosts they are logged in full, and a host in the table is still summed.
TEST(Repeats, EventsOfHostsBeyondTheTableAreLoggedInFull) {
    repeats r({"games opened", "game opened", 2, 2, false});
    auto t0 = logs::steady::now();
    EXPECT_TRUE(r.note("10.0.0.1", t0));
    EXPECT_TRUE(r.note("10.0.0.2", t0));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(r.note("10.0.1." + std::to_string(i), t0)) << "beyond the table: in full";
    EXPECT_TRUE(r.note("10.0.0.1", t0));
    EXPECT_FALSE(r.note("10.0.0.1", t0)) << "a host in the table is held to its lines";
    std::vector<std::string> want = {"... and 1 more game opened from 10.0.0.x in the last minute"};
    EXPECT_EQ(r.due(t0 + 60s), want);
}

TEST(MinuteCounts, PerHostPerMinute) {
    relay::minuteCounts c;
    EXPECT_EQ(c.count("a", 100), 0);
    for (int i = 1; i <= 31; ++i) EXPECT_EQ(c.add("a", 100), i);
    EXPECT_EQ(c.count("a", 100), 31);
    EXPECT_EQ(c.count("b", 100), 0) << "another host counts alone";
    EXPECT_EQ(c.count("a", 101), 0) << "a new minute starts afresh";
    EXPECT_EQ(c.add("a", 101), 1);
}

TEST(MinuteCounts, OldMinutesGoOnceTheTableIsLarge) {
    relay::minuteCounts c;
    for (int h = 0; h < 5000; ++h) c.add("old" + std::to_string(h), 100);
    EXPECT_EQ(c.add("x", 101), 1);
    EXPECT_EQ(c.count("x", 101), 1) << "the current minute's entries stay";
    EXPECT_EQ(c.count("old1", 100), 0) << "pruned";
}

TEST(MinuteCounts, HostsBeyondTheTableShareOneCount) {
    relay::minuteCounts c;
    const auto n = relay::minuteCounts::maxHosts;
    for (std::size_t h = 0; h < n; ++h) ASSERT_EQ(c.add("h" + std::to_string(h), 100), 1);
    EXPECT_EQ(c.add("h1", 100), 2) << "a host in the table counts alone";
    for (int i = 1; i <= 31; ++i) EXPECT_EQ(c.add("new" + std::to_string(i), 100), i);
    EXPECT_EQ(c.count("another", 100), 31) << "every host beyond the table meets the limit together";
    relay::minuteCounts copy;
    copy.restore(c.entries());
    EXPECT_EQ(copy.count("another", 100), 31) << "the shared count goes with the table";
    EXPECT_EQ(copy.count("h1", 100), 2);
    EXPECT_EQ(c.add("late", 101), 1) << "the next minute prunes the table and starts afresh";
    EXPECT_EQ(c.count("h1", 101), 0);
}
}  // namespace
