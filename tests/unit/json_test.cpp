// The panel's JSON text, byte for byte.
#include "panel/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace {
namespace json = boost::json;
using panel::pageSafe;

TEST(PageSafe, EscapesStrings) {
    struct {
        // Strings with a length, because one input holds a NUL in the middle: "nul\0x" is five
        // bytes, and a plain C string would end after three.
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\"\n"},
        {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "\"a\\u2028b\\u2029c\"\n"},
        {"quote\" back\\ nl\n tab\t", "\"quote\\\" back\\\\ nl\\n tab\\t\"\n"},
        {std::string("nul\0x", 5), "\"nul\\u0000x\"\n"},
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xAE", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xAE\"\n"},  // valid UTF-8 kept
        {"\xE2\x80\xA7", "\"\xE2\x80\xA7\"\n"},  // U+2027 is left alone
        {"x\xFFy", "\"x\\ufffdy\"\n"},
        {"\x80\xBF", "\"\\ufffd\\ufffd\"\n"},  // lone continuation bytes
        {"\xE2\x80", "\"\\ufffd\\ufffd\"\n"},  // cut-short sequence: each byte
        {"\xC0\xAF", "\"\\ufffd\\ufffd\"\n"},  // overlong
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"\n"},  // surrogate
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"\n"},  // above U+10FFFF
        {"\xE2<", "\"\\ufffd\\u003c\"\n"},
    };
    for (auto& c : cases) EXPECT_EQ(pageSafe(json::value(c.in)), c.want) << c.in;
}

TEST(PageSafe, EscapesKeysAndNestedStrings) {
    json::object o;
    // The key needs the same escaping as the values. Numbers, true and null stay bare, without
    // quotes.
    o["<k>"] = json::array{"&", 1, true, nullptr};
    EXPECT_EQ(pageSafe(o), "{\"\\u003ck\\u003e\":[\"\\u0026\",1,true,null]}\n");
}

TEST(Status, KeysInByteOrderAndEmptyListsNotNull) {
    panel::statusData d;
    d.port = 47620;
    d.uptime = 12;
    d.status = "Router check skipped (--no-upnp)";
    d.players = 3;
    // More than 32 bits hold, so a narrower counter on the way would show up as another number.
    d.bytes = 5000000000;
    d.gamesTotal = 7;
    d.joinsTotal = 9;
    d.version = "v1.2-3-gabc1234-dirty";
    // The keys are sorted by their bytes, so "games" comes before "gamesTotal" and "lanIp" before
    // "log". Fields left unset still appear, as false, "" or []. There is no "fleet" key while
    // d.fleet is empty.
    EXPECT_EQ(pageSafe(panel::statusValue(d)),
              "{\"bytes\":5000000000,\"cgnat\":false,\"checking\":false,\"forwarded\":false,\"games\":[],"
              "\"gamesTotal\":7,\"joinsTotal\":9,\"lanIp\":\"\",\"log\":[],\"players\":3,\"port\":47620,"
              "\"publicIp\":\"\",\"status\":\"Router check skipped (--no-upnp)\",\"uptime\":12,"
              "\"version\":\"v1.2-3-gabc1234-dirty\"}\n");
}

TEST(Status, RowFieldsInTheirOrder) {
    panel::statusData d;
    panel::gameRow r;
    r.Code = "ABC-DEF";
    r.Host = "203.0.113.x";
    r.Age = 61;
    r.Players = 2;
    r.Listed = true;
    r.Name = "<b>Night</b>";
    r.Ded = true;
    r.Locked = false;
    r.Joined = 4;
    r.Bytes = 1234;
    r.Idle = -1;
    // Set only so that the last check can show that this field does not reach the page.
    r.opened = 99;
    d.games.push_back(r);
    d.log = {"12:00:01  b", "12:00:00  a"};
    std::string s = pageSafe(panel::statusValue(d));
    // Unlike the outer keys, those of a row are not sorted: "code" and "host" come before "age".
    // The searched text runs from the opening bracket to the closing one, so an extra field or a
    // second row would break the match.
    EXPECT_NE(s.find("\"games\":[{\"code\":\"ABC-DEF\",\"host\":\"203.0.113.x\",\"age\":61,\"players\":2,"
                     "\"listed\":true,\"name\":\"\\u003cb\\u003eNight\\u003c/b\\u003e\",\"dedicated\":true,"
                     "\"locked\":false,\"joined\":4,\"bytes\":1234,\"idle\":-1}],"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"log\":[\"12:00:01  b\",\"12:00:00  a\"],"), std::string::npos) << s;
    EXPECT_EQ(s.find("opened"), std::string::npos) << s;
}

