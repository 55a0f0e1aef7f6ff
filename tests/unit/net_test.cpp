// hostOf: the peer's host text as the log uses it; limitKey: the key the
// per-host limits count it by.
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

TEST(LimitKey, IPv4ByAddressIPv6ByItsSlash64) {
    struct {
        const char* host;
        const char* want;
    } cases[] = {
        {"203.0.113.45", "203.0.113.45"},
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:203.0.113.45", "203.0.113.45"},  // as it may come from a dual-stack socket
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},  // spelled out in full
        {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8::", "2001:db8::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"fe80::1%2", "fe80::/64"},
        {"", ""},
        {"not an address", "not an address"},
        {"2001:db8::/64", "2001:db8::/64"},  // already a key: no address, so itself
    };
    for (auto& c : cases) EXPECT_EQ(net::limitKey(c.host), c.want) << c.host;
}

TEST(LimitKey, OneKeyPerSlash64) {
    // Addresses of one /64 share a key; the neighbouring /64s do not.
    std::string one = net::limitKey("2001:db8:aa:bb::1");
    for (const char* same : {"2001:db8:aa:bb::2", "2001:db8:aa:bb:1::", "2001:db8:aa:bb:8000::1"})
        EXPECT_EQ(net::limitKey(same), one) << same;
    for (const char* other : {"2001:db8:aa:ba::1", "2001:db8:aa:bc::1", "2001:db8:aa:1bb::1", "2001:db9:aa:bb::1"})
        EXPECT_NE(net::limitKey(other), one) << other;
    // The key of an IPv4 host never equals that of an IPv6 /64.
    EXPECT_NE(net::limitKey("0.0.0.1"), net::limitKey("::1"));
}

TEST(HostSlot, GivesBackItsKeyOnce) {
    static std::vector<std::string> released;
    released.clear();
    {
        net::hostSlot a("2001:db8::7", "2001:db8::/64", [](const std::string& k) { released.push_back(k); });
        EXPECT_EQ(a.host(), "2001:db8::7");
        net::hostSlot b(std::move(a));
        EXPECT_TRUE(released.empty());
        b.reset();
        b.reset();
    }
    EXPECT_EQ(released, std::vector<std::string>{"2001:db8::/64"});
}
}  // namespace
