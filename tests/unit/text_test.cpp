// The relay protocol's text rules: first-line fields and dispatch, game
// codes, join ids, INFO parsing and cleaning, and GAME lines.
#include "relay/text.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {
using relay::command;
using relay::infoTable;
using sv = std::string_view;
using strings = std::vector<std::string>;

// U+FFFD as its three UTF-8 bytes. In the tables for upper and cleanInfo it stands once for each
// byte that can't be decoded, so the cut-short "\xE2\x80" gives two copies.
const std::string fffd = "\xEF\xBF\xBD";

// Copies the fields into owning strings, so the result compares directly with a list of literals
// and doesn't depend on how long the line lives.
strings fields(sv line) {
    strings out;
    for (auto f : relay::splitFields(line)) out.emplace_back(f);
    return out;
}

// Here n counts copies, not bytes: rep("\xC3\xA9", 40) is 40 characters in 80 bytes. Zero or a
// negative n gives an empty string.
std::string rep(sv s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A run of separators counts as one, and separators at either end produce no empty field, so an
// empty line and an all-white line both give an empty list.
TEST(SplitFields, UnicodeWhiteSpace) {
    struct {
        // Several literals are broken before the letter b because b is a hex digit: written in one
        // piece, "\x85b" would be read as a single escape that is too large for a char.
        std::string in;
        strings want;
    } cases[] = {
        {"VNTREL1 HOST", {"VNTREL1", "HOST"}},
        {"  \tVNTREL1   HOST\t\tPUBLIC  ", {"VNTREL1", "HOST", "PUBLIC"}},
        {"a\vb\fc\rd\ne", {"a", "b", "c", "d", "e"}},
        {"", {}},
        {" \t\r\n", {}},
        {"one", {"one"}},
        // Each of the non-ASCII white-space characters separates fields.
        {"a\xC2\x85" "b", {"a", "b"}},           // U+0085
        {"a\xC2\xA0" "b", {"a", "b"}},           // U+00A0
        {"a\xE1\x9A\x80" "b", {"a", "b"}},       // U+1680
        {"a\xE2\x80\x80" "b", {"a", "b"}},       // U+2000
        {"a\xE2\x80\x8A" "b", {"a", "b"}},       // U+200A
        {"a\xE2\x80\xA8" "b", {"a", "b"}},       // U+2028
        {"a\xE2\x80\xA9" "b", {"a", "b"}},       // U+2029
        {"a\xE2\x80\xAF" "b", {"a", "b"}},       // U+202F
        {"a\xE2\x81\x9F" "b", {"a", "b"}},       // U+205F
        {"a\xE3\x80\x80" "b", {"a", "b"}},       // U+3000
        {"\xE3\x80\x80VNTREL1\xC2\xA0 LIST\xE2\x80\x80", {"VNTREL1", "LIST"}},
        // Not white space: kept inside the field.
        {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},  // U+200B zero width space
        {"a\x1C" "b", {"a\x1C" "b"}},                  // file separator
        {"a\xA0" "b", {"a\xA0" "b"}},                  // a lone 0xA0 byte is not U+00A0
        {"a\xC2 b", {"a\xC2", "b"}},                   // broken sequence, then a space
        {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
    };
    for (auto& c : cases) EXPECT_EQ(fields(c.in), c.want) << c.in;
}

// The protocol word and the command must match in exact case. HOST takes its first field other
// than PUBLIC as the code, untouched, while JOIN upper-cases its code. Surplus fields are ignored,
// but PUBLIC counts wherever it stands: in "HOST ABCDEF GHJKMN PUBLIC" the code is ABCDEF, GHJKMN
// is dropped and the game is still listed.
TEST(ParseFirstLine, Dispatch) {
    struct {
        std::string in;
        command cmd;
        // The defaults let a row leave out what it expects to be empty. Those members are still
        // compared, so a rejected line must also come back with no code, no id and listed false.
        std::string code = "";
        bool listed = false;
        std::string id = "";
    } cases[] = {
        {"VNTREL1 HOST", command::host},
        {"VNTREL1 HOST PUBLIC", command::host, "", true},
        {"VNTREL1 HOST ABCDEF PUBLIC", command::host, "ABCDEF", true},
        {"VNTREL1 HOST PUBLIC ABCDEF", command::host, "ABCDEF", true},
        {"VNTREL1 HOST ABCDEF", command::host, "ABCDEF"},
        {"VNTREL1 HOST public", command::host, "public"},  // not the listing word
        {"VNTREL1 HOST abcdef", command::host, "abcdef"},  // no change of case
        {"VNTREL1 HOST ABCDEF GHJKMN", command::host, "ABCDEF"},
        {"VNTREL1 HOST ABCDEF GHJKMN PUBLIC", command::host, "ABCDEF", true},
        {"VNTREL1 HOST PUBLIC PUBLIC", command::host, "", true},
        {"VNTREL1 JOIN ABCDEF", command::join, "ABCDEF"},
        {"VNTREL1 JOIN abcdef", command::join, "ABCDEF"},
        {"VNTREL1 JOIN abcdef extra", command::join, "ABCDEF"},
        {"VNTREL1 JOIN", command::join, ""},
        {"VNTREL1 LIST", command::list},
        {"VNTREL1 LIST more fields", command::list},
        {"VNTREL1 ACCEPT 12345", command::accept, "", false, "12345"},
        {"VNTREL1 ACCEPT 12345 6789", command::accept, "", false, "12345"},
        {"VNTREL1 ACCEPT abc", command::accept, "", false, "abc"},  // checked by accept itself
        {"VNTREL1 ACCEPT", command::accept},
        {"  \tVNTREL1    LIST  ", command::list},
        {"VNTREL1\tJOIN\tabcdef\r", command::join, "ABCDEF"},
        // Rejected: closed without a reply.
        {"", command::none},
        {"VNTREL1", command::none},
        {"vntrel1 LIST", command::none},
        {"VNTREL1 list", command::none},
        {"VNTREL1 Host", command::none},
        {"VNTREL2 LIST", command::none},
        {"VNTREL1LIST", command::none},
        {"LIST", command::none},
        {"VNTREL1 PING", command::none},
        {"XVNTREL1 LIST", command::none},
    };
    for (auto& c : cases) {
        auto q = relay::parseFirstLine(c.in);
        EXPECT_EQ(q.cmd, c.cmd) << c.in;
        // The parser doesn't judge the code: "public" and "abcdef" come through as they are,
        // although relay::valid refuses lower case. A caller has to check the code separately.
        EXPECT_EQ(q.code, c.code) << c.in;
        EXPECT_EQ(q.listed, c.listed) << c.in;
        EXPECT_EQ(q.id, c.id) << c.in;
    }
}

// Bad input is never refused or dropped: each undecodable byte becomes one U+FFFD and the text
// around it is still mapped, as in "a\xFF" "b". Characters without an upper case pass through
// unchanged.
TEST(Upper, UnicodeCaseMapping) {
    struct {
        std::string in, want;
    } cases[] = {
        {"abcdef", "ABCDEF"},
        {"AbC9z-", "ABC9Z-"},
        {"", ""},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été -> ÉTÉ
        {"\xC3\xBF", "\xC5\xB8"},                    // ÿ -> Ÿ, two bytes either way
        {"\xCF\x89", "\xCE\xA9"},                    // ω -> Ω
        {"\xD0\xB6", "\xD0\x96"},                    // ж -> Ж
        {"\xE6\x97\xA5", "\xE6\x97\xA5"},            // no case
        {"a\xFF" "b", "A" + fffd + "B"},
        {"\xC0\x80", fffd + fffd},                   // overlong NUL
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"\xE2\x80", fffd + fffd},                   // cut short
        {"\xF4\x90\x80\x80", rep(fffd, 4)},          // past U+10FFFF
    };
    for (auto& c : cases) EXPECT_EQ(relay::upper(c.in), c.want) << c.in;
}

// Letters whose upper case differs between C libraries; the relay maps them
// by Unicode's simple upper-case mapping everywhere.
TEST(Upper, SameOnEverySystem) {
    // Upper-casing can change the byte length: "abcde\xC5\xBF" is seven bytes going in and six
    // coming out, so a length check gives different answers before and after the call. The mapping
    // is one character to one character, which is why ß stays instead of becoming SS.
    struct {
        std::string in, want;
    } cases[] = {
        {"\xC2\xB5", "\xCE\x9C"},                    // µ -> Μ
        {"\xC4\xB1", "I"},                           // dotless ı -> I
        {"abcde\xC5\xBF", "ABCDES"},                  // long ſ -> S
        {"\xC7\x85\xC7\x86", "\xC7\x84\xC7\x84"},       // ǅ ǆ -> Ǆ Ǆ
        {"\xC7\x88\xC7\x8B", "\xC7\x87\xC7\x8A"},       // ǈ ǋ -> Ǉ Ǌ
        {"\xCF\x82", "\xCE\xA3"},                    // final ς -> Σ
        {"\xCF\x90", "\xCE\x92"},                    // ϐ -> Β
        {"\xC3\x9F", "\xC3\x9F"},                    // ß has no single upper case
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},       // Deseret U+10428 -> U+10400
        {"\xF0\x9E\xA4\xA2", "\xF0\x9E\xA4\x80"},       // Adlam U+1E922 -> U+1E900
    };
    for (auto& c : cases) EXPECT_EQ(relay::upper(c.in), c.want) << c.in;
}

