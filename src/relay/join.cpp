// Joining a game and the byte pipe between a player and the host's data
// connection.
#include "app/log.hpp"
#include "common/net.hpp"
#include "common/random.hpp"
#include "relay/relay.hpp"

#include <cstring>

namespace relay {
namespace asio = io::asio;
using app::logf;

std::atomic<std::int32_t> playersNow{0};
std::atomic<std::int64_t> bytesRelayed{0};
std::atomic<std::int32_t> joinsTotal{0};

std::uint64_t randID() {
    unsigned char b[8];
    rnd::bytes(b, sizeof b);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return v & ~(std::uint64_t(1) << 63);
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

void link::closeBoth() {
    asio::post(ex, [self = shared_from_this()] {
        error_code ec;
        self->joiner.close(ec);
        self->host.close(ec);
    });
}

namespace {
// One reusable copy buffer per thread, room for eight reads: a pipe direction
// reads into it only when data is waiting and writes it out before it
// returns to the event loop, so an idle pipe holds no buffer at all.
constexpr std::size_t gatherMax = 8 * copyChunk;
char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[gatherMax]);
    return buf.get();
}

// Gathered writes in a row (each of up to eight full reads) before a
// direction lets other work run.
constexpr int burstReads = 2;

// The joiner's registration in its room, removed when the join is over:
// with a pipe, when the pipe ends.
struct joinEntry {
    std::shared_ptr<room> r;
    std::uint64_t id;
    joinEntry(std::shared_ptr<room> r, std::uint64_t id) : r(std::move(r)), id(id) {}
    joinEntry(const joinEntry&) = delete;
    joinEntry& operator=(const joinEntry&) = delete;
    ~joinEntry() {
        {
            std::lock_guard lock(r->mu);
            r->waiting.erase(id);
        }
        std::lock_guard lock(roomsMu);
        pending.erase(id);
    }
};

class pipeLink;

// The deadlines of the pipes that one thread runs, checked by one timer
// twice a second while there are any: a direction only writes its deadline
// when it moves, so a busy pipe makes no timer call and an idle one holds no
// pending timer. Each context is run by one thread, so the list is only
// touched there.
class deadlineSweep {
public:
    static constexpr auto every = std::chrono::milliseconds(500);
    // The sweep of the calling thread, whose context is ex's.
    static deadlineSweep& here(const io::asio::any_io_executor& ex) {
        thread_local deadlineSweep* s = new deadlineSweep(ex);  // lives as long as its thread
        return *s;
    }
    void add(pipeLink* p);
    void remove(pipeLink* p);

private:
    explicit deadlineSweep(const io::asio::any_io_executor& ex) : timer_(ex) {}
    void arm();
    void sweep();
    io::asio::steady_timer timer_;
    pipeLink* head_ = nullptr;
    bool armed_ = false;
};

// A running pipe: both connections of a paired player and the host's data
// connection, each direction driven by completion handlers on the pipe's
// context. A direction waits until its source is readable without holding
// a buffer, then reads into the thread's buffer, 16384 bytes per read: while
// reads come back full it reads on, up to eight in a row, and writes what it
// has at once, in one call (a stream of bulk data costs an eighth of the
// writes; a game message is written as soon as its one read returns). Only
// a write the destination cannot take now keeps the rest in a buffer of its
// own. The thread's deadline sweep ends a direction whose deadline
// (read: 120 s, write: 30 s) has passed.
class pipeLink : public link {
public:
    pipeLink(io::asio::any_io_executor ex, tcp::socket joiner, tcp::socket host, std::shared_ptr<room> r,
             std::unique_ptr<joinEntry> entry, net::hostSlot slot)
        : link(ex, std::move(joiner), std::move(host)),
          r_(std::move(r)),
          entry_(std::move(entry)),
          slot_(std::move(slot)),
          up_(&this->joiner, &this->host),
          down_(&this->host, &this->joiner) {}

