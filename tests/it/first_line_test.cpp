// The first line of a connection: its grammar, its length limit and the
// silent close of everything the relay does not understand.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

namespace it {
namespace {
std::string padded(std::string line, std::size_t len, std::string_view tail = "") {
    line.resize(len - tail.size(), ' ');
    return line + std::string(tail);
}

struct firstLineCase {
    const char* name;
    std::string sent;
    bool endStream;     // end our side after sending
    const char* reply;  // the whole reply; "" means closed without a byte
};

TEST(FirstLine, Dispatch) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    const firstLineCase cases[] = {
        {"lower-case magic", "vntrel1 LIST\n", false, ""},
        {"lower-case command", "VNTREL1 list\n", false, ""},
        {"magic alone", "VNTREL1\n", false, ""},
        {"empty line", "\n", false, ""},
        {"white space only", " \t \n", false, ""},
        {"unknown command", "VNTREL1 PLAY\n", false, ""},
        {"longer magic", "VNTREL12 LIST\n", false, ""},
        {"command glued to magic", "VNTREL1LIST\n", false, ""},
        {"binary bytes", std::string("\0\xff\x01 \x80\n", 6), false, ""},
        {"nothing, then the end", "", true, ""},
        {"121 bytes", padded("VNTREL1 LIST", 121) + "\n", false, ""},
        {"121 bytes of which two CRs", padded("VNTREL1 LIST", 121, "\r\r") + "\n", false, ""},
        {"120 bytes", padded("VNTREL1 LIST", 120) + "\n", false, "END\n"},
        {"120 bytes of which two CRs", padded("VNTREL1 LIST", 120, "\r\r") + "\n", false, "END\n"},
        {"CR before LF", "VNTREL1 LIST\r\n", false, "END\n"},
        {"leading spaces and tabs, runs of spaces", " \t VNTREL1  \t LIST\n", false, "END\n"},
        {"extra fields after LIST", "VNTREL1 LIST all games please\n", false, "END\n"},
        {"no-break space between fields", "VNTREL1\xC2\xA0LIST\n", false, "END\n"},
        {"ideographic space before the magic", "\xE3\x80\x80VNTREL1 LIST\n", false, "END\n"},
        {"vertical tab and form feed", "VNTREL1\v\fLIST\n", false, "END\n"},
        {"no LF, then the end of the stream", "VNTREL1 LIST", true, "END\n"},
        {"no LF after a CR, then the end", "VNTREL1 LIST\r", true, "END\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_client a(addr(10, n++), testPort());
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(a.send(c.sent));
        if (c.endStream) a.shutdownWrite();
        EXPECT_EQ(a.readToEnd(), std::string(c.reply));
    }
    EXPECT_EQ(relay->countLines("Game "), 0u) << "no bad first line may open a game";
}

// The first line has 10 seconds: silence closes the connection, and a line
// without its LF is taken as it stands when the time is up.
TEST(FirstLine, TenSecondsForTheFirstLine) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    app_client silent("127.0.0.2", testPort()), partial("127.0.0.3", testPort());
    ASSERT_TRUE(partial.send("VNTREL1 LIST"));
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedWithoutByte(15s));
    EXPECT_EQ(partial.readToEnd(15s), "END\n");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
}

// Several first lines on one connection: only the first counts, and a
// HOST that is not the first line is not a game.
TEST(FirstLine, OnlyTheFirstLineCounts) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    app_client a("127.0.0.2", testPort());
    ASSERT_TRUE(a.send("hello\nVNTREL1 HOST\n"));
    EXPECT_TRUE(a.closedWithoutByte());
    app_client b("127.0.0.2", testPort());
    ASSERT_TRUE(b.send("VNTREL1 LIST\nVNTREL1 HOST\n"));
    EXPECT_EQ(b.readToEnd(), "END\n");
    EXPECT_EQ(relay->countLines("opened by"), 0u);
}
}  // namespace
}  // namespace it
