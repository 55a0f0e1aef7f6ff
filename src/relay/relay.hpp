// The relay service: rooms and their registries, the line protocol's
// reader and writer, and the handlers of HOST, JOIN, ACCEPT and LIST.
#pragma once
#include "common/carry.hpp"
#include "common/io.hpp"
#include "common/net.hpp"
#include "common/stats.hpp"
#include "relay/limits.hpp"
#include "relay/tally.hpp"
#include "relay/text.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace relay {
using io::awaitable;
using io::error_code;
using io::tcp;

inline constexpr std::size_t maxLine = 120;        // first line of any connection
inline constexpr std::size_t maxControlLine = 480;  // each line from a host
inline constexpr auto firstLineWait = std::chrono::seconds(10);
inline constexpr auto writeLimit = std::chrono::seconds(10);  // every line the relay writes
inline constexpr auto controlIdle = std::chrono::seconds(120);
inline constexpr auto pingEvery = std::chrono::seconds(20);
inline constexpr auto joinWait = std::chrono::seconds(15);
inline constexpr auto pipeIdle = std::chrono::seconds(120);
inline constexpr auto pipeWriteLimit = std::chrono::seconds(30);
inline constexpr std::size_t copyChunk = 16384;  // bytes per pipe read
inline constexpr std::size_t maxRooms = 2000;
inline constexpr int maxRoomsPerHost = 8;  // open games of one host (IPv6: one /64)
// JOINs that find no game, per host and minute; past them every JOIN of
// the host gets BUSY until the minute ends, without its code looked up.
inline constexpr std::int64_t guessesPerMinute = 30;
// The log of what outsiders can repeat at will (common/repeats.hpp): lines
// of one kind that a host's games or joins show in full each minute, and
// hosts followed one by one, for events (beyond them, logged in full) and
// for refused requests (beyond them, summed together).
inline constexpr int loggedPerHost = maxRoomsPerHost;
inline constexpr std::size_t eventHosts = 4096;
inline constexpr std::size_t refusalHosts = 16;
inline constexpr int maxPlayers = 4;  // joiners waiting or playing per room
inline constexpr int codeDraws = 50;

// Process-wide counters that the panel reads, each written once per player
// or game; the bytes relayed are counted per thread (stats::relayed).
extern std::atomic<std::int32_t> playersNow;
extern std::atomic<std::int32_t> gamesTotal;
extern std::atomic<std::int32_t> joinsTotal;

// The one-slot hand-over of a host's data connection to a waiting joiner.
// accept offers a connection, the end of the room offers none; the joiner's
// task alone takes from it, once, and later offers are refused.
class handOver : public std::enable_shared_from_this<handOver> {
public:
    explicit handOver(io::asio::any_io_executor joinerEx) : timer_(joinerEx) {}
    // Puts c into the slot when it is free; c is left alone otherwise.
    bool offer(std::optional<tcp::socket>& c);
    // Waits until an offer arrives or the time passes; none on timeout or
    // when the room ended. Runs on the joiner's executor.
    awaitable<std::optional<tcp::socket>> take(io::clock::time_point until);

    // What the slot holds while its joiner waits, for a handover: nothing
    // yet (free), a connection, or the room's end (offered, no connection).
    // For a handover: the slot as the relay that handed over left it, an
    // offer (with a connection, or the room's end) or none.
    void bring(bool wasOffered, std::optional<tcp::socket> c);
    bool offered() const { return st_ == state::offered; }
    bool taken() const { return st_ == state::taken; }
    tcp::socket* offeredConn() { return conn_ ? &*conn_ : nullptr; }

    // The joiner's side, for a handover: its connection (none once it no
    // longer waits), its count and the time its wait ends (once "CONN" has
    // been written to the host). Set by its join on the joiner's executor,
    // read only while every thread is held.
    struct side {
        tcp::socket* s = nullptr;
        const net::hostSlot* slot = nullptr;
        io::clock::time_point until{};
        bool said = false;
    } joiner;

private:
    enum class state { free, offered, taken };
    std::mutex mu_;
    state st_ = state::free;
    std::optional<tcp::socket> conn_;
    io::asio::steady_timer timer_;
};

