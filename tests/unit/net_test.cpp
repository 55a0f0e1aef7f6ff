// hostOf: the peer's host text as the per-host count and the log use it.
#include "common/net.hpp"

#include <gtest/gtest.h>

namespace {
TEST(HostOf, PlainAddressWithoutPort) {
    struct {
        const char* addr;
        const char* want;
    } cases[] = {
        {"203.0.113.45", "203.0.113.45"},
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::ffff:203.0.113.45", "203.0.113.45"},  // IPv4 peer on the dual-stack listener
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "::"},
        {"fe80::1", "fe80::1"},
        {"2001:db8::5", "2001:db8::5"},
        {"2001:db8:85a3::8a2e:370:7334", "2001:db8:85a3::8a2e:370:7334"},
    };
    for (auto& c : cases) {
        io::tcp::endpoint ep(boost::asio::ip::make_address(c.addr), 47620);
        EXPECT_EQ(net::hostOf(ep), c.want) << c.addr;
    }
}
}  // namespace
