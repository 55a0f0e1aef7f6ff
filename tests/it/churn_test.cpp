// Many short games and hostile input: the relay gives back every descriptor
// and keeps other games running.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace it {
namespace {
using clock = std::chrono::steady_clock;

// Polls until the relay's descriptor count is back to want; the last count.
int settleFds(relay_process& r, int want, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    // Counted before the first sleep, so a relay that has already settled costs no wait.
    int n = r.fdCount();
    while (n != want && clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        n = r.fdCount();
    }
    // After a timeout this is the last count seen, so the caller's comparison shows how far off it
    // is.
    return n;
}

// One game that ends in one of several ways; false when the relay answered
// something it should not have.
enum class ending {
    joinerLeaves,
    hostDataLeaves,
    hostLeavesDuringPipe,
    joinerVanishesBeforeAccept,
    dataVanishesAfterAccept,
    hostLeavesWhileJoinerWaits,
    resetEverything,
    // Not an ending but the number of them, 7, for the rotation in the test below.
    count
};

// The clients are locals, so whichever return is taken, their destructors close what is still open
// on this side.
bool playOnce(ending e, const std::string& hostIP, const std::string& joinerIP, int port) {
    auto h = hostGame(hostIP, port);
    if (!h) return false;
    app_client j(joinerIP, port);
    if (!j.sendLine("VNTREL1 JOIN " + h->code)) return false;
    auto conn = h->control.readLine();
    if (!conn || !conn->starts_with("CONN ")) return false;
    if (e == ending::hostLeavesWhileJoinerWaits) {
        h->control.close();
        // The joiner must get exactly this line and then the end of the stream; silence until the
        // limit fails the game.
        return j.readToEnd() == "TIMEOUT\n";
    }
    // The reset goes out before the ACCEPT, so the host answers for a joiner that has left. What d
    // receives is not checked, only that its stream ends in time.
    if (e == ending::joinerVanishesBeforeAccept) j.abort();
    app_client d(hostIP, port);
    if (!d.sendLine("VNTREL1 ACCEPT " + conn->substr(5))) return false;
    if (e == ending::dataVanishesAfterAccept) {
        d.close();
        // The joiner still has to get its "OK", although the data connection closed right after
        // sending the ACCEPT.
        return j.readLine() == "OK" && j.readToEnd().has_value();
    }
    if (e == ending::joinerVanishesBeforeAccept) return d.readToEnd().has_value();
    if (j.readLine() != "OK" || d.readLine() != "OK") return false;
    // Two bytes through the pipe show that it runs before one side ends it.
    if (!j.send("hi") || d.readBytes(2) != "hi") return false;
    switch (e) {
        case ending::joinerLeaves:
            j.close();
            // readToEnd gives no value on a timeout, so has_value() checks that the relay passed
            // the end on to the other side.
            return d.readToEnd().has_value();
        case ending::hostDataLeaves:
            d.close();
            return j.readToEnd().has_value();
        case ending::hostLeavesDuringPipe:
            h->control.close();
            j.close();
            return d.readToEnd().has_value();
        case ending::resetEverything:
            j.abort();
            d.abort();
            h->control.abort();
            // No connection is left to read from; the test's descriptor count shows whether the
            // relay cleaned up.
            return true;
        default:
            return true;
    }
}

// Connections that never become games.
void strayOnce(int k, const std::string& src, int port) {
    // Results are ignored here. What these connections leave behind would show in the descriptor
    // count.
    app_client c(src, port);
    switch (k % 4) {
        case 0: break;  // connect and go
        case 1: c.send("VNTREL1 HO"); break;
        case 2: c.sendLine("VNTREL1 JOIN"); c.readToEnd(); break;
        case 3: c.sendLine("VNTREL1 HOST"); c.abort(); break;  // vanishes before ROOM is read
    }
}

TEST(Churn, DescriptorsComeBack) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    const int port = testPort();
    // One full game first, so that anything made once on first use is there.
    ASSERT_TRUE(playOnce(ending::joinerLeaves, "127.0.0.2", "127.0.0.3", port));
    // Lets the relay close the first game's descriptors. Counted too early, before would be too
    // high and the final count could never match it.
    std::this_thread::sleep_for(300ms);
    const int before = relay->fdCount();
    ASSERT_GT(before, 0);

