// The relay's part of an upgrade in place: its live state written as one
// section (with the descriptors it names) while every thread is held, read
// back and adopted by the successor, and started once the old relay has let
// go. Linux only, like the rest of the handover.
#include "common/log.hpp"
#include "common/task.hpp"
#include "relay/directory.hpp"
#include "relay/pipe.hpp"

#include <boost/asio/co_spawn.hpp>

#include <unordered_set>

#include <unistd.h>

namespace relay {
namespace asio = io::asio;
namespace {
// 2: each room's host key, quiet and cause of its end; the JOINs that found
// no game per host; the bytes relayed no longer (the counts' part has them).
constexpr std::uint16_t partVersion = 2;
// What a section may hold: far above what a relay holds, far below what
// would exhaust the successor's memory.
constexpr std::size_t maxCarriedRooms = 1 << 16;
// Bounds joiners, loose connections and pipes separately, and is also the highest slot number
// getPipe accepts within an epoll set.
constexpr std::size_t maxCarriedConns = 1 << 20;
// Applies to lists and misses separately, since getCounts runs once for each of the two tables.
constexpr std::size_t maxLists = 1 << 20;
constexpr std::size_t maxInfo = 64;        // entries of a room's info
constexpr std::size_t maxShort = 256;      // codes, addresses, keys, info texts
constexpr std::size_t maxText = 1 << 20;   // a reply or a backlog

using wall = std::chrono::system_clock;

// What the slot of a waiting joiner holds.
enum class handState : std::uint8_t { free, conn, ended };

// One room in flat form. Its position in savedRelay::rooms is its name in the section: joiners,
// pairs and pipes refer to it by that index, so the order of the rooms must not change between
// writing and adopting. Times are the integers carry::ns gives, openedWall from the system clock
// and the others that go through mono() from the steady clock.
struct savedRoom {
    std::string code, hostIP, hostKey, regionCode;
    std::int64_t openedWall = 0, openedMono = 0;
    std::int32_t players = 0, joined = 0;
    std::int64_t bytes = 0, lastActive = 0;
    bool registered = false, closed = false, shutting = false, closing = false, listed = false, regionDone = false;
    bool quiet = false;
    std::uint8_t closedBy = 0;
    infoTable info;
    // An index into the descriptors handed over, not a descriptor number; the same holds for the
    // fd, hostFd, end and kernel fields below.
    std::uint32_t control = carry::noFd;  // open rooms only
    std::string partial;
    std::int64_t deadline = 0;
    bool started = false;
    std::string backlog;
};

// A joiner still waiting for its host to connect back. A joiner that is already paired travels as
// a savedLoose of kind pairing instead, so that no id appears in both lists.
struct savedJoiner {
    std::uint32_t room = 0;
    std::uint64_t id = 0;
    std::uint32_t fd = 0;
    std::string host;
    std::int64_t until = 0;
    bool said = false;  // "CONN" has gone out; until counts only then
    handState hand = handState::free;
    std::uint32_t hostFd = carry::noFd;  // hand == conn
};

// A connection that is neither a game's control connection, a waiting joiner nor a running pipe.
// One layout serves all kinds: unused fields keep their defaults and are still written, so the
// reader needs no knowledge of the kind to find the next record.
struct savedLoose {
    loose::kind k = loose::kind::firstLine;
    bool listed = false;  // hosting
    std::uint32_t fd = 0;
    std::string host;
    std::int64_t deadline = 0;
    std::string text;      // firstLine: the line so far; lastWords: the rest of the reply
    std::string logAfter;  // lastWords
    std::uint32_t hostFd = carry::noFd;  // pairing
    std::uint32_t room = 0;              // pairing
    std::uint64_t id = 0;                // pairing
    std::uint64_t sent[2] = {0, 0};      // pairing: "OK" bytes written to the joiner and the host
};

// One direction of a pipe. The bytes not yet delivered, left of them, are either in held or inside
// the kernel pipe whose two ends are in kernel, never in both; getPipe refuses a record that
// breaks this.
struct savedWay {
    std::int64_t deadline = 0;
    std::uint64_t left = 0, total = 0;
    std::string held;
    std::uint32_t kernel[2] = {carry::noFd, carry::noFd};
    std::uint32_t streak = 0;
    bool ending = false, queued = false;
};

// The room of a pipe a relay of a fleet carries for another: none.
constexpr std::uint32_t noRoom = 0xFFFFFFFF;
// The epoll set of a pipe whose ends the successor registers afresh: none.
constexpr std::uint32_t noSet = 0xFFFFFFFF;
constexpr std::size_t maxSets = 1024;

// A running pipe between two connections. Here set is an index into savedRelay::sets rather than a
// descriptor index, and slot is the pipe's place in that set; slot means nothing while set is
// noSet.
struct savedPipe {
    std::uint32_t room = 0;
    std::uint64_t id = 0;
    std::string host;
    bool counted = false;
    std::uint32_t end[2] = {0, 0};
    std::uint32_t set = noSet, slot = 0;
    savedWay dir[2];
};

// The whole section in memory. saveRelay fills it before writing a byte and getRelay before
// anything is adopted, so both sides can still refuse the handover while it is plain data.
struct savedRelay {
    std::int32_t playersNow = 0, gamesTotal = 0, joinsTotal = 0;
    std::int64_t nextPing = 0, lastRenewal = 0;
    std::vector<minuteCount> lists, misses;
    std::vector<savedRoom> rooms;
    std::vector<savedJoiner> joiners;
    std::vector<savedLoose> loose;
    std::vector<std::uint32_t> sets;  // the pipe threads' epoll sets
    std::vector<savedPipe> pipes;
};

// --- the byte form

void put(wire::writer& w, const savedRoom& r) {
    // The order of these writes is the format: getRoom must read the same fields in the same
    // order, and a field added here needs a new partVersion and a version test there.
    w.text(r.code);
    w.text(r.hostIP);
    w.text(r.hostKey);
    w.text(r.regionCode);
    w.i64(r.openedWall);
    w.i64(r.openedMono);
    // Signed counts travel as their 32-bit pattern: -1 is written as 4294967295, and the cast back
    // in getRoom gives -1 again.
    w.u32(static_cast<std::uint32_t>(r.players));
    w.u32(static_cast<std::uint32_t>(r.joined));
    w.i64(r.bytes);
    w.i64(r.lastActive);
    // quiet comes last because a version 1 section has just the first seven flags; getRoom reads
    // those seven for any version and then quiet from version 2 on.
    for (bool b : {r.registered, r.closed, r.shutting, r.closing, r.listed, r.regionDone, r.started, r.quiet}) w.flag(b);
    w.u8(r.closedBy);
    w.u32(static_cast<std::uint32_t>(r.info.size()));
    for (auto& [k, v] : r.info) {
        w.text(k);
        w.text(v);
    }
    w.u32(r.control);
    w.text(r.partial);
    w.i64(r.deadline);
    w.text(r.backlog);
}

// Reads one room in the order put wrote it. Problems are recorded in the reader with fail rather
// than returned, so the result counts only while r.ok() holds, which the callers test.
savedRoom getRoom(wire::reader& r, std::uint16_t v, std::size_t fdCount) {
    savedRoom s;
    s.code = r.text(maxShort);
    s.hostIP = r.text(maxShort);
    // A version 1 section has no host key, so it is worked out from the address read just above;
    // hostIP must therefore be read first.
    s.hostKey = v >= 2 ? r.text(maxShort) : net::limitKey(s.hostIP);
    s.regionCode = r.text(maxShort);
    s.openedWall = r.i64();
    s.openedMono = r.i64();
    s.players = static_cast<std::int32_t>(r.u32());
    s.joined = static_cast<std::int32_t>(r.u32());
    s.bytes = r.i64();
    s.lastActive = r.i64();
    for (bool* b : {&s.registered, &s.closed, &s.shutting, &s.closing, &s.listed, &s.regionDone, &s.started})
        *b = r.flag();
    // For a version 1 section nothing is read here, and quiet stays false and closedBy 0.
    if (v >= 2) {
        s.quiet = r.flag();
        s.closedBy = r.u8();
        // adoptRelay casts this byte to stats::roomEnd without a further test, so a value outside
        // the enumeration has to be stopped here.
        if (s.closedBy >= static_cast<std::uint8_t>(stats::roomEnd::count_)) r.fail("a game's end of an unknown cause");
    }
    std::size_t n = r.count(maxInfo, 8);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        // The key is read in a statement of its own because the order in which function arguments
        // are evaluated is not fixed: with both reads in one call the value could be read before
        // the key.
        std::string k = r.text(maxShort);
        s.info.emplace_back(std::move(k), r.text(maxShort));
    }
    s.control = carry::fdIndex(r, fdCount, true);
    s.partial = r.text(maxControlLine);
    s.deadline = r.i64();
    s.backlog = r.text(maxText);
    // The registry holds live games, and adoptRelay registers whatever is flagged registered, so
    // the two flags together are a contradiction.
    if (r.ok() && s.registered && s.closed) r.fail("a closed game is still registered");
    // An open room may lack its connection when it is closing: roomOf sets that flag itself when
    // the control socket was already closed. resumeRelay then ends the game.
    if (r.ok() && !s.closed && s.control == carry::noFd && !s.closing) r.fail("an open game without its connection");
    return s;
}

void put(wire::writer& w, const savedJoiner& j) {
    w.u32(j.room);
    w.u64(j.id);
    w.u32(j.fd);
    w.text(j.host);
    w.i64(j.until);
    w.flag(j.said);
    w.u8(static_cast<std::uint8_t>(j.hand));
    w.u32(j.hostFd);
}

// rooms is the number of rooms already read. The index is checked against it here because
// adoptRelay uses it on its vector of rooms without a test.
savedJoiner getJoiner(wire::reader& r, std::size_t rooms, std::size_t fdCount) {
    savedJoiner j;
    j.room = r.u32();
    j.id = r.u64();
    j.fd = carry::fdIndex(r, fdCount);
    j.host = r.text(maxShort);
    j.until = r.i64();
    j.said = r.flag();
    std::uint8_t h = r.u8();
    j.hostFd = carry::fdIndex(r, fdCount, true);
    if (h > static_cast<std::uint8_t>(handState::ended)) r.fail("a joiner's slot in an unknown state");
    j.hand = static_cast<handState>(h);
    if (r.ok() && j.room >= rooms) r.fail("a joiner of a game that did not come");
    // The slot holds a connection exactly when a descriptor came with it. For example, hand ended
    // with hostFd 7 compares false with true and is refused, as is hand conn with noFd.
    if (r.ok() && (j.hand == handState::conn) != (j.hostFd != carry::noFd)) r.fail("a joiner's slot and its connection differ");
    return j;
}

void put(wire::writer& w, const savedLoose& l) {
    w.u8(static_cast<std::uint8_t>(l.k));
    w.flag(l.listed);
    w.u32(l.fd);
    w.text(l.host);
    w.i64(l.deadline);
    w.text(l.text);
    w.text(l.logAfter);
    w.u32(l.hostFd);
    w.u32(l.room);
    w.u64(l.id);
    w.u64(l.sent[0]);
    w.u64(l.sent[1]);
}

// Reads the fields common to all kinds first and then checks what the kind demands. The room index
// and host descriptor are tested for pairing alone, because adoptRelay looks at them for no other
// kind.
savedLoose getLoose(wire::reader& r, std::size_t rooms, std::size_t fdCount) {
    savedLoose l;
    std::uint8_t k = r.u8();
    l.listed = r.flag();
    l.fd = carry::fdIndex(r, fdCount);
    l.host = r.text(maxShort);
    l.deadline = r.i64();
    // Read under the wide limit because the kind may be lastWords with a long reply; a first line
    // is held to its much shorter maxLine further down.
    l.text = r.text(maxText);
    l.logAfter = r.text(maxText);
    l.hostFd = carry::fdIndex(r, fdCount, true);
    l.room = r.u32();
    l.id = r.u64();
    l.sent[0] = r.u64();
    l.sent[1] = r.u64();
    // fleetAccept serves as the highest known kind, so a kind added after it in the enumeration
    // would be refused until this bound moves too.
    if (k > static_cast<std::uint8_t>(loose::kind::fleetAccept)) r.fail("a connection in an unknown state");
    l.k = static_cast<loose::kind>(k);
    // After a failed read the fields may hold anything, so the checks that depend on the kind are
    // skipped.
    if (!r.ok()) return l;
    if (l.k == loose::kind::firstLine && l.text.size() > maxLine) r.fail("a first line longer than its limit");
    if (l.k == loose::kind::pairing) {
        if (l.room >= rooms) r.fail("a pair of a game that did not come");
        if (l.hostFd == carry::noFd) r.fail("a pair without its host's connection");
        if (l.sent[0] > 3 || l.sent[1] > 3) r.fail("a pair's answers went out beyond their length");
    }
    return l;
}

void put(wire::writer& w, const savedPipe& p) {
    w.u32(p.room);
    w.u64(p.id);
    w.text(p.host);
    w.flag(p.counted);
    w.u32(p.end[0]);
    w.u32(p.end[1]);
    w.u32(p.set);
    w.u32(p.slot);
    for (auto& d : p.dir) {
        w.i64(d.deadline);
        w.u64(d.left);
        w.u64(d.total);
        w.text(d.held);
        w.u32(d.kernel[0]);
        w.u32(d.kernel[1]);
        w.u32(d.streak);
        w.flag(d.ending);
        w.flag(d.queued);
    }
}

// Reads one pipe and checks that its two directions are consistent. rooms and sets are the sizes
// of the lists already read, which is why both lists come before the pipes in the section.
savedPipe getPipe(wire::reader& r, std::size_t rooms, std::size_t sets, std::size_t fdCount) {
    savedPipe p;
    p.room = r.u32();
    p.id = r.u64();
    p.host = r.text(maxShort);
    p.counted = r.flag();
    p.end[0] = carry::fdIndex(r, fdCount);
    p.end[1] = carry::fdIndex(r, fdCount);
    p.set = r.u32();
    p.slot = r.u32();
    // Slots count from 1, so 0 with a real set is refused. Without a set the slot is not looked
    // at.
    if (p.set != noSet && (p.set >= sets || p.slot == 0 || p.slot > maxCarriedConns))
        r.fail("a pipe's place in its epoll set is out of range");
    for (auto& d : p.dir) {
        d.deadline = r.i64();
        d.left = r.u64();
        d.total = r.u64();
        d.held = r.text(gatherMax);
        d.kernel[0] = carry::fdIndex(r, fdCount, true);
        d.kernel[1] = carry::fdIndex(r, fdCount, true);
        d.streak = r.u32();
        d.ending = r.flag();
        d.queued = r.flag();
        // Leaves before the checks below, which would otherwise judge fields that were never read.
        if (!r.ok()) break;
        bool kernel = d.kernel[0] != carry::noFd;
        // Both ends of the kernel pipe or neither: adoptRelay looks at the first end alone to
        // decide whether to take both.
        if ((d.kernel[1] != carry::noFd) != kernel) r.fail("a kernel pipe without one of its ends");
        if (d.left > d.total || d.total > gatherMax) r.fail("a pipe holds more than a gather");
        // Without a kernel pipe the held text is the undelivered data itself, so left 1000
        // requires 1000 bytes in held. With a kernel pipe the bytes stay in the kernel and held
        // must be empty, whatever left says.
        if (d.held.size() != (kernel ? 0 : d.left)) r.fail("a pipe's held write and its count differ");
        if (d.streak > 64) r.fail("a pipe's count of gathers is out of range");
    }
    // noRoom has to be tested first: as a number it lies above any valid index and would fail the
    // range check.
    if (r.ok() && p.room != noRoom && p.room >= rooms) r.fail("a pipe of a game that did not come");
    return p;
}

// Rooms go before joiners, loose connections and pipes, and epoll sets before pipes, because the
// reader checks each index against a list it has already read.
void put(wire::writer& w, const savedRelay& s) {
    w.u32(static_cast<std::uint32_t>(s.playersNow));
    w.u32(static_cast<std::uint32_t>(s.gamesTotal));
    w.u32(static_cast<std::uint32_t>(s.joinsTotal));
    w.i64(s.nextPing);
    w.i64(s.lastRenewal);
    for (auto* counts : {&s.lists, &s.misses}) {
        w.u32(static_cast<std::uint32_t>(counts->size()));
        for (auto& c : *counts) {
            w.text(c.key);
            w.i64(c.minute);
            w.i64(c.count);
        }
    }
    w.u32(static_cast<std::uint32_t>(s.rooms.size()));
    for (auto& r : s.rooms) put(w, r);
    w.u32(static_cast<std::uint32_t>(s.joiners.size()));
    for (auto& j : s.joiners) put(w, j);
    w.u32(static_cast<std::uint32_t>(s.loose.size()));
    for (auto& l : s.loose) put(w, l);
    w.u32(static_cast<std::uint32_t>(s.sets.size()));
    for (auto f : s.sets) w.u32(f);
    w.u32(static_cast<std::uint32_t>(s.pipes.size()));
    for (auto& p : s.pipes) put(w, p);
}

// Whether the ids and codes are each given once, as the registries have them.
void checkUnique(wire::reader& r, const savedRelay& s) {
    // Only registered rooms take part. A closed game kept for its pipes may have the same code as
    // a newer game, and since it never enters the registry the two do not collide.
    std::unordered_set<std::string> codes;
    for (auto& room : s.rooms)
        if (room.registered && !codes.insert(room.code).second) r.fail("two games registered under one code");
    // One set of ids spans joiners, pairs and pipes, because adoptRelay enters all three in
    // pending under their id and a repeated one would overwrite the earlier entry. Pipes without a
    // room are left out: they get no entry there.
    std::unordered_set<std::uint64_t> ids;
    for (auto& j : s.joiners)
        if (!ids.insert(j.id).second) r.fail("two joiners under one id");
    for (auto& l : s.loose)
        if (l.k == loose::kind::pairing && !ids.insert(l.id).second) r.fail("two joiners under one id");
    for (auto& p : s.pipes)
        if (p.room != noRoom && !ids.insert(p.id).second) r.fail("two joiners under one id");
    std::unordered_set<std::uint64_t> places;
    // Set and slot are packed into one key, the set in the upper half: set 2, slot 5 gives
    // 8589934597. The widening has to happen before the shift, since shifting a 32-bit value by 32
    // is undefined.
    for (auto& p : s.pipes)
        if (p.set != noSet && !places.insert(std::uint64_t(p.set) << 32 | p.slot).second)
            r.fail("two pipes in one place of an epoll set");
}

// Reads one table of counts per minute. The count is limited by maxLists before the reserve, so a
// wrong number in the section cannot ask for unbounded memory.
std::vector<minuteCount> getCounts(wire::reader& r) {
    std::vector<minuteCount> out;
    std::size_t n = r.count(maxLists, 20);
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        minuteCount c;
        c.key = r.text(maxShort);
        c.minute = r.i64();
        c.count = r.i64();
        out.push_back(std::move(c));
    }
    return out;
}

