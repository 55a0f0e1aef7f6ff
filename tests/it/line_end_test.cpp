// A first line without LF whose connection then ends: the line counts, and
// the end is seen at once: a HOST's game closes again, a JOIN's pipe ends.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace it {
namespace {
// True when LIST from src shows no game within limit.
bool listEmptyWithin(const std::string& src, ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 20 && std::chrono::steady_clock::now() < end; ++i) {
        app_client l(src, testPort());
        if (l.ok() && l.sendLine("VNTREL1 LIST") && l.readToEnd() == std::string("END\n")) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Sends the line without LF, waits pause, then ends the sending side.
void hostThenEnd(ms pause, const std::string& src) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    app_client h(src, testPort());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h.send("VNTREL1 HOST PUBLIC"));
    std::this_thread::sleep_for(pause);
    h.shutdownWrite();
    auto room = h.readLine();
    ASSERT_TRUE(room && room->starts_with("ROOM ")) << "the line without LF opens a game";
    EXPECT_TRUE(listEmptyWithin(addr(36, 9), 3s)) << "the game outlived its control connection";
}

// A JOIN without LF, then the end: the pairing completes, and the pipe
// ends at once, closing the host's data connection.
void joinThenEnd(ms pause, const std::string& src) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto h = hostGame(addr(37, 1), testPort());
    ASSERT_TRUE(h);
    app_client j(src, testPort());
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE(j.send("VNTREL1 JOIN " + h->code));
    std::this_thread::sleep_for(pause);
    j.shutdownWrite();
    auto conn = controlLine(h->control);
    ASSERT_TRUE(conn && conn->starts_with("CONN ")) << conn.value_or("<nothing>");
    app_client d(addr(37, 1), testPort());
    ASSERT_TRUE(d.ok() && d.sendLine("VNTREL1 ACCEPT " + conn->substr(5)));
    EXPECT_EQ(j.readLine(), "OK");
    EXPECT_EQ(d.readLine(), "OK");
    EXPECT_TRUE(d.readToEnd(3s)) << "the pipe outlived the player's connection";
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player left (1 playing)", 3s));
}

// When the end reaches the first line's reader while it waits, the socket
// counts as drained for the event loop, so the first look after it must be
// a direct read. The case without a pause covers an end that comes after
// the relay's first look, or with it.
TEST(LineEnd, GameClosesWhenTheHostEnds) {
    const ms pauses[] = {0ms, 300ms};
    int n = 1;
    for (ms pause : pauses) {
        SCOPED_TRACE(pause.count());
        hostThenEnd(pause, addr(36, n++));
    }
}

TEST(LineEnd, PipeEndsWhenThePlayerEnds) {
    const ms pauses[] = {0ms, 300ms};
    int n = 1;
    for (ms pause : pauses) {
        SCOPED_TRACE(pause.count());
        joinThenEnd(pause, addr(38, n++));
    }
}
}  // namespace
}  // namespace it
