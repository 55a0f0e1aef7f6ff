// Rooms: codes, hosting and the control loop, the end of a room, and the
// keep-alive loop that pings every host and renews the router mapping.
#include "common/log.hpp"
#include "common/task.hpp"
#include "common/net.hpp"
#include "common/random.hpp"
#include "common/repeats.hpp"
#include "reach/reach.hpp"
#include "region/region.hpp"
#include "relay/directory.hpp"
#include "relay/relay.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace relay {
namespace asio = io::asio;
using logs::logf;

constexpr auto renewAfter = std::chrono::seconds(3600);

std::mutex roomsMu;
std::unordered_map<std::string, std::shared_ptr<room>> rooms;
std::unordered_map<std::uint64_t, std::shared_ptr<room>> pending;
std::atomic<std::int32_t> gamesTotal{0};

namespace {
std::mutex liveMu;
room* live = nullptr;  // liveMu: every room that exists

std::mutex planMu;
pingSchedule plan;  // planMu
// Open rooms per host (limitKey), under roomsMu; a host's entry goes with
// its last room.
std::unordered_map<std::string, int> roomsByHost;

logs::repeats gamesOpened({"games opened", "game opened", loggedPerHost, eventHosts, false});
logs::repeats hostsFull({"games refused (too many open)", "game refused (too many open)", 1, refusalHosts});

// Under roomsMu: counts a room in or out of its host's games.
void countRoom(const std::string& key, int by) {
    int& n = roomsByHost[key];
    n += by;
    if (n <= 0) roomsByHost.erase(key);
}

// Under roomsMu: true when the host already has its most games open.
bool hostFull(const std::string& key) {
    auto it = roomsByHost.find(key);
    return it != roomsByHost.end() && it->second >= maxRoomsPerHost;
}

bool hostFullNow(const std::string& key) {
    std::lock_guard lock(roomsMu);
    return hostFull(key);
}

// The line to log once a full host's BUSY is out, if any.
std::string hostFullText(const net::hostSlot& slot) {
    if (!hostsFull.note(slot.key())) return {};
    return logs::message("A host at %s already has %d games open: one more was refused", logs::mask(slot.host()),
                         maxRoomsPerHost);
}
}  // namespace

room::room(tcp::socket control, io::asio::any_io_executor ex)
    : control(std::move(control)), ex(ex), writeLock_(ex, 1) {
    std::lock_guard lock(liveMu);
    nextLive = live;
    if (live) live->prevLive = this;
    live = this;
}

room::~room() {
    std::lock_guard lock(liveMu);
    if (prevLive) prevLive->nextLive = nextLive;
    else live = nextLive;
    if (nextLive) nextLive->prevLive = prevLive;
}

void eachRoom(const std::function<void(room&)>& f) {
    std::lock_guard lock(liveMu);
    for (room* r = live; r; r = r->nextLive) f(*r);
}

pingSchedule pingPlan() {
    std::lock_guard lock(planMu);
    return plan;
}

void setPingPlan(const pingSchedule& p) {
    std::lock_guard lock(planMu);
    plan = p;
}

std::int64_t unixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string newCode() {
    std::string c(codeLen, ' ');
    for (auto& ch : c) ch = codeAlphabet[rnd::below(static_cast<std::uint32_t>(codeAlphabet.size()))];
    return c;
}

awaitable<bool> room::say(std::string line) {
    line += '\n';
    return sayQueued(std::move(line));
}

// The line joins the queue at once, on the caller's thread, so that a
// handover finds it there whichever thread it was said on.
awaitable<bool> room::sayQueued(std::string text) {
    auto line = std::make_shared<outLine>(outLine{std::move(text)});
    {
        std::lock_guard lock(outMu_);
        out_.push_back(line);
    }
    co_return co_await asio::co_spawn(ex, sayHere(shared_from_this(), line), asio::use_awaitable);
}

awaitable<bool> room::sayHere(std::shared_ptr<room> r, std::shared_ptr<outLine> line) {
    co_await r->writeLock_.async_send(error_code{}, io::use);
    bool ok = co_await net::writeAll(r->control, line->text, writeLimit, &line->sent);
    {
        std::lock_guard lock(r->outMu_);
        std::erase(r->out_, line);
    }
    r->writeLock_.try_receive([](error_code) {});
    co_return ok;
}