// Reads a whole section of version v, with fdCount as the number of descriptors that came along.
// Each loop stops at the first failure, so the first bad record ends the work instead of producing
// many more.
savedRelay getRelay(wire::reader& r, std::uint16_t v, std::size_t fdCount) {
    savedRelay s;
    s.playersNow = static_cast<std::int32_t>(r.u32());
    s.gamesTotal = static_cast<std::int32_t>(r.u32());
    s.joinsTotal = static_cast<std::int32_t>(r.u32());
    // The value is dropped, but it must still be read, or the fields after it would be taken from
    // the wrong bytes.
    if (v < 2) r.i64();  // the bytes relayed, which an older relay counted here
    s.nextPing = r.i64();
    s.lastRenewal = r.i64();
    s.lists = getCounts(r);
    // A version 1 section has no such table; misses stays empty and the successor starts those
    // counts from nothing.
    if (v >= 2) s.misses = getCounts(r);
    std::size_t n = r.count(maxCarriedRooms, 64);
    s.rooms.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) s.rooms.push_back(getRoom(r, v, fdCount));
    n = r.count(maxCarriedConns, 33);
    s.joiners.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) s.joiners.push_back(getJoiner(r, s.rooms.size(), fdCount));
    n = r.count(maxCarriedConns, 58);
    s.loose.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) s.loose.push_back(getLoose(r, s.rooms.size(), fdCount));
    n = r.count(maxSets, 4);
    for (std::size_t i = 0; i < n && r.ok(); ++i) s.sets.push_back(carry::fdIndex(r, fdCount));
    n = r.count(maxCarriedConns, 117);
    s.pipes.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i)
        s.pipes.push_back(getPipe(r, s.rooms.size(), s.sets.size(), fdCount));
    // Runs on a complete section only, since uniqueness across the lists says nothing about one
    // cut short.
    if (r.ok()) checkUnique(r, s);
    return s;
}