// Builds the one-character strings for both sides of the whole-table comparison. The loop that
// calls it leaves out surrogates, which have no valid UTF-8 form.
std::string utf8Of(char32_t c) {
    std::string out;
    utf8::encode(out, c);
    return out;
}

// Every code point against the Unicode data the table was made from, when
// the system has that file (Debian's unicode-data).
TEST(Upper, WholeUnicodeData) {
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    // Without the data file the test is reported as skipped, so a run on such a system says
    // nothing about the full mapping.
    if (!in) GTEST_SKIP() << "no /usr/share/unicode/UnicodeData.txt";
    std::map<char32_t, char32_t> want;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t b = 0;
        // Splits at semicolons and keeps empty fields, because the column position matters. Text
        // after the last semicolon is not pushed, which does no harm as the highest index used is
        // 12. For the letter a, f[0] is "0061" and f[12] is "0041".
        for (std::size_t e; (e = line.find(';', b)) != std::string::npos; b = e + 1) f.push_back(line.substr(b, e - b));
        // Rows without an upper-case mapping are left out of the map; the lookup below treats a
        // missing entry as a character that maps to itself.
        if (f.size() > 12 && !f[12].empty())
            want[char32_t(std::stoul(f[0], nullptr, 16))] = char32_t(std::stoul(f[12], nullptr, 16));
    }
    // Stops here if the file was empty or misread. Otherwise the loop would expect nearly every
    // character to map to itself and blame upper for the difference.
    ASSERT_GT(want.size(), 1000u);
    int wrong = 0;
    for (char32_t c = 0; c < 0x110000; ++c) {
        // Surrogates can't be encoded as valid UTF-8, and upper answers them with three U+FFFD, so
        // comparing them here would report false mismatches.
        if (c >= 0xD800 && c < 0xE000) continue;
        auto it = want.find(c);
        char32_t w = it == want.end() ? c : it->second;
        // The && makes wrong grow on a mismatch alone. The first nine are printed and later ones
        // are just counted, so a broken table doesn't flood the log. The cast makes the code point
        // print as a number.
        if (relay::upper(utf8Of(c)) != utf8Of(w) && ++wrong < 10) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
    }
    // Gives the full count of mismatches, including those past the nine printed.
    EXPECT_EQ(wrong, 0);
}

