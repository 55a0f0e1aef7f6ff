// The byte pipe of a paired player: its logic, written once, and what a
// poller gives it. One poller is built in: the epoll pipe threads
// (poll_epoll.cpp, Linux) or readiness waits on each joiner's context
// (poll_portable.cpp, every system).
#pragma once
#include "relay/relay.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace relay {
// A direction reads copyChunk bytes per read; while reads come back full it
// reads on, up to eight in a row (a gather), and writes what it has in one
// call, from one buffer per thread. After burstReads gathers it lets the
// other pipes of its thread run before it goes on.
inline constexpr std::size_t gatherMax = 8 * copyChunk;
inline constexpr int burstReads = 2;

// The joiner's registration in its room, removed when the join is over:
// with a pipe, when the pipe ends.
struct joinEntry {
    std::shared_ptr<room> r;
    std::uint64_t id;
    joinEntry(std::shared_ptr<room> r, std::uint64_t id) : r(std::move(r)), id(id) {}
    joinEntry(const joinEntry&) = delete;
    joinEntry& operator=(const joinEntry&) = delete;
    ~joinEntry();
};

// Starts the pipe between a paired joiner and the host's data connection,
// which is then the pipe's to close; ex is the joiner's context. Made by the
// poller that is built in. Without a room (and entry) the pipe is carried
// for another relay of the fleet: it counts and logs nothing.
void startPipe(const io::asio::any_io_executor& ex, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
               std::unique_ptr<joinEntry> entry, net::hostSlot slot);

// What one non-blocking read or write came to: bytes moved, none because
// the socket has nothing to give or no room (full), or the end of the
// stream or a failure (over).
enum class flow { moved, full, over };

class bytePipe;
class pipeList;

// A running pipe as a handover carries it: its room, its joiner's id and
// host, its ends, and each direction's place with the bytes it holds (in
// memory, or in a kernel pipe that goes along). Descriptors are numbers of
// the process the record is of. The epoll poller's pipes also give the
// epoll set their ends are in (set: its place among pipeSets) and the
// place they have there (slot), since the sets go along too.
struct pipeRecord {
    std::shared_ptr<room> r;  // none: carried for another relay of a fleet
    std::uint64_t id = 0;
    std::string host;
    bool counted = false;  // the pipe counts a connection of host
    int end[2] = {-1, -1};
    int set = -1;  // none: the successor's poller takes the ends in afresh
    std::uint32_t slot = 0;
    struct way {
        io::clock::time_point deadline{};
        std::size_t left = 0, total = 0;
        std::string held;                  // plain: the held write's bytes
        std::array<int, 2> kernel{-1, -1};  // a splicing direction's kernel pipe, read and write end
        int streak = 0;
        bool ending = false, queued = false;
    } dir[2];
};

// What one gather brought into a stage: n bytes, and whether the source
// has nothing more to give for now (drained) or has ended or failed (end).
struct gathered {
    std::size_t n = 0;
    bool drained = false;
    bool end = false;
};

// Where the bytes of a direction sit between its read and its write: in
// plain memory (plainStage: the thread's gather buffer, then the held
// write) or in a kernel pipe (relay/splice.hpp, offered by the epoll poller
// only). A stage holds one gather at a time; what of it is not written yet
// is the direction's held write, `left` bytes of it.
//
// The pipe logic is written once against this interface, as templates over
// the stage's type: the plain stage is final, so its calls are direct and
// inlined, and a game message costs no call more than the poller's receive
// and transmit. Only the kernel stage, whose every call moves a bulk
// gather, is called through the interface.
class stage {
public:
    virtual ~stage() = default;
    // Takes up to gatherMax bytes from the source of p's direction d into
    // the stage, which is empty.
    virtual gathered fill(bytePipe& p, int d) = 0;
    // Writes up to n of the staged bytes, those next in line, to d's
    // destination.
    virtual std::size_t drain(bytePipe& p, int d, std::size_t n, flow& f) = 0;
    // The destination is full: the stage keeps its next n bytes, the held
    // write, until the destination has room.
    virtual void keep(std::size_t n) = 0;
    // The held write has gone out.
    virtual void release() = 0;
    // The read and write ends of a kernel pipe the stage moves bytes
    // through, for a handover; none (-1) for plain memory.
    virtual std::array<int, 2> pipeEnds() const { return {-1, -1}; }
};

