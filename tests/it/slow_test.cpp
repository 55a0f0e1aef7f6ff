// The two-minute silence limits. These run for minutes, so their names
// begin with Slow.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace it {
namespace {
using clock = std::chrono::steady_clock;

// A host that only listens: its PINGs come, and after 120 s without a line
// the game ends. A line in between moves the end.
TEST(SlowLimits, SlowControlSilenceEndsRoom) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto quiet = hostGame("127.0.0.2", testPort());
    auto talker = hostGame("127.0.0.3", testPort());
    ASSERT_TRUE(quiet && talker);
    auto began = clock::now();
    // Spend 60 s reading PINGs; then the talker says one line.
    int pings = 0;
    while (clock::now() - began < 60s)
        if (auto l = quiet->control.readLine(1s)) {
            EXPECT_EQ(*l, "PING");
            ++pings;
        }
    EXPECT_GE(pings, 2);
    ASSERT_TRUE(talker->control.sendLine("anything"));
    EXPECT_TRUE(relay->waitLog("Game " + show(quiet->code) + " closed", 75s));
    auto quietEnd = clock::now() - began;
    EXPECT_GE(quietEnd, 118s);
    EXPECT_TRUE(quiet->control.readToEnd(5s)) << "the relay closes the control connection";
    EXPECT_EQ(relay->countLines("Game " + show(talker->code) + " closed"), 0u);
    EXPECT_TRUE(relay->waitLog("Game " + show(talker->code) + " closed", 70s));
    EXPECT_GE(clock::now() - began, 178s);
}

// A pipe whose host-to-player direction stays silent ends after 120 s,
// although the player keeps sending; both connections close, and the
// player's leaving is logged because the game is still open.
TEST(SlowLimits, SlowSilentPipeDirectionEndsPipe) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto h = hostGame("127.0.0.2", testPort());
    ASSERT_TRUE(h);
    auto p = joinGame(h->control, h->code, "127.0.0.3", "127.0.0.2", testPort());
    ASSERT_TRUE(p);
    auto began = clock::now();
    for (int i = 0; clock::now() - began < 150s; ++i) {
        if (i % 6 == 0) h->control.sendLine("INFO name=alive");  // the game stays open
        if (!p->joiner.send("tick")) break;
        auto got = p->data.readBytes(4, 5s);
        if (!got) break;  // the pipe has ended
        EXPECT_EQ(*got, "tick");
        std::this_thread::sleep_for(5s);
    }
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player left (1 playing)", 20s));
    EXPECT_GE(clock::now() - began, 115s);
    EXPECT_TRUE(p->data.readToEnd(5s));
    EXPECT_TRUE(p->joiner.readToEnd(5s));
    EXPECT_EQ(relay->countLines("Game " + show(h->code) + " closed"), 0u);
}
// A player who stops reading: once the relay cannot pass the host's bytes
// on, its write gives up after 30 s and the pipe ends, logged as a player
// leaving while the game stays open.
TEST(SlowLimits, SlowStuckWriteEndsPipe) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto h = hostGame("127.0.0.2", testPort());
    ASSERT_TRUE(h);
    auto p = joinGame(h->control, h->code, "127.0.0.3", "127.0.0.2", testPort());
    ASSERT_TRUE(p);
    // Fill the player's receive buffer, the relay's send and receive buffers
    // and the host's send buffer, until the host's sends no longer go out.
    const std::string chunk(64 * 1024, 'x');
    clock::time_point stuck{};
    for (int i = 0; i < 4096; ++i) {
        if (!p->data.send(chunk, 1s)) {
            stuck = clock::now();
            break;
        }
    }
    ASSERT_NE(stuck, clock::time_point{});
    EXPECT_TRUE(relay->waitLog("Game " + show(h->code) + ": a player left (1 playing)", 60s));
    auto took = clock::now() - stuck;
    EXPECT_GE(took, 25s);
    EXPECT_LE(took, 40s);
    EXPECT_TRUE(p->joiner.readToEnd(20s));
    EXPECT_EQ(relay->countLines("Game " + show(h->code) + " closed"), 0u);
}
}  // namespace
}  // namespace it
