// The activity log's formatting and 60-line keep, and the display rules for
// codes and addresses.
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace {
// Checks how log text is made and shown. Most tests run a table of inputs through one function.
// The others go through the log itself: logf fills in a message, and logSnapshot hands back the
// kept lines, newest first, each with its time in front. Those lines are shared by the whole
// process, so a test that reads them first logs its own and looks at the front, or logs enough to
// push all earlier ones out.
const std::string ellipsis = "\xE2\x80\xA6";

TEST(FormatMsg, FillsPlaceholdersInOrder) {
    struct {
        std::string_view fmt;
        // Already text, so the letter after the percent sign does not matter: %d, %s and %v each
        // take the next argument as it is.
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"Relay listening on port %d", {"47620"}, "Relay listening on port 47620"},
        {"Game %s opened by %s%s", {"ABC-DEF", "203.0.113.x", ", listed publicly"},
         "Game ABC-DEF opened by 203.0.113.x, listed publicly"},
        {"Game %s opened by %s%s", {"ABC-DEF", "203.0.113.x", ""}, "Game ABC-DEF opened by 203.0.113.x"},
        {"The panel couldn't start on port %d (%v). The relay still works", {"47621", "Address already in use"},
         "The panel couldn't start on port 47621 (Address already in use). The relay still works"},
        {"%s", {"Router check skipped (--no-upnp)"}, "Router check skipped (--no-upnp)"},
        {"no placeholders", {}, "no placeholders"},
        {"100%% sure", {}, "100% sure"},
        {"%s", {"50% off %d"}, "50% off %d"},  // a filled-in text is not scanned again
        {"%x stays, so does a trailing %", {}, "%x stays, so does a trailing %"},
        {"", {}, ""},
    };
    // One pass over the format decides everything. "%%" gives one percent sign and uses no
    // argument, while "%x" and a percent sign at the very end are no placeholders and stay.
    for (auto& c : cases) EXPECT_EQ(logs::formatMsg(c.fmt, c.args), c.want) << c.fmt;
}

TEST(LogLine, TimeIsTwoDigitFieldsThenTwoSpaces) {
    struct {
        int h, m, s;
        std::string want;
    } cases[] = {
        {9, 5, 7, "09:05:07  Relay listening on port 47620"},
        {0, 0, 0, "00:00:00  Relay listening on port 47620"},
        {23, 59, 59, "23:59:59  Relay listening on port 47620"},
        {12, 30, 1, "12:30:01  Relay listening on port 47620"},
    };
    for (auto& c : cases) {
        // The fields are set by hand, so neither the clock nor the time zone has a part in the
        // result.
        std::tm t{};
        t.tm_hour = c.h;
        t.tm_min = c.m;
        t.tm_sec = c.s;
        EXPECT_EQ(logs::logLine(t, "Relay listening on port 47620"), c.want);
    }
}

// True when line is "HH:MM:SS  " followed by msg.
bool stamped(const std::string& line, std::string_view msg) {
    // Eight bytes of time and two spaces make the 10. This has to come first: the fixed positions
    // below exist only in a line of that length, and substr throws when it starts past the end.
    if (line.size() != 10 + msg.size()) return false;
    // Only digits are asked for, not a certain time, since the lines carry the time at which the
    // test runs.
    for (int i : {0, 1, 3, 4, 6, 7})
        if (line[i] < '0' || line[i] > '9') return false;
    return line[2] == ':' && line[5] == ':' && line.substr(8, 2) == "  " && line.substr(10) == msg;
}

TEST(LogKeep, NewestFirstAndSixtyAtMost) {
    // Log more than the keep so earlier tests' lines do not matter.
    for (int i = 1; i <= 61; ++i) logs::logText("keep line " + std::to_string(i));
    // 61 lines went into 60 places, so the first has fallen out, along with whatever was there
    // before.
    auto lines = logs::logSnapshot();
    // Has to stop the test on failure, because front and back must not be called on an empty list.
    ASSERT_EQ(lines.size(), logs::logKeep);
    // The literal numbers below depend on a keep of 60. If it changes, this fails first and tells
    // why.
    ASSERT_EQ(logs::logKeep, 60u);
    EXPECT_TRUE(stamped(lines.front(), "keep line 61")) << lines.front();
    EXPECT_TRUE(stamped(lines.back(), "keep line 2")) << lines.back();  // line 1 was dropped
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(stamped(lines[i], "keep line " + std::to_string(61 - i))) << i << ": " << lines[i];

    // With the keep full, one line in pushes exactly one out: 62 arrives and 2 goes.
    logs::logText("keep line 62");
    lines = logs::logSnapshot();
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_TRUE(stamped(lines.front(), "keep line 62"));
    EXPECT_TRUE(stamped(lines.back(), "keep line 3"));
}

