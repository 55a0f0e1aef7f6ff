// splitHostPort: the port half (the host half is checked through hostOf2).
#include "common/hostport.hpp"

#include <gtest/gtest.h>

namespace {
// Runs splitHostPort over a table in which brackets are removed from the host, an empty port still
// counts as a split, and text without a separate port gives no result.
TEST(SplitHostPort, Ports) {
    struct {
        const char* in;
        bool splits;
        const char* host;
        const char* port;
    } cases[] = {
        {"8.8.8.8:53", true, "8.8.8.8", "53"},
        {"[fe80::1]:5000", true, "fe80::1", "5000"},
        {"router.lan:", true, "router.lan", ""},
        {"router.lan", false, "", ""},
        {"fe80::1", false, "", ""},
        {"[fe80::1]", false, "", ""},
    };
    for (auto& c : cases) {
        auto got = net::splitHostPort(c.in);
        ASSERT_EQ(got.has_value(), c.splits) << c.in;
        // An expected refusal ends here, since got holds nothing to read.
        if (!got) continue;
        EXPECT_EQ(got->host, c.host) << c.in;
        EXPECT_EQ(got->port, c.port) << c.in;
    }
}
}  // namespace
