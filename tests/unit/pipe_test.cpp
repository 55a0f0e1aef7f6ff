// The byte pipe's logic through a fake poller: its ends are byte queues in
// memory that take as many bytes as the test lets them, its clock moves
// when the test moves it, and it records what the pipe asks of it. On
// Linux with the epoll poller, the kernel-pipe stage is also run between
// real sockets.
#include "relay/pipe.hpp"
#include "common/log.hpp"

#ifdef VANTOREL_SPLICE
#include "relay/splice.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay {
namespace {
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

// One connection as the relay sees it.
struct fakeEnd {
    std::string in;         // sent by the far side, not yet read
    bool ended = false;     // after in: the far side's end (or a failure)
    std::string out;        // written by the relay, not yet taken
    std::size_t room = SIZE_MAX;  // bytes it takes before it is full
    bool broken = false;    // a write fails
    int reads = 0;          // receive calls that gave bytes
};

int slotsReleased = 0;
void releaseSlot(const std::string&) { ++slotsReleased; }

// Each pipe's player counts as a host of its own (the log shows it as
// 203.0.113.x), so that the log's per-host limit of joined lines does not
// swallow a later test's line when the tests share one process.
std::string nextPlayer() {
    static int n = 0;
    return "203.0.113." + std::to_string(1 + n++ % 254);
}

class fakePipe final : public bytePipe {
public:
    fakePipe(std::shared_ptr<room> r, std::uint64_t id, bool shortReadEmpties)
        : bytePipe(r, std::make_unique<joinEntry>(r, id), net::hostSlot("203.0.113.7", nextPlayer(), releaseSlot),
                   shortReadEmpties) {}

    fakeEnd end[2];
    strings calls;  // what the pipe asked of its poller, in order
    io::clock::time_point clock{};
    pipeList list;
    // Makes the stage a direction is offered; none by default.
    std::function<std::unique_ptr<stage>(int)> offer;

    // As a poller starts a pipe: true when the room was being shut.
    bool start() {
        started_ = true;
        bool shut = opened();
        begin(list);
        return shut;
    }
    // Ends a pipe the test leaves running: the room's links hold it.
    void finish() {
        if (started_) stop(0);
    }

    // One turn of the poller's loop: closes asked from other threads, then
    // the directions put off by later.
    void run() {
        bool close;
        {
            std::lock_guard lock(mu_);
            close = std::exchange(closeAsked_, false);
        }
        if (close) stop(0);
        for (int i = 0; i < 100 && !later_.empty(); ++i) {
            int d = later_.front();
            later_.pop_front();
            resume(d);
        }
    }

    void sweepAt(io::clock::duration t) {
        clock = io::clock::time_point{} + t;
        list.sweep(clock);
    }

    // The far side of end e reads what the relay wrote and takes room more.
    std::string take(int e, std::size_t room = SIZE_MAX) {
        end[e].room = room;
        return std::exchange(end[e].out, {});
    }

    bool ended() const { return over(); }
    void closeBoth() override {
        std::lock_guard lock(mu_);
        closeAsked_ = true;
    }

private:
    std::size_t receive(int e, char* p, std::size_t n, flow& f) override {
        fakeEnd& x = end[e];
        if (x.in.empty()) {
            f = x.ended ? flow::over : flow::full;
            return 0;
        }
        n = std::min(n, x.in.size());
        x.in.copy(p, n);
        x.in.erase(0, n);
        ++x.reads;
        f = flow::moved;
        return n;
    }

    std::size_t transmit(int e, const char* p, std::size_t n, flow& f) override {
        fakeEnd& x = end[e];
        if (x.broken) {
            f = flow::over;
            return 0;
        }
        n = std::min(n, x.room);
        x.out.append(p, n);
        x.room -= n;
        f = n > 0 ? flow::moved : flow::full;
        return n;
    }

