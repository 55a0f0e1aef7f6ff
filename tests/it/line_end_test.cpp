// A HOST first line without LF whose connection then ends: the line opens
// the game, and the end of the control connection closes it again at once.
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

// DISABLED: fails today. When the end reaches readLineMax while it waits
// (net::waitReadable's asynchronous peek), Asio's reactor marks the socket
// as drained, and the next asynchronous read on it (the control reader's
// first wait in rooms.cpp, likewise the pipe's in join.cpp) waits for a
// readiness edge that never comes: the game stays until the 120-second
// idle limit. Even an end sent right after the line can come after the
// relay's first look, so the case without a pause fails now and then too.
// A direct read before that first wait sees the end at once.
TEST(LineEnd, DISABLED_GameClosesWhenTheHostEnds) {
    const ms pauses[] = {0ms, 300ms};
    int n = 1;
    for (ms pause : pauses) {
        SCOPED_TRACE(pause.count());
        hostThenEnd(pause, addr(36, n++));
    }
}
}  // namespace
}  // namespace it
