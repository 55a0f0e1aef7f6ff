// What a hostile internet does to the relay port, against the real binary:
// guessing game codes from one address and from many addresses of one /64,
// a flood of refused joins in the log, and control characters in a code.
#include "../loopback_v6.hpp"
#include "app_client.hpp"
#include "relay_process.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace it {
namespace {
constexpr int guessesPerMinute = 30;

// The guess limit counts calendar minutes: a run of joins (a second or
// two) must not cross the end of one.
void awayFromMinuteEnd() {
    for (int i = 0; i < 40 && std::time(nullptr) % 60 > 50; ++i) std::this_thread::sleep_for(500ms);
}

// The n-th code of a run that no game holds (the relay draws its codes at
// random; the test's games are given the code they ask for).
std::string unknownCode(int n) {
    constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    std::string c = "ZZ";
    for (int i = 0; i < 4; ++i, n /= 31) c += alphabet[static_cast<std::size_t>(n % 31)];
    return c;
}

// The reply to one JOIN from src, up to the relay's close; CONN on the
// host's side is answered by no one, so a found game keeps the joiner
// waiting: that shows as no reply within a short time.
std::string joinReply(const std::string& src, const std::string& code) {
    app_client j(src, testPort());
    if (!j.ok() || !j.sendLine("VNTREL1 JOIN " + code)) return "<no connection>";
    return j.readToEnd(500ms).value_or("<waiting>");
}

struct guessCase {
    const char* name;
    std::vector<std::string> guessers;  // the addresses the guesses come from, in turn
    std::string next;                   // a further address of the same host
    std::string other;                  // an address of another host
};

// 30 JOINs for unknown codes in a minute, from one address or spread over
// one /64: every further JOIN of that host gets BUSY, its code not looked
// up (a code that a game holds included, and its host hears nothing),
// while other hosts join as before.
TEST(Hostile, CodeGuessingIsRefusedForTheRestOfTheMinute) {
    std::vector<std::string> block, other = {"fd00:0:0:4::1"};
    for (int i = 1; i <= guessesPerMinute + 1; ++i) block.push_back(testnet::inBlock("fd00:0:0:3::", i));
    std::vector<std::string> all = block;
    all.insert(all.end(), other.begin(), other.end());
    bool v6 = testnet::addLoopbackV6(all);
    guessCase cases[] = {
        {"one IPv4 address", {"127.0.3.1"}, "127.0.3.1", "127.0.3.2"},
        {"30 addresses of one /64", std::vector<std::string>(block.begin(), block.end() - 1), block.back(), other[0]},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.next.find(':') != std::string::npos && !v6) {
            std::printf("skipped %s: cannot add IPv6 addresses to lo here\n", c.name);
            continue;
        }
        auto relay = relay_process::start();
        ASSERT_TRUE(relay);
        auto h = hostGame("127.0.3.9", testPort(), "ABC234");
        ASSERT_TRUE(h);
        ASSERT_EQ(h->code, "ABC234");
        awayFromMinuteEnd();
        for (int i = 0; i < guessesPerMinute; ++i)
            ASSERT_EQ(joinReply(c.guessers[static_cast<std::size_t>(i) % c.guessers.size()], unknownCode(i)),
                      "NOROOM\n")
                << "guess " << i;
        EXPECT_EQ(joinReply(c.next, unknownCode(99)), "BUSY\n");
        EXPECT_EQ(joinReply(c.next, h->code), "BUSY\n") << "a right code is refused unseen as well";
        EXPECT_EQ(joinReply(c.guessers[0], h->code), "BUSY\n");
        EXPECT_TRUE(h->control.quietFor(200ms)) << "the host heard of a refused join";
        // Other requests of the host are served; another host joins.
        app_client l(c.next, testPort());
        ASSERT_TRUE(l.sendLine("VNTREL1 LIST"));
        EXPECT_EQ(l.readToEnd(), "END\n");
        auto p = joinGame(h->control, h->code, c.other, "127.0.3.9", testPort());
        EXPECT_TRUE(p) << "another host's join was refused";
        EXPECT_EQ(relay->countLines("no such game"), 1u);
        EXPECT_EQ(relay->countLines("tried too many game codes"), 1u);
    }
}

// A player who mistypes the code a few times is never refused.
TEST(Hostile, AFewMistypesAreNoGuessing) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    auto h = hostGame("127.0.3.9", testPort());
    ASSERT_TRUE(h);
    const std::string player = "127.0.3.3";
    std::string typo = h->code;
    typo[0] = typo[0] == 'Z' ? 'Y' : 'Z';
    for (std::string tried : {typo, show(h->code), h->code.substr(0, 5)})
        EXPECT_EQ(joinReply(player, tried), "NOROOM\n") << tried;
    auto p = joinGame(h->control, h->code, player, "127.0.3.9", testPort());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->joiner.send("hi"));
    EXPECT_EQ(p->data.readBytes(2), "hi");
    // The first is logged; the others of the minute go into its summary.
    EXPECT_TRUE(relay->waitLog("Someone tried code " + show(typo) + ": no such game"));
    EXPECT_EQ(relay->countLines("no such game"), 1u);
}

// Control characters in a JOIN code reach the console escaped (and the
// panel's log the same way, tests/panel): ESC and BEL as \x1B and \x07, a
// C1 character as \u009B; the code is upper-cased on the way.
TEST(Hostile, ControlCharactersInACodeAreEscaped) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    std::string code = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31mab";
    EXPECT_EQ(joinReply("127.0.3.4", code), "NOROOM\n");
    EXPECT_TRUE(relay->waitLog("Someone tried code \\x1B]0;OWNED\\x07\\x1B[2J\\u009B31MAB: no such game"));
    for (auto& line : relay->lines()) {
        for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << "a raw control byte in: " << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
}

// A flood of refused joins from one address: one line for the first of
// each kind, then once the minute is over one summary of each, which comes
// without any further request.
TEST(SlowHostile, AJoinFloodIsOneLineAndOneSummaryPerKind) {
    auto relay = relay_process::start();
    ASSERT_TRUE(relay);
    awayFromMinuteEnd();
    constexpr int floods = 1000;
    std::size_t mark = relay->lineCount();
    int busy = 0, noroom = 0;
    for (int i = 0; i < floods; ++i) {
        std::string r = joinReply("127.0.3.5", unknownCode(i));
        if (r == "NOROOM\n") ++noroom;
        else if (r == "BUSY\n") ++busy;
        else ADD_FAILURE() << "join " << i << ": " << r;
    }
    EXPECT_EQ(noroom, guessesPerMinute);
    EXPECT_EQ(busy, floods - guessesPerMinute);
    EXPECT_EQ(relay->countLines("Someone tried code"), 1u);
    EXPECT_EQ(relay->countLines("tried too many game codes"), 1u);
    EXPECT_TRUE(relay->waitLog("... and 29 more JOINs for unknown codes from 127.0.3.x in the last minute", 75s));
    EXPECT_TRUE(relay->waitLog(
        "... and 969 more JOINs refused for trying too many codes from 127.0.3.x in the last minute", 10s));
    std::this_thread::sleep_for(6s);  // one more housekeeping turn: nothing more to say
    auto all = relay->lines();
    std::string since;
    for (std::size_t i = mark; i < all.size(); ++i) since += "\n  " + all[i];
    EXPECT_EQ(all.size() - mark, 4u) << "two lines and two summaries for 1000 refusals; the relay said:" << since;
}
}  // namespace
}  // namespace it