    void awaitReadable(int d) override { calls.push_back("awaitReadable " + std::to_string(d)); }
    void awaitWritable(int d) override { calls.push_back("awaitWritable " + std::to_string(d)); }
    void later(int d) override {
        calls.push_back("later " + std::to_string(d));
        later_.push_back(d);
    }
    void closeEnd(int e) override { calls.push_back("closeEnd " + std::to_string(e)); }
    void released() override { calls.push_back("released"); }
    io::clock::time_point now() override { return clock; }
    std::unique_ptr<stage> spliceStage(int d) override {
        calls.push_back("spliceStage " + std::to_string(d));
        return offer ? offer(d) : nullptr;
    }

    std::deque<int> later_;
    bool started_ = false;
    std::mutex mu_;
    bool closeAsked_ = false;  // mu_
};

std::size_t logCount(const std::string& text) {
    auto lines = logs::logSnapshot();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

std::size_t callCount(const strings& calls, const std::string& c) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), c));
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A room as the relay's own code holds it, with a fresh code per pipe so
// that each pipe's log lines are its own.
class PipeTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (p) p->finish();
        p.reset();
        {
            std::lock_guard lock(roomsMu);
            pending.erase(id);  // a room left without a joiner's pipe
        }
        r.reset();
        ctx.poll();  // the control connection's close, posted by shut
    }

    std::shared_ptr<fakePipe> make(bool shortReadEmpties = true) {
        if (p) p->finish();
        makeRoom();
        p = std::make_shared<fakePipe>(r, id, shortReadEmpties);
        return p;
    }

    // A fresh room with one joiner registered, as join leaves it.
    void makeRoom() {
        static int serial = 0;
        const char* alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
        int n = serial++;
        std::string code = "PT";
        for (int i = 0; i < 4; ++i, n /= 31) code += alphabet[n % 31];
        r = std::make_shared<room>(tcp::socket(ctx), ctx.get_executor());
        r->code = code;
        id = 1000 + static_cast<std::uint64_t>(serial);
        {
            std::lock_guard lock(r->mu);
            r->waiting[id] = nullptr;
        }
        {
            std::lock_guard lock(roomsMu);
            pending[id] = r;
        }
    }

    std::string left() const { return "Game " + logs::show(r->code) + ": a player left"; }

    // The far sides take every byte and direction d is fed until it has
    // carried data; what arrived comes back.
    std::string carry(int d, const std::string& data, std::size_t room = SIZE_MAX) {
        std::string got;
        p->end[d].in += data;
        p->end[1 - d].room = room;
        p->readable(d);
        for (int i = 0; i < 100000 && got.size() < data.size() && !p->ended(); ++i) {
            got += p->take(1 - d, room);
            p->writable(d);
            p->run();
            p->readable(d);
        }
        got += p->take(1 - d);
        return got;
    }

    io::asio::io_context ctx;
    std::shared_ptr<room> r;
    std::shared_ptr<fakePipe> p;
    std::uint64_t id = 0;
};

TEST_F(PipeTest, BytesArriveInOrderAcrossGathersAndPartialWrites) {
    struct {
        std::size_t size;
        std::size_t room;  // the destination takes this much per turn
    } cases[] = {
        {1, SIZE_MAX},
        {copyChunk - 1, SIZE_MAX},
        {copyChunk, SIZE_MAX},
        {copyChunk + 1, 1000},
        {gatherMax, copyChunk},
        {gatherMax + 1, gatherMax},
        {3 * gatherMax + 77, SIZE_MAX},
        {2 * copyChunk + 3, 1},
        {1 << 20, 12345},
    };
    for (bool shortReadEmpties : {true, false}) {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << ", room " << c.room << ", short reads empty "
                                            << shortReadEmpties);
            make(shortReadEmpties);
            ASSERT_FALSE(p->start());
            auto before = stats::sum();
            std::string a = pattern(c.size, 1), b = pattern(c.size / 2 + 1, 2);
            EXPECT_TRUE(carry(0, a, c.room) == a);
            EXPECT_TRUE(carry(1, b, c.room) == b);
            EXPECT_FALSE(p->ended());
            EXPECT_EQ(r->bytes.load(), static_cast<std::int64_t>(a.size() + b.size()));
            auto after = stats::sum();
            EXPECT_EQ(after.relayed(stats::direction::toHost) - before.relayed(stats::direction::toHost),
                      std::ssize(a));
            EXPECT_EQ(after.relayed(stats::direction::toPlayer) - before.relayed(stats::direction::toPlayer),
                      std::ssize(b));
            EXPECT_EQ(after.spliced(stats::direction::toHost), before.spliced(stats::direction::toHost));
        }
    }
}