namespace {
awaitable<void> sayBacklogTask(std::shared_ptr<room> r, awaitable<bool> said) {
    if (!co_await std::move(said)) r->closeControl(stats::roomEnd::keepAliveFailed);
}
}  // namespace

void room::sayBacklog(std::string bytes) {
    asio::co_spawn(ex, sayBacklogTask(shared_from_this(), sayQueued(std::move(bytes))), io::taskEnd{"a game's backlog"});
}

std::string room::backlog() {
    std::lock_guard lock(outMu_);
    std::string out;
    // One line at a time is written; the lines behind it wait in the order
    // their writers took the lock, which the order said only approximates
    // across threads, and the host takes them in any order.
    for (auto& l : out_)
        if (l->sent > 0 && l->sent < l->text.size()) out.append(l->text, l->sent);
    for (auto& l : out_)
        if (l->sent == 0) out += l->text;
    return out;
}

void room::closeControl(stats::roomEnd why) {
    closedBy = why;
    closing = true;  // before the post: a handover that comes first still closes it
    asio::post(ex, [self = shared_from_this()] {
        error_code ec;
        self->control.close(ec);
    });
}

void room::shut() {
    closeControl(stats::roomEnd::panel);
    shutting = true;  // before the links are read: a pipe added after this sees it
    std::lock_guard lock(mu);
    for (auto& l : links) l->closeBoth();
}

infoTable room::infoOf() {
    std::lock_guard lock(mu);
    return info;
}

namespace {
// Stores the region found for the room's host, also when it is empty and
// also when the room has closed meanwhile.
awaitable<void> regionTask(std::shared_ptr<room> r) {
    std::string code = co_await region::regionOf(r->hostIP);
    std::lock_guard lock(r->mu);
    tallyRegion(*r, code);
    r->regionCode = std::move(code);
    r->regionDone = true;
}
}  // namespace

void resolveRoomRegion(const std::shared_ptr<room>& r) {
    if (!r->listed) return;
    asio::co_spawn(io::context(), regionTask(r), io::taskEnd{"a region lookup"});
}

std::string roomRegion(room& r) {
    std::lock_guard lock(r.mu);
    return r.regionCode;
}

namespace {
// A code is free when no room holds it or the room holding it has closed.
bool freeCode(const std::string& c) {
    auto it = rooms.find(c);
    return it == rooms.end() || it->second->closed.load();
}

void endRoom(const std::shared_ptr<room>& r, stats::roomEnd why) {
    stats::count(why);
    r->closed = true;
    bool mine = false;
    {
        std::lock_guard lock(roomsMu);
        auto it = rooms.find(r->code);
        if (it != rooms.end() && it->second == r) {
            rooms.erase(it);
            mine = true;
        }
        countRoom(r->hostKey, -1);
    }
    if (mine && fleetDirectory) fleetDirectory->release(r->code);
    {
        std::lock_guard lock(r->mu);
        tallyLeave(*r);
        for (auto& [id, hand] : r->waiting) {
            std::optional<tcp::socket> none;
            if (hand) hand->offer(none);
        }
    }
    error_code ec;
    r->control.close(ec);
    if (!r->quiet) logf("Game %s closed", logs::show(r->code));
}
}  // namespace

namespace {
// Reads a host's control connection for the life of its game: each line
// renews the 120-second limit, an INFO line replaces the game's details,
// and any failure ends the room. It waits for readable data without a
// buffer and is driven by completion handlers on the room's executor, so an
// open game costs one pending wait and one watchdog timer.
class controlReader : public std::enable_shared_from_this<controlReader> {
public:
    controlReader(std::shared_ptr<room> r, net::hostSlot slot)
        : r_(std::move(r)), slot_(std::move(slot)), watch_(r_->ex) {}
    // A reader dropped before it started still ends its room.
    ~controlReader() { end(r_->closedBy); }

    // The first look is a direct read: an end of the connection that the
    // first line's reader has already seen would not wake a wait again.
    void start() {
        r_->reading.deadline = io::clock::now() + controlIdle;
        go();
    }

