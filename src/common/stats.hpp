// What the relay counts, kept per thread: each thread that counts adds to a
// block of its own, aligned so that no other thread writes its cache lines,
// and a reader sums the blocks. A count on the pipe's path is then a plain
// add to memory that only its thread writes: no lock, no shared cache line,
// no locked instruction.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace carry {
struct part;
}

namespace stats {
// The labels of the counters, each a closed set. count_ ends each set.

// A pipe's two directions: toHost carries the player's bytes to the host.
enum class direction { toHost, toPlayer, count_ };
// What the first line of a relay connection asked for, or how it failed:
// invalid (no command, or too long), closed (the peer ended it first),
// timedOut (no line within the first line's wait), hop (no command of the
// app, passed to the fleet: another relay's hop, or invalid there too).
enum class firstLine { host, join, accept, list, invalid, closed, timedOut, hop, count_ };
// Every answer a JOIN gets, by cause: noRoom and hostUnreachable are both
// answered NOROOM, timeout and roomClosed both TIMEOUT.
enum class joinResult { ok, noRoom, full, hostUnreachable, timeout, roomClosed, busy, count_ };
// A HOST that opened no game: BUSY at the room limit, or no free code.
enum class hostRefusal { roomLimit, noCode, hostLimit, count_ };
// Why a game ended; codeTaken: another relay of the fleet took its code.
enum class roomEnd { hostLeft, silence, lineTooLong, keepAliveFailed, panel, codeTaken, count_ };
// Relay connections closed at the accept, or accepts that failed.
enum class connRefusal { hostLimit, acceptError, count_ };
enum class listResult { answered, refused, count_ };
// skipped: no public IPv4 address, so nothing asked; cached: answered from
// the cache; found and notFound: the service answered 200 with a region or
// without one; failed: no answer, or another status.
enum class regionResult { skipped, cached, found, notFound, failed, count_ };
enum class signIn { ok, wrongPassword, lockedOut, otherSite, count_ };
// Scrapes refused in server mode, and scrapes over the rate limit.
enum class scrapeRefusal { wrongToken, lockedOut, tooMany, count_ };

// Upper bounds of the histograms' buckets, in microseconds; a last bucket
// takes everything above.
// From a JOIN to its OK: the host's app opens a connection, at most 15 s.
inline constexpr std::array<std::int64_t, 12> joinWaitBounds = {
    5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 15'000'000};
// How long a player's pipe ran: from seconds to hours.
inline constexpr std::array<std::int64_t, 13> stayBounds = {
    1'000'000,     10'000'000,    30'000'000,    60'000'000,     120'000'000,    300'000'000,   600'000'000,
    1'200'000'000, 1'800'000'000, 3'600'000'000, 7'200'000'000, 14'400'000'000, 28'800'000'000};

// Where each counter sits in a block: one cell per label value; a
// histogram has one cell per bucket (not cumulative), then its sum.
namespace cell {
template <class E>
inline constexpr std::size_t size = static_cast<std::size_t>(E::count_);
inline constexpr std::size_t relayed = 0;
inline constexpr std::size_t spliced = relayed + size<direction>;
inline constexpr std::size_t firstLines = spliced + size<direction>;
inline constexpr std::size_t joins = firstLines + size<firstLine>;
inline constexpr std::size_t hostRefusals = joins + size<joinResult>;
inline constexpr std::size_t roomEnds = hostRefusals + size<hostRefusal>;
inline constexpr std::size_t connRefusals = roomEnds + size<roomEnd>;
inline constexpr std::size_t lists = connRefusals + size<connRefusal>;
inline constexpr std::size_t regions = lists + size<listResult>;
inline constexpr std::size_t signIns = regions + size<regionResult>;
inline constexpr std::size_t scrapeRefusals = signIns + size<signIn>;
inline constexpr std::size_t joinWait = scrapeRefusals + size<scrapeRefusal>;
inline constexpr std::size_t stay = joinWait + joinWaitBounds.size() + 2;
inline constexpr std::size_t total = stay + stayBounds.size() + 2;
}  // namespace cell

constexpr std::size_t at(firstLine e) { return cell::firstLines + static_cast<std::size_t>(e); }
constexpr std::size_t at(joinResult e) { return cell::joins + static_cast<std::size_t>(e); }
constexpr std::size_t at(hostRefusal e) { return cell::hostRefusals + static_cast<std::size_t>(e); }
constexpr std::size_t at(roomEnd e) { return cell::roomEnds + static_cast<std::size_t>(e); }
constexpr std::size_t at(connRefusal e) { return cell::connRefusals + static_cast<std::size_t>(e); }
constexpr std::size_t at(listResult e) { return cell::lists + static_cast<std::size_t>(e); }
constexpr std::size_t at(regionResult e) { return cell::regions + static_cast<std::size_t>(e); }
constexpr std::size_t at(signIn e) { return cell::signIns + static_cast<std::size_t>(e); }
constexpr std::size_t at(scrapeRefusal e) { return cell::scrapeRefusals + static_cast<std::size_t>(e); }

// One thread's counts. Only its thread writes it; readers load its cells
// while it runs. Aligned to two cache lines, as the hardware may fetch
// them in pairs.
struct alignas(128) block {
    std::atomic<std::int64_t> cells[cell::total] = {};
};

// The calling thread's block, or none before its first count.
extern thread_local constinit block* mine;
// Gives the calling thread a block: one left by a thread that has ended, or
// a new one. Blocks are never freed, so their counts stay in the sums.
block& claim();

// The one writer of a cell: a load and a store, not a locked add.
inline void add(std::size_t i, std::int64_t n = 1) {
    block* b = mine;
    if (!b) [[unlikely]]
        b = &claim();
    auto& c = b->cells[i];
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

template <class E>
void count(E e) {
    add(at(e));
}

// n bytes of direction d written out; spliced: through a kernel pipe.
inline void relayed(direction d, std::size_t n, bool spliced) {
    auto v = static_cast<std::int64_t>(n);
    add(cell::relayed + static_cast<std::size_t>(d), v);
    if (spliced) add(cell::spliced + static_cast<std::size_t>(d), v);
}

void joinWaited(std::chrono::steady_clock::duration d);
void playerStayed(std::chrono::steady_clock::duration d);

// Relay connections open now: those counted against their host's limit.
// Written once per connection, not per message, so one shared value does.
extern std::atomic<std::int64_t> connectionsCounted;

// Every block's cells added up at one moment. Each cell only grows, so a
// later sum is never below an earlier one.
struct totals {
    std::array<std::int64_t, cell::total> cells{};

    template <class E>
    std::int64_t of(E e) const {
        return cells[at(e)];
    }
    std::int64_t relayed(direction d) const { return cells[cell::relayed + static_cast<std::size_t>(d)]; }
    std::int64_t spliced(direction d) const { return cells[cell::spliced + static_cast<std::size_t>(d)]; }
    std::int64_t relayedBytes() const { return relayed(direction::toHost) + relayed(direction::toPlayer); }
};
totals sum();

// Counts a relay that handed over had made: added once, in the successor,
// to a block no thread writes, so that no sum is below one the old relay
// gave.
void addCarried(const totals& t);
// The counts' part of an upgrade in place.
carry::part carryPart();

// The groups of cells as a handover names them: a label's values may be
// added at the end of its group, so a successor takes a group that is
// shorter than its own (the new values start at zero), never a longer one.
// A histogram's group must match in full (its buckets, then its sum).
struct group {
    const char* name;
    std::size_t first, size;
    bool histogram;
};
inline constexpr std::array<group, 13> groups = {{
    {"relayed", cell::relayed, cell::size<direction>, false},
    {"spliced", cell::spliced, cell::size<direction>, false},
    {"firstLines", cell::firstLines, cell::size<firstLine>, false},
    {"joins", cell::joins, cell::size<joinResult>, false},
    {"hostRefusals", cell::hostRefusals, cell::size<hostRefusal>, false},
    {"roomEnds", cell::roomEnds, cell::size<roomEnd>, false},
    {"connRefusals", cell::connRefusals, cell::size<connRefusal>, false},
    {"lists", cell::lists, cell::size<listResult>, false},
    {"regions", cell::regions, cell::size<regionResult>, false},
    {"signIns", cell::signIns, cell::size<signIn>, false},
    {"scrapeRefusals", cell::scrapeRefusals, cell::size<scrapeRefusal>, false},
    {"joinWait", cell::joinWait, joinWaitBounds.size() + 2, true},
    {"stay", cell::stay, stayBounds.size() + 2, true},
}};
}  // namespace stats