// Only what went out counts, once; a held write keeps the direction from
// reading until it is out.
TEST_F(PipeTest, HeldWriteStopsReadingAndCountsOnceWritten) {
    make();
    p->start();
    p->end[0].in = pattern(1000, 3);
    p->end[1].room = 100;
    p->readable(0);
    EXPECT_EQ(p->end[1].out.size(), 100u);
    EXPECT_EQ(p->calls, strings{"awaitWritable 0"});
    EXPECT_EQ(r->bytes.load(), 0);

    // New bytes while the write is held are not read.
    p->end[0].in = "more";
    int reads = p->end[0].reads;
    p->readable(0);
    p->run();
    EXPECT_EQ(p->end[0].reads, reads);
    EXPECT_EQ(p->end[0].in, "more");

    // Room for a part of the rest: still held, still not counted.
    p->take(1, 500);
    p->writable(0);
    EXPECT_EQ(p->end[1].out.size(), 500u);
    EXPECT_EQ(r->bytes.load(), 0);
    EXPECT_EQ(callCount(p->calls, "awaitWritable 0"), 2u);

    // The rest goes out, is counted, and the direction reads on by itself.
    p->take(1);
    p->writable(0);
    EXPECT_EQ(p->take(1), pattern(1000, 3).substr(600) + "more");
    EXPECT_EQ(r->bytes.load(), 1004);
    EXPECT_GT(r->lastActive.load(), 0);
    p->writable(0);  // a spurious edge writes nothing more
    EXPECT_EQ(r->bytes.load(), 1004);
}

TEST_F(PipeTest, CountersFollowThePlayer) {
    int players = playersNow.load(), joins = joinsTotal.load();
    auto before = stats::sum();
    make();
    p->start();
    EXPECT_EQ(playersNow.load(), players + 1);
    EXPECT_EQ(r->players.load(), 1);
    EXPECT_EQ(logCount("Game " + logs::show(r->code) + ": a player joined from 203.0.113.x (2 playing)"), 1u);
    EXPECT_EQ(carry(0, "0123456789"), "0123456789");
    EXPECT_EQ(carry(1, "abcdefghij"), "abcdefghij");
    p->end[0].ended = true;
    p->readable(0, true);
    EXPECT_EQ(r->bytes.load(), 20);
    auto after = stats::sum();
    EXPECT_EQ(after.relayedBytes() - before.relayedBytes(), 20);
    // The player's stay, from its start to its end.
    const std::size_t stays = stats::cell::stay + stats::stayBounds.size() + 1;  // past the buckets: the sum
    std::int64_t stayed = 0;
    for (std::size_t i = stats::cell::stay; i < stays; ++i) stayed += after.cells[i] - before.cells[i];
    EXPECT_EQ(stayed, 1);
    EXPECT_EQ(r->joined.load(), 1);
    EXPECT_EQ(joinsTotal.load(), joins + 1);
    EXPECT_EQ(r->players.load(), 0);
    EXPECT_EQ(playersNow.load(), players);
    EXPECT_EQ(logCount(left() + " (1 playing)"), 1u);
}