    void start(const std::string& joinerHost) {
        playersNow.fetch_add(1, std::memory_order_relaxed);
        bool shut;
        {
            std::lock_guard lock(r_->mu);
            r_->links.insert(shared_from_this());
            shut = r_->shutting;
        }
        // A Close from the panel that came between the "OK" lines and this
        // point did not see the link: it ends the pipe all the same.
        if (shut) closeBoth();
        int n = r_->players.fetch_add(1) + 1;
        r_->joined.fetch_add(1);
        joinsTotal.fetch_add(1);
        logf("Game %s: a player joined from %s (%d playing)", app::show(r_->code), app::mask(joinerHost), n + 1);
        deadlineSweep::here(ex).add(this);
        begin(down_);
        begin(up_);
    }

    // Called by the sweep: ends each direction whose deadline has passed.
    void expire(io::clock::time_point now) {
        auto keep = self();  // finish may drop the room's hold on the pipe
        if (up_.running && now >= up_.deadline) stop(up_);
        if (down_.running && now >= down_.deadline) stop(down_);
    }

    pipeLink* prev_ = nullptr;  // in the thread's deadline sweep
    pipeLink* next_ = nullptr;
    bool swept_ = false;

private:
    struct side {
        side(tcp::socket* from, tcp::socket* to) : from(from), to(to) {}
        tcp::socket* from;
        tcp::socket* to;
        io::clock::time_point deadline{};
        std::unique_ptr<char[]> pending;  // the rest of a write in progress
        bool running = true;
        char probe = 0;
    };

    std::shared_ptr<pipeLink> self() { return std::static_pointer_cast<pipeLink>(shared_from_this()); }

    // Both connections are on this pipe's context, so their completions
    // already run here; on Windows the host's may be on another one and
    // are sent over.
    template <class Handler>
    auto bound(Handler&& h) {
#ifdef _WIN32
        return io::asio::bind_executor(ex, std::forward<Handler>(h));
#else
        return std::forward<Handler>(h);
#endif
    }

    // The first look is a direct read: it passes on at once what came
    // right after the first line, and sees an end of the connection that
    // the first line's reader has already seen, which would not wake a wait
    // again.
    void begin(side& d) {
        d.deadline = io::clock::now() + pipeIdle;
        copy(d);
    }

    // Waits until the source is readable: a 1-byte peek, so the wait holds
    // no buffer.
    void wait(side& d) {
        d.deadline = io::clock::now() + pipeIdle;
        d.from->async_receive(io::asio::buffer(&d.probe, 1), tcp::socket::message_peek,
                              bound([p = self(), &d](error_code ec, std::size_t) {
                                  if (ec) p->stop(d);
                                  else p->copy(d);
                              }));
    }

    void copy(side& d) {
        for (int i = 0; i < burstReads && d.running; ++i) {
            char* buf = copyBuffer();
            error_code ec;
            std::size_t have = 0;
            bool drained = false, ended = false;
            while (have + copyChunk <= gatherMax) {
                std::size_t n = d.from->read_some(io::asio::buffer(buf + have, copyChunk), ec);
                have += n;
                if (n == copyChunk) continue;
                if (n == 0 && ec != io::asio::error::would_block && ec != io::asio::error::try_again) ended = true;
                drained = true;
                break;
            }
            if (have > 0) {
                std::size_t w = d.to->write_some(io::asio::buffer(buf, have), ec);
                if (ec && ec != io::asio::error::would_block) return stop(d);
                if (w < have) return writeRest(d, buf + w, have - w, have);
                count(have);
            }
            if (ended) return stop(d);
            if (drained) return wait(d);
        }
        if (d.running) wait(d);
    }

    // total is what the copy read; it is counted once the rest is written.
    void writeRest(side& d, const char* p, std::size_t rest, std::size_t total) {
        d.deadline = io::clock::now() + pipeWriteLimit;
        d.pending.reset(new char[rest]);
        std::memcpy(d.pending.get(), p, rest);
        io::asio::async_write(*d.to, io::asio::buffer(d.pending.get(), rest),
                              bound([p = self(), &d, total](error_code ec, std::size_t) {
                                  d.pending.reset();
                                  if (ec) return p->stop(d);
                                  p->count(total);
                                  p->wait(d);
                              }));
    }