    // Goes on from the room's reading state (a handover's).
    void go() {
        r_->reading.started = true;
        arm();
        readLines();
    }

private:
    void arm() {
        watch_.expires_at(r_->reading.deadline);
        watch_.async_wait(asio::bind_executor(r_->ex, [p = shared_from_this()](error_code ec) {
            if (ec || p->ended_) return;
            if (io::clock::now() < p->r_->reading.deadline) return p->arm();
            p->fail(stats::roomEnd::silence);
        }));
    }

    void wait() {
        r_->control.async_receive(asio::buffer(&probe_, 1), tcp::socket::message_peek,
                                  asio::bind_executor(r_->ex, [p = shared_from_this()](error_code ec, std::size_t) {
                                      if (ec) return p->fail(p->r_->closedBy);
                                      p->readLines();
                                  }));
    }

    void readLines() {
        for (;;) {
            std::string line;
            error_code ec;
            switch (readLineNow(r_->control, r_->reading.partial, maxControlLine, line, ec)) {
                case lineStatus::line:
                    r_->reading.deadline = io::clock::now() + controlIdle;
                    take(line);
                    continue;
                case lineStatus::wait:
                    return wait();
                case lineStatus::tooLong:
                    r_->reading.partial.clear();
                    return end(stats::roomEnd::lineTooLong);
                case lineStatus::failed:
                    return fail(r_->closedBy);
            }
        }
    }

    void take(std::string_view line) {
        if (line.size() >= 5 && line.starts_with("INFO ")) {
            infoTable t = parseInfo(line.substr(5));
            std::lock_guard lock(r_->mu);
            r_->info = std::move(t);
        }
    }

    // The connection failed or the limit passed: a started line still counts.
    void fail(stats::roomEnd why) {
        if (ended_) return;
        if (!r_->reading.partial.empty()) take(r_->reading.partial);
        end(why);
    }

    void end(stats::roomEnd why) {
        if (ended_) return;
        ended_ = true;
        watch_.cancel();
        endRoom(r_, why);
        slot_.reset();
    }

    std::shared_ptr<room> r_;
    net::hostSlot slot_;
    asio::steady_timer watch_;
    bool ended_ = false;
    char probe_ = 0;
};
}  // namespace

void countBrought(room& r) {
    {
        std::lock_guard lock(roomsMu);
        countRoom(r.hostKey, 1);
    }
    std::lock_guard lock(r.mu);
    tallyEnter(r);
    if (r.regionDone) tallyRegion(r, r.regionCode);
}

void resumeControl(std::shared_ptr<room> r, net::hostSlot slot) {
    auto reader = std::make_shared<controlReader>(r, std::move(slot));
    asio::post(r->ex, [reader, r] {
        if (!r->reading.started) r->reading.deadline = io::clock::now() + controlIdle;
        reader->go();
    });
}

namespace {
// In a fleet a code must be free in the whole fleet: each code that is
// free here is claimed in the directory, outside roomsMu, before a room
// takes it. busy: full here, or the directory cannot be asked.
struct fleetChoice {
    std::string code;
    bool reconnected = false;
    bool busy = false;
};

bool roomsFull() {
    std::lock_guard lock(roomsMu);
    return rooms.size() >= maxRooms;
}

bool freeHere(const std::string& c) {
    std::lock_guard lock(roomsMu);
    return freeCode(c);
}

awaitable<fleetChoice> claimCode(directory& fleet, const std::string& requested) {
    fleetChoice c;
    c.busy = roomsFull();
    bool asked = valid(requested) && freeHere(requested);
    for (int i = 0; !c.busy && c.code.empty() && (asked || i < codeDraws);) {
        std::string next = asked ? requested : newCode();
        bool reconnect = asked;
        if (asked) asked = false;
        else ++i;
        if (!reconnect && !freeHere(next)) continue;
        auto got = co_await fleet.claim(next);
        if (got == directory::claimed::unavailable) c.busy = true;
        if (got == directory::claimed::ok) c.code = std::move(next), c.reconnected = reconnect;
    }
    co_return c;
}
}  // namespace