// Each deadline ends the pipe at the first sweep at or after it, not before.
TEST_F(PipeTest, LimitsEndThePipeAtTheSweep) {
    struct {
        const char* name;
        std::function<void(fakePipe&)> setup;
        std::function<void(fakePipe&, io::clock::duration)> every10s;  // may be empty
        io::clock::duration limit;
    } cases[] = {
        {"idle both ways", [](fakePipe&) {}, {}, pipeIdle},
        {"a write held toward the host",
         [](fakePipe& p) {
             p.end[1].room = 10;
             p.end[0].in = "a game message";
             p.readable(0);
         },
         {}, pipeWriteLimit},
        {"a write held toward the player, the other way busy",
         [](fakePipe& p) {
             p.end[0].room = 0;
             p.end[1].in = "a game message";
             p.readable(1);
         },
         [](fakePipe& p, io::clock::duration) {
             p.end[0].in = "x";
             p.readable(0);
             p.take(1);
         },
         pipeWriteLimit},
        {"one way busy, the other idle", [](fakePipe&) {},
         [](fakePipe& p, io::clock::duration) {
             p.end[0].in = "x";
             p.readable(0);
             p.take(1);
         },
         pipeIdle},
        {"a held write that goes out in time",
         [](fakePipe& p) {
             p.end[1].room = 0;
             p.end[0].in = "a game message";
             p.readable(0);
         },
         [](fakePipe& p, io::clock::duration t) {
             if (t != 20s) return;
             p.take(1);
             p.writable(0);
         },
         pipeIdle},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        p->start();
        c.setup(*p);
        for (io::clock::duration t = 10s; t < c.limit; t += 10s) {
            p->sweepAt(t);
            if (c.every10s) c.every10s(*p, t);
        }
        p->sweepAt(c.limit - 1ms);
        EXPECT_FALSE(p->ended());
        p->sweepAt(c.limit);
        EXPECT_TRUE(p->ended());
        EXPECT_EQ(callCount(p->calls, "closeEnd 0"), 1u);
        EXPECT_EQ(callCount(p->calls, "closeEnd 1"), 1u);
        EXPECT_EQ(p->calls.back(), "released");
        EXPECT_EQ(logCount(left()), 1u);
    }
}

