// The reachability record, the address test and what the checks conclude.
#include "reach/reach.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

using namespace reach;

namespace {
// Checks how raw addresses are classed, what judge concludes from the router's and STUN's answers,
// the wording of the status messages, and the holder of the current network state. The helpers
// turn address text into the byte vectors that privateIP takes. The long expected texts stand once
// as constants, and the judge table compares whole messages with them, adding or cutting the
// trailing address where a row needs it. The last test also changes the process-wide netStatus and
// leaves it changed, so a test added after it can't count on the initial state there.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    auto a = boost::asio::ip::make_address(text);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}
std::vector<std::uint8_t> mapped(const std::string& v4) {
    auto b = boost::asio::ip::make_address_v4(v4).to_bytes();
    std::vector<std::uint8_t> m(10, 0);
    m.push_back(0xFF);
    m.push_back(0xFF);
    m.insert(m.end(), b.begin(), b.end());
    return m;
}

const std::string cgnatText =
    "Your internet provider shares one address between many homes (carrier NAT), so phones outside can't reach this "
    "computer. Phones on your own Wi-Fi still can. Ask your provider for a public IPv4 address, or run the relay on a "
    "small cloud server instead";
const std::string mappedText = "Your router opened port 47620 for the relay. Friends anywhere can connect";
// The text ends in this computer's address, so it fits only rows whose lan is 192.168.1.20. The
// row without a lan address cuts that ending off, space and brackets included.
const std::string refusedText =
    "Your router didn't let the relay open port 47620 by itself, so friends outside your home can't connect yet. To "
    "let them in, open your router's settings page and add a port forwarding rule there: TCP port 47620 to this "
    "computer (192.168.1.20)";
const std::string noRouterText =
    "Couldn't ask your router to open port 47620 by itself (it needs UPnP, which is off or not offered), so friends "
    "outside your home can't connect yet. To let them in, switch UPnP on in your router's settings page and press "
    "Check again, or add a port forwarding rule there: TCP port 47620 to this computer";
}  // namespace

