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
using logs::logf;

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

// A JOIN found no game: counted toward the host's guesses, and logged.
void unknownCode(const net::hostSlot& slot, const std::string& code) {
    misses.add(slot.key());
    if (unknownCodes.note(slot.key())) logf("Someone tried code %s: no such game", logs::show(code));
}
}  // namespace

awaitable<bool> refuseGuesser(tcp::socket& s, const net::hostSlot& slot) {
    if (misses.count(slot.key()) < guessesPerMinute) co_return false;
    stats::count(stats::joinResult::busy);
    co_await sayTo(s, "BUSY");
    error_code ec;
    s.close(ec);
    if (guessing.note(slot.key()))
        logf("Someone at %s tried too many game codes: their joins are refused until the minute ends",
             logs::mask(slot.host()));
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

awaitable<std::optional<tcp::socket>> handOver::take(io::clock::duration limit) {
    bool wait;
    {
        std::lock_guard lock(mu_);
        wait = st_ == state::free;
    }
    // The check and the start of the wait run in one turn of this executor,
    // and an offer cancels the timer through the same executor, so an offer
    // made in between still wakes the wait.
    if (wait) {
        timer_.expires_after(limit);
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
    const auto asked = io::clock::now();
    std::shared_ptr<room> r;
    {
        std::lock_guard lock(roomsMu);
        if (auto it = rooms.find(code); it != rooms.end()) r = it->second;
    }
    error_code ec;
    if (!r || r->closed) {
        stats::count(stats::joinResult::noRoom);
        co_await sayTo(s, "NOROOM");
        s.close(ec);
        unknownCode(slot, code);
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto hand = std::make_shared<handOver>(ex);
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
        co_await sayTo(s, "FULL");
        s.close(ec);
        co_return;
    }
    {
        std::lock_guard lock(roomsMu);
        pending[id] = r;
    }
    // The joiner's entries go last, however the join ends.
    auto entry = std::make_unique<joinEntry>(r, id);

    if (!co_await r->say("CONN " + std::to_string(id))) {
        stats::count(stats::joinResult::hostUnreachable);
        co_await sayTo(s, "NOROOM");
        s.close(ec);
        co_return;
    }
    std::optional<tcp::socket> hostConn = co_await hand->take(joinWait);
    if (hostConn) {
        {
            std::lock_guard lock(r->mu);
            if (auto it = r->waiting.find(id); it != r->waiting.end()) it->second.reset();
        }
        hand.reset();
        co_await sayTo(s, "OK");
        co_await sayTo(*hostConn, "OK");
        stats::count(stats::joinResult::ok);
        stats::joinWaited(io::clock::now() - asked);
        // From here the pipe carries the connections, the registration and
        // the joiner's count to their end; this task is done.
        startPipe(ex, std::move(s), std::move(*hostConn), r, std::move(entry), std::move(slot));
        co_return;
    }
    stats::count(r->closed ? stats::joinResult::roomClosed : stats::joinResult::timeout);
    co_await sayTo(s, "TIMEOUT");
    s.close(ec);
    if (!r->quiet && unanswered.note(slot.key()))
        logf("A player couldn't reach game %s: the host's phone didn't answer", logs::show(r->code));
}

awaitable<void> accept(tcp::socket s, std::string idText) {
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
    co_await sayTo(*c, "GONE");
    c->close(ec);
}
}  // namespace relay