// However a pipe ends, it closes the side that ended first, then the
// other, once; gives up its room's links, its join entry and its host
// slot; logs one leave line (none when the room has closed); and asks
// nothing more of the poller afterwards.
TEST_F(PipeTest, AnEndClosesBothEndsOnce) {
    auto endOf = [](int e) {
        return [e](fakePipe& p) {
            p.end[e].ended = true;
            p.readable(e, true);
        };
    };
    struct {
        const char* name;
        std::function<void(fakePipe&)> end;
        int first;  // the end closed first
        bool roomClosed;
    } cases[] = {
        {"the player ends", endOf(0), 0, false},
        {"the host ends", endOf(1), 1, false},
        {"the player ends, in a closed room", endOf(0), 0, true},
        {"a write to the host fails",
         [](fakePipe& p) {
             p.end[1].broken = true;
             p.end[0].in = "x";
             p.readable(0);
         },
         0, false},
        {"a held write to the player fails",
         [](fakePipe& p) {
             p.end[0].room = 3;
             p.end[1].in = "a game message";
             p.readable(1);
             p.end[0].broken = true;
             p.writable(1);
         },
         1, false},
        {"a close from the panel's thread",
         [](fakePipe& p) {
             std::thread([&p] { p.closeBoth(); }).join();
             p.run();
         },
         0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int players = playersNow.load(), slots = slotsReleased;
        make();
        p->start();
        if (c.roomClosed) r->closed = true;
        c.end(*p);
        ASSERT_TRUE(p->ended());
        strings want = {"closeEnd " + std::to_string(c.first), "closeEnd " + std::to_string(1 - c.first), "released"};
        strings tail(p->calls.end() - std::min<std::ptrdiff_t>(3, std::ssize(p->calls)), p->calls.end());
        EXPECT_EQ(tail, want);
        EXPECT_EQ(logCount(left()), c.roomClosed ? 0u : 1u);
        EXPECT_EQ(playersNow.load(), players);
        EXPECT_EQ(slotsReleased, slots + 1);
        {
            std::lock_guard lock(r->mu);
            EXPECT_TRUE(r->links.empty());
            EXPECT_TRUE(r->waiting.empty());
        }
        {
            std::lock_guard lock(roomsMu);
            EXPECT_EQ(pending.count(id), 0u);
        }
        // Late signals and a second close change nothing.
        auto calls = p->calls.size();
        p->end[0].in = p->end[1].in = "late";
        p->readable(0, true);
        p->readable(1);
        p->writable(0);
        p->writable(1);
        p->resume(0);
        p->closeBoth();
        p->run();
        p->sweepAt(1h);
        EXPECT_EQ(p->calls.size(), calls);
        EXPECT_EQ(logCount(left()), c.roomClosed ? 0u : 1u);
    }
}

// The panel's Close runs on another thread: the pipe ends on its own.
TEST_F(PipeTest, ShutFromAnotherThreadEndsThePipe) {
    make();
    EXPECT_FALSE(p->start());
    std::thread([room = r] { room->shut(); }).join();
    EXPECT_FALSE(p->ended());  // only asked so far
    p->run();
    EXPECT_TRUE(p->ended());
    EXPECT_EQ(logCount(left()), 1u);
    EXPECT_EQ(p->calls, (strings{"closeEnd 0", "closeEnd 1", "released"}));

    // A pipe that starts in a room being shut is told to close.
    make();
    r->shut();
    EXPECT_TRUE(p->start());
}

// What came with the end of the stream goes out before the pipe ends.
TEST_F(PipeTest, DataWithTheEndIsForwardedFirst) {
    struct {
        bool shortReadEmpties;
        std::size_t size;
    } cases[] = {{true, 5}, {false, 5}, {true, copyChunk}, {false, 2 * gatherMax + 5}, {true, 2 * gatherMax + 5}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "short reads empty " << c.shortReadEmpties << ", size " << c.size);
        make(c.shortReadEmpties);
        p->start();
        std::string data = pattern(c.size, 4);
        p->end[0].in = data;
        p->end[0].ended = true;
        p->readable(0, true);
        p->run();
        EXPECT_TRUE(p->ended());
        EXPECT_TRUE(p->take(1) == data);
        EXPECT_EQ(r->bytes.load(), static_cast<std::int64_t>(c.size));
    }

    // Where a short read empties the source, bytes without the end signal
    // are passed on and the pipe waits for the end to be signalled.
    make(true);
    p->start();
    p->end[0].in = "last words";
    p->end[0].ended = true;
    p->readable(0);
    EXPECT_FALSE(p->ended());
    EXPECT_EQ(p->take(1), "last words");
    EXPECT_EQ(p->calls.back(), "awaitReadable 0");
    p->readable(0, true);
    EXPECT_TRUE(p->ended());
}

// A busy direction lets the other pipes run after burstReads gathers, and
// reads no more until it is resumed.
TEST_F(PipeTest, BurstsYieldToOtherPipes) {
    make();
    p->start();
    std::string data = pattern(3 * gatherMax + 10, 5);
    p->end[0].in = data;
    p->readable(0);
    EXPECT_EQ(p->end[1].out.size(), burstReads * gatherMax);
    EXPECT_EQ(p->calls.back(), "later 0");
    int reads = p->end[0].reads;
    p->readable(0);  // an edge while it waits its turn reads nothing
    EXPECT_EQ(p->end[0].reads, reads);
    p->run();
    EXPECT_TRUE(p->take(1) == data);
    EXPECT_EQ(p->calls.back(), "awaitReadable 0");
}

