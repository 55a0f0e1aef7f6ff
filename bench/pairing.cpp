// The pairing workload: how many complete pairings a second the relay
// makes. Each of N hosted games keeps P joins in flight; one pairing is
// the player's JOIN, the host's CONN, the host's ACCEPT connection, both
// "OK" lines and the close of both connections, after which the slot
// starts its next JOIN. Every game has a source address of its own, so its
// connections stay well inside the relay's per-host limit.
#include "bench.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

namespace bench {
namespace {
// A refused or failed join waits this long before its slot tries again,
// so that a relay at its limits is not hammered in a tight loop.
constexpr auto retryAfter = std::chrono::milliseconds(5);
constexpr std::size_t lineMax = 512;

enum phase : int { setup, warm, measure, stop };

struct game;

// One socket of the workload: a host's control connection, a player's
// connection, or a host's ACCEPT connection.
struct sock {
    enum kind { control, player, accepter } what = player;
    int fd = -1;
    bool connected = false;
    bool measured = false;  // started while measuring
    clock::time_point started{};
    std::string line;       // the first line to send once connected
    std::string in;         // bytes read that make no whole line yet
    game* g = nullptr;
};

struct game {
    hostedGame host;
    sock* control = nullptr;
};

struct alignas(64) tally {
    std::atomic<std::uint64_t> pairings{0};  // players that got "OK"
    std::atomic<std::uint64_t> accepted{0};  // ACCEPT connections that got "OK"
};

class worker {
public:
    worker(const options& o, std::atomic<int>& ph, int index) : o_(o), phase_(ph), index_(index) {}
    void setUp(int firstGame, int games);
    void run();
    void closeAll();
    tally t;
    histogram took;  // JOIN connect to the player's "OK", measured joins only
    std::uint64_t refused = 0, failed = 0, gone = 0, lostControl = 0;
    int games = 0, setupErrors = 0;
    std::string firstError;

private:
    void startJoin(game& g);
    void startAccept(game& g, const std::string& id);
    sock* open(sock::kind what, game& g, std::string line);
    void onEvent(sock& s, std::uint32_t events);
    void onLine(sock& s, const std::string& line);
    void finish(sock& s);
    void fail(sock& s);
    void retry(game& g);

    const options& o_;
    std::atomic<int>& phase_;
    int index_;
    int ep_ = -1;
    std::vector<std::unique_ptr<game>> games_;
    std::vector<std::unique_ptr<sock>> controls_;
    std::deque<std::pair<clock::time_point, game*>> retries_;
    std::size_t turn_ = 0;  // the next of o_.spread
};

void worker::setUp(int firstGame, int count) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::string err;
    for (int i = firstGame; i < firstGame + count; ++i) {
        auto g = std::make_unique<game>();
        const sockaddr_in& at = o_.spread.empty() ? o_.target : o_.spread[turn_++ % o_.spread.size()];
        if (!openGame(at, gameSource(i), g->host, err)) {
            ++setupErrors;
            if (firstError.empty()) firstError = "game " + std::to_string(i) + ": " + err;
            if (g->host.control >= 0) ::close(g->host.control);
            continue;
        }
        auto c = std::make_unique<sock>();
        c->what = sock::control;
        c->fd = g->host.control;
        c->connected = true;
        c->in = g->host.pending;
        c->g = g.get();
        g->control = c.get();
        setNonblocking(c->fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
        controls_.push_back(std::move(c));
        games_.push_back(std::move(g));
        ++games;
    }
}

// Starts a non-blocking connection from the game's address; the first
// line goes out once the connection is up.
sock* worker::open(sock::kind what, game& g, std::string line) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    setNoDelay(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in& src = g.host.src;
    const sockaddr_in& to = !o_.spread.empty() ? o_.spread[turn_++ % o_.spread.size()]
                            : what == sock::player ? o_.joinTarget
                                                   : o_.acceptTarget;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return nullptr;
    }
    auto* s = new sock;
    s->what = what;
    s->fd = fd;
    s->g = &g;
    s->line = std::move(line);
    s->started = clock::now();
    s->measured = phase_.load(std::memory_order_relaxed) == measure;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.ptr = s;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return s;
}

void worker::startJoin(game& g) {
    if (phase_.load(std::memory_order_relaxed) == stop) return;
    if (!open(sock::player, g, "VNTREL1 JOIN " + g.host.code + "\n")) {
        ++failed;
        retry(g);
    }
}

void worker::startAccept(game& g, const std::string& id) {
    if (!open(sock::accepter, g, "VNTREL1 ACCEPT " + id + "\n")) ++failed;
}

void worker::retry(game& g) { retries_.emplace_back(clock::now() + retryAfter, &g); }

// Closes a player or ACCEPT socket; a player's slot starts its next join.
void worker::finish(sock& s) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    std::unique_ptr<sock> gone(&s);
}