// --- the old relay's side: the live state, read while every thread is held

std::int64_t mono(io::clock::time_point t) { return carry::ns(t); }

// Gives -1 for a socket already closed, which addFd turns into noFd; together they let a caller
// record a connection without first testing whether it is open.
int fdOf(tcp::socket& s) { return s.is_open() ? s.native_handle() : -1; }

std::uint32_t addFd(carry::outFds& fds, int fd) { return fd < 0 ? carry::noFd : fds.add(fd); }

// Copies one live room and puts its control descriptor in fds. It locks r.mu itself for the region
// and info fields, so saveRelay calls it before taking that lock for the waiting table.
savedRoom roomOf(room& r, bool registered, carry::outFds& fds) {
    savedRoom s;
    s.code = r.code;
    s.hostIP = r.hostIP;
    s.hostKey = r.hostKey;
    s.quiet = r.quiet.load();
    s.closedBy = static_cast<std::uint8_t>(r.closedBy.load());
    s.openedWall = carry::ns(r.opened.wall);
    s.openedMono = mono(r.opened.mono);
    s.players = r.players.load();
    s.joined = r.joined.load();
    s.bytes = r.bytes.load();
    s.lastActive = r.lastActive.load();
    s.registered = registered;
    s.closed = r.closed.load();
    s.shutting = r.shutting.load();
    s.closing = r.closing.load();
    s.listed = r.listed;
    {
        std::lock_guard lock(r.mu);
        s.regionCode = r.regionCode;
        s.regionDone = r.regionDone;
        s.info = r.info;
    }
    // A closed room leaves control at noFd and the reading state and backlog at their defaults;
    // getRoom accepts the missing connection because closed is set.
    if (!s.closed) {
        s.control = addFd(fds, fdOf(r.control));
        // A control connection closed already (from the panel) is one the
        // successor ends the game of.
        if (s.control == carry::noFd) s.closing = true;
        s.partial = r.reading.partial;
        s.deadline = mono(r.reading.deadline);
        s.started = r.reading.started;
        s.backlog = r.backlog();
    }
    return s;
}