// A stand-in for a kernel pipe, to follow the switch between stages: it
// moves the bytes of the fake's ends through memory of its own.
class memStage final : public stage {
public:
    memStage(fakePipe& p, int d, strings& log) : p_(p), d_(d), log_(log) {}
    ~memStage() override { log_.push_back("dropped " + std::to_string(d_)); }
    gathered fill(bytePipe&, int d) override {
        fakeEnd& e = p_.end[d];
        gathered g;
        g.n = std::min(e.in.size(), gatherMax);
        buf_ = e.in.substr(0, g.n);
        e.in.erase(0, g.n);
        g.end = e.in.empty() && e.ended;
        g.drained = g.n == 0 && !g.end;
        log_.push_back("fill " + std::to_string(g.n));
        return g;
    }
    std::size_t drain(bytePipe&, int d, std::size_t n, flow& f) override {
        fakeEnd& e = p_.end[1 - d];
        n = std::min({n, e.room, buf_.size()});
        e.out += buf_.substr(0, n);
        buf_.erase(0, n);
        e.room -= n;
        f = n > 0 ? flow::moved : flow::full;
        return n;
    }
    void keep(std::size_t n) override { log_.push_back("keep " + std::to_string(n)); }
    void release() override { log_.push_back("release"); }

private:
    fakePipe& p_;
    int d_;
    strings& log_;
    std::string buf_;
};

TEST_F(PipeTest, BulkSwitchesStagesAndBack) {
    strings log;
    make();
    p->offer = [&](int d) { return std::make_unique<memStage>(*p, d, log); };
    p->start();
    auto feed = [&](std::size_t n) {
        p->end[0].in = pattern(n, 6);
        p->readable(0);
        p->run();
        return p->take(1) == pattern(n, 6);
    };
    // A whole read and a short one: bulk; after spliceAfter of them the
    // stage is offered.
    EXPECT_TRUE(feed(copyChunk + 1));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 0u);
    EXPECT_TRUE(feed(copyChunk - 1));  // small: the streak starts again
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 0u);
    EXPECT_TRUE(feed(gatherMax));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 1u);
    EXPECT_EQ(log, strings{"fill 0"});  // the turn went on through the new stage

    // Now through the stage; small gathers, a bulk one between them, then
    // plainAfter small ones in a row drop it.
    for (int i = 0; i < bytePipe::plainAfter - 1; ++i) EXPECT_TRUE(feed(100));
    EXPECT_TRUE(feed(copyChunk));
    for (int i = 0; i < bytePipe::plainAfter - 1; ++i) EXPECT_TRUE(feed(100));
    EXPECT_EQ(callCount(log, "dropped 0"), 0u);
    EXPECT_TRUE(feed(100));
    EXPECT_EQ(callCount(log, "dropped 0"), 1u);
    auto fills = callCount(log, "fill 100");
    EXPECT_EQ(fills, 2u * bytePipe::plainAfter - 1);
    EXPECT_TRUE(feed(100));  // plain again
    EXPECT_EQ(callCount(log, "fill 100"), fills);

    // Back to the stage; a write it holds is the direction's held write:
    // under the write limit, counted once it is out, as spliced.
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_TRUE(feed(copyChunk));
    auto spliced = stats::sum().spliced(stats::direction::toHost);
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 2u);
    auto counted = r->bytes.load();
    p->end[0].in = pattern(5000, 7);
    p->end[1].room = 1000;
    p->sweepAt(10s);
    p->readable(0);
    EXPECT_EQ(log.back(), "keep 4000");
    EXPECT_EQ(r->bytes.load(), counted);
    p->end[0].in = "not yet";
    p->readable(0);
    EXPECT_EQ(p->end[0].in, "not yet");
    p->sweepAt(10s + pipeWriteLimit - 1ms);
    EXPECT_FALSE(p->ended());
    std::string got = p->take(1);
    p->writable(0);
    got += p->take(1);
    EXPECT_TRUE(got == pattern(5000, 7) + "not yet");
    EXPECT_EQ(r->bytes.load(), counted + 5007);
    EXPECT_EQ(stats::sum().spliced(stats::direction::toHost) - spliced, 5007);
    EXPECT_EQ(callCount(log, "release"), 1u);

    // Refused: plain gathers go on, and the next offer comes after
    // spliceAfter more.
    p->offer = nullptr;
    p->sweepAt(50s);
    for (int i = 0; i < bytePipe::plainAfter; ++i) EXPECT_TRUE(feed(100));
    EXPECT_EQ(callCount(log, "dropped 0"), 2u);
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 3u);
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 3u);
    EXPECT_TRUE(feed(copyChunk));
    EXPECT_EQ(callCount(p->calls, "spliceStage 0"), 4u);
    EXPECT_FALSE(p->ended());
}

