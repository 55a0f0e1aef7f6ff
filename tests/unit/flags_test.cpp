// Command-line flags: each argument tested against the rules in order.
#include "app/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {
// Handed to parseFlags as the fallback, so any row that still shows this text proves the arguments
// left the password file alone. The tests only compare it and never open it.
const std::string defaultPw = "/var/lib/vantorel-relay/panel-password";

TEST(PortArg, DecimalIntegerInRange) {
    // A refusal and a plain 0 both come back as 0, so a caller needs only one test for "no port".
    // The top is 65534, not 65535, because the panel takes the number after the relay's: 65534
    // gives a panel on 65535, and one more would not be a port.
    struct {
        std::string_view in;
        int want;
    } cases[] = {
        {"1", 1},
        {"47630", 47630},
        {"65534", 65534},
        {"+5", 5},
        {"007", 7},
        {"+0047630", 47630},
        {"000000000000000000000001", 1},
        // Out of range or not a decimal integer: 0.
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"65535", 0},
        {"65536", 0},
        {"70000", 0},
        {"99999999999999999999999", 0},
        {"-1", 0},
        {"-47630", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"++1", 0},
        {"+-1", 0},
        {"12a", 0},
        {" 12", 0},
        {"12 ", 0},
        {"1.5", 0},
        {"0x10", 0},
        {"1e3", 0},
        {"\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
    };
    for (auto& c : cases) EXPECT_EQ(app::portArg(c.in), c.want) << c.in;
}

// The views in args do not own their characters and the vector dies on return; the literals the
// tests pass live for the whole run. An empty brace list, as in parse({}), makes a vector with no
// arguments.
app::flags parse(std::vector<std::string_view> args) { return app::parseFlags(args, defaultPw); }

TEST(ParseFlags, DefaultsWithoutArguments) {
    auto f = parse({});
    EXPECT_EQ(f.relayPort, 47620);
    EXPECT_EQ(f.panelPort, 47621);
    EXPECT_FALSE(f.serverMode);
    EXPECT_EQ(f.passwordFile, defaultPw);
    EXPECT_TRUE(f.routerCheck);
    EXPECT_TRUE(f.openBrowser);
}

TEST(ParseFlags, Rules) {
    // The defaults repeat what no arguments give, so a row names only what its arguments change,
    // and {} means they were all ignored. Designated initializers must follow the order of
    // declaration here, so moving a member means reordering the rows.
    struct want {
        int relay = 47620, panel = 47621;
        bool server = false;
        std::string pw = defaultPw;
        bool router = true, browser = true;
    };
    // Server mode turns off both the router check and the browser, wherever it stands among the
    // arguments. The panel port follows the relay port by one: "47630" gives 47630 and 47631.
    struct {
        std::vector<std::string_view> args;
        want w;
    } cases[] = {
        {{"--server"}, {.server = true, .router = false, .browser = false}},
        {{"--server", "--no-upnp"}, {.server = true, .router = false, .browser = false}},
        {{"--no-upnp", "--server"}, {.server = true, .router = false, .browser = false}},
        {{"--no-browser"}, {.browser = false}},
        {{"--no-upnp"}, {.router = false}},
        {{"--no-browser", "--no-upnp"}, {.router = false, .browser = false}},
        {{"--password-file=/tmp/pw"}, {.pw = "/tmp/pw"}},
        {{"--password-file="}, {.pw = ""}},
        {{"--password-file=a=b c"}, {.pw = "a=b c"}},
        {{"--password-file=/a", "--password-file=/b"}, {.pw = "/b"}},
        {{"--password-file=--server"}, {.pw = "--server"}},  // the rest is taken literally
        {{"47630"}, {.relay = 47630, .panel = 47631}},
        {{"65534"}, {.relay = 65534, .panel = 65535}},
        {{"1"}, {.relay = 1, .panel = 2}},
        {{"+47630"}, {.relay = 47630, .panel = 47631}},
        {{"047630"}, {.relay = 47630, .panel = 47631}},
        {{"47630", "47640"}, {.relay = 47640, .panel = 47641}},  // last valid number wins
        {{"47630", "0"}, {.relay = 47630, .panel = 47631}},  // an invalid one changes nothing
        {{"0"}, {}},
        {{"65535"}, {}},
        {{"-5"}, {}},
        {{"100000"}, {}},
        {{"port"}, {}},
        // Exact and case-sensitive; anything else is ignored.
        {{"--SERVER"}, {}},
        {{"-server"}, {}},
        {{"--server=1"}, {}},
        {{"--no-browser "}, {}},
        {{"--password-file"}, {}},
        {{"--Password-file=/x"}, {}},
        {{"install"}, {}},  // a subcommand word after the first argument is just ignored
        {{"--no-upnp", "install"}, {.router = false}},
        {{""}, {}},
        {{"--server", "47630", "--password-file=/p", "--no-browser"},
         {.relay = 47630, .panel = 47631, .server = true, .pw = "/p", .router = false, .browser = false}},
    };
    for (auto& c : cases) {
        // Brackets make an empty argument or a trailing space visible in a failure: [] and
        // [--no-browser ].
        std::string label;
        for (auto a : c.args) label.append("[").append(a).append("]");
        auto f = parse(c.args);
        EXPECT_EQ(f.relayPort, c.w.relay) << label;
        EXPECT_EQ(f.panelPort, c.w.panel) << label;
        EXPECT_EQ(f.serverMode, c.w.server) << label;
        EXPECT_EQ(f.passwordFile, c.w.pw) << label;
        EXPECT_EQ(f.routerCheck, c.w.router) << label;
        EXPECT_EQ(f.openBrowser, c.w.browser) << label;
    }
}
// The fleet's flags and --proxy-from are taken literally, even empty;
// start-up checks what they say.
TEST(ParseFlags, Fleet) {
    auto f = parse({"--server", "--fleet=redis://10.0.0.5:6379", "--node-address=10.0.0.11:47620",
                    "--fleet-key-file=/k", "--proxy-from=10.0.0.2,10.0.0.3"});
    EXPECT_TRUE(f.fleetAsked);
    EXPECT_TRUE(f.proxyAsked);
    EXPECT_EQ(f.fleet, "redis://10.0.0.5:6379");
    EXPECT_EQ(f.nodeAddress, "10.0.0.11:47620");
    EXPECT_EQ(f.fleetKeyFile, "/k");
    EXPECT_EQ(f.proxyFrom, "10.0.0.2,10.0.0.3");
    // Any one of the three fleet flags marks the fleet as asked for, even with nothing after the
    // equals sign, so a half-written set can be told from none at all. The first element spells
    // out its type because the list's type is deduced from it.
    for (std::vector<std::string_view> one : {std::vector<std::string_view>{"--fleet="}, {"--node-address="},
                                              {"--fleet-key-file="}}) {
        auto g = parse(one);
        EXPECT_TRUE(g.fleetAsked) << one[0];
        EXPECT_FALSE(g.proxyAsked) << one[0];
    }
    EXPECT_TRUE(parse({"--proxy-from="}).proxyAsked);
    // Without the equals sign, or in other letter case, these are unknown words and leave both
    // marks unset.
    auto none = parse({"--fleet", "--FLEET=x", "--proxy-from"});
    EXPECT_FALSE(none.fleetAsked);
    EXPECT_FALSE(none.proxyAsked);
}
}  // namespace