// Collects the live state in two passes over the rooms, the first giving each carried room its
// index and the second filling the records, then adds loose connections and pipes that refer to
// those indexes. The result is empty on success, otherwise the reason for refusing. Nothing goes
// to w until the end, so a refusal leaves no half-written section.
std::string saveRelay(wire::writer& w, carry::outFds& fds) {
    savedRelay s;
    s.playersNow = playersNow.load();
    s.gamesTotal = gamesTotal.load();
    s.joinsTotal = joinsTotal.load();
    pingSchedule p = pingPlan();
    s.nextPing = mono(p.nextPing);
    s.lastRenewal = mono(p.lastRenewal);
    s.lists = listCounts();
    s.misses = missCounts();

    // The registry first: a room is made and dropped under roomsMu, which
    // therefore comes before the list of rooms that exist.
    std::unordered_set<const room*> registered;
    {
        std::lock_guard lock(roomsMu);
        for (auto& [code, r] : rooms) registered.insert(r.get());
    }
    // Maps a live room to its position in s.rooms, the number used in place of a pointer
    // throughout the section.
    std::unordered_map<const room*, std::uint32_t> index;
    std::string refused;
    eachRoom([&](room& r) {
        std::lock_guard lock(r.mu);
        // A game's pipes and pairs keep their places in its waiting table.
        if (!registered.contains(&r) && r.waiting.empty()) return;  // a closed game nothing waits on
        // The right side of an assignment is evaluated first, so size() is taken before the new
        // key is inserted: the first room gets 0, the next 1, with no gaps.
        index[&r] = static_cast<std::uint32_t>(index.size());
    });
    if (!refused.empty()) return refused;
    // Sized now because the second pass stores by index instead of appending.
    s.rooms.resize(index.size());
    eachRoom([&](room& r) {
        auto it = index.find(&r);
        if (it == index.end()) return;
        s.rooms[it->second] = roomOf(r, registered.contains(&r), fds);
        std::lock_guard lock(r.mu);
        for (auto& [id, hand] : r.waiting) {
            // A paired joiner (no slot) is carried with its pair; one that
            // no longer waits, with its last words.
            if (!hand || !hand->joiner.s || hand->taken()) continue;
            savedJoiner j;
            j.room = it->second;
            j.id = id;
            j.fd = addFd(fds, fdOf(*hand->joiner.s));
            j.host = hand->joiner.slot->host();
            j.until = mono(hand->joiner.until);
            j.said = hand->joiner.said;
            if (hand->offered()) {
                tcp::socket* c = hand->offeredConn();
                // An offer without a connection means the wait ended with no host; it must stay
                // distinct from a slot with no offer yet, so that the joiner is not left waiting
                // again.
                j.hand = c ? handState::conn : handState::ended;
                if (c) j.hostFd = addFd(fds, fdOf(*c));
            }
            // A joiner whose own socket, or whose offered connection, is already closed is dropped
            // without refusing the handover. Writing it with noFd would make the successor reject
            // the whole section.
            if (j.fd == carry::noFd || (j.hand == handState::conn && j.hostFd == carry::noFd)) continue;
            s.joiners.push_back(std::move(j));
        }
    });
    eachLoose([&](const loose& l) {
        savedLoose c;
        c.k = l.k;
        c.fd = addFd(fds, fdOf(*l.s));
        if (c.fd == carry::noFd) return;  // closed already: nothing left to carry
        c.host = l.slot->host();
        c.deadline = mono(l.deadline);
        switch (l.k) {
            case loose::kind::firstLine:
                c.text = *l.text;
                break;
            case loose::kind::lastWords:
                // Carries just the part not yet sent: of 10 bytes with 4 sent, the last 6. The min
                // keeps the position within the text, since substr throws when it starts beyond
                // the end.
                c.text = l.text->substr(std::min(*l.sent, l.text->size()));
                c.logAfter = *l.logAfter;
                break;
            case loose::kind::hosting:
            case loose::kind::fleetJoin:
            case loose::kind::fleetAccept:
                c.text = *l.text;
                c.listed = l.listed;
                break;
            case loose::kind::pairing: {
                auto it = index.find(l.r->get());
                c.hostFd = addFd(fds, fdOf(*l.host));
                // A return leaves just this call of the lambda, not the walk over the connections,
                // so the reason is stored in refused and acted on after eachLoose.
                if (it == index.end() || c.hostFd == carry::noFd) {
                    refused = "a new pair lost its game";
                    return;
                }
                c.room = it->second;
                c.id = l.id;
                c.sent[0] = l.sent[0];
                c.sent[1] = l.sent[1];
                break;
            }
        }
        s.loose.push_back(std::move(c));
    });
    if (!refused.empty()) return refused;
    // The order is kept, because a pipe's set number is its position in this list.
    for (int fd : pipeSets()) s.sets.push_back(fds.add(fd));
    for (auto& rec : pipeRecords()) {
        savedPipe p;
        if (rec.r) {
            auto it = index.find(rec.r.get());
            if (it == index.end()) return "a pipe lost its game";
            p.room = it->second;
        } else {
            p.room = noRoom;
        }
        p.id = rec.id;
        p.host = rec.host;
        p.counted = rec.counted;
        for (int i = 0; i < 2; ++i) {
            // Unlike a joiner that has gone, a pipe without one of its ends stops the handover
            // altogether.
            if (rec.end[i] < 0) return "a pipe lost an end";
            p.end[i] = fds.add(rec.end[i]);
        }
        // A pipe not in one of the listed sets keeps set at noSet, and the successor registers its
        // ends anew.
        if (rec.set >= 0 && static_cast<std::size_t>(rec.set) < s.sets.size()) {
            p.set = static_cast<std::uint32_t>(rec.set);
            p.slot = rec.slot;
        }
        for (int d = 0; d < 2; ++d) {
            auto& from = rec.dir[d];
            auto& to = p.dir[d];
            to.deadline = mono(from.deadline);
            to.left = from.left;
            to.total = from.total;
            to.held = std::move(from.held);
            for (int i = 0; i < 2; ++i) to.kernel[i] = addFd(fds, from.kernel[i]);
            // A negative streak is written as 0. Cast directly, -1 would become 4294967295, which
            // getPipe refuses because it is above 64.
            to.streak = static_cast<std::uint32_t>(std::max(from.streak, 0));
            to.ending = from.ending;
            to.queued = from.queued;
        }
        s.pipes.push_back(std::move(p));
    }
    put(w, s);
    return {};
}