    // 2400 games in all; in each thread every ending comes up at least 42 times.
    constexpr int threads = 8, gamesEach = 300;
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each thread has address blocks of its own: thread 3 uses 127.43, 127.53 and 127.63.
            // With i % 200, a thread comes back to an address once at most, as for i = 0 and i =
            // 200.
            for (int i = 0; i < gamesEach; ++i) {
                // Addresses rotate so that no address nears its limit.
                std::string hostIP = addr(40 + t, i % 200), joinerIP = addr(50 + t, i % 200);
                auto e = static_cast<ending>(i % static_cast<int>(ending::count));
                if (!playOnce(e, hostIP, joinerIP, port)) ++bad;
                strayOnce(i, addr(60 + t, i % 200), port);
            }
        });
    // Once the threads are joined, all their clients are closed, so the count can only settle from
    // here.
    for (auto& th : pool) th.join();
    EXPECT_EQ(bad.load(), 0) << "games that went wrong";
    EXPECT_EQ(settleFds(*relay, before, 20s), before);
    // And it still serves.
    EXPECT_TRUE(playOnce(ending::joinerLeaves, "127.0.0.2", "127.0.0.3", port));
}

TEST(Churn, HostileInputLeavesOtherGamesAlone) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    const int port = testPort();
    auto h = hostGame("127.0.0.2", port);
    ASSERT_TRUE(h);
    auto p = joinGame(h->control, h->code, "127.0.0.3", "127.0.0.2", port);
    ASSERT_TRUE(p);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, attacks{0};
    std::thread attacker([&] {
        // The third entry gives its length, since as a plain C string it would end at its first
        // zero byte and be empty.
        const std::string garbage[] = {
            std::string(121, 'A') + "\n",
            std::string(4000, 'B'),
            std::string("\0\0\0\n", 4),
            "VNTREL1\n",
            "vntrel1 HOST\n",
            "VNTREL1 ACCEPT -1\n",
            "VNTREL1 ACCEPT " + std::string(40, '9') + "\n",
        };
        for (int i = 0; i < 3000 && !stop; ++i) {
            app_client c("127.0.0.66", port);
            // A failed connect counts neither as an attack nor as an answer.
            if (!c.ok()) continue;
            ++attacks;
            if (i % 8 == 7) {
                // A game whose host sends one control line too long.
                if (c.sendLine("VNTREL1 HOST") && c.readLine(2s)) {
                    c.send(std::string(2000, 'x') + "\n");
                    // Here the relay may send something before it closes; only the end of the
                    // stream within two seconds matters.
                    if (c.readToEnd(2s)) continue;
                }
                // Also reached when no ROOM line came.
                ++answered;
                continue;
            }
            // The result is ignored, because the relay may close before everything is written.
            c.send(garbage[i % 7]);
            // A connection still open after two seconds counts as answered too, not only one that
            // got bytes.
            if (!c.closedWithoutByte(2s)) ++answered;
        }
    });

    // Meanwhile the game's pipe carries a steady stream both ways.
    std::string chunk(4096, '\0');
    int rounds = 0;
    for (auto end = clock::now() + 3s; clock::now() < end; ++rounds) {
        // The pattern moves by one each round, so bytes left over from the round before would not
        // match: byte 1 is 7 in round 0 and 8 in round 1.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + rounds);
        ASSERT_TRUE(p->joiner.send(chunk));
        ASSERT_EQ(p->data.readBytes(chunk.size()), chunk) << "round " << rounds;
        ASSERT_TRUE(p->data.send(chunk));
        ASSERT_EQ(p->joiner.readBytes(chunk.size()), chunk) << "round " << rounds;
    }
    // Set before the join, which otherwise would wait for all 3000 attempts.
    stop = true;
    attacker.join();
    // Makes sure the stream really ran alongside a fair number of attacks.
    EXPECT_GT(attacks.load(), 50);
    EXPECT_EQ(answered.load(), 0) << "bad first lines must get no reply";
    // The game's clients are still open here, so a closing line for its code would mean the relay
    // had ended it during the attacks.
    EXPECT_EQ(relay->countLines("Game " + show(h->code) + " closed"), 0u);
}
}  // namespace
}  // namespace it
