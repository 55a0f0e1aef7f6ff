// The ring of per-second samples behind the page's chart: bytes a second
// from the running total, the oldest first, 15 minutes at most.
#include "panel/history.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace {
TEST(History, SecondsFromTheTotalsOldestFirst) {
    panel::history h;
    EXPECT_EQ(h.json(), "{\"bytes\":[],\"players\":[],\"step\":1}\n");
    h.add(0, 1000);  // the base: no second has passed yet
    EXPECT_EQ(h.json(), "{\"bytes\":[],\"players\":[],\"step\":1}\n");
    h.add(2, 1500);
    h.add(3, 1500);
    h.add(1, 4000000000);
    EXPECT_EQ(h.json(), "{\"bytes\":[500,0,3999998500],\"players\":[2,3,1],\"step\":1}\n");
}

TEST(History, KeepsTheLastFifteenMinutes) {
    panel::history h;
    h.add(0, 0);
    const std::size_t n = panel::historySeconds + 123;
    for (std::size_t i = 1; i <= n; ++i) h.add(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i * (i + 1) / 2));
    auto v = boost::json::parse(h.json()).as_object();
    auto& players = v["players"].as_array();
    auto& bytes = v["bytes"].as_array();
    ASSERT_EQ(players.size(), panel::historySeconds);
    ASSERT_EQ(bytes.size(), panel::historySeconds);
    for (std::size_t k = 0; k < panel::historySeconds; ++k) {
        auto second = static_cast<std::int64_t>(n - panel::historySeconds + 1 + k);
        EXPECT_EQ(players[k].as_int64(), second) << k;
        EXPECT_EQ(bytes[k].as_int64(), second) << k;  // the total grew by i in second i
    }
}
}  // namespace