// --- the successor's side

savedRelay incoming;
// Set by carryPart and called from adoptRelay and resumeRelay, which take no such argument;
// carryPart must therefore have run before either of them.
slotClaim claim = nullptr;

// A joiner ready to go on, held between adoptRelay and resumeRelay. ctx is the context its socket
// was made on, and its coroutine is spawned on that same one.
struct madeJoiner {
    asio::io_context* ctx;
    tcp::socket s;
    std::shared_ptr<room> r;
    std::shared_ptr<handOver> hand;
    std::uint64_t id;
    std::string host;
    io::clock::time_point until;
    bool said;
};

// A loose connection ready to go on. hostConn and r are filled for a pairing only. adoptRelay
// initialises this by position, so the order of the members matters.
struct madeLoose {
    asio::io_context* ctx;
    loose::kind k;
    tcp::socket s, hostConn;
    std::string host, text, logAfter;
    io::clock::time_point deadline;
    std::shared_ptr<room> r;
    std::uint64_t id;
    std::array<std::size_t, 2> sent;
    bool listed;
};

// A game's control connection as it came: the descriptor, and the thread
// its socket goes to once the pipes run.
struct madeControl {
    asio::io_context* ctx = nullptr;
    int fd = -1;
};

// What adoptRelay prepares and resumeRelay sets going. rooms, controls and backlogs run in
// parallel: one entry of each is added per room, closed ones included, so one index fits all
// three.
struct made {
    std::vector<std::shared_ptr<room>> rooms;
    std::vector<madeControl> controls;  // by room
    std::vector<std::string> backlogs;
    std::vector<madeJoiner> joiners;
    std::vector<madeLoose> loose;
};
// Assigned as the last step of adoptRelay, so it stays as it was when the adoption fails, and
// emptied again by resumeRelay.
made adopted;