// One running pipe as its room sees it: the room holds it in `links` and
// closes both of its connections through it.
struct link : std::enable_shared_from_this<link> {
    virtual ~link() = default;
    // Closes both connections from any thread; the pipe then ends.
    virtual void closeBoth() = 0;
};

// One hosted game.
struct room : std::enable_shared_from_this<room> {
    room(tcp::socket control, io::asio::any_io_executor ex);
    ~room();
    room(const room&) = delete;
    room& operator=(const room&) = delete;

    std::string code;
    tcp::socket control;  // used only on ex
    io::asio::any_io_executor ex;  // the host task's executor
    std::string hostIP;
    std::string hostKey;  // limitKey of hostIP, under which the host's open games count
    std::string regionCode;  // mu
    struct {
        std::chrono::system_clock::time_point wall;
        io::clock::time_point mono;
    } opened;
    std::atomic<std::int32_t> players{0};
    std::atomic<std::int32_t> joined{0};
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> lastActive{0};  // Unix milliseconds
    std::mutex mu;
    // The joiners of the room, waiting or playing, each with its hand-over
    // slot until it is paired (then none: a paired player keeps only its
    // place in the count).
    std::unordered_map<std::uint64_t, std::shared_ptr<handOver>> waiting;  // mu
    std::unordered_set<std::shared_ptr<relay::link>> links;  // mu
    std::atomic<bool> closed{false};
    std::atomic<bool> shutting{false};  // shut was called: pipes starting now close too
    std::atomic<bool> closing{false};   // closeControl was called: the control connection is closing
    // One of more games than the log shows a host opening in a minute: the
    // room and its players log nothing more (set once, as it opens).
    std::atomic<bool> quiet{false};
    // Who closed the control connection, if the relay did: the room's end
    // is counted under this cause.
    std::atomic<stats::roomEnd> closedBy{stats::roomEnd::hostLeft};
    bool listed = false;
    bool regionDone = false;  // mu: the region lookup has stored its result
    infoTable info;  // mu
    int tallySlot = -1;  // mu: where the room counts in tallyRooms; -1 once it has ended

    // The control loop's place, used on ex: the bytes of a line not yet
    // whole, and the time by which the host must have sent a line.
    struct {
        std::string partial;
        io::clock::time_point deadline{};
        bool started = false;
    } reading;

    // Writes line and LF on the control connection, one writer at a time,
    // within 10 seconds; true when the whole line went out.
    awaitable<bool> say(std::string line);
    // Writes bytes already said (with their LFs) first; a failure closes
    // the control connection. For the backlog a handover brought.
    void sayBacklog(std::string bytes);
    // What has been said to the host and not yet written, the rest of the
    // line being written first.
    std::string backlog();
    // Closes the control connection, then every link.
    void shut();
    infoTable infoOf();
    // Closes the control connection from any thread; the room then ends
    // for the cause why.
    void closeControl(stats::roomEnd why);

    room* prevLive = nullptr;  // in the list of every room that exists
    room* nextLive = nullptr;

private:
    struct outLine {
        std::string text;  // with its LF
        std::size_t sent = 0;
    };
    static awaitable<bool> sayHere(std::shared_ptr<room> r, std::shared_ptr<outLine> line);
    awaitable<bool> sayQueued(std::string text);
    // Claimed by sending into it and released by taking the value back out;
    // used only on ex, so the control connection has one writer at a time.
    io::asio::experimental::channel<void(error_code)> writeLock_;
    std::mutex outMu_;
    std::vector<std::shared_ptr<outLine>> out_;  // outMu_: said and not yet written, in the order said
};

// Calls f for every room that exists, open or closed: only while every
// thread of the process is held (a handover).
void eachRoom(const std::function<void(room&)>& f);