// Reads into the thread's gather buffer and writes from it; only a write
// the destination cannot take copies its rest to memory of its own.
class plainStage final : public stage {
public:
    gathered fill(bytePipe& p, int d) override;
    std::size_t drain(bytePipe& p, int d, std::size_t n, flow& f) override;
    void keep(std::size_t n) override;
    void release() override { held_.reset(); }
    // The held write's n bytes (n: the direction's left), and for a
    // handover the same kept again.
    std::string_view held(std::size_t n) const { return n > 0 ? std::string_view(next_, n) : std::string_view(); }
    void bring(std::string_view bytes);

private:
    const char* next_ = nullptr;  // the next staged byte
    std::unique_ptr<char[]> held_;
};

// A running pipe. Its two connections are its ends: end 0 the joiner's,
// end 1 the host's. Direction d reads end d and writes end 1 - d, so
// direction 0 carries the joiner's bytes to the host. Everything here runs
// on the one thread of the pipe's poller.
//
// A direction reads only when its poller says its source has bytes or has
// ended, in gathers (above). Only a write the destination cannot take now
// keeps the rest (the held write), and the direction reads no more until it
// has gone out. A direction's bytes are counted once they are all written.
// A failure, an end of stream or a passed deadline (the source idle for
// pipeIdle, a held write older than pipeWriteLimit) closes both ends, which
// ends the pipe.
//
// A direction's gathers go through plain memory until spliceAfter of them
// in a row brought a whole read or more (bulk), then through a kernel pipe
// where the poller offers one (spliceStage), until plainAfter in a row
// brought less (game messages again, which a plain read and write move
// more cheaply).
class bytePipe : public link {
public:
    static constexpr int spliceAfter = 2;
    static constexpr int plainAfter = 4;

    bytePipe(std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry, net::hostSlot slot, bool shortReadEmpties)
        : r_(std::move(r)), entry_(std::move(entry)), slot_(std::move(slot)), shortReadEmpties_(shortReadEmpties) {}

    // From the poller. readable: d's source has bytes, its end or an error
    // (ending: the poller saw it signal its end). writable: d's destination
    // has room again. resume: d, put off by later, goes on.
    void readable(int d, bool ending = false);
    void writable(int d);
    void resume(int d);
    // Ends the pipe when a deadline has passed; called by the list's sweep.
    void expire(io::clock::time_point now);

    // For a handover, while the pipe's thread is held: the pipe as a record
    // (its poller fills in the ends).
    pipeRecord record() const;

    bytePipe* prev_ = nullptr;  // in its thread's pipeList
    bytePipe* next_ = nullptr;

protected:
    // Enters the pipe in its room's links, counts the player and logs the
    // join; true when the room is being shut, so the pipe must close. Called
    // where the pipe is made.
    bool opened();
    // The ends are in the poller's hands: the deadlines start, the pipe
    // joins its thread's list.
    void begin(pipeList& list);
    // A pipe a handover brought: its directions as the record has them
    // (kernel: the stages of splicing directions, made from the record's
    // kernel pipes), entered in its room's links without counting or
    // logging it again; true when the room is being shut.
    bool bring(pipeRecord& rec, std::unique_ptr<stage> kernel[2]);
    // Its ends in the poller's hands again: the pipe joins its thread's
    // list with the deadlines it had, and each direction goes on where it
    // stood: its held write, its queued turn, or a read, since no edge that
    // came while it moved will come again. A poller that kept every edge
    // since the ends came (edgesKept) passes them on instead of the reads.
    void rejoin(pipeList& list, bool edgesKept);
    // Closes the source of direction d, then its destination, and ends the
    // pipe.
    void stop(int d);
    bool over() const { return ended_; }