awaitable<void> hostRoom(tcp::socket s, net::hostSlot& slot, std::string code, bool listed) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<room> r;
    bool busy = false, reconnected = false;
    directory* fleet = fleetDirectory;
    // A host with its most games open claims no code of the fleet.
    bool full = fleet && hostFullNow(slot.key());
    fleetChoice claimed;
    if (fleet && !full) {
        loose l;
        l.k = loose::kind::hosting;
        l.s = &s;
        l.slot = &slot;
        l.text = &code;
        l.listed = listed;
        looseEntry carried(l);
        claimed = co_await claimCode(*fleet, code);
    }
    {
        std::lock_guard lock(roomsMu);
        if (rooms.size() >= maxRooms || claimed.busy) {
            busy = true;
        } else if (full || hostFull(slot.key())) {
            busy = full = true;
        } else {
            std::string chosen;
            if (fleet) {
                if (!claimed.code.empty() && freeCode(claimed.code)) {
                    chosen = claimed.code;
                    reconnected = claimed.reconnected;
                }
            } else if (valid(code) && freeCode(code)) {
                chosen = code;
                reconnected = true;
            } else {
                for (int i = 0; i < codeDraws && chosen.empty(); ++i) {
                    std::string c = newCode();
                    if (freeCode(c)) chosen = std::move(c);
                }
            }
            if (!chosen.empty()) {
                r = std::make_shared<room>(std::move(s), ex);
                r->code = std::move(chosen);
                r->hostIP = slot.host();
                r->hostKey = slot.key();
                r->opened = {std::chrono::system_clock::now(), io::clock::now()};
                r->listed = listed;
                r->lastActive = unixMillis();
                rooms[r->code] = r;
                countRoom(r->hostKey, 1);
                tallyEnter(*r);
            }
        }
    }
    if (fleet && !claimed.code.empty() && !r) fleet->release(claimed.code);  // claimed, then not taken
    if (busy) {
        stats::count(full ? stats::hostRefusal::hostLimit : stats::hostRefusal::roomLimit);
        std::string said;
        if (full) said = hostFullText(slot);
        co_await finish(s, slot, "BUSY\n", std::move(said));
        co_return;
    }
    if (!r) {
        stats::count(stats::hostRefusal::noCode);
        error_code ec;
        s.close(ec);
        co_return;
    }
    // From here the reader owns the game's end, in its fixed order, however
    // it comes about.
    r->quiet = !gamesOpened.note(r->hostKey);
    auto reader = std::make_shared<controlReader>(r, std::move(slot));
    resolveRoomRegion(r);
    ++gamesTotal;
    std::string suffix;
    if (reconnected) suffix += " (reconnected)";
    if (listed) suffix += ", listed publicly";
    if (!r->quiet) logf("Game %s opened by %s%s", logs::show(r->code), logs::mask(r->hostIP), suffix);
    co_await r->say("ROOM " + r->code);
    reader->start();
}

awaitable<void> pingLoop(int relayPort) {
    // A relay that handed over to this one left its schedule; a new one
    // starts it now.
    pingSchedule p = pingPlan();
    if (p.nextPing == io::clock::time_point{}) {
        p.lastRenewal = io::clock::now();
        p.nextPing = p.lastRenewal + pingEvery;
    }
    setPingPlan(p);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        t.expires_at(p.nextPing);
        co_await t.async_wait(io::use);
        // A round under way is due at once, should a handover come in it.
        p.nextPing = io::clock::now();
        setPingPlan(p);
        std::vector<std::shared_ptr<room>> all;
        {
            std::lock_guard lock(roomsMu);
            all.reserve(rooms.size());
            for (auto& [c, r] : rooms) all.push_back(r);
        }
        for (auto& r : all)
            if (!co_await r->say("PING")) r->closeControl(stats::roomEnd::keepAliveFailed);
        if (auto gw = reach::netStatus.gateway(); gw && io::clock::now() - p.lastRenewal > renewAfter) {
            p.lastRenewal = io::clock::now();
            setPingPlan(p);
            co_await reach::mapPort(gw, relayPort);
        }
        p.nextPing = io::clock::now() + pingEvery;
        setPingPlan(p);
    }
}
}  // namespace relay