// A relay connection that no room, waiting join or pipe holds: before its
// first line is whole, while a last reply goes out before it closes, or
// while the "OK" lines of a new pair go out. Its task registers it for as
// long as it is in that state, so that a handover can carry it; the
// pointers lead into the task's own frame.
struct loose {
    // In a fleet also: a host whose code is being claimed in the fleet's
    // directory, and a JOIN or ACCEPT on its way to another relay (made
    // again from the start in a successor).
    enum class kind : std::uint8_t { firstLine, lastWords, pairing, hosting, fleetJoin, fleetAccept };
    kind k = kind::firstLine;
    tcp::socket* s = nullptr;
    const net::hostSlot* slot = nullptr;
    io::clock::time_point deadline{};
    const std::string* text = nullptr;      // firstLine: the line so far; lastWords: the reply;
                                            // hosting, fleetJoin: the code; fleetAccept: the id
    bool listed = false;                    // hosting
    const std::size_t* sent = nullptr;      // lastWords: bytes of the reply written; pairing: of "OK" to each end
    const std::string* logAfter = nullptr;  // lastWords: logged once the reply is out
    tcp::socket* host = nullptr;            // pairing: the host's data connection
    const std::shared_ptr<room>* r = nullptr;  // pairing
    std::uint64_t id = 0;                      // pairing
};
class looseEntry {
public:
    explicit looseEntry(const loose& l);
    ~looseEntry();
    looseEntry(const looseEntry&) = delete;
    looseEntry& operator=(const looseEntry&) = delete;
    const loose l;

private:
    friend void eachLoose(const std::function<void(const loose&)>& f);
    looseEntry* prev_ = nullptr;
    looseEntry* next_ = nullptr;
};
// Calls f for every registered loose connection: only while every thread
// of the process is held.
void eachLoose(const std::function<void(const loose&)>& f);

// Registries, guarded by roomsMu.
extern std::mutex roomsMu;
extern std::unordered_map<std::string, std::shared_ptr<room>> rooms;
extern std::unordered_map<std::uint64_t, std::shared_ptr<room>> pending;

std::int64_t unixMillis();

// One room as the panel shows it, copied at one moment.
struct roomRow {
    std::string code;
    std::string hostIP;
    io::clock::time_point opened;
    bool listed = false;
    std::string name, dedicated, locked;  // the info entries; empty when absent
    std::int32_t players = 0;
    std::int32_t joined = 0;
    std::int64_t bytes = 0;
    std::int64_t lastActive = 0;  // Unix milliseconds
};
// Every registered room, in the registry's order. Takes roomsMu and, inside
// it, each room's lock: the one place where two locks are held.
std::vector<roomRow> roomRows();
// The registered room with this code, if any.
std::shared_ptr<room> findRoom(const std::string& code);
// The open rooms by listing and region, kept as they change so that
// reading them costs nothing per room: a room enters when it registers,
// moves when its region is found and leaves when it ends, the last two
// under its lock.
roomTally tallyRooms();
void tallyEnter(room& r);
void tallyRegion(room& r, const std::string& code);
void tallyLeave(room& r);
// The pipes' poller built in: "epoll" or "portable".
extern const std::string_view pollerName;
// Rooms registered now.
std::size_t roomCount();

// Line protocol.
struct lineResult {
    std::string line;
    error_code ec;
};
enum class lineStatus { line, wait, tooLong, failed };
// Reads toward a line from what the socket holds now (it must be in
// non-blocking mode); buf keeps a started line between calls.
lineStatus readLineNow(tcp::socket& s, std::string& buf, std::size_t limit, std::string& line, error_code& ec);
awaitable<lineResult> readLineMax(tcp::socket& s, std::size_t limit, io::clock::time_point deadline);
// The same from buf, a line already begun, which holds what the line has
// so far while the read waits.
awaitable<lineResult> readLineMax(tcp::socket& s, std::size_t limit, io::clock::time_point deadline,
                                  std::string& buf);
awaitable<void> sayTo(tcp::socket& s, std::string_view text);
// Writes reply (whole lines) within 10 seconds, closes s and logs logAfter
// when it is not empty: the last words to a connection that ends.
awaitable<void> finish(tcp::socket& s, const net::hostSlot& slot, std::string reply, std::string logAfter = {});

// Dispatches one relay connection; slot is its count under the peer's host.
awaitable<void> handle(tcp::socket s, net::hostSlot slot);
// The same from a first line begun by the relay that handed over.
awaitable<void> handleFrom(tcp::socket s, net::hostSlot slot, std::string begun, io::clock::time_point deadline);