TEST(Status, OkReply) {
    EXPECT_EQ(pageSafe(panel::okValue(true)), "{\"ok\":true}\n");
    EXPECT_EQ(pageSafe(panel::okValue(false)), "{\"ok\":false}\n");
}

TEST(Status, IdleTruncatesTowardZero) {
    struct {
        std::int64_t now, last, want;
    } cases[] = {
        {100000, 95001, 4}, {100000, 95000, 5}, {100000, 101500, -1}, {100000, 100000, 0}, {100000, 98999, 1},
    };
    // Milliseconds in, whole seconds out: 100000 - 95001 is 4999 and gives 4. A last time ahead of
    // now gives a negative number, and -1500 becomes -1, where rounding down would give -2.
    for (auto& c : cases) EXPECT_EQ(panel::idleSeconds(c.now, c.last), c.want) << c.now << " " << c.last;
}
}  // namespace

// The status reply is written straight from the data; it must give the very
// bytes of the value-built form for every kind of string and number.
TEST(Status, TextMatchesTheValueForm) {
    // Some of these are picked by index further down, so a new order changes what those fields
    // test.
    const std::string strings[] = {
        "",
        "plain",
        "<script>&amp;</script>",
        "quote\" back\\ slash/ del\x7f",
        std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f", 9),
        "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xA7",
        "caf\xC3\xA9 \xF0\x9F\x8E\xAE",
        "x\xFFy\x80\xBF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80",
        "cut\xE2\x80",
        "\xC3",
    };
    panel::statusData d;
    // The numbers sit at the ends of their types or below zero, where two ways of printing are
    // most likely to differ.
    d.port = 65535;
    d.uptime = -1;
    d.bytes = std::numeric_limits<std::int64_t>::max();
    d.players = std::numeric_limits<std::int32_t>::min();
    d.forwarded = true;
    d.cgnat = true;
    for (const auto& s : strings) {
        panel::gameRow r;
        r.Code = s;
        // The same string is tried at the end of a field, before a letter and after one. A
        // cut-short sequence such as "\xC3" thus meets both the closing quote and a following "h".
        r.Host = s + "h";
        r.Name = "n" + s;
        r.Age = -5;
        r.Players = 5;
        r.Listed = s.size() % 2;
        r.Ded = true;
        r.Idle = std::numeric_limits<std::int64_t>::min();
        r.Bytes = 1234567890123;
        d.games.push_back(r);
        d.log.push_back(s);
    }
    d.publicIp = strings[2];
    d.lanIp = strings[7];
    d.status = strings[4];
    d.version = strings[3];
    EXPECT_EQ(panel::statusText(d), pageSafe(panel::statusValue(d)));
    // Data with nothing set, for the empty lists and strings.
    EXPECT_EQ(panel::statusText(panel::statusData{}), pageSafe(panel::statusValue(panel::statusData{})));
    // A relay of a fleet: its section sits between "checking" and
    // "forwarded", and only there.
    d.fleet.emplace();
    d.fleet->node = strings[3];
    d.fleet->reachable = true;
    for (const auto& s : strings) d.fleet->relays.push_back({s, 7});
    std::string withFleet = panel::statusText(d);
    EXPECT_EQ(withFleet, pageSafe(panel::statusValue(d)));
    // Equal texts alone would not show that the place is right, as both forms could be wrong
    // together. The pair also catches a missing section: find then gives npos, the largest value,
    // and the second comparison fails.
    EXPECT_LT(withFleet.find("\"checking\":"), withFleet.find("\"fleet\":{\"node\":"));
    EXPECT_LT(withFleet.find("\"fleet\":"), withFleet.find("\"forwarded\":"));
}