    void count(std::size_t n) {
        r_->bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        bytesRelayed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        r_->lastActive.store(unixMillis(), std::memory_order_relaxed);
    }

    // A direction stops: it closes its source, then its destination, which
    // ends the other direction at its next wait or write. The pipe ends when
    // both have stopped, or 2 seconds after the first did.
    void stop(side& d) {
        if (!d.running) return;
        d.running = false;
        error_code ec;
        d.from->close(ec);
        d.to->close(ec);
        side& other = &d == &up_ ? down_ : up_;
        if (!other.running) return finish();
        closer_ = std::make_unique<io::asio::steady_timer>(ex, secondDirectionWait);
        closer_->async_wait(bound([p = self()](error_code e) {
            if (!e) p->finish();
        }));
    }

    void finish() {
        if (ended_) return;
        ended_ = true;
        if (closer_) closer_->cancel();
        deadlineSweep::here(ex).remove(this);
        {
            std::lock_guard lock(r_->mu);
            r_->links.erase(shared_from_this());
        }
        int m = r_->players.fetch_sub(1) - 1;
        playersNow.fetch_sub(1, std::memory_order_relaxed);
        if (!r_->closed) logf("Game %s: a player left (%d playing)", app::show(r_->code), m + 1);
        entry_.reset();
        slot_.reset();
    }

    std::shared_ptr<room> r_;
    std::unique_ptr<joinEntry> entry_;
    net::hostSlot slot_;
    side up_;    // joiner to host
    side down_;  // host to joiner
    std::unique_ptr<io::asio::steady_timer> closer_;  // the wait for the second direction
    bool ended_ = false;
};

void deadlineSweep::add(pipeLink* p) {
    p->prev_ = nullptr;
    p->next_ = head_;
    if (head_) head_->prev_ = p;
    head_ = p;
    p->swept_ = true;
    arm();
}

void deadlineSweep::remove(pipeLink* p) {
    if (!p->swept_) return;
    p->swept_ = false;
    if (p->prev_) p->prev_->next_ = p->next_;
    else head_ = p->next_;
    if (p->next_) p->next_->prev_ = p->prev_;
    p->prev_ = p->next_ = nullptr;
}

void deadlineSweep::arm() {
    if (armed_ || !head_) return;
    armed_ = true;
    timer_.expires_after(every);
    timer_.async_wait([this](error_code ec) {
        armed_ = false;
        if (!ec) sweep();
        arm();
    });
}

void deadlineSweep::sweep() {
    auto now = io::clock::now();
    for (pipeLink* p = head_; p;) {
        pipeLink* next = p->next_;  // expire removes p at most, never another pipe
        p->expire(now);
        p = next;
    }
}
}  // namespace

awaitable<void> join(tcp::socket s, net::hostSlot& slot, std::string code) {
    std::shared_ptr<room> r;
    {
        std::lock_guard lock(roomsMu);
        if (auto it = rooms.find(code); it != rooms.end()) r = it->second;
    }
    error_code ec;
    if (!r || r->closed) {
        co_await sayTo(s, "NOROOM");
        s.close(ec);
        logf("Someone tried code %s: no such game", app::show(code));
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
        // The host's data connection came in on a context of its own; the
        // pipe runs both connections on this one.
        *hostConn = net::moveTo(std::move(*hostConn), ex);
        co_await sayTo(s, "OK");
        co_await sayTo(*hostConn, "OK");
        // From here the pipe carries the connections, the registration and
        // the joiner's count to their end; this task is done.
        std::string joinerHost = slot.host();
        auto p = std::make_shared<pipeLink>(ex, std::move(s), std::move(*hostConn), r, std::move(entry), std::move(slot));
        p->start(joinerHost);
        co_return;
    }
    co_await sayTo(s, "TIMEOUT");
    s.close(ec);
    logf("A player couldn't reach game %s: the host's phone didn't answer", app::show(r->code));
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