// A player or ACCEPT socket that failed before its reply line; a player's
// slot tries again later.
void worker::fail(sock& s) {
    game& g = *s.g;
    bool isPlayer = s.what == sock::player;
    ++failed;
    finish(s);
    if (isPlayer) retry(g);
}

void worker::onLine(sock& s, const std::string& line) {
    if (s.what == sock::control) {
        if (line.rfind("CONN ", 0) == 0) startAccept(*s.g, line.substr(5));
        return;  // "PING" and anything else
    }
    game& g = *s.g;
    bool ok = line == "OK";
    if (s.what == sock::accepter) {
        if (ok) t.accepted.fetch_add(1, std::memory_order_relaxed);
        else ++gone;
        finish(s);
        return;
    }
    if (ok) {
        if (s.measured)
            took.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - s.started).count()));
        t.pairings.fetch_add(1, std::memory_order_relaxed);
        finish(s);
        startJoin(g);
        return;
    }
    ++refused;  // "FULL", "NOROOM" or "TIMEOUT"
    finish(s);
    retry(g);
}

void worker::onEvent(sock& s, std::uint32_t events) {
    if (!s.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int e = 0;
        socklen_t len = sizeof e;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0 || !writeAll(s.fd, s.line.data(), s.line.size())) {
            return fail(s);
        }
        s.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &s;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
        return;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    char buf[1024];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        // Closed with no reply line: refused by the relay's per-host
        // limit, or the game ended.
        if (s.what == sock::control) {
            ++lostControl;
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
            return;
        }
        return fail(s);
    }
    s.in.append(buf, static_cast<std::size_t>(n));
    // A player or ACCEPT socket ends at its first line; only the control
    // connection reads on.
    for (;;) {
        auto lf = s.in.find('\n');
        if (lf == std::string::npos) break;
        std::string line = s.in.substr(0, lf);
        s.in.erase(0, lf + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        bool last = s.what != sock::control;
        onLine(s, line);
        if (last) return;
    }
    if (s.in.size() > lineMax) s.in.clear();
}

void worker::run() {
    for (auto& g : games_)
        for (int i = 0; i < o_.players; ++i) startJoin(*g);
    std::vector<epoll_event> evs(1024);
    while (phase_.load(std::memory_order_acquire) != stop) {
        int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 1);
        for (int i = 0; i < n; ++i) onEvent(*static_cast<sock*>(evs[i].data.ptr), evs[i].events);
        auto now = clock::now();
        while (!retries_.empty() && retries_.front().first <= now) {
            game* g = retries_.front().second;
            retries_.pop_front();
            startJoin(*g);
        }
    }
}

// Joins still in flight at the end are abandoned; their sockets close
// when relaybench exits, right after the result line.
void worker::closeAll() {
    for (auto& c : controls_) ::close(c->fd);
    ::close(ep_);
}

void sleepFor(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }
}  // namespace