// Parses and checks the section without touching live state or taking a descriptor; adoptRelay
// does both later from incoming.
bool loadRelay(wire::reader& r, std::uint16_t v, std::size_t fdCount) {
    incoming = getRelay(r, v, fdCount);
    return r.ok();
}

// A descriptor of the section as a socket on ctx; ec set on failure.
tcp::socket socketFrom(carry::inFds& fds, std::uint32_t i, asio::io_context& ctx, error_code& ec) {
    // A descriptor that cannot be taken is reported through ec, and the caller gets a socket that
    // is not open.
    int fd = fds.take(i);
    if (fd < 0) {
        ec = asio::error::bad_descriptor;
        return tcp::socket(ctx);
    }
    return net::adoptSocket(ctx, fd, ec);
}

// Rebuilds the live state from incoming: rooms first, then the joiners, loose connections and
// pipes that refer to them by index. It starts no coroutine; what has to run is left in adopted
// for resumeRelay. An empty result means success, anything else is the reason for failure.
std::string adoptRelay(carry::inFds& fds) {
    savedRelay s = std::move(incoming);
    incoming = {};
    error_code ec;
    made m;
    for (auto& sr : s.rooms) {
        // The worker chosen here also goes into control.ctx, so that the control socket made at
        // resume lands on the context the room's executor belongs to.
        auto& ctx = io::nextWorker();
        // The control connections' sockets are made at resume, once the
        // pipes run again: no game's control line is read or written
        // before, and two thousand of them would lengthen the pause.
        madeControl control{&ctx, -1};
        if (sr.control != carry::noFd) {
            control.fd = fds.take(sr.control);
            if (control.fd < 0) return "a game's connection did not come";
        }
        m.controls.push_back(control);
        auto r = std::make_shared<room>(tcp::socket(ctx), ctx.get_executor());
        r->code = sr.code;
        r->hostIP = sr.hostIP;
        r->hostKey = sr.hostKey;
        r->quiet = sr.quiet;
        r->closedBy = static_cast<stats::roomEnd>(sr.closedBy);
        r->regionCode = sr.regionCode;
        r->regionDone = sr.regionDone;
        // The steady clock on Linux does not count from the start of a process, so a time point
        // stored by the old relay means the same moment here and deadlines need no conversion.
        r->opened = {carry::at<wall::time_point>(sr.openedWall), carry::at<io::clock::time_point>(sr.openedMono)};
        r->players = sr.players;
        r->joined = sr.joined;
        r->bytes = sr.bytes;
        r->lastActive = sr.lastActive;
        r->closed = sr.closed;
        r->shutting = sr.shutting;
        r->closing = sr.closing;
        r->listed = sr.listed;
        r->info = std::move(sr.info);
        r->reading.partial = std::move(sr.partial);
        r->reading.deadline = carry::at<io::clock::time_point>(sr.deadline);
        r->reading.started = sr.started;
        // A room not in the registry is still kept alive, through m.rooms and through the pending
        // entries of whatever waits on it.
        if (sr.registered) rooms[r->code] = r;
        if (!sr.closed) countBrought(*r);
        m.rooms.push_back(r);
        m.backlogs.push_back(std::move(sr.backlog));
    }
    for (auto& sj : s.joiners) {
        auto& ctx = io::nextWorker();
        auto& r = m.rooms[sj.room];
        tcp::socket joiner = socketFrom(fds, sj.fd, ctx, ec);
        if (ec) return "a joiner's connection: " + ec.message();
        auto hand = std::make_shared<handOver>(ctx.get_executor());
        std::optional<tcp::socket> conn;
        if (sj.hand == handState::conn) {
            conn = socketFrom(fds, sj.hostFd, ctx, ec);
            if (ec) return "a host's data connection: " + ec.message();
        }
        // The first argument says whether an offer was made. For conn it is true with a
        // connection, for ended true with an empty optional, and for free false, so the joiner
        // goes on waiting.
        hand->bring(sj.hand != handState::free, std::move(conn));
        // The id goes into the room's waiting table and into the relay-wide pending table alike;
        // pairs and pipes below do the same.
        r->waiting[sj.id] = hand;
        pending[sj.id] = r;
        m.joiners.push_back({&ctx, std::move(joiner), r, hand, sj.id, std::move(sj.host),
                             carry::at<io::clock::time_point>(sj.until), sj.said});
    }
    for (auto& sl : s.loose) {
        auto& ctx = io::nextWorker();
        // Members in braces are initialised from left to right, so ec already holds the outcome
        // for the first socket when it is tested after the whole object is built.
        madeLoose l{&ctx,
                    sl.k,
                    socketFrom(fds, sl.fd, ctx, ec),
                    tcp::socket(ctx),
                    std::move(sl.host),
                    std::move(sl.text),
                    std::move(sl.logAfter),
                    carry::at<io::clock::time_point>(sl.deadline),
                    nullptr,
                    sl.id,
                    {static_cast<std::size_t>(sl.sent[0]), static_cast<std::size_t>(sl.sent[1])},
                    sl.listed};
        if (ec) return "a connection: " + ec.message();
        if (sl.k == loose::kind::pairing) {
            l.hostConn = socketFrom(fds, sl.hostFd, ctx, ec);
            if (ec) return "a host's data connection: " + ec.message();
            l.r = m.rooms[sl.room];
            // A null slot marks a joiner that already has its host, the same sign by which
            // saveRelay passes over paired joiners. The entry keeps the id in use and keeps the
            // room in a later handover.
            l.r->waiting[sl.id] = nullptr;
            pending[sl.id] = l.r;
        }
        m.loose.push_back(std::move(l));
    }
    std::vector<int> sets;
    // Taken in the section's order, since rec.set below is an index into this vector.
    for (auto f : s.sets) sets.push_back(fds.take(f));
    std::vector<carriedPipe> pipes;
    pipes.reserve(s.pipes.size());
    for (auto& sp : s.pipes) {
        pipeRecord rec;
        if (sp.room != noRoom) rec.r = m.rooms[sp.room];
        rec.id = sp.id;
        rec.host = sp.host;
        for (int i = 0; i < 2; ++i) {
            rec.end[i] = fds.take(sp.end[i]);
            if (rec.end[i] < 0) return "a pipe's end did not come";
        }
        if (sp.set != noSet) {
            rec.set = static_cast<int>(sp.set);
            rec.slot = sp.slot;
        }
        for (int d = 0; d < 2; ++d) {
            auto& from = sp.dir[d];
            auto& to = rec.dir[d];
            to.deadline = carry::at<io::clock::time_point>(from.deadline);
            to.left = static_cast<std::size_t>(from.left);
            to.total = static_cast<std::size_t>(from.total);
            to.held = std::move(from.held);
            if (from.kernel[0] != carry::noFd) {
                to.kernel = {fds.take(from.kernel[0]), fds.take(from.kernel[1])};
                if (to.kernel[0] < 0 || to.kernel[1] < 0) return "a pipe's kernel pipe did not come";
            }
            to.streak = static_cast<int>(from.streak);
            to.ending = from.ending;
            to.queued = from.queued;
        }
        // Made before rec is moved into the list, as it needs rec.r. A pipe without a room has
        // nothing in pending or a waiting table, so its entry stays null.
        std::unique_ptr<joinEntry> entry;
        if (rec.r) {
            rec.r->waiting[sp.id] = nullptr;
            pending[sp.id] = rec.r;
            entry = std::make_unique<joinEntry>(rec.r, sp.id);
        }
        // A pipe that was counted claims its host's slot again; one that was not gets a slot
        // object carrying just the host, without going through claim.
        net::hostSlot slot = sp.counted ? claim(rec.host) : net::hostSlot(rec.host, std::string(), nullptr);
        pipes.push_back({std::move(rec), std::move(entry), std::move(slot)});
    }
    // Handed over after the last check that can fail, so no pipe is adopted when a later record
    // turns out bad.
    adoptPipes(std::move(sets), std::move(pipes));
    // The totals are assigned, not added: they replace whatever the successor has counted so far.
    playersNow = s.playersNow;
    gamesTotal = s.gamesTotal;
    joinsTotal = s.joinsTotal;
    setPingPlan({carry::at<io::clock::time_point>(s.nextPing), carry::at<io::clock::time_point>(s.lastRenewal)});
    setListCounts(s.lists);
    setMissCounts(s.misses);
    adopted = std::move(m);
    return {};
}