// White space inside the text stays, as in "x y". Trimming from the back must recognise whole
// characters: 0xA0 is the last byte of U+00A0, but alone after x it is not white space and has to
// remain.
TEST(TrimSpace, BothEndsUnicode) {
    struct {
        std::string in, want;
    } cases[] = {
        {"  x  ", "x"},
        {"\t\r\n\v\fx y\t", "x y"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},
        {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B stays
        {"x\xA0", "x\xA0"},                  // lone byte stays
        {"x\xC2", "x\xC2"},
        {"   ", ""},
        {"", ""},
        {"\xC2\xA0", ""},
    };
    for (auto& c : cases) EXPECT_EQ(utf8::trimSpace(c.in), c.want) << c.in;
}

// The refused rows show that 0, 1, I, L and O are outside the alphabet, and that lower case is not
// folded here.
TEST(Valid, SixCharactersOfTheAlphabet) {
    struct {
        // A view with an explicit length is needed for the row with a NUL: built from the plain
        // literal it would end before the NUL and test five characters instead of six.
        sv in;
        bool want;
    } cases[] = {
        {"ABCDEF", true},
        {"234567", true},
        {"XYZ989", true},
        {"HJKMNP", true},
        {"abcdef", false},
        {"ABCDE", false},
        {"ABCDEFG", false},
        {"", false},
        {"ABCDE0", false},
        {"ABCDE1", false},
        {"ABCDEI", false},
        {"ABCDEL", false},
        {"ABCDEO", false},
        {"ABC-DE", false},
        {"ABC DE", false},
        {"ABCD\xC3\x89", false},  // six bytes, not all from the alphabet
        {sv("ABCDE\0", 6), false},
    };
    for (auto& c : cases) EXPECT_EQ(relay::valid(c.in), c.want) << c.in;
}

// Leading zeros are accepted, so "0042" and "42" name the same id, but signs and spaces are not.
// The largest 64-bit value parses, and one more gives no value instead of wrapping round to 0.
TEST(ParseID, DigitsFittingSixtyFourBits) {
    struct {
        sv in;
        // The optional keeps the id 0, which is a legal result, apart from a failed parse.
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", 0u},
        {"12345", 12345u},
        {"0042", 42u},
        {"9223372036854775807", 9223372036854775807u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"abc", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(relay::parseID(c.in), c.want) << c.in;
}

// The order of steps matters: drop control characters and '|', cut to 40 characters, then trim.
// With 39 spaces and "xy", the cut keeps the spaces and x, and the trim leaves "x"; trimming first
// would give "xy". The bar has to go because it separates the fields of a GAME line.
TEST(CleanInfo, DropsControlsCapsAtFortyTrims) {
    struct {
        std::string in, want;
    } cases[] = {
        {"Foo", "Foo"},
        {"a|b", "ab"},
        {rep("a", 50), rep("a", 40)},
        {rep(" ", 45) + "x", ""},  // the letter lies past the 40 kept characters
        {rep(" ", 39) + "xy", "x"},
        {"  spaced  ", "spaced"},
        {"\x01" "a\x7F" "b\x1F" "c\n\r\t", "abc"},
        {rep("\x01", 50) + "abc", "abc"},  // dropped characters do not count
        {rep("a", 39) + "|" + "xy", rep("a", 39) + "x"},
        {rep("\xC3\xA9", 45), rep("\xC3\xA9", 40)},  // counted in characters, not bytes
        {rep("\xE6\x97\xA5", 41), rep("\xE6\x97\xA5", 40)},
        {"\xF0\x9F\x8E\xAE game", "\xF0\x9F\x8E\xAE game"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {rep("\xFF", 41), rep(fffd, 40)},  // each invalid byte is one character
        {"\xC0\x80", fffd + fffd},
        {"\xED\xA0\x80", rep(fffd, 3)},
        {"x\xE2\x80", "x" + fffd + fffd},
        {"a\xC2\x85" "b", "a\xC2\x85" "b"},  // U+0085 is not below U+0020: kept
        {"\xC2\xA0" "a\xC2\xA0", "a"},       // but Unicode white space is trimmed
        {"a=b", "a=b"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(relay::cleanInfo(c.in), c.want) << c.in;
}

// Pairs are separated by tabs and split at the first '=', so "name=a=b" keeps "a=b" as its value.
// Keys are trimmed but must match in case, and values get the same cleaning as cleanInfo. An empty
// first value still blocks a later one: "name=\tname=Later" stores "".
TEST(ParseInfo, KnownKeysFirstWins) {
    struct {
        std::string in;
        infoTable want;
    } cases[] = {
        {"name=Foo", {{"name", "Foo"}}},
        {"name=Foo\tname=Bar", {{"name", "Foo"}}},
        {"name=a=b", {{"name", "a=b"}}},
        {" name =x", {{"name", "x"}}},
        {"Name=x", {}},
        {"=x", {}},
        {"Name=x\t=y", {}},
        {"name", {}},
        {"", {}},
        {"\t\t", {}},
        {"unknown=1\tname=G", {{"name", "G"}}},
        {"name=", {{"name", ""}}},  // stored even when empty
        {"name=\tname=Later", {{"name", ""}}},
        {"name= a|b \x01", {{"name", "ab"}}},
        {"name=G\thost=Ann\tplayers=2\tmax=8\tproto=3\tmode=co-op\tdedicated=1\tlocked=0\tauth=online",
         {{"name", "G"}, {"host", "Ann"}, {"players", "2"}, {"max", "8"}, {"proto", "3"}, {"mode", "co-op"},
          {"dedicated", "1"}, {"locked", "0"}, {"auth", "online"}}},
        {"\xC2\xA0mode\xE3\x80\x80=x", {{"mode", "x"}}},  // Unicode white space around the key
        {"na me=x", {}},
        {"name=x\r", {{"name", "x"}}},
    };
    for (auto& c : cases) EXPECT_EQ(relay::parseInfo(c.in), c.want) << c.in;
}

// The whole text must be a number: one optional sign and then digits, with no spaces. A value past
// either 64-bit limit gives the default and is not clamped.
TEST(InfoInt, SignedDecimalOrDefault) {
    struct {
        std::string in;
        std::int64_t want;
    } cases[] = {
        {"5", 5},
        {"+5", 5},
        {"007", 7},
        {"-3", -3},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", -99},
        {"-9223372036854775809", -99},
        {"99999999999999999999999", -99},
        {"", -99},
        {"abc", -99},
        {"+", -99},
        {"-", -99},
        {"+-1", -99},
        {"5a", -99},
        {" 5", -99},
        {"5 ", -99},
        {"1e3", -99},
        {"0x10", -99},
        {"1.5", -99},
        {"\xEF\xBC\x91", -99},  // FULLWIDTH DIGIT ONE
    };
    for (auto& c : cases) {
        infoTable t = {{"players", c.in}};
        // No row holds -99 as its text, so getting it back shows that the default was used. A
        // default of 0 would look the same as a parsed "0".
        EXPECT_EQ(relay::infoInt(t, "players", -99), c.want) << c.in;
    }
    // A missing key also gives the default, both in an empty table and in one that holds other
    // keys.
    EXPECT_EQ(relay::infoInt({}, "players", 4), 4);
    EXPECT_EQ(relay::infoInt({{"max", "8"}}, "players", 4), 4);
}

// The fields run code, name, host, players, max, proto, mode, flags, region. A missing or
// unreadable player count becomes the players argument plus one, so 2 gives 3; a readable one
// wins, even -3. An empty name gets the default title just as a missing one does. Flags need the
// exact values "1", "1" and "online", and appear in the order D, L, O.
TEST(GameLine, FieldsDefaultsAndFlags) {
    struct {
        infoTable info;
        int players;
        std::string region;
        std::string want;
    } cases[] = {
        {{}, 0, "", "GAME ABCDEF|Co-op game||1|4|0|||\n"},
        {{}, 2, "EU", "GAME ABCDEF|Co-op game||3|4|0|||EU\n"},
        {{{"name", ""}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0|||\n"},
        {{{"name", "Night run"}, {"host", "Ann"}, {"players", "2"}, {"max", "8"}, {"proto", "3"}, {"mode", "co-op"}},
         0, "NA-WEST", "GAME ABCDEF|Night run|Ann|2|8|3|co-op||NA-WEST\n"},
        {{{"players", "letters"}, {"max", "+5"}, {"proto", "007"}}, 1, "", "GAME ABCDEF|Co-op game||2|5|7|||\n"},
        {{{"players", "-3"}}, 0, "", "GAME ABCDEF|Co-op game||-3|4|0|||\n"},
        {{{"dedicated", "1"}, {"locked", "1"}, {"auth", "online"}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0||DLO|\n"},
        {{{"auth", "online"}, {"dedicated", "1"}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0||DO|\n"},
        {{{"locked", "1"}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0||L|\n"},
        {{{"dedicated", "yes"}, {"locked", "11"}, {"auth", "Online"}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0|||\n"},
        {{{"dedicated", "0"}, {"locked", " 1"}}, 0, "", "GAME ABCDEF|Co-op game||1|4|0|||\n"},
    };
    for (auto& c : cases) EXPECT_EQ(relay::gameLine("ABCDEF", c.info, c.players, c.region), c.want) << c.want;
}

// Runs both steps together: parsing removes the bar from "Big|Game", so the line keeps its number
// of fields. "+2" is printed as 2, while the argument 0 would have given 1, which shows that the
// host's own count is used.
TEST(GameLine, FromParsedInfo) {
    auto info = relay::parseInfo("name=Big|Game\thost=Bo\tplayers=+2\tdedicated=1\tauth=online");
    EXPECT_EQ(relay::gameLine("XYZ234", info, 0, "SEA"), "GAME XYZ234|BigGame|Bo|2|4|0||DO|SEA\n");
}
}  // namespace

// Room limits the bytes before the line feed, and the line feed itself is not counted: "abc\n"
// with room 3 takes 4. "abc" with room 3 is taken whole and is not yet too long, since a line feed
// may come next; "abcd" is too long and takes nothing.
TEST(ScanLine, TakesUpToTheFirstLineFeed) {
    struct {
        sv peeked;
        std::size_t room, take;
        bool ends, tooLong;
    } cases[] = {
        {"abc\ndef", 10, 4, true, false},
        {"\n", 0, 1, true, false},
        {"x", 0, 0, false, true},
        {"abc", 3, 3, false, false},
        {"abcd", 3, 0, false, true},
        {"abc\n", 3, 4, true, false},
        {"a\r\r\nb\n", 9, 4, true, false},
        {"", 5, 0, false, false},
    };
    for (auto& c : cases) {
        // In "abc\ndef" take is 4, so "def" stays behind for whoever reads next. Carriage returns
        // count as ordinary bytes and don't end a line.
        auto t = relay::scanLine(c.peeked, c.room);
        EXPECT_EQ(t.take, c.take) << c.peeked;
        EXPECT_EQ(t.ends, c.ends) << c.peeked;
        EXPECT_EQ(t.tooLong, c.tooLong) << c.peeked;
    }
}