// Handlers.
// Opens a game on the connection; the room's control connection is then
// read by handlers of its own, and the room keeps slot until it ends.
awaitable<void> hostRoom(tcp::socket s, net::hostSlot& slot, std::string code, bool listed);
// A paired joiner's slot moves into its pipe, which keeps it to the end.
awaitable<void> join(tcp::socket s, net::hostSlot& slot, std::string code);
struct joinEntry;
// A registered joiner's wait for the host's data connection, until the
// given time, then its pairing, or "TIMEOUT".
awaitable<void> awaitHost(tcp::socket s, net::hostSlot slot, std::shared_ptr<room> r, std::shared_ptr<handOver> hand,
                          std::unique_ptr<joinEntry> entry, io::clock::time_point until);
// Writes what is left of "OK" to each end (sent: bytes of it already
// written to the joiner and to the host), then starts the pipe.
awaitable<void> pairUp(tcp::socket s, tcp::socket hostConn, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
                       net::hostSlot slot, std::array<std::size_t, 2> sent);
awaitable<void> accept(tcp::socket s, const net::hostSlot& slot, std::string idText);
// Starts the control loop of a room a handover brought, from its reading
// state; the reader keeps slot until the room ends.
void resumeControl(std::shared_ptr<room> r, net::hostSlot slot);
// Counts an open room a handover brought as hostRoom counts a new one:
// among its host's games and in tallyRooms.
void countBrought(room& r);
// True when the host has tried so many codes this minute that its JOIN is
// refused unseen (BUSY), so that a guesser learns nothing more; the reply
// has been sent, the connection closed and the refusal logged. join asks
// it first; a fleet asks it before it looks a code up elsewhere.
awaitable<bool> refuseGuesser(tcp::socket& s, const net::hostSlot& slot);
// For a listed room, starts the task that looks its host's region up and
// stores it in the room; returns at once. An unlisted room is never looked up.
void resolveRoomRegion(const std::shared_ptr<room>& r);
// The room's regionCode, read under its lock.
std::string roomRegion(room& r);
awaitable<void> list(tcp::socket s, const net::hostSlot& slot);
// The LIST requests, and the JOINs that found no game, counted per caller
// and minute (a handover carries them).
std::vector<minuteCount> listCounts();
void setListCounts(const std::vector<minuteCount>& counts);
std::vector<minuteCount> missCounts();
void setMissCounts(const std::vector<minuteCount>& counts);
// The LIST reply: the GAME lines of the earliest listed open rooms and END;
// in a fleet, of the fleet's.
std::string listReply();
// One listed open room of this relay, as the fleet's list takes it.
struct listedGame {
    std::int64_t openedMs = 0;  // wall clock, Unix milliseconds
    std::string code;
    std::string line;  // "GAME ...\n"
};
// The earliest-opened listed open rooms of this relay, at most max, oldest
// first by the wall clock.
std::vector<listedGame> listedGames(std::size_t max);
// Pings every host every 20 seconds, and renews the router mapping of
// relayPort once an hour.
awaitable<void> pingLoop(int relayPort);
// The keep-alive loop's schedule: when it pings next and when it last
// renewed the mapping (the loop keeps it up to date; a handover carries it).
struct pingSchedule {
    io::clock::time_point nextPing{};
    io::clock::time_point lastRenewal{};
};
pingSchedule pingPlan();
void setPingPlan(const pingSchedule& p);

// Starts the threads that run the pipes, each with an event loop of its
// own, where the poller built in has them (epoll); the portable poller runs
// each pipe on its joiner's context.
void startPipeThreads(unsigned n);

std::string newCode();
std::uint64_t randID();

// The relay's part of an upgrade in place: the totals, the keep-alive
// schedule, the LIST counts, and every room, waiting joiner, pipe and loose
// connection with its descriptors. claim makes, in the successor, the count
// of a connection under its remote host.
using slotClaim = net::hostSlot (*)(std::string host);
carry::part carryPart(slotClaim claim);
}  // namespace relay