TEST(LogKeep, LogfFormatsIntoTheLog) {
    // show and mask have done their work before logf fills in the text; the plain number 2 becomes
    // text for %d.
    logs::logf("Game %s: a player joined from %s (%d playing)", logs::show("ABCDEF"), logs::mask("203.0.113.45"), 2);
    auto lines = logs::logSnapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(stamped(lines.front(), "Game ABC-DEF: a player joined from 203.0.113.x (2 playing)")) << lines.front();
}

TEST(Visible, ControlCharactersAreEscaped) {
    struct {
        // Views with a length, so that the row with a NUL keeps all three of its bytes.
        std::string_view in, want;
    } cases[] = {
        {"Someone tried code ABC-DEF: no such game", "Someone tried code ABC-DEF: no such game"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},          // ESC and BEL
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"tab\there\r\nnext", "tab\\x09here\\x0D\\x0Anext"},
        {"del\x7f", "del\\x7F"},
        {"\xc2\x80 \xc2\x9b" "31m \xc2\x9f", "\\u0080 \\u009B31m \\u009F"},  // C1 as characters
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                                 // U+00A0 is no control
        {"203.0.113.x and 2001:db8:1:2\xE2\x80\xA6", "203.0.113.x and 2001:db8:1:2\xE2\x80\xA6"},
        {"Zo\xc3\xab's game \xe2\x9c\x93 \xf0\x9f\x8e\xae", "Zo\xc3\xab's game \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
        // Bytes that are not UTF-8: each one by its value.
        {"\x9b", "\\x9B"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"\xc2", "\\xC2"},                      // cut short
        {"\xc0\x9b", "\\xC0\\x9B"},          // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
        {"\xe2\x80", "\\xE2\\x80"},
        {"\\x1B as typed", "\\x1B as typed"},   // a backslash is text
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(logs::visible(c.in), c.want) << c.in;
}

TEST(Visible, LogLinesCarryTheEscapes) {
    // The code is 11 bytes long, so show puts no hyphen in it. What counts is that the control
    // characters are already escaped in the line that is kept, not only when it is printed.
    logs::logf("Someone tried code %s: no such game", logs::show("\x1b[31mABC\x07\xc2\x9b"));
    auto lines = logs::logSnapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(stamped(lines.front(), "Someone tried code \\x1B[31mABC\\x07\\u009B: no such game")) << lines.front();
}

TEST(Thousands, CommaEveryThreeDigits) {
    struct {
        std::int64_t n;
        std::string_view want;
    } cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {4280, "4,280"}, {42807, "42,807"},
        {100000, "100,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
        {INT64_MAX, "9,223,372,036,854,775,807"}, {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    // Groups are counted from the right and the sign is left out: 100000 gets no comma in front,
    // and -1234 becomes "-1,234". The smallest value needs care, because its positive counterpart
    // does not fit in an int64_t and plain negation would overflow.
    for (auto& c : cases) EXPECT_EQ(logs::thousands(c.n), c.want) << c.n;
}

TEST(Journal, PriorityPrefixOnEveryLine) {
    using logs::level;
    struct {
        std::string_view text;
        level lv;
        std::string want;
    } cases[] = {
        {"09:05:07  Relay listening on port 47620\n", level::info, "<6>09:05:07  Relay listening on port 47620\n"},
        {"Panel: wrong password from 203.0.113.x\n", level::warning, "<4>Panel: wrong password from 203.0.113.x\n"},
        {"Port 47620 is in use\n", level::error, "<3>Port 47620 is in use\n"},
        // printLine's "\nPress Enter to close.": two lines, each with its own.
        {"\nPress Enter to close.\n", level::error, "<3>\n<3>Press Enter to close.\n"},
        {"no line feed", level::info, "<6>no line feed"},
        {"", level::info, ""},
    };
    // The journal reads the priority line by line, so a prefix stands at the start and after each
    // line feed that more text follows. A closing line feed gets none after it, which would start
    // an empty line, and empty text stays empty. The numbers are the syslog levels, where a lower
    // one is more serious.
    for (auto& c : cases) EXPECT_EQ(logs::withPriority(c.text, c.lv), c.want) << c.text;
}

TEST(Journal, StreamNamedByDeviceAndInode) {
    struct {
        // Null stands for a variable that is not set.
        const char* env;
        bool want;
    } cases[] = {
        {"64769:1234567", true},  {"64769:1234568", false}, {"64768:1234567", false}, {"64769:1234567x", false},
        {"64769:1234567:", false}, {"64769", false},        {":1234567", false},      {"", false},
        {nullptr, false},
    };
    // Both numbers have to match and use up the whole text. The right pair with an "x" or a colon
    // after it is refused, so reading just the leading digits would not do.
    for (auto& c : cases) EXPECT_EQ(logs::namesStream(c.env, 64769, 1234567), c.want) << (c.env ? c.env : "(unset)");
}

TEST(Mask, HidesTheLastPart) {
    struct {
        std::string_view in;
        std::string want;
    } cases[] = {
        {"203.0.113.45", "203.0.113.x"},
        {"10.0.0.1", "10.0.0.x"},
        {"::ffff:203.0.113.45", "::ffff:203.0.113.x"},
        {"a.b.c", "a.b.x"},
        {"1.", "1.x"},  // last dot at position 1
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
        {"abcdefghijkl", "abcdefghijkl"},  // 12 bytes: whole
        {"abcdefghijklm", "abcdefghijkl" + ellipsis},  // 13 bytes: cut
        {"2001:db8:85a3::8a2e:370:7334", "2001:db8:85a" + ellipsis},
        {".abc", ".abc"},  // the only dot is the first byte: no-dot rule
        {".abcdefghijklmn", ".abcdefghijk" + ellipsis},
        {".", "."},
        {"", ""},
    };
    // A dot after the first byte decides first: whatever follows the last one becomes "x", however
    // long the text is. Without such a dot, up to 12 bytes stay whole and longer text is cut to 12
    // with an ellipsis, so "2001:db8:85a3::8a2e:370:7334" ends after "85a".
    for (auto& c : cases) EXPECT_EQ(logs::mask(c.in), c.want) << c.in;
}

TEST(Show, HyphenAfterThirdByteOfSixByteCodes) {
    struct {
        std::string_view in, want;
    } cases[] = {
        {"ABCDEF", "ABC-DEF"},
        {"23456Z", "234-56Z"},
        {"ABCDE", "ABCDE"},
        {"ABCDEFG", "ABCDEFG"},
        {"", ""},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3-\xA9\xC3\xA9"},  // bytes, not characters
    };
    // Only the length decides, not which characters there are: six bytes are split three and
    // three, while five or seven come back unchanged.
    for (auto& c : cases) EXPECT_EQ(logs::show(c.in), c.want) << c.in;
}

TEST(HostOf2, SplitsHostAndPort) {
    struct {
        std::string_view in, want;
    } cases[] = {
        {"203.0.113.45:443", "203.0.113.45"},
        {"[fe80::1]:443", "fe80::1"},
        {"[::ffff:203.0.113.45]:80", "::ffff:203.0.113.45"},
        {"[fe80::1%eth0]:80", "fe80::1%eth0"},
        {"localhost:80", "localhost"},
        {"host:", "host"},  // empty port still splits
        {":80", ""},
        {"[]:80", ""},
        // Cannot be split: returned whole.
        {"203.0.113.45", "203.0.113.45"},
        {"localhost", "localhost"},
        {"fe80::1", "fe80::1"},
        {"::1", "::1"},
        {"[::1]", "[::1]"},
        {"[::1]80", "[::1]80"},
        {"[::1]:80:90", "[::1]:80:90"},
        {"[a:80", "[a:80"},
        {"a]:80", "a]:80"},
        {"a[b:80", "a[b:80"},
        {"[a]:[80", "[a]:[80"},
        {"", ""},
    };
    // A split needs a single colon outside brackets, or a closing bracket with the last colon
    // right behind it. "fe80::1" has neither, as nothing tells which colon would start the port.
    // The brackets go only when the split succeeds; otherwise the text comes back untouched, so
    // the caller has something to show.
    for (auto& c : cases) EXPECT_EQ(logs::hostOf2(c.in), c.want) << c.in;
}
}  // namespace