    // The poller's part. receive and transmit never wait; transmit may move
    // fewer bytes than asked.
    virtual std::size_t receive(int end, char* p, std::size_t n, flow& f) = 0;
    virtual std::size_t transmit(int end, const char* p, std::size_t n, flow& f) = 0;
    // Direction d has emptied its source (awaitReadable) or filled its
    // destination (awaitWritable): call readable or writable once that
    // changes.
    virtual void awaitReadable(int d) = 0;
    virtual void awaitWritable(int d) = 0;
    // Call resume(d) after the other work now in hand.
    virtual void later(int d) = 0;
    virtual void closeEnd(int end) = 0;
    // The pipe has ended and left its room: the poller lets it go.
    virtual void released() = 0;
    virtual io::clock::time_point now() = 0;
    // A kernel-pipe stage for direction d, where the poller has one; none
    // when it has not, or cannot make one now (plain gathers then go on).
    virtual std::unique_ptr<stage> spliceStage(int) { return nullptr; }

private:
    friend class plainStage;

    struct direction {
        io::clock::time_point deadline{};
        std::size_t left = 0;   // staged bytes not yet written: the held write
        std::size_t total = 0;  // what the held write's gather read
        plainStage plain;
        std::unique_ptr<stage> kernel;  // while the direction splices
        int streak = 0;        // gathers in a row that point to the other stage
        bool ending = false;  // the source signalled its end: read until it shows
        bool queued = false;  // waits for resume
    };

    void copy(int d);
    // One gather and its write; false once the direction is done for this
    // turn (drained, holding or stopped).
    template <class S>
    bool gather(int d, S& st);
    // Writes what it can of the left staged bytes; false on a failure.
    template <class S>
    bool put(int d, S& st);
    template <class S>
    void hold(int d, S& st);
    void flush(int d);
    template <class S>
    void flush(int d, S& st);
    // After a gather of n bytes through st that all went out: the stage of
    // the next.
    void restage(int d, std::size_t n, plainStage& st);
    void restage(int d, std::size_t n, stage& st);
    // n bytes of direction d went out, through a kernel pipe when spliced.
    void count(int d, std::size_t n, bool spliced);

    std::shared_ptr<room> r_;
    std::unique_ptr<joinEntry> entry_;
    net::hostSlot slot_;
    io::clock::time_point started_{};
    direction dir_[2];
    pipeList* list_ = nullptr;
    // The poller sees an end of stream signalled, so a read that comes back
    // short has emptied the socket (and new bytes or the end signal again).
    // Without that, a direction reads until the socket has nothing to give.
    const bool shortReadEmpties_;
    bool ended_ = false;
    bool quiet_ = false;  // neither its join nor its leave is logged
};

// A pipe a handover brought: its record with this process's descriptors,
// its entry in its room's wait and its host's count.
struct carriedPipe {
    pipeRecord rec;
    std::unique_ptr<joinEntry> entry;
    net::hostSlot slot;
};

// For a handover (by the poller built in). holdPipes stops the pipe
// threads between two steps, each after the events it has taken in (true
// when they all stopped in time; the portable poller's pipes stop with
// their contexts), releasePipes lets them go on. While held, pipeRecords
// gives every running pipe and pipeSets the epoll sets of the threads
// (none for the portable poller): they go along with every registration
// and every edge that came while the threads stood still, so the successor
// registers nothing again and loses no edge.
//
// In the successor, adoptPipes makes the pipes from their records and the
// sets from the descriptors of pipeSets (each a descriptor this poller
// takes, or closes when it has no use for it): each pipe in its room's
// links and on its thread, moving nothing, made by the threads side by
// side; it returns once all are made. startCarried starts them all, after
// the old relay has let go (no thread waits on a set before).
bool holdPipes();
void releasePipes();
std::vector<pipeRecord> pipeRecords();
std::vector<int> pipeSets();
void adoptPipes(std::vector<int> sets, std::vector<carriedPipe> pipes);
void startCarried();

// The pipes of one poller thread, whose deadlines it checks every
// sweepEvery: a direction only writes its deadline when it moves, so a busy
// pipe makes no timer call and an idle one holds no timer of its own.
class pipeList {
public:
    static constexpr auto sweepEvery = std::chrono::milliseconds(500);
    void add(bytePipe* p);
    void remove(bytePipe* p);
    bool empty() const { return head_ == nullptr; }
    bytePipe* first() const { return head_; }
    void sweep(io::clock::time_point now);

private:
    bytePipe* head_ = nullptr;
};
}  // namespace relay