#ifdef VANTOREL_SPLICE
// The kernel-pipe stage between real sockets (Linux): each end of the pipe
// is one side of a socket pair, whose other side the test reads and writes.
class socketPipe final : public bytePipe {
public:
    socketPipe(std::shared_ptr<room> r, int joinerFd, int hostFd)
        : bytePipe(std::move(r), nullptr, net::hostSlot(), true), fd_{joinerFd, hostFd} {}
    ~socketPipe() override {
        for (int fd : fd_)
            if (fd >= 0) ::close(fd);
    }
    bool start() {
        bool shut = opened();
        begin(list);
        return shut;
    }
    strings calls;
    pipeList list;
    io::clock::time_point clock{};
    bool ended() const { return over(); }
    void closeBoth() override {}

private:
    std::size_t receive(int e, char* p, std::size_t n, flow& f) override {
        ssize_t got = ::recv(fd_[e], p, n, MSG_DONTWAIT);
        f = got > 0 ? flow::moved : got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? flow::over : flow::full;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::size_t transmit(int e, const char* p, std::size_t n, flow& f) override {
        ssize_t w = ::send(fd_[e], p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        f = w > 0 ? flow::moved : w == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? flow::full : flow::over;
        return w > 0 ? static_cast<std::size_t>(w) : 0;
    }
    void awaitReadable(int d) override { calls.push_back("awaitReadable " + std::to_string(d)); }
    void awaitWritable(int d) override { calls.push_back("awaitWritable " + std::to_string(d)); }
    void later(int d) override { calls.push_back("later " + std::to_string(d)); }
    void closeEnd(int e) override {
        ::close(fd_[e]);
        fd_[e] = -1;
    }
    void released() override { calls.push_back("released"); }
    io::clock::time_point now() override { return clock; }
    std::unique_ptr<stage> spliceStage(int d) override {
        calls.push_back("spliceStage " + std::to_string(d));
        return kernelPipe::open(fd_[d], fd_[1 - d]);
    }

    int fd_[2];
};

std::size_t openPipes() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("pipe:")) ++n;
    }
    return n;
}

std::string readAll(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
    }
}

// Two socket pairs: [0] of each is the pipe's end, [1] the far side.
struct socketPairs {
    int player[2] = {-1, -1}, host[2] = {-1, -1};
    socketPairs() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, player), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, host), 0);
    }
    ~socketPairs() {
        ::close(player[1]);
        ::close(host[1]);
    }
};

// Sends data from the player while the host's far side reads.
std::string pass(socketPipe& p, socketPairs& s, const std::string& data) {
    writeAll(s.player[1], data);
    std::string got;
    for (int i = 0; i < 10000 && got.size() < data.size(); ++i) {
        p.readable(0);
        p.writable(0);
        got += readAll(s.host[1]);
    }
    return got;
}

// Sends bulk from the player while the host's far side does not read,
// until the pipe holds a write; what was sent comes back.
std::string block(socketPipe& p, socketPairs& s, const std::string& burst) {
    std::string sent;
    for (int i = 0; i < 100 && (p.calls.empty() || p.calls.back() != "awaitWritable 0"); ++i) {
        writeAll(s.player[1], burst);
        sent += burst;
        p.readable(0);
    }
    return sent;
}

// A pipe between the socket pairs whose player's direction splices, after
// spliceAfter bursts.
std::shared_ptr<socketPipe> splicing(std::shared_ptr<room> r, socketPairs& s, const std::string& burst) {
    auto sp = std::make_shared<socketPipe>(std::move(r), s.player[0], s.host[0]);
    sp->start();
    for (int i = 0; i < bytePipe::spliceAfter; ++i) EXPECT_TRUE(pass(*sp, s, burst) == burst);
    EXPECT_EQ(callCount(sp->calls, "spliceStage 0"), 1u);
    return sp;
}

