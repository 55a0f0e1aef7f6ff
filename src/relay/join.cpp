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
// One reusable copy buffer per thread: a pipe direction reads into it only
// when data is waiting and writes it out before it suspends again, so an
// idle pipe holds no buffer at all.
char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[copyChunk]);
    return buf.get();
}

// Writes the chunk now if the socket takes it; otherwise keeps the rest in
// a buffer of its own until it has gone out.
awaitable<bool> writeChunk(tcp::socket& to, const char* p, std::size_t n) {
    error_code ec;
    std::size_t w = to.write_some(asio::buffer(p, n), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (w == n) co_return true;
    std::size_t rest = n - w;
    std::unique_ptr<char[]> own(new char[rest]);
    std::memcpy(own.get(), p + w, rest);
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(own.get(), rest), io::use);
    co_return !wec;
}

// Copies bytes until the source ends or a write fails. deadline is moved
// forward before every wait and write; the watchdog beside it ends the copy
// when it passes.
awaitable<void> copyBytes(tcp::socket& from, tcp::socket& to, room& r, io::clock::time_point& deadline) {
    for (;;) {
        deadline = io::clock::now() + pipeIdle;
        char probe;
        auto [pec, pn] = co_await from.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, io::use);
        if (pec) co_return;
        for (;;) {
            char* buf = copyBuffer();
            error_code ec;
            std::size_t n = from.read_some(asio::buffer(buf, copyChunk), ec);
            if (n > 0) {
                deadline = io::clock::now() + pipeWriteLimit;
                if (!co_await writeChunk(to, buf, n)) co_return;
                r.bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
                bytesRelayed.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
                r.lastActive.store(unixMillis(), std::memory_order_relaxed);
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) co_return;
            if (n < copyChunk) break;  // most likely drained: wait for more
        }
    }
}

awaitable<void> watchdog(const io::clock::time_point& deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        auto d = deadline;
        if (d <= io::clock::now()) co_return;
        t.expires_at(d);
        auto [ec] = co_await t.async_wait(io::use);
        if (ec) co_return;
    }
}

// One direction of a pipe (keep holds the link, and so both sockets, for
// as long as it runs); when it stops, it closes both connections, so
// the other direction ends at its next wait or write.
awaitable<void> copyConn([[maybe_unused]] std::shared_ptr<link> keep, tcp::socket& from, tcp::socket& to, std::shared_ptr<room> r) {
    io::clock::time_point deadline = io::clock::now() + pipeIdle;
    co_await (copyBytes(from, to, *r, deadline) || watchdog(deadline));
    error_code ec;
    from.close(ec);
    to.close(ec);
}

// Lets the pipe wait a bounded time for its second direction.
struct doneSignal {
    explicit doneSignal(asio::any_io_executor ex) : t(ex) {}
    bool fired = false;
    asio::steady_timer t;
    void fire() {
        fired = true;
        t.cancel();
    }
    awaitable<void> wait(io::clock::duration d) {
        if (fired) co_return;
        t.expires_after(d);
        co_await t.async_wait(io::use);
    }
};

awaitable<void> pipe(tcp::socket joiner, const std::string& joinerHost, tcp::socket hostConn, std::shared_ptr<room> r) {
    auto ex = co_await asio::this_coro::executor;
    playersNow.fetch_add(1, std::memory_order_relaxed);
    auto l = std::make_shared<link>(ex, std::move(joiner), std::move(hostConn));
    {
        std::lock_guard lock(r->mu);
        r->links.insert(l);
    }
    int n = r->players.fetch_add(1) + 1;
    r->joined.fetch_add(1);
    joinsTotal.fetch_add(1);
    logf("Game %s: a player joined from %s (%d playing)", app::show(r->code), app::mask(joinerHost), n + 1);

    // The counts and the links are put back however the pipe ends.
    struct leaver {
        std::shared_ptr<room> r;
        std::shared_ptr<link> l;
        ~leaver() {
            {
                std::lock_guard lock(r->mu);
                r->links.erase(l);
            }
            int m = r->players.fetch_sub(1) - 1;
            playersNow.fetch_sub(1, std::memory_order_relaxed);
            if (!r->closed) logf("Game %s: a player left (%d playing)", app::show(r->code), m + 1);
        }
    } guard{r, l};

    auto done = std::make_shared<doneSignal>(ex);
    asio::co_spawn(ex, copyConn(l, l->host, l->joiner, r), [done](std::exception_ptr) { done->fire(); });
    co_await copyConn(l, l->joiner, l->host, r);
    co_await done->wait(secondDirectionWait);
}
}  // namespace

awaitable<void> join(tcp::socket s, std::string host, std::string code) {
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
    auto slot = std::make_shared<handOver>(co_await asio::this_coro::executor);
    std::uint64_t id;
    bool full;
    {
        std::lock_guard lock(r->mu);
        full = r->waiting.size() >= static_cast<std::size_t>(maxPlayers);
        if (!full) {
            id = randID();
            r->waiting[id] = std::make_shared<waiting>(waiting{slot});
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
    struct cleanup {
        std::shared_ptr<room> r;
        std::uint64_t id;
        ~cleanup() {
            {
                std::lock_guard lock(r->mu);
                r->waiting.erase(id);
            }
            std::lock_guard lock(roomsMu);
            pending.erase(id);
        }
    } guard{r, id};

    if (!co_await r->say("CONN " + std::to_string(id))) {
        co_await sayTo(s, "NOROOM");
        s.close(ec);
        co_return;
    }
    std::optional<tcp::socket> hostConn = co_await slot->take(joinWait);
    if (hostConn) {
        co_await sayTo(s, "OK");
        co_await sayTo(*hostConn, "OK");
        co_await pipe(std::move(s), host, std::move(*hostConn), r);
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
    std::shared_ptr<waiting> w;
    if (r) {
        std::lock_guard lock(r->mu);
        if (auto it = r->waiting.find(*id); it != r->waiting.end()) w = it->second;
    }
    std::optional<tcp::socket> c(std::move(s));
    if (w && w->host->offer(c)) co_return;
    co_await sayTo(*c, "GONE");
    c->close(ec);
}
}  // namespace relay
