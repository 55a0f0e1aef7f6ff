// Many short games and hostile input: the relay gives back every descriptor
// and keeps other games running.
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// One game that ends in one of several ways.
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

// A game that went wrong: the step, what the client got there instead, and
// the game's code once it has one, so that the relay's own lines about the
// game can be shown beside it.
struct fault {
    std::string step, got, code;
};

std::string shown(const std::optional<std::string>& got) { return got ? "\"" + *got + "\"" : "nothing"; }

// A fault as a test failure shows it, with the relay's lines about its game.
std::string report(relay_process& r, const fault& f) {
    std::string out = "game " + (f.code.empty() ? "without a code" : show(f.code)) + " went wrong at " + f.step +
                      ", which got " + f.got + "; the relay's lines about it:";
    std::size_t n = out.size();
    if (!f.code.empty())
        for (auto& line : r.lines())
            if (line.find(show(f.code)) != std::string::npos) out += "\n  " + line;
    if (out.size() == n) out += " none";
    return out;
}

// Plays one game to its ending; the fault, when the relay answered what it
// should not have, or nothing in time.
std::optional<fault> playOnce(ending e, const std::string& hostIP, const std::string& joinerIP, int port) {
    std::string code;
    auto wrong = [&](std::string step, const std::optional<std::string>& got) {
        return fault{std::move(step), shown(got), code};
    };
    app_client control(hostIP, port);
    if (!control.sendLine("VNTREL1 HOST")) return wrong("HOST", std::nullopt);
    auto room = control.readLine();
    if (!room || !room->starts_with("ROOM ")) return wrong("ROOM", room);
    code = room->substr(5);
    app_client j(joinerIP, port);
    if (!j.sendLine("VNTREL1 JOIN " + code)) return wrong("JOIN", std::nullopt);
    auto conn = controlLine(control);
    if (!conn || !conn->starts_with("CONN ")) return wrong("CONN", conn);
    if (e == ending::hostLeavesWhileJoinerWaits) {
        control.close();
        auto got = j.readToEnd();
        if (got != "TIMEOUT\n") return wrong("the joiner's TIMEOUT", got);
        return std::nullopt;
    }
    if (e == ending::joinerVanishesBeforeAccept) j.abort();
    app_client d(hostIP, port);
    if (!d.sendLine("VNTREL1 ACCEPT " + conn->substr(5))) return wrong("ACCEPT", std::nullopt);
    if (e == ending::dataVanishesAfterAccept) {
        d.close();
        auto ok = j.readLine();
        if (ok != "OK") return wrong("the joiner's OK", ok);
        if (!j.readToEnd()) return wrong("the joiner's end", std::nullopt);
        return std::nullopt;
    }
    if (e == ending::joinerVanishesBeforeAccept) {
        if (!d.readToEnd()) return wrong("the data connection's end", std::nullopt);
        return std::nullopt;
    }
    auto jok = j.readLine();
    if (jok != "OK") return wrong("the joiner's OK", jok);
    auto dok = d.readLine();
    if (dok != "OK") return wrong("the data connection's OK", dok);
    if (!j.send("hi")) return wrong("the joiner's bytes", std::nullopt);
    auto hi = d.readBytes(2);
    if (hi != "hi") return wrong("the bytes through the pipe", hi);
    switch (e) {
        case ending::joinerLeaves:
            j.close();
            if (!d.readToEnd()) return wrong("the data connection's end", std::nullopt);
            break;
        case ending::hostDataLeaves:
            d.close();
            if (!j.readToEnd()) return wrong("the joiner's end", std::nullopt);
            break;
        case ending::hostLeavesDuringPipe:
            control.close();
            j.close();
            if (!d.readToEnd()) return wrong("the data connection's end", std::nullopt);
            break;
        case ending::resetEverything:
            j.abort();
            d.abort();
            control.abort();
            break;
        default:
            break;
    }
    return std::nullopt;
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
    if (auto f = playOnce(ending::joinerLeaves, "127.0.0.2", "127.0.0.3", port)) FAIL() << report(*relay, *f);
    std::this_thread::sleep_for(300ms);
    const int before = relay->fdCount();
    ASSERT_GT(before, 0);

    constexpr int threads = 8, gamesEach = 300;
    std::mutex mu;
    std::vector<fault> faults;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < gamesEach; ++i) {
                // Addresses rotate so that no address nears its limit.
                std::string hostIP = addr(40 + t, i % 200), joinerIP = addr(50 + t, i % 200);
                auto e = static_cast<ending>(i % static_cast<int>(ending::count));
                if (auto f = playOnce(e, hostIP, joinerIP, port)) {
                    std::lock_guard lock(mu);
                    faults.push_back(std::move(*f));
                }
                strayOnce(i, addr(60 + t, i % 200), port);
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(faults.size(), 0u) << "games that went wrong";
    for (std::size_t i = 0; i < faults.size() && i < 10; ++i) ADD_FAILURE() << report(*relay, faults[i]);
    EXPECT_EQ(settleFds(*relay, before, 20s), before);
    // And it still serves.
    if (auto f = playOnce(ending::joinerLeaves, "127.0.0.2", "127.0.0.3", port)) ADD_FAILURE() << report(*relay, *f);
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