int runPairing(const options& o, report& r) {
    if (o.how != mode::relay) {
        std::fprintf(stderr, "pairing: needs --mode relay\n");
        return 2;
    }
    std::atomic<int> ph{setup};
    int threads = std::max(1, std::min(o.threads, o.games));
    std::vector<std::unique_ptr<worker>> ws;
    auto t0 = clock::now();
    {
        std::vector<std::thread> ts;
        for (int i = 0, first = 0; i < threads; ++i) {
            int share = o.games / threads + (i < o.games % threads ? 1 : 0);
            ws.push_back(std::make_unique<worker>(o, ph, i));
            ts.emplace_back(&worker::setUp, ws.back().get(), first, share);
            first += share;
        }
        for (auto& t : ts) t.join();
    }
    double setupS = since(t0);
    int games = 0, setupErrors = 0;
    for (auto& w : ws) {
        games += w->games;
        setupErrors += w->setupErrors;
    }
    std::fprintf(stderr, "pairing %s: %d games up in %.1f s\n", o.label.c_str(), games, setupS);

    ph = warm;
    std::vector<std::thread> ts;
    for (auto& w : ws) ts.emplace_back(&worker::run, w.get());
    auto count = [&](auto f) {
        std::uint64_t s = 0;
        for (auto& w : ws) s += f(*w);
        return s;
    };
    auto paired = [&] { return count([](worker& w) { return w.t.pairings.load(std::memory_order_relaxed); }); };
    auto accepted = [&] { return count([](worker& w) { return w.t.accepted.load(std::memory_order_relaxed); }); };
    sleepFor(o.warmup);
    ph = measure;
    auto p0 = paired(), a0 = accepted();
    auto c0 = sampleServer(o);
    double g0 = selfCpu();
    auto w0 = clock::now();
    sleepFor(o.seconds);
    auto p1 = paired(), a1 = accepted();
    auto c1 = sampleServer(o);
    double g1 = selfCpu();
    double dt = since(w0);
    ph = stop;
    for (auto& t : ts) t.join();
    for (auto& w : ws) w->closeAll();

    histogram h;
    for (auto& w : ws) h.merge(w->took);
    auto n = p1 - p0;
    r.putInt("games", games);
    r.putInt("in_flight", static_cast<long long>(games) * o.players);
    r.put("setup_s", setupS, 2);
    r.put("seconds", dt, 2);
    r.putInt("pairings", static_cast<long long>(n));
    r.putInt("accepted", static_cast<long long>(a1 - a0));
    r.put("pairings_per_s", static_cast<double>(n) / dt, 0);
    r.put("p50_us", static_cast<double>(h.quantile(0.50)) / 1e3, 1);
    r.put("p99_us", static_cast<double>(h.quantile(0.99)) / 1e3, 1);
    r.putInt("refused", static_cast<long long>(count([](worker& w) { return w.refused; })));
    r.putInt("failed", static_cast<long long>(count([](worker& w) { return w.failed; })));
    r.putInt("gone", static_cast<long long>(count([](worker& w) { return w.gone; })));
    r.putInt("control_lost", static_cast<long long>(count([](worker& w) { return w.lostControl; })));
    r.putInt("setup_errors", setupErrors);
    for (auto& w : ws)
        if (!w->firstError.empty()) {
            r.put("first_setup_error", w->firstError);
            break;
        }
    putServer(r, o, c0, c1, dt, static_cast<double>(n), "pairing");
    r.put("gen_cpu_pct", 100 * (g1 - g0) / dt, 1);
    std::fprintf(stderr, "pairing %s: %.0f pairings/s, p50 %.1f us, p99 %.1f us\n", o.label.c_str(),
                 static_cast<double>(n) / dt, static_cast<double>(h.quantile(0.5)) / 1e3,
                 static_cast<double>(h.quantile(0.99)) / 1e3);
    return games > 0 && n > 0 ? 0 : 1;
}
}  // namespace bench