// Bulk goes through a kernel pipe; bytes it holds when the destination is
// full are the held write (counted once out, under the write limit); small
// messages again drop it; the end of the source with bytes in the kernel
// pipe's way forwards them first and closes everything.
TEST_F(PipeTest, KernelStageBetweenSockets) {
    std::size_t pipes = openPipes();
    const std::string burst = pattern(4 * copyChunk, 8);
    makeRoom();
    socketPairs s;
    auto sp = splicing(r, s, burst);
    EXPECT_EQ(openPipes(), pipes + 2);
    auto before = stats::sum();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pass(*sp, s, burst) == burst);
    EXPECT_EQ(callCount(sp->calls, "spliceStage 0"), 1u);
    EXPECT_EQ(r->bytes.load(), static_cast<std::int64_t>(6 * burst.size()));
    // All of it spliced, and counted as such.
    auto after = stats::sum();
    EXPECT_EQ(after.spliced(stats::direction::toHost) - before.spliced(stats::direction::toHost), 4 * std::ssize(burst));
    EXPECT_EQ(after.relayed(stats::direction::toHost) - before.relayed(stats::direction::toHost), 4 * std::ssize(burst));

    // The far side does not read: the kernel pipe holds what the host's
    // socket cannot take, uncounted, and the direction reads no more.
    auto counted = r->bytes.load();
    std::string sent = block(*sp, s, burst);
    ASSERT_EQ(sp->calls.back(), "awaitWritable 0");
    EXPECT_LT(r->bytes.load(), counted + std::ssize(sent));
    writeAll(s.player[1], "tail");
    sp->readable(0);
    sp->list.sweep(sp->clock + pipeWriteLimit - 1ms);
    EXPECT_FALSE(sp->ended());
    std::string got;
    for (int i = 0; i < 10000 && got.size() < sent.size() + 4; ++i) {
        got += readAll(s.host[1]);
        sp->writable(0);
    }
    EXPECT_TRUE(got == sent + "tail");
    EXPECT_EQ(r->bytes.load(), counted + std::ssize(sent) + 4);
    EXPECT_EQ(callCount(sp->calls, "spliceStage 0"), 1u);

    // Small messages: plainAfter of them and the kernel pipe is closed.
    for (int i = 0; i < bytePipe::plainAfter; ++i) EXPECT_EQ(pass(*sp, s, "hello"), "hello");
    EXPECT_EQ(openPipes(), pipes);

    // Bulk again, then the player ends right after its last bytes.
    for (int i = 0; i < bytePipe::spliceAfter; ++i) EXPECT_TRUE(pass(*sp, s, burst) == burst);
    EXPECT_EQ(openPipes(), pipes + 2);
    writeAll(s.player[1], "last");
    ::shutdown(s.player[1], SHUT_WR);
    sp->readable(0, true);
    EXPECT_TRUE(sp->ended());
    EXPECT_EQ(readAll(s.host[1]), "last");
    EXPECT_EQ(openPipes(), pipes);
    EXPECT_EQ(logCount(left()), 1u);
}

// A write held in a kernel pipe ends the pipe at the write limit, and the
// kernel pipe goes with it.
TEST_F(PipeTest, KernelStageHeldWriteLimit) {
    std::size_t pipes = openPipes();
    const std::string burst = pattern(4 * copyChunk, 9);
    makeRoom();
    socketPairs s;
    auto sp = splicing(r, s, burst);
    sp->clock += 10s;
    block(*sp, s, burst);
    ASSERT_EQ(sp->calls.back(), "awaitWritable 0");
    EXPECT_EQ(callCount(sp->calls, "spliceStage 0"), 1u);
    EXPECT_EQ(openPipes(), pipes + 2);
    sp->list.sweep(sp->clock + pipeWriteLimit - 1ms);
    EXPECT_FALSE(sp->ended());
    sp->list.sweep(sp->clock + pipeWriteLimit);
    EXPECT_TRUE(sp->ended());
    EXPECT_EQ(openPipes(), pipes);
}
#endif
}  // namespace
}  // namespace relay