// Keeps the socket and the slot in its own coroutine frame while finish, which is given both as
// they stand, sends the rest of the reply.
awaitable<void> lastWords(tcp::socket s, net::hostSlot slot, std::string rest, std::string logAfter) {
    co_await finish(s, slot, std::move(rest), std::move(logAfter));
}

// A host whose code was being claimed, and a JOIN or ACCEPT that was on its
// way to another relay of the fleet, made again from the start.
awaitable<void> again(tcp::socket s, net::hostSlot slot, loose::kind k, std::string what, bool listed) {
    directory* fleet = fleetDirectory;
    error_code ec;
    // Claiming a code starts again with or without a fleet. The other two kinds need the
    // directory, and without one the connection is closed.
    if (k == loose::kind::hosting) co_await hostRoom(std::move(s), slot, std::move(what), listed);
    else if (!fleet) s.close(ec);
    else if (k == loose::kind::fleetJoin) co_await fleet->join(std::move(s), slot, std::move(what));
    else co_await fleet->accept(std::move(s), slot, std::move(what));
}

// The pipes take their descriptors out of their epoll sets before they
// close them, so they may start while the old relay's copies are still
// open: their bytes flow again at once.
void startPipes() { startCarried(); }

// Starts what adoptRelay prepared: control connections first, then waiting joiners, then loose
// connections. It has no way to refuse, so a failure here ends the game concerned and not the
// handover. Host slots are claimed here from the carried addresses.
void resumeRelay() {
    made m = std::move(adopted);
    adopted = {};
    for (std::size_t i = 0; i < m.rooms.size(); ++i) {
        auto& r = m.rooms[i];
        auto& c = m.controls[i];
        // A closed room has no control connection to resume; it was carried for the pipes or
        // joiners that still refer to it. A descriptor that came with it all the same is closed.
        if (r->closed) {
            if (c.fd >= 0) ::close(c.fd);
            continue;
        }
        // Without a descriptor the room was closing already, and the closing flag leads to
        // closeControl below.
        if (c.fd >= 0) {
            error_code ec;
            r->control = net::adoptSocket(*c.ctx, c.fd, ec);
            if (ec) {
                // Past the point of refusing the handover: the game ends as
                // if its host had left.
                logs::warnf("Game %s: its host's connection could not be taken over (%v)", logs::show(r->code), ec);
                r->closedBy = stats::roomEnd::hostLeft;
                r->closing = true;
            }
        }
        resumeControl(r, claim(r->hostIP));
        if (!m.backlogs[i].empty()) r->sayBacklog(std::move(m.backlogs[i]));
        // When both flags are set, shutting wins and closeControl is not called from here.
        if (r->shutting) r->shut();
        else if (r->closing) r->closeControl(r->closedBy);
        // A region lookup that was under way is not part of the section, so a listed game still
        // without a result has it started again.
        if (r->listed && !r->regionDone) resolveRoomRegion(r);
    }
    for (auto& j : m.joiners) {
        // A joiner whose "CONN" was still on its way waits its whole time
        // from now.
        auto until = j.said ? j.until : io::clock::now() + joinWait;
        // Created before the spawn and moved into the coroutine, which then owns the joiner's
        // place in the tables.
        auto entry = std::make_unique<joinEntry>(j.r, j.id);
        asio::co_spawn(*j.ctx, awaitHost(std::move(j.s), claim(j.host), j.r, j.hand, std::move(entry), until),
                       io::taskEnd{"a relay connection"});
    }
    for (auto& l : m.loose) {
        auto& ctx = *l.ctx;
        switch (l.k) {
            case loose::kind::firstLine:
                // Continues with the part of the line already read and the original deadline, so
                // the handover gives a slow client no extra time.
                asio::co_spawn(ctx, handleFrom(std::move(l.s), claim(l.host), std::move(l.text), l.deadline),
                               io::taskEnd{"a relay connection"});
                break;
            case loose::kind::lastWords:
                asio::co_spawn(ctx, lastWords(std::move(l.s), claim(l.host), std::move(l.text), std::move(l.logAfter)),
                               io::taskEnd{"a relay connection"});
                break;
            case loose::kind::pairing: {
                auto entry = std::make_unique<joinEntry>(l.r, l.id);
                // l.sent tells pairUp how many bytes of the answer each side already has, so that
                // neither gets them twice.
                asio::co_spawn(ctx,
                               pairUp(std::move(l.s), std::move(l.hostConn), l.r, std::move(entry), claim(l.host), l.sent),
                               io::taskEnd{"a relay connection"});
                break;
            }
            case loose::kind::hosting:
            case loose::kind::fleetJoin:
            case loose::kind::fleetAccept:
                asio::co_spawn(ctx, again(std::move(l.s), claim(l.host), l.k, std::move(l.text), l.listed),
                               io::taskEnd{"a relay connection"});
                break;
        }
    }
}
}  // namespace

// Describes this part to the handover. The old relay uses save; the successor uses load, adopt, go
// and resume, where go starts the pipes ahead of everything else. The claim function is stored
// first because the callbacks are plain functions that find it in the shared variable.
carry::part carryPart(slotClaim c) {
    claim = c;
    return {
        .name = "relay",
        .version = partVersion,
        .save = saveRelay,
        .load = loadRelay,
        .adopt = adoptRelay,
        .go = startPipes,
        .resume = resumeRelay,
        .hold = holdPipes,
        .release = releasePipes,
    };
}
}  // namespace relay
