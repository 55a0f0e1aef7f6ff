// Joining a game: the joiner's registration, the hand-over of the host's
// data connection, and the start of the pipe.
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/random.hpp"
#include "common/repeats.hpp"
#include "relay/directory.hpp"
#include "relay/limits.hpp"
#include "relay/pipe.hpp"

#include <boost/asio/post.hpp>

namespace relay {
namespace asio = io::asio;

std::atomic<std::int32_t> playersNow{0};
std::atomic<std::int32_t> joinsTotal{0};

namespace {
// Code guessing: a host's JOINs that found no game this minute.
minuteCounts misses;
logs::repeats unknownCodes({"JOINs for unknown codes", "JOIN for an unknown code", 1, refusalHosts});
logs::repeats guessing(
    {"JOINs refused for trying too many codes", "JOIN refused for trying too many codes", 1, refusalHosts});
logs::repeats unanswered({"players who couldn't reach their game", "player who couldn't reach their game",
                          loggedPerHost, eventHosts, false});

// A JOIN found no game: counted toward the host's guesses. The line to log
// once the reply is out, if any.
std::string unknownCode(const net::hostSlot& slot, const std::string& code) {
    misses.add(slot.key());
    if (!unknownCodes.note(slot.key())) return {};
    return logs::message("Someone tried code %s: no such game", logs::show(code));
}
}  // namespace

std::vector<minuteCount> missCounts() { return misses.entries(); }
void setMissCounts(const std::vector<minuteCount>& counts) { misses.restore(counts); }

awaitable<bool> refuseGuesser(tcp::socket& s, const net::hostSlot& slot) {
    if (misses.count(slot.key()) < guessesPerMinute) co_return false;
    stats::count(stats::joinResult::busy);
    std::string said;
    if (guessing.note(slot.key()))
        said = logs::message("Someone at %s tried too many game codes: their joins are refused until the minute ends",
                             logs::mask(slot.host()));
    co_await finish(s, slot, "BUSY\n", std::move(said));
    co_return true;
}

std::uint64_t randID() {
    unsigned char b[8];
    rnd::bytes(b, sizeof b);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    v &= ~(std::uint64_t(1) << 63);
    // In a fleet the id also says which relay made it.
    return fleetDirectory ? fleetDirectory->stamp(v) : v;
}

bool handOver::offer(std::optional<tcp::socket>& c) {
    {
        std::lock_guard lock(mu_);
        if (st_ != state::free) return false;
        st_ = state::offered;
        if (c) conn_.emplace(std::move(*c));
        c.reset();
    }
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
}

void handOver::bring(bool wasOffered, std::optional<tcp::socket> c) {
    std::lock_guard lock(mu_);
    st_ = wasOffered ? state::offered : state::free;
    conn_ = std::move(c);
}

awaitable<std::optional<tcp::socket>> handOver::take(io::clock::time_point until) {
    bool wait;
    {
        std::lock_guard lock(mu_);
        wait = st_ == state::free;
    }
    // The check and the start of the wait run in one turn of this executor,
    // and an offer cancels the timer through the same executor, so an offer
    // made in between still wakes the wait.
    if (wait) {
        timer_.expires_at(until);
        co_await timer_.async_wait(io::use);
    }
    std::lock_guard lock(mu_);
    st_ = state::taken;
    std::optional<tcp::socket> c = std::move(conn_);
    conn_.reset();
    co_return c;
}

awaitable<void> join(tcp::socket s, net::hostSlot& slot, std::string code) {
    bool refused = co_await refuseGuesser(s, slot);
    if (refused) co_return;
    std::shared_ptr<room> r;
    {
        std::lock_guard lock(roomsMu);
        if (auto it = rooms.find(code); it != rooms.end()) r = it->second;
    }
    if (!r || r->closed) {
        stats::count(stats::joinResult::noRoom);
        std::string said = unknownCode(slot, code);
        co_await finish(s, slot, "NOROOM\n", std::move(said));
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto hand = std::make_shared<handOver>(ex);
    hand->joiner.s = &s;
    hand->joiner.slot = &slot;
    std::uint64_t id = 0;
    bool full;
    {
        std::lock_guard lock(r->mu);
        full = r->waiting.size() >= static_cast<std::size_t>(maxPlayers);
        if (!full) {
            id = randID();
            r->waiting[id] = hand;
        }
    }
    if (full) {
        stats::count(stats::joinResult::full);
        co_await finish(s, slot, "FULL\n");
        co_return;
    }
    {
        std::lock_guard lock(roomsMu);
        pending[id] = r;
    }
    // The joiner's entries go last, however the join ends.
    auto entry = std::make_unique<joinEntry>(r, id);

    bool said = co_await r->say("CONN " + std::to_string(id));
    if (!said) {
        hand->joiner.s = nullptr;  // no longer waiting: its last words carry it now
        stats::count(stats::joinResult::hostUnreachable);
        co_await finish(s, slot, "NOROOM\n");
        co_return;
    }
    auto until = io::clock::now() + joinWait;
    hand->joiner.until = until;
    hand->joiner.said = true;
    co_await awaitHost(std::move(s), std::move(slot), std::move(r), std::move(hand), std::move(entry), until);
}

awaitable<void> awaitHost(tcp::socket s, net::hostSlot slot, std::shared_ptr<room> r, std::shared_ptr<handOver> hand,
                          std::unique_ptr<joinEntry> entry, io::clock::time_point until) {
    hand->joiner.s = &s;
    hand->joiner.slot = &slot;
    std::optional<tcp::socket> hostConn = co_await hand->take(until);
    if (hostConn) {
        {
            std::lock_guard lock(r->mu);
            if (auto it = r->waiting.find(entry->id); it != r->waiting.end()) it->second.reset();
        }
        hand.reset();
        stats::count(stats::joinResult::ok);
        // The wait from the JOIN: a successor's joiner brings its limit.
        stats::joinWaited(io::clock::now() - (until - joinWait));
        co_await pairUp(std::move(s), std::move(*hostConn), std::move(r), std::move(entry), std::move(slot), {0, 0});
        co_return;
    }
    stats::count(r->closed ? stats::joinResult::roomClosed : stats::joinResult::timeout);
    std::string said;
    if (!r->quiet && unanswered.note(slot.key()))
        said = logs::message("A player couldn't reach game %s: the host's phone didn't answer", logs::show(r->code));
    co_await finish(s, slot, "TIMEOUT\n", std::move(said));
}

awaitable<void> pairUp(tcp::socket s, tcp::socket hostConn, std::shared_ptr<room> r, std::unique_ptr<joinEntry> entry,
                       net::hostSlot slot, std::array<std::size_t, 2> sent) {
    constexpr std::string_view ok = "OK\n";
    loose l;
    l.k = loose::kind::pairing;
    l.s = &s;
    l.slot = &slot;
    l.sent = sent.data();
    l.host = &hostConn;
    l.r = &r;
    l.id = entry->id;
    {
        looseEntry carried(l);
        // Their results do not matter: a broken end ends the pipe at once.
        if (sent[0] < ok.size()) co_await net::writeAll(s, ok.substr(sent[0]), writeLimit, &sent[0]);
        if (sent[1] < ok.size()) co_await net::writeAll(hostConn, ok.substr(sent[1]), writeLimit, &sent[1]);
    }
    // From here the pipe carries the connections, the registration and
    // the joiner's count to their end; this task is done.
    auto ex = co_await asio::this_coro::executor;
    startPipe(ex, std::move(s), std::move(hostConn), r, std::move(entry), std::move(slot));
}

awaitable<void> accept(tcp::socket s, const net::hostSlot& slot, std::string idText) {
    error_code ec;
    auto id = parseID(idText);
    if (!id) {
        s.close(ec);
        co_return;
    }
    std::shared_ptr<room> r;
    {
        std::lock_guard lock(roomsMu);
        if (auto it = pending.find(*id); it != pending.end()) r = it->second;
    }
    std::shared_ptr<handOver> hand;
    if (r) {
        std::lock_guard lock(r->mu);
        if (auto it = r->waiting.find(*id); it != r->waiting.end()) hand = it->second;
    }
    std::optional<tcp::socket> c(std::move(s));
    if (hand && hand->offer(c)) co_return;
    co_await finish(*c, slot, "GONE\n");
}
}  // namespace relay