TEST(PrivateIP, Table) {
    struct {
        std::string ip;
        bool want;
    } cases[] = {
        {"10.0.0.7", true},        {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},
        {"172.15.255.255", false}, {"192.168.1.1", true},      {"192.169.0.1", false},    {"127.0.0.1", true},
        {"169.254.3.4", true},     {"0.0.0.0", true},          {"0.0.0.1", false},        {"100.64.0.0", true},
        {"100.127.255.255", true}, {"100.63.255.255", false},  {"100.128.0.0", false},    {"203.0.113.5", false},
        {"8.8.8.8", false},        {"2001:db8::1", true},      {"::1", true},             {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(privateIP(bytesOf(c.ip)), c.want) << c.ip;
    EXPECT_FALSE(privateIP(mapped("100.128.0.2")));
    EXPECT_TRUE(privateIP(mapped("100.64.1.2")));
    EXPECT_TRUE(privateIP({})) << "no address";
    // Its first four bytes would be a public address, so true can only come from checking the
    // length before the octets are read.
    std::vector<std::uint8_t> five = {8, 8, 8, 8, 8};
    EXPECT_TRUE(privateIP(five)) << "neither 4 nor 16 bytes";
}

TEST(Judge, DesktopTable) {
    struct {
        const char* what;
        bool found, mapped;
        std::string lan, routerIP, stunIP;
        std::string publicIP, status;
        bool cgnat;
    } cases[] = {
        {"private router address, STUN differs", true, false, "192.168.1.20", "10.0.0.7", "203.0.113.5", "203.0.113.5",
         cgnatText, true},
        {"unspecified router address counts as carrier NAT", true, true, "192.168.1.20", "0.0.0.0", "203.0.113.5",
         "203.0.113.5", cgnatText, true},
        {"shared address equal to STUN's", true, true, "192.168.1.20", "100.64.1.2", "100.64.1.2", "100.64.1.2",
         mappedText, false},
        {"private router address, no STUN", true, false, "192.168.1.20", "10.0.0.7", "", "", refusedText, false},
        {"public router address wins over STUN", true, true, "192.168.1.20", "198.51.100.7", "203.0.113.5",
         "198.51.100.7", mappedText, false},
        {"mapped and carrier NAT: carrier NAT wins", true, true, "192.168.1.20", "100.64.0.2", "100.128.0.9",
         "100.128.0.9", cgnatText, true},
        {"router address with a zone is dropped", true, false, "192.168.1.20", "fe80::1%eth0", "203.0.113.5",
         "203.0.113.5", refusedText, false},
        {"IPv6 router address is never shown", true, false, "192.168.1.20", "2001:db8::1", "2001:db8::1",
         "2001:db8::1", refusedText, false},
        {"IPv6 router address and another STUN address", true, false, "192.168.1.20", "2001:db8::1", "203.0.113.5",
         "203.0.113.5", cgnatText, true},
        {"garbage router address", true, false, "192.168.1.20", "<b>hi</b>", "203.0.113.5", "203.0.113.5", refusedText,
         false},
        {"leading zeros do not parse", true, false, "192.168.1.20", "010.0.0.7", "203.0.113.5", "203.0.113.5",
         refusedText, false},
        // Without an address for this computer the rule ends at "this
        // computer": no empty brackets.
        {"no router, no internet", false, false, "", "", "", "", noRouterText, false},
        {"no router, on a home network", false, false, "192.168.1.20", "", "", "", noRouterText + " (192.168.1.20)",
         false},
        {"router refuses, no address for this computer", true, false, "", "", "", "",
         refusedText.substr(0, refusedText.size() - std::string(" (192.168.1.20)").size()), false},
    };
    for (const auto& c : cases) {
        // The port is fixed at 47620 because the expected texts spell it out; changing one means
        // changing the other.
        auto v = judge(c.found, c.mapped, c.lan, c.routerIP, c.stunIP, 47620);
        EXPECT_EQ(v.publicIP, c.publicIP) << c.what;
        EXPECT_EQ(v.status, c.status) << c.what;
        EXPECT_EQ(v.cgnat, c.cgnat) << c.what;
    }
}

TEST(Judge, ServerMessage) {
    const std::string text =
        "Server mode. Phones connect to port 47620: make sure the cloud firewall allows TCP 47620 (relay) and 47621 "
        "(this panel)";
    EXPECT_EQ(serverMessage("203.0.113.5", 47620, 47621), text);
    EXPECT_EQ(serverMessage("", 47620, 47621),
              "Couldn't find this server's public address (outgoing UDP blocked?). " + text);
}

TEST(Judge, StoppedMessage) {
    EXPECT_EQ(stoppedMessage(false, 47620), "Relay stopped");
    EXPECT_EQ(stoppedMessage(true, 47630), "Relay stopped, and the router's forwarding of port 47630 was removed");
}

TEST(NetBox, InitialValueAndSkippedChange) {
    netBox box;
    auto s = box.get();
    EXPECT_EQ(s.status, "Checking your router...");
    EXPECT_TRUE(s.checking);
    EXPECT_FALSE(s.forwarded || s.cgnat);
    EXPECT_TRUE(s.publicIP.empty() && s.lanIP.empty());
    EXPECT_FALSE(box.gateway());

    auto gw = std::make_shared<const gateway>(gateway{"http://192.168.1.1:5000/ctl", "urn:x", "192.168.1.20"});
    // The change is a function run on the state, so several fields can be set in one call and
    // those it doesn't touch keep their values.
    box.set([&](netState& st) {
        st.gw = gw;
        st.publicIP = "203.0.113.5";
    });
    // This compares pointers, not contents: the box must hand back the same shared gateway it was
    // given.
    EXPECT_EQ(box.gateway(), gw);
    EXPECT_EQ(box.get().publicIP, "203.0.113.5");

    skipRouterCheck();  // acts on the one netStatus
    auto g = netStatus.get();
    EXPECT_EQ(g.status, "Router check skipped (--no-upnp)");
    // A new state starts with checking true, so skipping has to clear the flag as well as set the
    // text, or the check would seem to be still under way.
    EXPECT_FALSE(g.checking);
    EXPECT_FALSE(g.forwarded);
}
